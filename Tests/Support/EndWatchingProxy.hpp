#pragma once
// A TCP proxy on 127.0.0.1 in front of a server on 127.0.0.1 (the test relay) that tells how each client
// connection ended, and passes each end on as it came: a clean end as the end of its sending, a reset as a
// reset. A client that closes while bytes it never read wait in its kernel resets its connection; whether the
// server sees the end or the reset first is a matter of timing, so the proxy makes it certain: on a client's
// end it looks whether a reset follows, and passes on only what it found. Every wait is bounded; the
// destructor ends every connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace harbinode::testing {

class EndWatchingProxy {
public:
    enum class End { clean, reset };

    // Listening when it returns; throws std::runtime_error.
    explicit EndWatchingProxy(std::uint16_t serverPort);
    ~EndWatchingProxy();
    EndWatchingProxy(const EndWatchingProxy&) = delete;
    EndWatchingProxy& operator=(const EndWatchingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // How each client connection ended, in the order they ended. An end that comes after the server had
    // ended its own sending is clean whatever follows: nothing reaches the server any more.
    std::vector<End> ends() const;
    // Waits (bounded) until at least `count` client connections have ended.
    bool waitForEnds(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void acceptLoop();
    void serve(int client, int server);
    void record(End end);

    std::uint16_t serverPort_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<End> ends_;
    std::vector<std::thread> connections_;  // guarded by mutex_
    std::thread acceptor_;
};

inline void PrintTo(EndWatchingProxy::End end, std::ostream* out) {
    *out << (end == EndWatchingProxy::End::clean ? "clean" : "reset");
}

}  // namespace harbinode::testing
