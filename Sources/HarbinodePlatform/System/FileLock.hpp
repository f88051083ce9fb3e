#pragma once
// An exclusive lock on a lock file, for work that must never run twice at once across processes.
#include <chrono>
#include <string>

namespace harbinode {

class ExclusiveFileLock {
public:
    // Opens the lock file, creating it with mode 0600, without following a link and without blocking;
    // it must be a regular file of this user. Then waits for the lock (flock) until the deadline.
    // Throws FileError when the file cannot be used or the deadline passes first.
    ExclusiveFileLock(const std::string& path, std::chrono::steady_clock::time_point deadline);
    ~ExclusiveFileLock();  // releases the lock; the file stays, so a waiting process never locks a stale copy
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace harbinode
