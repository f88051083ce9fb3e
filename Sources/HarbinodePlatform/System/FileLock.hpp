#pragma once
// An exclusive lock on a lock file, for work that must never run twice at once across processes.
#include "HarbinodePlatform/System/FileStore.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace harbinode {

// The lock was still held by another process when the deadline passed.
class FileLockTimedOut : public FileError {
public:
    using FileError::FileError;
};

class ExclusiveFileLock {
public:
    // Opens the lock file, creating it with mode 0600, without following a link and without blocking;
    // it must be a regular file of this user. Then waits for the lock (flock) until the deadline.
    // Throws FileError when the file cannot be used, FileLockTimedOut when the deadline passes first.
    ExclusiveFileLock(const std::string& path, std::chrono::steady_clock::time_point deadline);
    ~ExclusiveFileLock();  // releases the lock; the file stays, so a waiting process never locks a stale copy
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    int fd_ = -1;
};

// A small file that processes read and replace one at a time: the file itself carries the lock, and a
// replacement is renamed into place while the lock is held, so nobody ever reads a half-written copy.
class LockedFile {
public:
    // Opens the file as ExclusiveFileLock does (created empty, 0600, when missing), waits for its lock until
    // the deadline and reads it whole. A file that was replaced while this process waited is opened again.
    // Throws FileError when it cannot be opened, locked or read or holds more than `maximumBytes`, and
    // FileLockTimedOut when the deadline passes first.
    LockedFile(const std::string& path, std::chrono::steady_clock::time_point deadline, std::size_t maximumBytes);
    ~LockedFile();  // releases the lock
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    const std::string& contents() const { return contents_; }
    // Adds `text` at the end of the file and flushes the file alone (one sync). A failure throws FileError and may
    // leave part of `text` at the end; readers of such a file treat an unfinished last line as never written.
    void append(const std::string& text);
    // Writes a copy beside the file (mode 0600), flushes it and renames it over the file, then flushes the folder.
    // Throws FileError.
    void replace(const std::string& contents);

private:
    std::string path_;
    int fd_ = -1;
    std::string contents_;
};

}  // namespace harbinode
