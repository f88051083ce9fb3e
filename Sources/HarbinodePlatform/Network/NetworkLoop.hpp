#pragma once
// Connections and listeners whose events all run on one serial event loop, so the handlers of one loop never
// run at the same time.
#include "HarbinodePlatform/Network/ByteStream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace harbinode {

// A TCP listener on 127.0.0.1.
class LoopbackListener {
public:
    virtual ~LoopbackListener() = default;
    // The port it listens on; never 0.
    virtual std::uint16_t port() const = 0;
    // Stops accepting; connections already handed over are not touched. Safe to call more than once.
    virtual void close() = 0;
};

class NetworkLoop {
public:
    // Runs once on the loop: an empty code when the stream is ready, else the failure.
    using ReadyHandler = std::function<void(std::error_code)>;
    using AcceptHandler = std::function<void(std::shared_ptr<TCPStream>)>;
    // Runs at most once on the loop, when the TCP connection stands and the TLS handshake begins.
    using ConnectedHandler = std::function<void()>;

    virtual ~NetworkLoop() = default;

    // Starts a TLS connection to host:port: the server's certificate is verified against the system's trust
    // store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) for `host`, which is also sent as the server name;
    // no client certificate. A trust store that cannot be loaded (SSL_CERT_FILE naming an unreadable file
    // included) fails the attempt with trustStoreFailure(). cancel() on the returned stream before `ready`
    // has run ends the attempt.
    virtual std::shared_ptr<ByteStream> connectTLS(const std::string& host, std::uint16_t port, ReadyHandler ready) = 0;
    // The same, telling `connected` when the TCP connection stands, so a caller whose wait runs out can say
    // whether the server was reached. A loop that cannot tell never runs it.
    virtual std::shared_ptr<ByteStream> connectTLSInSteps(const std::string& host, std::uint16_t port,
                                                          ReadyHandler ready, ConnectedHandler connected) {
        (void)connected;
        return connectTLS(host, port, std::move(ready));
    }
    // Starts a plain TCP connection to host:port.
    virtual std::shared_ptr<TCPStream> connectTCP(const std::string& host, std::uint16_t port, ReadyHandler ready) = 0;
    // Listens on 127.0.0.1 at `port` (0: a free port) and hands every accepted connection whose peer is a
    // loopback address to `accept`, on the loop; any other peer is closed at once. The next connection is
    // awaited before `accept` runs, so a handler that throws (reported as the loop reports failures) costs
    // only its own connection. Throws NetworkError.
    virtual std::unique_ptr<LoopbackListener> listenOnLoopback(std::uint16_t port, AcceptHandler accept) = 0;
};

// Standalone Asio on a thread of its own. Connecting and the TLS handshake together are bounded by
// `setupLimit`; a TLS connection whose TCP connection stood when it ran out fails with secureSetupTimeoutCode(). Dropping the last reference lets the work already started (open streams, pending reads)
// run on to its end; the thread ends after that. A handler that throws is reported to `report`, one line
// each, on the loop's thread (absent: standard error), and the loop serves on.
class AsioNetworkLoop : public NetworkLoop {
public:
    static constexpr std::chrono::seconds kDefaultSetupLimit{20};
    using Report = std::function<void(const std::string& line)>;

    explicit AsioNetworkLoop(std::chrono::milliseconds setupLimit = kDefaultSetupLimit, Report report = {});
    ~AsioNetworkLoop() override;
    AsioNetworkLoop(const AsioNetworkLoop&) = delete;
    AsioNetworkLoop& operator=(const AsioNetworkLoop&) = delete;

    std::shared_ptr<ByteStream> connectTLS(const std::string& host, std::uint16_t port, ReadyHandler ready) override;
    std::shared_ptr<ByteStream> connectTLSInSteps(const std::string& host, std::uint16_t port, ReadyHandler ready,
                                                  ConnectedHandler connected) override;
    std::shared_ptr<TCPStream> connectTCP(const std::string& host, std::uint16_t port, ReadyHandler ready) override;
    std::unique_ptr<LoopbackListener> listenOnLoopback(std::uint16_t port, AcceptHandler accept) override;

    // Waits at most `limit` until no loop's thread runs any more (every loop dropped and its work done).
    // For orderly exits and tests.
    static bool waitUntilEveryLoopEnded(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<void> guard_;  // keeps the loop running while this handle exists
};

}  // namespace harbinode
