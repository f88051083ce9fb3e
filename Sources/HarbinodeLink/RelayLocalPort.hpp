#pragma once
// The coordinator's end of an SSH route through the relay: a TCP port on 127.0.0.1, open for one call, whose
// every connection is carried to the relay as a coordinator pipe for one pair id.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace harbinode {

class RelayLocalPort {
public:
    // How far the relay pipe of the port's latest connection got: what a caller whose SSH client gave up waiting
    // can tell the owner to check.
    enum class Stage {
        none,        // no connection came to the port
        connecting,  // on its way to the relay
        securing,    // the relay took the TCP connection; the secure connection is not finished
        waiting,     // the relay took the hello and holds it until a relay worker of the pair id comes
        joined,      // joined with a relay worker and spliced
        failed,      // the open failed (relayFailure says why); one given up with its local client keeps its stage
    };

    // A joined pipe whose relay side ended while the local side (the SSH client) still used it: the relay, or
    // the relay worker behind it, cut the call.
    struct Cut {
        std::error_code error;  // why the relay side ended; empty when it ended its stream
    };

    // Listens on 127.0.0.1 at a free port; returns once listening. Every accepted connection (loopback peers
    // only) gets a relay pipe of its own, opened as coordinator, and the two are spliced. The events run on
    // `loop` (required: std::invalid_argument without one). Throws NetworkError when the listener cannot be had.
    RelayLocalPort(RelayPairing pairing, std::shared_ptr<NetworkLoop> loop);
    // close()
    ~RelayLocalPort();
    RelayLocalPort(const RelayLocalPort&) = delete;
    RelayLocalPort& operator=(const RelayLocalPort&) = delete;

    std::uint16_t port() const { return port_; }
    // The last failure to open a relay pipe for a connection (absent when none failed, cancellations aside):
    // the SSH client only sees its connection close, and this says why.
    std::exception_ptr relayFailure() const;
    // Where the latest connection's relay pipe stands.
    Stage latestStage() const;
    // The first pipe the relay side cut, if one was.
    std::optional<Cut> cut() const;

    // Stops the listener. Connections already joined to the relay run on until their splice ends; relay
    // opens still waiting for a partner are cancelled together with their local connection, since nothing
    // will use them any more.
    void close();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

}  // namespace harbinode
