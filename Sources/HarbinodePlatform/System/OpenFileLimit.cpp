/*
 * Raises the soft open-file limit to the hard one and reports the values before and after.
 */
#include "HarbinodePlatform/System/OpenFileLimit.hpp"

#include <cerrno>
#include <fstream>

#include <sys/resource.h>

namespace harbinode {

namespace {

// The kernel's own ceiling: an unlimited hard limit cannot be set as the soft one.
std::uint64_t systemOpenFileCeiling() {
    // If the file is missing or holds no positive number, the constant below is used.
    std::ifstream file("/proc/sys/fs/nr_open");
    std::uint64_t ceiling = 0;
    if (file >> ceiling && ceiling > 0) return ceiling;
    return 1048576;
}

}  // namespace

OpenFileLimit raiseOpenFileLimit() {
    OpenFileLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    result.before = limit.rlim_cur;
    // Set early, so the returns below report the limit still in force.
    result.now = limit.rlim_cur;
    result.hard = limit.rlim_max == RLIM_INFINITY ? systemOpenFileCeiling() : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= result.hard) return result;
    // Only the soft value changes; the hard limit is passed back as read. Example: soft 1024 and
    // hard 4096 give before 1024 and now 4096.
    limit.rlim_cur = result.hard;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = std::error_code(errno, std::generic_category());
        return result;
    }
    result.now = result.hard;
    return result;
}

}  // namespace harbinode
