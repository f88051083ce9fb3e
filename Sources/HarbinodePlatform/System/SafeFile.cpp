/*
 * Reads whole files under a rule that bounds their size and says which links and owners are let
 * through. Reads by name go through readSafeFileAt, which checks the attributes, opens the file
 * and hands the descriptor to readOpenSafeFile, where the checks run again before the contents are
 * read. Refusals and system errors come back as a SafeFileRead; readSafeFileIfExists turns them
 * into a FileError. The stamps let a caller tell whether a file has changed since it was read.
 */
#include "HarbinodePlatform/System/SafeFile.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace harbinode {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stampOf(const struct stat& info) {
    return FileStamp{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

using Refusal = SafeFileRead::Refusal;

SafeFileRead unreadable(Refusal refusal, std::string problem, int error = 0) {
    SafeFileRead result;
    result.status = SafeFileRead::Status::unreadable;
    result.refusal = refusal;
    result.problem = std::move(problem);
    result.error = error;
    return result;
}

// The error number comes in by value, so building the text cannot alter it even if errno changes
// meanwhile.
SafeFileRead failed(const char* what, const std::string& path, int error) {
    return unreadable(Refusal::failed, std::string(what) + " " + path + ": " + std::strerror(error), error);
}

SafeFileRead tooLarge(const std::string& path, std::size_t limit) {
    return unreadable(Refusal::tooLarge, path + " is larger than " + std::to_string(limit) + " bytes");
}

// The rule's checks on what a stat call saw: the same before the open and on the open descriptor.
std::optional<SafeFileRead> refusal(const struct stat& info, const std::string& path, const SafeFileRule& rule) {
    // When the rule lets links through, fstatat has already followed the link, and info describes
    // its target instead.
    if (S_ISLNK(info.st_mode)) return unreadable(Refusal::notAFile, path + " is a symbolic link");
    if (!S_ISREG(info.st_mode)) return unreadable(Refusal::notAFile, path + " is not a regular file");
    // The effective user counts: a program run as root through sudo is refused the invoking user's
    // files here.
    if (rule.owner == SafeFileRule::Owner::thisUser && info.st_uid != ::geteuid())
        return unreadable(Refusal::otherOwner, path + " belongs to another user");
    // The bound is inclusive: with a limit of 4096, a file of 4096 bytes passes and one of 4097 is
    // refused.
    if (static_cast<std::size_t>(info.st_size) > rule.limit) return tooLarge(path, rule.limit);
    return std::nullopt;
}

bool isAbsence(int error) {
    // ENOTDIR: a parent is not a folder, so nothing can be at the name.
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace

SafeFileRead readOpenSafeFile(int fd, const std::string& path, const SafeFileRule& rule) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failed("Could not read the attributes of", path, errno);
    if (auto refused = refusal(info, path, rule)) return std::move(*refused);
    SafeFileRead result;
    result.contents.reserve(static_cast<std::size_t>(info.st_size));
    // One byte past the bound tells a file that grew since fstat from one that fits.
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            // The offset moves only after a successful read, so the retry asks for the same bytes.
            if (errno == EINTR) continue;
            return failed("Could not read", path, errno);
        }
        if (got == 0) break;
        result.contents.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        // With a limit of 4096, a file grown to 5000 bytes may arrive in one pread and is refused
        // here, at most one buffer past the bound.
        if (result.contents.size() > rule.limit) return tooLarge(path, rule.limit);
    }
    result.status = SafeFileRead::Status::read;
    // Taken before the first pread, so a write during the reading that moves the file's times
    // makes a later comparison differ.
    result.stamp = stampOf(info);
    result.mode = info.st_mode & 07777;
    return result;
}

SafeFileRead readSafeFileAt(int folder, const std::string& name, const SafeFileRule& rule) {
    const bool follow = rule.links == SafeFileRule::Links::toRegularFile;
    // Looked at before it is opened, so a device or a FIFO is never opened at all; the open descriptor is checked
    // again below, since the name may lead elsewhere by then.
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (isAbsence(errno)) return {};
        return failed("Could not read the attributes of", name, errno);
    }
    if (auto refused = refusal(info, name, rule)) return std::move(*refused);
    // O_NONBLOCK matters if a FIFO took the name after the look above: the open returns at once
    // and the descriptor check refuses it.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (isAbsence(errno)) return {};
        // With O_NOFOLLOW, a link put at the name since fstatat shows up as ELOOP, and gets the
        // same refusal as one seen earlier.
        if (errno == ELOOP) return unreadable(Refusal::notAFile, name + " is a symbolic link");
        return failed("Could not open", name, errno);
    }
    SafeFileRead result = readOpenSafeFile(fd, name, rule);
    ::close(fd);
    return result;
}

SafeFileRead readSafeFile(const std::string& path, const SafeFileRule& rule) {
    return readSafeFileAt(AT_FDCWD, path, rule);
}

std::optional<std::string> readSafeFileIfExists(const std::string& path, const SafeFileRule& rule) {
    SafeFileRead read = readSafeFile(path, rule);
    // An empty file gives an empty string, so callers can tell it from a missing one.
    switch (read.status) {
    case SafeFileRead::Status::missing:
        return std::nullopt;
    case SafeFileRead::Status::unreadable:
        throw FileError(read.problem);
    case SafeFileRead::Status::read:
        break;
    }
    return std::move(read.contents);
}

bool isSettled(const FileStamp& stamp) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A file modified at 10.0 s is settled from 11.0 s on; a modification time in the future is
    // not settled.
    return stamp.modified <= nanoseconds(now) - 1'000'000'000;
}

std::optional<FileStamp> stampAt(int folder, const std::string& name) {
    struct stat info {};
    // For a link this stamps the link itself, so it does not match the stamp of a file read
    // through that link.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return stampOf(info);
}

}  // namespace harbinode
