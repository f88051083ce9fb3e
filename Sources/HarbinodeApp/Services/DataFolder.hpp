#pragma once
// The app's data folder, <home>/.harbinode, shared with the command line. The app makes it at start when it
// is missing (private, 0700), so a first launch keeps the projects, keys and pairings it writes there.
#include <string>

namespace harbinode::DataFolder {

// <home>/.harbinode
std::string in(const std::string& homeFolder);

// Creates the folder with mode 0700 when nothing is at the path; an existing folder keeps its mode.
// Returns whether a folder is there afterwards. Never throws.
bool ensure(const std::string& dataFolder);

}  // namespace harbinode::DataFolder
