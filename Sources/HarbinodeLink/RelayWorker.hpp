#pragma once
// The worker's end of an SSH route through the relay: a worker pipe kept waiting at the relay; each
// coordinator the relay joins to it is spliced into the local SSH server.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace harbinode {

// Where the relay worker stands, for its caller to show: waiting at the relay for a coordinator, or failing
// with the cause of its last failed pass.
struct RelayWorkerState {
    enum class Kind { waiting, failing };
    Kind kind = Kind::waiting;
    std::string problem;  // failing: what went wrong, naming the relay or the local SSH port, and what to check

    static RelayWorkerState waiting() { return {}; }
    static RelayWorkerState failing(std::string problem) { return {Kind::failing, std::move(problem)}; }
    bool operator==(const RelayWorkerState&) const = default;
};

class RelayWorker {
public:
    using Log = std::function<void(const std::string& line)>;
    using Report = std::function<void(const RelayWorkerState& state)>;

    static constexpr const char* kJoinedLine = "joined a coordinator; handed the pipe to local SSH";
    // How long a pipe the relay took after a failed pass must wait there before the loop counts as waiting
    // again: a relay that takes the hello and drops it at once then reads as failing, not as both by turns.
    static constexpr std::chrono::milliseconds kSettle{500};

    // "waiting at <host>:<port> for the coordinator": what the command line prints and the app notes while the
    // relay holds the worker.
    static std::string waitingLine(const RelayPairing& pairing);

    // Waits at the relay as worker; whenever a coordinator is joined, connects to 127.0.0.1:sshPort, splices
    // the two, logs kJoinedLine and waits at the relay again at once. A failed pass (relay unreachable,
    // refused or closed, no SSH server) costs a 1-second pause and logs nothing; a pipe joined when no SSH
    // server answers is first closed in order (RelayPipe::closeInOrder). Returns promptly when `stop`
    // is requested: a pipe waiting at the relay is given up, and one the relay joins as the stop is asked is
    // closed without reaching SSH; splices already running go on. Never throws. The events run on `loop`.
    //
    // `report` (optional) hears each change of state, the first included: waiting once the relay has taken
    // the hello (and held it kSettle after a failure, or joined it), failing with each new cause. A cause
    // that repeats pass after pass is told once. `log` and `report` run on the calling thread.
    static void serve(const RelayPairing& pairing, std::uint16_t sshPort, const Log& log, std::stop_token stop,
                      NetworkLoop& loop, const Report& report = {});
};

}  // namespace harbinode
