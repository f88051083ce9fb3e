#pragma once
// Finds a program by name on the PATH of a given environment, as a shell would, without running it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

using Environment = std::map<std::string, std::string>;

class ExecutableLocator {
public:
    // The first PATH folder (in order, empty pieces skipped) holding an executable non-folder `name`.
    // A relative folder counts from the current folder. Never fails.
    static std::optional<std::string> locate(std::string_view name, const Environment& environment);
};

}  // namespace harbinode
