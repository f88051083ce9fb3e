#include "HarbinodePlatform/System/ProcessIdentity.hpp"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace harbinode {

namespace {

// getpwuid_r with a buffer that grows while the entry does not fit.
template <typename Field>
std::optional<std::string> passwordEntryField(Field field) {
    std::vector<char> buffer(1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        const char* value = field(entry);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> currentLoginName() {
    return passwordEntryField([](const struct passwd& entry) { return entry.pw_name; });
}

std::optional<std::string> currentExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace harbinode
