#pragma once
// The account the program runs as.
#include <optional>
#include <string>

namespace harbinode {

// The user database's name for the effective user id; absent when the database has no entry for it.
std::optional<std::string> currentLoginName();

}  // namespace harbinode
