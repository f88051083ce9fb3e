#include "HarbinodeLink/RelayWorker.hpp"

#include "HarbinodeLink/RelayPipe.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace harbinode {

namespace {

constexpr auto kPauseAfterFailure = std::chrono::seconds(1);

// False when stop was requested during the pause.
bool pause(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, kPauseAfterFailure, [] { return false; });
    return !stop.stop_requested();
}

// One pass: true when a coordinator was joined and spliced into local SSH.
bool joinOne(const RelayPairing& pairing, std::uint16_t sshPort, NetworkLoop& loop, std::stop_token stop) {
    RelayPipe::Connection relay;
    try {
        relay = RelayPipe::open(pairing, RelayRole::worker, loop, stop);
        auto local = RelayPipe::ready(loop, "127.0.0.1", sshPort);
        RelayPipe::splice(relay, local);
        return true;
    } catch (...) {
        if (relay) relay->cancel();
        return false;
    }
}

}  // namespace

void RelayWorker::serve(const RelayPairing& pairing, std::uint16_t sshPort, const Log& log, std::stop_token stop,
                        NetworkLoop& loop) {
    while (!stop.stop_requested()) {
        if (joinOne(pairing, sshPort, loop, stop)) {
            try {
                if (log) log(kJoinedLine);
            } catch (...) {
                // The log is the caller's; the loop goes on whatever it does.
            }
            continue;
        }
        if (!pause(stop)) return;
    }
}

}  // namespace harbinode
