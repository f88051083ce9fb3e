#include "HarbinodePlatform/System/FileLock.hpp"

#include "HarbinodePlatform/System/SafeFile.hpp"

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

[[noreturn]] void failLockFile(const std::string& what, const std::string& path, int error) {
    throw FileError(what + " " + path + ": " + std::strerror(error));
}

// Opened without following a link and without blocking (a FIFO must not hold us), created 0600 when missing;
// anything but a regular file of this user is refused. `access` is O_RDONLY or O_RDWR.
int openLockFile(const std::string& path, struct stat& info, int access = O_RDONLY) {
    const int fd = ::open(path.c_str(), access | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) failLockFile("Could not open the lock file", path, errno);
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        failLockFile("Could not read the attributes of the lock file", path, error);
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        throw FileError("The lock file " + path + " is not a regular file of this user");
    }
    if ((info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    return fd;
}

// Polled rather than blocking, so the wait ends at the deadline without a signal. Closes the descriptor when it
// throws.
void waitForLock(int fd, const std::string& path, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            failLockFile("Could not lock", path, error);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd);
            throw FileLockTimedOut("Timed out waiting for the lock " + path);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    struct stat info {};
    const int fd = openLockFile(path, info);
    waitForLock(fd, path, deadline);
    fd_ = fd;
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

LockedFile::LockedFile(const std::string& path, std::chrono::steady_clock::time_point deadline,
                       std::size_t maximumBytes)
    : path_(path) {
    for (;;) {
        struct stat opened {};
        const int fd = openLockFile(path, opened, O_RDWR);
        waitForLock(fd, path, deadline);
        // The holder before us may have renamed a new copy into place: the lock we hold is then on a file
        // nobody reads any more, and the name is opened again.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            fd_ = fd;
            break;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) throw FileLockTimedOut("Timed out waiting for the lock " + path);
    }
    // Read through the descriptor that holds the lock, so what is read is what the lock covers.
    SafeFileRead read = readOpenSafeFile(fd_, path_, SafeFileRule{maximumBytes, SafeFileLinks::refused, SafeFileOwner::thisUser});
    if (read.status != SafeFileRead::Status::read) {
        ::close(fd_);
        throw FileError(read.problem);
    }
    contents_ = std::move(read.contents);
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LockedFile::append(const std::string& text) {
    // The lock is held, so the file ends where its contents were read.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::pwrite(fd_, text.data() + done, text.size() - done,
                                         static_cast<off_t>(contents_.size() + done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) failLockFile("Could not write", path_, written < 0 ? errno : EIO);
        done += static_cast<std::size_t>(written);
    }
    if (::fdatasync(fd_) != 0) failLockFile("Could not flush", path_, errno);
    contents_ += text;
}

void LockedFile::replace(const std::string& contents) {
    AtomicWriteOptions options;
    options.createParentFolders = false;
    options.fileMode = mode_t(0600);
    writeFileAtomically(path_, contents, options);
    contents_ = contents;
}

}  // namespace harbinode
