#pragma once
// The worker's end of an SSH route through the relay: a worker pipe kept waiting at the relay; each
// coordinator the relay joins to it is spliced into the local SSH server.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace harbinode {

class RelayWorker {
public:
    using Log = std::function<void(const std::string& line)>;

    static constexpr const char* kJoinedLine = "joined a coordinator; handed the pipe to local SSH";

    // Waits at the relay as worker; whenever a coordinator is joined, connects to 127.0.0.1:sshPort, splices
    // the two, logs kJoinedLine and waits at the relay again at once. A failed pass (relay unreachable,
    // refused or closed, no SSH server) logs nothing and costs a 1-second pause. Returns promptly when `stop`
    // is requested: a pipe waiting at the relay is given up, and one the relay joins as the stop is asked is
    // closed without reaching SSH; splices already running go on. Never throws. The events run on `loop`.
    static void serve(const RelayPairing& pairing, std::uint16_t sshPort, const Log& log, std::stop_token stop,
                      NetworkLoop& loop);
};

}  // namespace harbinode
