#pragma once
// A plain TCP listener that reads one request per connection, writes one reply and closes.
// The caller's handler decides from the bytes when a request is complete and what to answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harbinode {

enum class TCPReadAction { readMore, close, respond };

// One per connection, used by one thread at a time.
class TCPConnectionHandler {
public:
    virtual ~TCPConnectionHandler() = default;
    // After every read step: the bytes that arrived (possibly none), whether the peer has finished
    // sending, and whether the read failed. readMore after the peer finished or failed closes.
    virtual TCPReadAction received(std::string_view bytes, bool peerFinished, bool failed) = 0;
    // Called once, off the network thread, after received() answered respond: the bytes to write
    // before the connection is closed, or absent to close it without a reply.
    virtual std::optional<std::string> respond() = 0;
};

class TCPServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TCPServerOptions {
    std::uint16_t port = 0;          // 0: any free port (see port())
    bool loopbackOnly = false;       // false: every interface, IPv6 and IPv4 where available
    std::size_t maximumReadBytes = 131072;
    // Where a connection dropped by a failure of the handlers is reported, one line each: a factory or a
    // handler that threw. Absent: standard error. Called from the server's threads.
    std::function<void(const std::string& line)> report;
};

class TCPServer {
public:
    using HandlerFactory = std::function<std::unique_ptr<TCPConnectionHandler>()>;

    // Binds and listens at once; throws TCPServerError when the port cannot be had.
    TCPServer(TCPServerOptions options, HandlerFactory factory);
    ~TCPServer();  // stop()
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    std::uint16_t port() const;
    // Serves on the calling thread until stop() is called from another thread.
    void run();
    // Serves on a thread of its own.
    void start();
    // Stops accepting, closes the connections and waits for every reply being made, however long its
    // respond() takes: after stop() no handler runs any more, so what the handlers use may go.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace harbinode
