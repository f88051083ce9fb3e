#pragma once
// Who this process runs as, and the program file it runs (its home folder: currentHomeFolder, SystemLoad.hpp).
#include <optional>
#include <string>

namespace harbinode {

// The login name of the user the process runs as (the password database's entry of its effective user id);
// absent when the database has no entry.
std::optional<std::string> currentLoginName();

// The absolute path of the program file this process runs (links resolved); absent when the system does
// not say.
std::optional<std::string> currentExecutablePath();

}  // namespace harbinode
