#pragma once
// A TCP port on 127.0.0.1 whose connection attempts are never answered, as behind a firewall that drops them:
// a listener with a backlog of 0 that never accepts, its one queue place taken by a connection of its own, so
// the kernel drops every further handshake (no refusal, no reset; the client's connect just waits).
#include <cstdint>

namespace harbinode::testing {

class SilentPort {
public:
    // 0: a free port. Throws std::runtime_error when the port cannot be bound or the queue filled.
    explicit SilentPort(std::uint16_t port = 0);
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace harbinode::testing
