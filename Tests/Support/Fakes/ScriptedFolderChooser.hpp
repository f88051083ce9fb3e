#pragma once
// A folder chooser the test answers in advance: each question takes the next answer (absent: cancelled) and
// keeps the message it showed.
#include "HarbinodePlatform/Desktop/FolderChooser.hpp"

#include <deque>
#include <string>
#include <vector>

namespace harbinode::testing {

class ScriptedFolderChooser final : public FolderChooser {
public:
    std::optional<std::string> chooseFolder(const std::string& message) override {
        messages.push_back(message);
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> messages;
};

}  // namespace harbinode::testing
