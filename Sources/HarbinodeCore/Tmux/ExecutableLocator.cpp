/*
 * Searches the PATH of the given environment for a program and makes the hit absolute; an
 * environment without PATH is searched as if it were empty.
 */
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"

#include "HarbinodePlatform/System/ExecutableFiles.hpp"

#include <filesystem>

namespace harbinode {

std::optional<std::string> ExecutableLocator::locate(std::string_view name, const Environment& environment) {
    const auto found = environment.find("PATH");
    const auto candidate = findProgramOnPath(name, found == environment.end() ? std::string_view{} : found->second);
    if (!candidate) return std::nullopt;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(*candidate, error);
    // Falls back to the path as found when it cannot be made absolute.
    return error ? *candidate : absolute.string();
}

}  // namespace harbinode
