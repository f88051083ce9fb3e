/*
 * Looks up the running account's home folder and login name in the user database, with $HOME
 * taking precedence for the folder. The home lookup uses the real user id, the name lookup the
 * effective one.
 */
#include "HarbinodePlatform/System/LoginName.hpp"

#include "HarbinodePlatform/System/SystemLoad.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace harbinode {

namespace {

// sysconf gives -1 when the system states no size, hence the fallback.
std::vector<char> entryBuffer() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

}  // namespace

std::string currentHomeFolder() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer = entryBuffer();
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

std::optional<std::string> currentLoginName() {
    // By the user id, not $USER or the controlling terminal: both can name someone else.
    std::vector<char> buffer = entryBuffer();
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    // The entry's strings point into the local buffer, so the name is copied out before that is
    // freed.
    return std::string(found->pw_name);
}

}  // namespace harbinode
