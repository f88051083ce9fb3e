#pragma once
// Files on disk: atomic writes and the "unreadable file is moved aside" rule.
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harbinode {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AtomicWriteOptions {
    bool createParentFolders = true;
    std::optional<mode_t> folderMode;  // absent: the platform default (0777 & ~umask)
    std::optional<mode_t> fileMode;    // absent: 0666 & ~umask; present: set on the open file before any byte
};

// Temporary file in the same folder, write, fsync, rename. Throws FileError; the old file stays on failure.
// Writes all of contents to an open descriptor, going on after short or interrupted writes; false on an error
// (errno says which).
bool writeAllTo(int fd, const std::string& contents);

void writeFileAtomically(const std::string& path, const std::string& contents, const AtomicWriteOptions& options = {});

// Absent when the file does not exist; throws FileError when it exists but cannot be read. Whatever the path
// leads to is opened and read to its end: files that others may have put in place go through SafeFile.hpp.
std::optional<std::string> readFileIfExists(const std::string& path);

// Renames an existing file that could not be read or decoded to "<path>.unreadable-<UTC timestamp>"
// so a later save cannot destroy it. Returns the new path, or absent when nothing was moved.
std::optional<std::string> moveAsideUnreadable(const std::string& path);

// Creates a file that will hold a secret: O_CREAT|O_EXCL, mode 0600 from the first byte, then
// fchmod(0600), write, fsync, rename into place. Throws FileError.
void writeSecretFile(const std::string& path, const std::string& contents, bool createParentFolders = true);

// Creates the file (never one that exists) and writes it in place, no rename; a file left half-written by a
// failure is removed. Throws FileError.
void writeNewFile(const std::string& path, const std::string& contents);

// A hard link under `newPath` to `existingPath`. A link never replaces: when the name is taken, the answer is
// nameTaken and nothing changes. Other failures throw FileError.
enum class LinkResult { linked, nameTaken };
LinkResult linkFile(const std::string& existingPath, const std::string& newPath);

// False when nothing was removed (missing, or the removal failed).
bool removeFile(const std::string& path);

// Entry names in the order the file system lists them, "." and ".." left out. Absent when the folder cannot
// be listed (missing, not a folder, unreadable).
std::optional<std::vector<std::string>> listFolder(const std::string& path);
// The same for the folder open at `fd`, read from its current offset; the descriptor is closed in every case.
std::optional<std::vector<std::string>> listOpenFolder(int fd);

bool fileExists(const std::string& path);
// Creates the folder and its missing parents; true when the folder itself was made by this call.
// Throws FileError.
bool createFolders(const std::string& path, std::optional<mode_t> mode = std::nullopt);
// Removes a folder and everything in it. Links inside it are removed, never followed, so whatever
// the folder's contents point at stays as it is. Throws FileError; what was removed stays removed.
void removeFolderTree(const std::string& path);

}  // namespace harbinode
