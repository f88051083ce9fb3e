#pragma once
// Asks the owner to pick one folder (files cannot be picked), showing a message; modal, main thread.
// In the app a Qt file dialog brought to the front; tests answer it themselves.
#include <optional>
#include <string>

namespace harbinode {

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The chosen folder's absolute path, or absent when the owner cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& message) = 0;
};

}  // namespace harbinode
