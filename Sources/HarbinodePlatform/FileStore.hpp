#pragma once
// Files on disk: atomic writes and the "unreadable file is moved aside" rule.
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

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
void writeFileAtomically(const std::string& path, const std::string& contents, const AtomicWriteOptions& options = {});

// Absent when the file does not exist; throws FileError when it exists but cannot be read.
std::optional<std::string> readFileIfExists(const std::string& path);

// Renames an existing file that could not be read or decoded to "<path>.unreadable-<UTC timestamp>"
// so a later save cannot destroy it. Returns the new path, or absent when nothing was moved.
std::optional<std::string> moveAsideUnreadable(const std::string& path);

// Creates a file that will hold a secret: O_CREAT|O_EXCL, mode 0600 from the first byte, then
// fchmod(0600), write, fsync, rename into place. Throws FileError.
void writeSecretFile(const std::string& path, const std::string& contents, bool createParentFolders = true);

bool fileExists(const std::string& path);
void createFolders(const std::string& path, std::optional<mode_t> mode = std::nullopt);  // throws FileError

}  // namespace harbinode
