/*
 * Searches the folders of PATH in order and returns the first executable match, or nothing when
 * PATH is unset or holds none.
 */
#include "HarbinodeCore/ExecutableLocator.hpp"

#include "HarbinodePlatform/ExecutableFiles.hpp"

#include <filesystem>

namespace harbinode {

std::optional<std::string> ExecutableLocator::locate(std::string_view name, const Environment& environment) {
    const auto found = environment.find("PATH");
    const std::string path = found == environment.end() ? std::string() : found->second;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        // Empty entries are skipped, where a POSIX shell would search the current folder.
        if (end > start) {
            std::filesystem::path candidate(path.substr(start, end - start));
            candidate /= std::string(name);
            if (isExecutableFile(candidate.string())) {
                std::error_code error;
                const auto absolute = std::filesystem::absolute(candidate, error);
                // A relative PATH entry gives a relative candidate, hence the conversion; if that
                // fails, the candidate is returned as found.
                return error ? candidate.string() : absolute.string();
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace harbinode
