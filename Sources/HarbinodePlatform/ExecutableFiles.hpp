#pragma once
// The file system's "can this process run it" test, following symbolic links.
#include <string>

namespace harbinode {

// True when something exists at the path, is not a folder, and the current process may execute it.
bool isExecutableFile(const std::string& path);

}  // namespace harbinode
