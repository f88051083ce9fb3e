#include "HarbinodePlatform/System/FileLock.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace harbinode {

namespace {

constexpr std::chrono::milliseconds kRetryInterval{10};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw FileError(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) fail("Could not open the lock file", path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        const int error = errno;
        ::close(fd_);
        fail("Could not read the attributes of the lock file", path, error);
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd_);
        throw FileError("The lock file " + path + " is not a regular file of this user");
    }
    if ((info.st_mode & 07777) != 0600) ::fchmod(fd_, 0600);
    // Polled rather than blocking, so the wait ends at the deadline without a signal.
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd_);
            fail("Could not lock", path, error);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd_);
            throw FileError("Timed out waiting for the lock " + path);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace harbinode
