#pragma once
// A TLS listener for a server of our own (the relay): it listens on one address and port with a certificate
// chain and key given as PEM text, finishes each connection's TLS handshake within a time limit and hands the
// connection over as a byte stream. All of it, the handlers of every stream included, runs on one thread of
// its own, so a server's handlers never run at the same time.
#include "HarbinodePlatform/Network/ByteStream.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace harbinode {

struct TLSServerOptions {
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 address; "0.0.0.0" or "::" for every interface
    std::uint16_t port = 0;              // 0: a free port (see port())
    std::string certificateChainPEM;     // the server's certificate first, then the CAs between it and the root
    std::string privateKeyPEM;
    std::chrono::milliseconds handshakeLimit{20000};
};

// An accepted connection. Unlike a client's TLS stream, shutdownSend() ends the TCP sending direction without
// a TLS close_notify and reading goes on: the peer reads the end of a TLS stream cut short, which a ByteStream
// reports as the end, and can still send. That is how a half-closed pipe is passed on.
class TLSServerStream : public ByteStream {
public:
    // The client's address and port ("10.0.0.2:51234", "[::1]:51234").
    virtual const std::string& peer() const = 0;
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
