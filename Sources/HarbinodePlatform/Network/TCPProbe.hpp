#pragma once
// Whether something accepts TCP connections at host:port, judged within a short limit.
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace harbinode {

// Starts a TCP connection on `loop` and waits at most `limit` for it to become ready; the connection is
// cancelled either way. True only when it became ready in time: a refused or failed connection is false as
// soon as the loop reports it, one that neither succeeds nor fails (dropped packets) is false at the limit.
// Never throws. Waits on the calling thread, which must not be the loop's.
bool acceptsTCPConnections(NetworkLoop& loop, const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds limit);

}  // namespace harbinode
