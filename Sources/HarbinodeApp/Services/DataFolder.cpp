#include "HarbinodeApp/Services/DataFolder.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace harbinode::DataFolder {

std::string in(const std::string& homeFolder) { return homeFolder + "/.harbinode"; }

bool ensure(const std::string& dataFolder) {
    if (::mkdir(dataFolder.c_str(), 0700) == 0) {
        // A umask may have taken the owner's own bits; nothing is in the folder yet.
        ::chmod(dataFolder.c_str(), 0700);
        return true;
    }
    struct stat info {};
    return errno == EEXIST && ::stat(dataFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace harbinode::DataFolder
