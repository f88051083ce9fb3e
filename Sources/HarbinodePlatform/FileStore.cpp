/*
 * Replaces, reads and sets aside whole files with plain POSIX calls, turning failures that matter
 * to the caller into FileError with the path and the system's reason. Both public writers meet in
 * writeThroughTemporary(), which fills a new file beside the target and renames it over the target
 * as the last step that can fail, so a reader sees either the old contents or the new. They differ
 * in the modes they pass. The functions share no state, and errno has to be saved before any
 * cleanup call.
 */
#include "HarbinodePlatform/FileStore.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HarbinodePlatform/Crypto.hpp"

namespace harbinode {

namespace {

std::string describe(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// The folder part of a path: "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
    // Makes the rename durable; a failure here does not undo the write, so it is not reported.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool writeAll(int fd, const std::string& contents) {
    std::size_t offset = 0;
    while (offset < contents.size()) {
        const ssize_t written = ::write(fd, contents.data() + offset, contents.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write() may take fewer bytes than asked, so the next round goes on from the first byte
        // not yet written.
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

// A fresh temporary file beside `path`, created exclusively with `mode` (before umask).
int createTemporary(const std::string& path, mode_t mode, std::string& temporaryPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = path + ".tmp-" + hexLower(secureRandomBytes(6));
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name that is already taken is worth another try with new random bytes; for other
        // errors the caller gets -1 with errno as open() left it.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes through a temporary file: mode fixed on the descriptor before any byte, fsync, rename.
void writeThroughTemporary(const std::string& path, const std::string& contents, mode_t createMode,
                           std::optional<mode_t> exactMode) {
    std::string temporaryPath;
    const int fd = createTemporary(path, createMode, temporaryPath);
    if (fd < 0) throw FileError(describe("Could not create a temporary file for", path, errno));
    auto fail = [&](const char* what) {
        // close() and unlink() may overwrite errno, so the cause is kept first.
        const int error = errno;
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        throw FileError(describe(what, path, error));
    };
    // fchmod() is not subject to the umask, so an exact mode holds whatever the umask took away at
    // creation.
    if (exactMode && ::fchmod(fd, *exactMode) != 0) fail("Could not set the mode of");
    if (!writeAll(fd, contents)) fail("Could not write");
    // The data must be on disk before the rename; otherwise a crash could leave the new name
    // pointing to a file with missing contents.
    if (::fsync(fd) != 0) fail("Could not flush");
    // The descriptor must not be closed a second time, so this path cleans up by itself instead of
    // calling fail().
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporaryPath.c_str());
        throw FileError(describe("Could not close", path, error));
    }
    if (::rename(temporaryPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporaryPath.c_str());
        throw FileError(describe("Could not replace", path, error));
    }
    syncFolder(parentOf(path));
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

}  // namespace

// Follows symbolic links, so a dangling link counts as absent, and so does a path that stat()
// cannot reach for another reason. A folder counts as existing.
bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void createFolders(const std::string& path, std::optional<mode_t> mode) {
    if (path.empty()) return;
    const mode_t createMode = mode.value_or(0777);
    std::size_t position = 0;
    for (;;) {
        // Grows the prefix by one component a round: "/a/b" gives "/a", then "/a/b". Searching
        // from position + 1 steps over a leading slash.
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        if (!prefix.empty() && prefix != "/") {
            if (::mkdir(prefix.c_str(), createMode) == 0) {
                // mkdir applies the umask; a requested mode is meant exactly.
                if (mode && ::chmod(prefix.c_str(), *mode) != 0)
                    throw FileError(describe("Could not set the mode of folder", prefix, errno));
            } else if (errno == EEXIST) {
                // An existing folder, or a link to one, is accepted and keeps its mode; only
                // folders made here get the requested one.
                struct stat info {};
                if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                    throw FileError(describe("Could not create folder", prefix, ENOTDIR));
            } else {
                throw FileError(describe("Could not create folder", prefix, errno));
            }
        }
        if (position == std::string::npos) break;
    }
}

void writeFileAtomically(const std::string& path, const std::string& contents, const AtomicWriteOptions& options) {
    if (options.createParentFolders) createFolders(parentOf(path), options.folderMode);
    // Without a fileMode the umask applies: 0666 under a umask of 022 gives 0644. The mode of a
    // file being replaced is not carried over.
    writeThroughTemporary(path, contents, options.fileMode.value_or(0666), options.fileMode);
}

void writeSecretFile(const std::string& path, const std::string& contents, bool createParentFolders) {
    if (createParentFolders) createFolders(parentOf(path), std::nullopt);
    writeThroughTemporary(path, contents, 0600, mode_t(0600));
}

// An empty file gives an empty string, not an absent value. A folder can be opened but not read,
// so it ends in FileError.
std::optional<std::string> readFileIfExists(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR: a parent is a regular file, so this file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError(describe("Could not open", path, errno));
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw FileError(describe("Could not read", path, error));
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents;
}

std::optional<std::string> moveAsideUnreadable(const std::string& path) {
    struct stat info {};
    // lstat() looks at the path itself, so a symbolic link is moved as a link, even when its
    // target is gone.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    const std::string base = path + ".unreadable-" + utcStamp();
    for (int counter = 0; counter < 1000; ++counter) {
        // The stamp counts whole seconds, so two moves within one second would collide; the names
        // tried are the base, then "-1", "-2" and so on up to "-999".
        const std::string target = counter == 0 ? base : base + "-" + std::to_string(counter);
        // Never replaces an earlier aside file: that one holds data too.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(parentOf(path));
            return target;
        }
        if (errno == EEXIST) continue;
        // The file vanished after the check above, so there is nothing left to move.
        if (errno == ENOENT) return std::nullopt;
        if (errno == EINVAL && ::lstat(target.c_str(), &info) != 0) {  // a file system without RENAME_NOREPLACE
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
        throw FileError(describe("Could not move aside", path, errno));
    }
    throw FileError(describe("Could not move aside", path, EEXIST));
}

}  // namespace harbinode
