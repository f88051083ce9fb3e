#pragma once
// One running copy of the app per data folder, so per user: the first copy holds an exclusive lock on
// "<folder>/app.lock" for as long as it runs and listens on "<folder>/app.socket" (the folder is the owner's
// alone). A later copy finds the lock taken, asks the running one to show itself and ends. A copy that dies
// leaves the lock free with it, and the next first copy replaces the stale socket.
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace harbinode {

class SingleInstance {
public:
    static constexpr const char* kLockFileName = "app.lock";
    static constexpr const char* kSocketFileName = "app.socket";

    // Tries the lock without waiting. A lock file that cannot be opened or locked for another reason than
    // another copy holding it counts as first: a broken folder must not keep the app from starting.
    explicit SingleInstance(std::string folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool isFirst() const { return lockFd_ >= 0 || !heldElsewhere_; }

    // For the first copy: `show` runs on the thread of the Qt event loop each time a later copy starts. False
    // when the socket cannot be set up (later copies then end without being shown anything).
    bool listen(std::function<void()> show);

    // For a later copy: asks the running one to show itself and waits, at most `limit`, for it to say it did
    // (the first copy may still be starting). Blocks the calling thread.
    bool handOver(std::chrono::milliseconds limit) const;

private:
    std::string folder_;
    int lockFd_ = -1;
    bool heldElsewhere_ = false;
    std::unique_ptr<QObject> context_;
    QLocalServer* server_ = nullptr;
};

}  // namespace harbinode
