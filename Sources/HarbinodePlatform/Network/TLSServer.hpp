#pragma once
// A TLS listener for a server of our own (the relay): it listens on one address and port with a certificate
// chain and key given as PEM text, finishes each connection's TLS handshake within a time limit and hands the
// connection over as a byte stream. All of it, the handlers of every stream included, runs on one thread of
// its own, so a server's handlers never run at the same time. Facing the internet, it bounds what one source
// can hold (before its owner settles its connections, and in all) and what all of them hold together, keeps a
// reserve of descriptors, survives running out of them, and keeps serving when a handler or the taking of one
// connection fails.
#include "HarbinodePlatform/Network/ByteStream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace harbinode {

// What a TLS server has to say about itself, one thing at a time.
struct TLSServerNotice {
    enum class Kind {
        refusedSource,   // connections from `source` were refused, each because of `bound` (at `limit`): the first
                         // of a stretch (`refused` 1, `peer` its address and port), then the `refused` since the last
                         // notice (`more`), at most once a minute, and the rest once the stretch is over
        madeRoom,        // the server held its total (`limit`): for a newcomer (`peer`), the oldest unsettled
                         // connection of `source`, which held the most, was closed; told as refusals are
        acceptFailing,   // accepting failed with `error` (out of descriptors, say); it is tried again every 100 ms
                         // and said once per stretch
        acceptingAgain,  // a connection was accepted again, `lasted` after accepting began to fail
        handlerFailed,   // `detail` was thrown serving `peer` (empty: none known); that connection was closed
    };
    enum class Bound {
        unsettled,  // the source held `limit` unsettled connections
        held,       // the source held `limit` connections, settled or not
        total,      // the server held `limit` connections, and no source with an unsettled one held more
    };
    Kind kind = Kind::refusedSource;
    Bound bound = Bound::unsettled;
    std::string source;
    std::string peer;
    std::size_t refused = 0;
    bool more = false;
    std::size_t limit = 0;
    std::error_code error;
    std::chrono::milliseconds lasted{0};
    std::string detail;
};

// Descriptors kept out of the total by default: the listener, the loop's own, a log, and a margin, so the server
// can always accept, refuse and tell.
inline constexpr std::size_t kTLSServerDescriptorReserve = 64;

struct TLSServerOptions {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 address; "0.0.0.0" or "::" for every interface
    std::uint16_t port = 0;              // 0: a free port (see port())
    std::string certificateChainPEM;     // the server's certificate first, then the CAs between it and the root
    std::string privateKeyPEM;
    std::chrono::milliseconds handshakeLimit{20000};
    // At most this many connections from one source that are not yet settled: from their accept (the handshake
    // included) until the owner calls settle() or the connection closes. A further one is closed at once. A
    // source is an IPv4 address, or an IPv6 /64 network (what one site is given). 0: no limit.
    std::size_t unsettledPerSource = 0;
    // At most this many connections from one source, settled or not, until they close. 0: no limit.
    std::size_t heldPerSource = 0;
    // At most this many connections at once. When a connection comes beyond it, the oldest unsettled connection
    // of the source that holds the most is closed to make room, if that source holds more than the newcomer's
    // (with it); otherwise the newcomer is closed. 0: the soft open-file limit at the start less
    // kTLSServerDescriptorReserve.
    std::size_t total = 0;
    // Where notices go, on the server's thread. Absent, or when it throws: one line on standard error.
    std::function<void(const TLSServerNotice&)> notice;
    // For tests: runs on the server's thread as each connection is taken, before its handshake; what it throws
    // fails that connection alone, as any failure while taking one does.
    std::function<void()> taking;
};

// An accepted connection. shutdownSend() sends TLS's close_notify, then ends the TCP sending direction, and
// reading goes on: the peer reads a clean end and can still send (TLS 1.3). That is how a half-closed pipe is
// passed on. A connection holds no buffer of its own while it is idle.
class TLSServerStream : public ByteStream {
public:
    // The client's address and port ("10.0.0.2:51234", "[::1]:51234").
    virtual const std::string& peer() const = 0;
    // What the client counts as: its IPv4 address, or the /64 network of its IPv6 address ("2001:db8:1:2::/64").
    virtual const std::string& source() const = 0;
    // The connection no longer counts against its source's unsettled connections. Safe to call more than once.
    virtual void settle() = 0;
    // Closes the stream `limit` from now unless clearDeadline() comes first; a later call sets a new deadline.
    virtual void closeAfter(std::chrono::milliseconds limit) = 0;
    virtual void clearDeadline() = 0;
    // Closes both directions with a TCP reset, so the peer's next read fails instead of ending.
    virtual void abort() = 0;
    // Runs `handler` once a read would not wait: bytes, the end or a failure are there (or the stream closed:
    // an error). Lets a reader take its buffer only once there is something to read. No read may be in flight.
    virtual void awaitReadable(std::function<void(std::error_code)> handler) = 0;
    // For a stream nobody reads for a while: runs `onHangup` once, on the server's thread, when the peer ends its
    // sending or the connection breaks, without taking any byte. A later call replaces an earlier watch. Watched
    // with the server's own descriptors; when even that cannot be done, the stream is closed instead (and
    // `onHangup` runs), so nothing is left unwatched.
    virtual void watchHangup(std::function<void()> onHangup) = 0;
    virtual void stopWatchingHangup() = 0;
};

class TLSServerError : public std::runtime_error {
public:
    enum class Kind {
        badAddress,      // "The address to listen on is not an IP address."
        badCertificate,  // "The certificate chain or its private key could not be used."
        listenFailed,    // "The TLS server could not listen on that address and port."
    };
    TLSServerError(Kind kind, const std::string& detail);
    Kind kind() const noexcept { return kind_; }
    static const char* description(Kind kind) noexcept;

private:
    Kind kind_;
};

class TLSServer {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<TLSServerStream>)>;

    // Listening when it returns; throws TLSServerError. A peer that vanished without closing its connection
    // is noticed by TCP keepalive within about two minutes and its stream fails.
    TLSServer(TLSServerOptions options, AcceptHandler accept);
    ~TLSServer();  // stop()
    TLSServer(const TLSServer&) = delete;
    TLSServer& operator=(const TLSServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Runs `work` on the server's thread and waits for it (at once when called there). Nothing runs after stop().
    void runOnServerThread(const std::function<void()>& work);

    // Closes the listener and every stream it handed over, and ends the thread; no handler runs after it
    // returns. Streams must not be used after the server is destroyed. Safe to call more than once.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace harbinode
