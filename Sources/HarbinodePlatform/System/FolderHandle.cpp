/*
 * Reaches files and folders by name relative to one open folder descriptor, so renaming or
 * replacing the path that led there does not redirect later calls. A handle starts from a full
 * path and gives out further handles for its subfolders, each with its own descriptor. The handle
 * owns that descriptor: moving passes it on, and the destructor closes it. Failures that throw go
 * through one helper that adds the path and the system's error text, while lookups answer with an
 * absent value.
 */
#include "HarbinodePlatform/System/FolderHandle.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"

#include "HarbinodePlatform/Values/Crypto.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {

namespace {

// O_NONBLOCK: should the name be a FIFO after all, opening it must not wait for a writer.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Takes the error number as an argument, so callers can pass one saved before a cleanup call
// changed errno.
[[noreturn]] void failFolder(const std::string& what, const std::string& path, int error) {
    throw FileError(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

std::optional<FolderHandle> FolderHandle::open(const std::string& path) {
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) return std::nullopt;
    return FolderHandle(fd, path);
}

FolderHandle FolderHandle::openExisting(const std::string& path) {
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) failFolder("Could not open folder", path, errno);
    return FolderHandle(fd, path);
}

// Leaves -1 in the source, the mark of a handle that owns nothing, so its destructor does not
// close the descriptor now held here.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    // Without this test, moving a handle onto itself would close its own descriptor.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderHandle> FolderHandle::child(const std::string& name) const {
    const int fd = ::openat(fd_, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    return FolderHandle(fd, pathOf(name));
}

FolderHandle FolderHandle::makeChild(const std::string& name, mode_t mode) const {
    // A name that exists already is not yet an error. The open below decides whether it is a
    // folder, and `made` keeps the mode change away from a folder that was there before.
    const bool made = ::mkdirat(fd_, name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) failFolder("Could not create folder", pathOf(name), errno);
    const int fd = ::openat(fd_, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0) {
        // A link opened without following reports ELOOP or ENOTDIR; either way it is no folder of ours.
        const int error = errno == ELOOP ? ENOTDIR : errno;
        failFolder(made ? "Could not open folder" : "Could not create folder", pathOf(name), error);
    }
    // Built before the mode is set, so the descriptor is closed if the next step throws. Example:
    // mode 0770 under umask 022 is created as 0750, and fchmod brings it back to 0770.
    FolderHandle folder(fd, pathOf(name));
    // mkdir applies the umask; a requested mode is meant exactly, for a folder made here only.
    if (made && ::fchmod(fd, mode) != 0) failFolder("Could not set the mode of folder", folder.path_, errno);
    return folder;
}

std::optional<std::vector<std::string>> FolderHandle::list() const {
    // The listing reads through its own descriptor, so this one keeps its offset for the next listing.
    const int copy = ::openat(fd_, ".", kFolderFlags);
    if (copy < 0) return std::nullopt;
    // listOpenFolder closes the copy in every case, so nothing is closed here.
    return listOpenFolder(copy);
}

SafeFileRead FolderHandle::read(const std::string& name, const SafeFileRule& rule) const {
    return readSafeFileAt(fd_, name, rule);
}

std::optional<FileStamp> FolderHandle::stamp(const std::string& name) const { return stampAt(fd_, name); }

void FolderHandle::writeAtomically(const std::string& name, const std::string& contents) const {
    std::string temporary;
    int fd = -1;
    // Only a taken name is worth another random suffix; any other error ends the loop at once with
    // errno still set for the message.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = name + ".tmp-" + hexLower(secureRandomBytes(6));
        fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) failFolder("Could not create a temporary file for", pathOf(name), errno);
    auto abandon = [&](const char* what, int error) {
        ::unlinkat(fd_, temporary.c_str(), 0);
        failFolder(what, pathOf(name), error);
    };
    // The bytes must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (!writeAllTo(fd, contents) || ::fsync(fd) != 0) {
        // Saved first, because close and unlinkat may overwrite errno.
        const int error = errno;
        ::close(fd);
        abandon("Could not write", error);
    }
    if (::close(fd) != 0) abandon("Could not close", errno);
    // The rename swaps the name in one step, so a reader opens either the old file or the complete
    // new one.
    if (::renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0) abandon("Could not replace", errno);
    // Makes the rename durable; a failure here does not undo the write.
    ::fsync(fd_);
}

void FolderHandle::writeNew(const std::string& name, const std::string& contents) const {
    const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) failFolder("Could not create", pathOf(name), errno);
    const bool written = writeAllTo(fd, contents);
    const int writeError = errno;
    // close stands first in the condition so that it runs even after a failed write. The error
    // reported is then the write's own, saved above, or else the one from close.
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : writeError;
        ::unlinkat(fd_, name.c_str(), 0);
        failFolder("Could not write", pathOf(name), error);
    }
}

LinkResult FolderHandle::link(const std::string& existing, const std::string& newName) const {
    if (::linkat(fd_, existing.c_str(), fd_, newName.c_str(), 0) == 0) return LinkResult::linked;
    if (errno == EEXIST) return LinkResult::nameTaken;
    failFolder("Could not link", pathOf(newName), errno);
}

// With no flags unlinkat refuses a folder, so this removes files and links only.
bool FolderHandle::remove(const std::string& name) const { return ::unlinkat(fd_, name.c_str(), 0) == 0; }

}  // namespace harbinode
