#pragma once
// The file system's "can this process run it" test, following symbolic links.
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// True when something exists at the path, is not a folder, and the current process may execute it.
bool isExecutableFile(const std::string& path);

// The first folder of a PATH value (":"-separated, empty entries dropped) holding an executable,
// non-folder file of that name. Absent when none does.
std::optional<std::string> findProgramOnPath(std::string_view name, std::string_view pathValue);

}  // namespace harbinode
