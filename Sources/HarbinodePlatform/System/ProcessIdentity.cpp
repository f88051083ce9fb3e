/*
 * Asks the kernel, through the /proc/self/exe link, which program file is running.
 */
#include "HarbinodePlatform/System/ProcessIdentity.hpp"

#include <unistd.h>

#include <vector>

namespace harbinode {

std::optional<std::string> currentExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a full buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace harbinode
