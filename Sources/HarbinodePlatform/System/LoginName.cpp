#include "HarbinodePlatform/System/LoginName.hpp"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace harbinode {

std::optional<std::string> currentLoginName() {
    // By the user id, not $USER or the controlling terminal: both can name someone else.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

}  // namespace harbinode
