/*
 * Replaces, creates, reads, lists, links, moves aside and removes files and folder trees. Both
 * replacing writers go through writeThroughTemporary, which fills and flushes a temporary file
 * beside the target, renames it over the target and syncs the folder. Low-level helpers such as
 * createTemporary and writeAllTo leave the cause of a failure in errno, and their callers put it
 * into a FileError. removeFolderTree keeps its place in a stack of FolderLevel records while it
 * walks down and back up.
 */
#include "HarbinodePlatform/System/FileStore.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace harbinode {

namespace {

// Takes the error as a number instead of reading errno, so a caller can save it before close or
// unlink changes it.
std::string describe(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Works on the text alone: "a.txt" gives ".", "/a.txt" gives "/" and "/x/y/a.txt" gives "/x/y".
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

// A fresh temporary file beside `path`, created exclusively with `mode` (before umask). The name only has to
// differ from others' (O_EXCL settles a clash), so it is made of the process, a count and the clock: a secure
// random name would start the crypto library, which costs a short-lived agent more than its whole request.
int createTemporary(const std::string& path, mode_t mode, std::string& temporaryPath) {
    // Shared by all threads of the process, so two threads that read the same clock tick still get
    // different names.
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp-%x-%x-%llx", static_cast<unsigned>(::getpid()), count++,
                      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
        // The suffix goes after the full path, which keeps the temporary file in the target's
        // folder. A rename cannot cross file systems.
        temporaryPath = path + suffix;
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        // Only a name clash is worth another round. Any other failure returns at once as -1, with
        // errno still telling the caller why.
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
        // Saved first, because close and unlink may overwrite errno and the message would then
        // name the wrong cause.
        const int error = errno;
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        throw FileError(describe(what, path, error));
    };
    if (exactMode && ::fchmod(fd, *exactMode) != 0) fail("Could not set the mode of");
    if (!writeAllTo(fd, contents)) fail("Could not write");
    if (::fsync(fd) != 0) fail("Could not flush");
    // Does not go through fail: the descriptor is given up even when close reports an error, and
    // closing the number again could hit a file that another thread has just opened.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporaryPath.c_str());
        throw FileError(describe("Could not close", path, error));
    }
    // The rename swaps the name in one step, so a reader opening the path gets the old file or the
    // finished new one. If the path is a symbolic link, the link itself is replaced, not the file
    // it points to.
    if (::rename(temporaryPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporaryPath.c_str());
        throw FileError(describe("Could not replace", path, error));
    }
    syncFolder(parentOf(path));
}

// Reads to the end and closes the descriptor.
std::string readToEnd(int fd, const std::string& path) {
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

// Owns one folder descriptor and closes it on reset or destruction, so an exception during the
// removal leaks nothing. Copying is off because two owners would close the same number twice.
class OpenFolder {
public:
    explicit OpenFolder(int fd = -1) : fd_(fd) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Opens a folder without following a link, and gives its owner the rights that removing its
// entries needs (an archive may have left it without them). The tree is not changed by anyone
// else while it is removed, so the name still is the folder that was looked at.
int openFolderForRemoval(int parent, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), kFlags);
    // Without read permission the folder cannot be opened to fix its mode, so the mode is changed
    // by name and the open tried once more. The check for a real folder comes first because
    // fchmodat with flags 0 follows links.
    if (fd < 0 && errno == EACCES) {
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
            ::fchmodat(parent, name.c_str(), 0700, 0) == 0) {
            fd = ::openat(parent, name.c_str(), kFlags);
        } else {
            // The failed calls above may have changed errno; the caller should report the refused
            // open.
            errno = EACCES;
        }
    }
    if (fd < 0) return -1;
    struct stat info {};
    // A folder can open for reading and still refuse removals, which need write and search rights
    // as well. Mode 0500, for example, gives 0500 under the mask, not 0700, and is widened.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 0700) != 0700) ::fchmod(fd, 0700);
    return fd;
}

// One folder on the way from the root of the tree to the folder now open. Device and inode
// identify it when the walk comes back up through "..".
struct FolderLevel {
    std::string name;  // in its parent
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> folders;  // subfolders not yet removed
};

// Removes every entry of the open folder that is not a folder (links included) and lists the folders.
void clearFolder(int fd, FolderLevel& level, const std::string& path) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate and the caller's descriptor stays usable. The two share one read position, hence
    // the rewind.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        throw FileError(describe("Could not list", path, error));
    }
    ::rewinddir(listing);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each round because the calls for the previous entry may have left a value
        // in it.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            const int error = errno;
            ::closedir(listing);
            throw FileError(describe("Could not read the attributes of", path + "/" + name, error));
        }
        if (S_ISDIR(info.st_mode)) {
            // Only noted here and entered later by removeFolderTree, so no listing stays open
            // while a subfolder is being emptied.
            level.folders.push_back(name);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            ::closedir(listing);
            throw FileError(describe("Could not remove", path + "/" + name, error));
        }
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) throw FileError(describe("Could not list", path, error));
}

// The stamp is 16 characters: eight digits of date, "T", six of time and "Z". It holds no ":" or
// "/", so it can be part of a file name.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return buffer;
}

}  // namespace

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool createFolders(const std::string& path, std::optional<mode_t> mode) {
    if (path.empty()) return false;
    const mode_t createMode = mode.value_or(0777);
    bool created = false;
    std::size_t position = 0;
    for (;;) {
        // Each round takes a longer prefix: "/a/b" gives "/a", then find returns npos and substr
        // yields the whole path. Searching from position + 1 skips a leading slash.
        position = path.find('/', position + 1);
        const std::string prefix = path.substr(0, position);
        // Reset for each prefix, so the result speaks of the last one alone: creating only parents
        // of an existing folder cannot make it true.
        created = false;
        if (!prefix.empty() && prefix != "/") {
            if (::mkdir(prefix.c_str(), createMode) == 0) {
                created = true;
                // mkdir applies the umask; a requested mode is meant exactly.
                if (mode && ::chmod(prefix.c_str(), *mode) != 0)
                    throw FileError(describe("Could not set the mode of folder", prefix, errno));
            } else if (errno == EEXIST) {
                // An existing folder is accepted with the mode it has, also through a link, since
                // stat follows links. Anything else of that name is an error.
                struct stat info {};
                if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                    throw FileError(describe("Could not create folder", prefix, ENOTDIR));
            } else {
                throw FileError(describe("Could not create folder", prefix, errno));
            }
        }
        if (position == std::string::npos) break;
    }
    return created;
}

// A write may take fewer bytes than asked, so the loop goes on from the offset reached. On false,
// errno holds the cause, part of the contents may already be written and the descriptor is still
// open.
bool writeAllTo(int fd, const std::string& contents) {
    std::size_t offset = 0;
    while (offset < contents.size()) {
        const ssize_t written = ::write(fd, contents.data() + offset, contents.size() - offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        offset += static_cast<std::size_t>(written);
    }
    return true;
}

void writeFileAtomically(const std::string& path, const std::string& contents, const AtomicWriteOptions& options) {
    if (options.createParentFolders) createFolders(parentOf(path), options.folderMode);
    // Without a requested mode the file is created with 0666 less the umask, for example 0644
    // under umask 022. A requested mode is also set exactly on the descriptor.
    writeThroughTemporary(path, contents, options.fileMode.value_or(0666), options.fileMode);
}

void writeSecretFile(const std::string& path, const std::string& contents, bool createParentFolders) {
    if (createParentFolders) createFolders(parentOf(path), std::nullopt);
    // Creating with 0600 means there is no moment when group or others could open the file; the
    // exact mode then undoes whatever the umask took from the owner.
    writeThroughTemporary(path, contents, 0600, mode_t(0600));
}

std::optional<std::string> readFileIfExists(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR: a parent is a regular file, so this file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError(describe("Could not open", path, errno));
    }
    return readToEnd(fd, path);
}

void removeFolderTree(const std::string& path) {
    // One folder is open at a time and the way back up is "..", checked against the folder that was
    // entered, so neither the depth of the tree nor a link inside it can lead anywhere else.
    OpenFolder current(openFolderForRemoval(AT_FDCWD, path));
    if (current.get() < 0) {
        if (errno == ENOENT) return;
        throw FileError(describe("Could not open folder", path, errno));
    }
    std::vector<FolderLevel> levels(1);
    std::string where = path;
    auto enter = [&](FolderLevel& level) {
        struct stat info {};
        if (::fstat(current.get(), &info) != 0) throw FileError(describe("Could not read the attributes of", where, errno));
        level.device = info.st_dev;
        level.inode = info.st_ino;
        clearFolder(current.get(), level, where);
    };
    enter(levels.back());
    // Goes depth first: while the current folder has subfolders left, one is entered and emptied
    // of its files; once none are left, the walk steps up and removes the folder it came from. For
    // a tree t holding a, which holds b, the order is b, a, t.
    for (;;) {
        FolderLevel& level = levels.back();
        if (!level.folders.empty()) {
            // Moved out before the pop, which destroys the string in the list. The level reference
            // must not be used after the push_back below either, as the vector may move its
            // elements; the next round fetches it again.
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            const int child = openFolderForRemoval(current.get(), name);
            if (child < 0) {
                if (errno == ENOENT) continue;
                throw FileError(describe("Could not open folder", where + "/" + name, errno));
            }
            current.reset(child);
            where += "/" + name;
            levels.push_back(FolderLevel{name, 0, 0, {}});
            enter(levels.back());
            continue;
        }
        // The root has no level above it to remove it from, so it is left for the rmdir by path
        // after the loop.
        if (levels.size() == 1) break;
        const int parent = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info {};
        const FolderLevel& above = levels[levels.size() - 2];
        // The removal below goes by name within the parent, so a different parent could lose a
        // folder of the same name that is not part of this tree.
        if (parent < 0 || ::fstat(parent, &info) != 0 || info.st_dev != above.device || info.st_ino != above.inode) {
            if (parent >= 0) ::close(parent);
            throw FileError("Could not remove " + where + ": the folder moved while it was being removed");
        }
        // Copied before pop_back destroys the level, as it is still needed for the removal and to
        // shorten the path shown in messages: "/t/a/b" less "b" and its slash is "/t/a".
        const std::string name = level.name;
        levels.pop_back();
        current.reset(parent);
        if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            throw FileError(describe("Could not remove folder", where, errno));
        }
        where.resize(where.size() - name.size() - 1);
    }
    current.reset();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw FileError(describe("Could not remove folder", path, errno));
}

std::optional<std::string> moveAsideUnreadable(const std::string& path) {
    struct stat info {};
    // lstat looks at the name itself, so a link is moved aside as a link, even when its target is
    // gone.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    const std::string base = path + ".unreadable-" + utcStamp();
    for (int counter = 0; counter < 1000; ++counter) {
        // Names within the same second are told apart by a number: first the plain base, then
        // "-1", "-2" and so on up to "-999".
        const std::string target = counter == 0 ? base : base + "-" + std::to_string(counter);
        // Never replaces an earlier aside file: that one holds data too.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(parentOf(path));
            return target;
        }
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return std::nullopt;
        if (errno == EINVAL && ::lstat(target.c_str(), &info) != 0) {  // a file system without RENAME_NOREPLACE
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
        }
        throw FileError(describe("Could not move aside", path, errno));
    }
    throw FileError(describe("Could not move aside", path, EEXIST));
}

// Creates the file only if the name is free: O_EXCL makes an existing file or link an error and
// leaves it as it was. After a failed write the new file is removed again.
void writeNewFile(const std::string& path, const std::string& contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) throw FileError(describe("Could not create", path, errno));
    const bool written = writeAllTo(fd, contents);
    const int writeError = errno;
    // close stands first so that it runs whether or not the write succeeded. The write's errno was
    // saved above because close may replace it, and the earlier failure is the one to report.
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : writeError;
        ::unlink(path.c_str());
        throw FileError(describe("Could not write", path, error));
    }
}

LinkResult linkFile(const std::string& existingPath, const std::string& newPath) {
    // A hard link is made in one step and does not replace an existing name, so of several callers
    // linking to the same new name just one gets linked.
    if (::link(existingPath.c_str(), newPath.c_str()) == 0) return LinkResult::linked;
    if (errno == EEXIST) return LinkResult::nameTaken;
    throw FileError(describe("Could not link", newPath, errno));
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Absent means the folder could not be opened or read to its end; an empty folder gives an empty
// list. The descriptor passes to listOpenFolder, which closes it.
std::optional<std::vector<std::string>> listFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return listOpenFolder(fd);
}

// Takes ownership of the descriptor: closedir closes it after a listing, and it is closed directly
// when fdopendir fails. Names come in the order the file system gives them, unsorted.
std::optional<std::vector<std::string>> listOpenFolder(int fd) {
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    // A listing that broke off is dropped whole, so a caller cannot take it for a complete one.
    if (failed) return std::nullopt;
    return names;
}

}  // namespace harbinode
