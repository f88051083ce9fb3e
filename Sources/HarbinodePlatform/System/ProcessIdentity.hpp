#pragma once
// The program file this process runs (its home folder: currentHomeFolder, SystemLoad.hpp; its user's login
// name: currentLoginName, LoginName.hpp).
#include <optional>
#include <string>

namespace harbinode {

// The absolute path of the program file this process runs (links resolved); absent when the system does
// not say.
std::optional<std::string> currentExecutablePath();

}  // namespace harbinode
