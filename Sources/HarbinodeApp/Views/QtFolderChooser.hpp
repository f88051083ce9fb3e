#pragma once
// The owner picks a project folder in the desktop's folder dialog, brought to the front.
#include "HarbinodePlatform/Desktop/FolderChooser.hpp"

namespace harbinode {

class QtFolderChooser final : public FolderChooser {
public:
    std::optional<std::string> chooseFolder(const std::string& message) override;
};

}  // namespace harbinode
