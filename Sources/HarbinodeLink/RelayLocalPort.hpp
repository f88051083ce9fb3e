#pragma once
// The coordinator's end of an SSH route through the relay: a TCP port on 127.0.0.1, open for one call, whose
// every connection is carried to the relay as a coordinator pipe for one pair id.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <cstdint>
#include <exception>
#include <memory>

namespace harbinode {

class RelayLocalPort {
public:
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
