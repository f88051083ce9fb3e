#include "HarbinodePlatform/System/PrivateFile.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {

namespace {

bool isPrivateRegularFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 07777) == 0600;
}

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw FileError(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

PrivateFileRead readPrivateFile(const std::string& path) {
    PrivateFileRead result;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return result;
        fail("Could not read the attributes of", path, errno);
    }
    if (!isPrivateRegularFile(info)) {
        result.status = PrivateFileRead::Status::refused;
        return result;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            result.status = PrivateFileRead::Status::refused;
            return result;
        }
        fail("Could not open", path, errno);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        int error = errno;
        ::close(fd);
        fail("Could not read the attributes of", path, error);
    }
    if (!isPrivateRegularFile(opened) || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) {
        ::close(fd);
        result.status = PrivateFileRead::Status::refused;
        return result;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            fail("Could not read", path, error);
        }
        if (n == 0) break;
        result.contents.append(buffer, static_cast<std::size_t>(n));
        if (result.contents.size() > (1 << 20)) break;  // a key file is tiny; the caller refuses the length
    }
    ::close(fd);
    result.status = PrivateFileRead::Status::read;
    return result;
}

}  // namespace harbinode
