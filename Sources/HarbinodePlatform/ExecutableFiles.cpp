#include "HarbinodePlatform/ExecutableFiles.hpp"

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

}  // namespace harbinode
