/*
 * Decides whether this process may run a file, and applies that test to each folder of a search
 * path in order.
 */
#include "HarbinodePlatform/System/ExecutableFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return false;
    // access() answers for root too, where X_OK needs at least one execute bit.
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> findProgramOnPath(std::string_view name, std::string_view pathValue) {
    std::size_t start = 0;
    // The equal case lets a value ending in ":" finish: for "/bin:" the second round has start 5,
    // the size, finds an empty entry and moves start to 6. An empty value also takes one round.
    while (start <= pathValue.size()) {
        std::size_t end = pathValue.find(':', start);
        if (end == std::string_view::npos) end = pathValue.size();
        std::string_view folder = pathValue.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate(folder);
            candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace harbinode
