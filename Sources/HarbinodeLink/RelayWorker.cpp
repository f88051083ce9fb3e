#include "HarbinodeLink/RelayWorker.hpp"

#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/FailureReport.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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

constexpr std::string_view kUnnamedFailure = "The relay worker failed for a reason it cannot name.";

std::string relayFailureText(const RelayPairing& pairing, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RelayError& error) {
        // The relay took the hello, then ended the wait: its own text, with the relay it came from.
        return "The relay at " + pairing.host() + ":" + std::to_string(pairing.port()) + " ended the wait for a "
               "coordinator: " + error.what();
    } catch (...) {
        // Failures on the way to the relay say which relay and what to check there already.
        return failureText(failure, kUnnamedFailure);
    }
}

std::string localSSHFailureText(std::uint16_t sshPort, const std::exception_ptr& failure) {
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
        if (error.code()) reason = " (" + error.code().message() + ")";
    } catch (...) {
        reason = " (" + failureText(failure, kUnnamedFailure) + ")";
    }
    return "A coordinator came through the relay, but the local SSH server on port " + std::to_string(sshPort) +
           " could not be reached" + reason + ": check that this machine's SSH server is running.";
}

// One relay open, watched: how it ended, and when the relay had held it long enough to count as waiting.
class RelayPass {
public:
    struct Outcome {
        RelayPipe::Connection joined;
        std::exception_ptr failure;
    };

    // Waits until the open ends or is stopped; `settled` runs once, on this thread, when the relay has held
    // the hello for `settle`.
    static Outcome run(const RelayPairing& pairing, NetworkLoop& loop, std::stop_token stop,
                       std::chrono::milliseconds settle, const std::function<void()>& settled) {
        auto state = std::make_shared<State>();
        auto opening = RelayPipe::startOpen(
            pairing, RelayRole::worker, loop,
            [state](RelayPipe::Connection joined, std::exception_ptr failure) {
                std::lock_guard lock(state->mutex);
                state->ended = true;
                state->outcome.joined = std::move(joined);
                state->outcome.failure = failure;
                state->changed.notify_all();
            },
            [state] {
                std::lock_guard lock(state->mutex);
                state->taken = std::chrono::steady_clock::now();
                state->changed.notify_all();
            });
        std::stop_callback cancelOnStop(stop, [&opening] { opening->cancel(); });

        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->ended || state->taken; });
        if (!state->ended) {
            const auto until = *state->taken + settle;
            if (!state->changed.wait_until(lock, until, [&] { return state->ended; })) {
                lock.unlock();
                settled();
                lock.lock();
            }
            state->changed.wait(lock, [&] { return state->ended; });
        }
        return std::move(state->outcome);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        std::optional<std::chrono::steady_clock::time_point> taken;
        Outcome outcome;
    };
};

// Tells the caller each change of state once; whatever the caller does, the loop goes on.
class StateReporter {
public:
    explicit StateReporter(const RelayWorker::Report& report) : report_(report) {}

    void tell(const RelayWorkerState& state) {
        if (last_ == state) return;
        last_ = state;
        try {
            if (report_) report_(state);
        } catch (...) {
        }
    }
    bool waiting() const { return last_ && last_->kind == RelayWorkerState::Kind::waiting; }

private:
    const RelayWorker::Report& report_;
    std::optional<RelayWorkerState> last_;
};

}  // namespace

std::string RelayWorker::waitingLine(const RelayPairing& pairing) {
    return "waiting at " + pairing.host() + ":" + std::to_string(pairing.port()) + " for the coordinator";
}

void RelayWorker::serve(const RelayPairing& pairing, std::uint16_t sshPort, const Log& log, std::stop_token stop,
                        NetworkLoop& loop, const Report& report) {
    StateReporter reporter(report);
    while (!stop.stop_requested()) {
        // Once waiting, a pass that the relay takes changes nothing; otherwise the relay must hold it a while.
        const auto settle = reporter.waiting() ? std::chrono::milliseconds(0) : kSettle;
        RelayPass::Outcome pass =
            RelayPass::run(pairing, loop, stop, settle, [&] { reporter.tell(RelayWorkerState::waiting()); });
        if (stop.stop_requested()) {
            // Whoever stopped the loop no longer wants a pipe the relay joined meanwhile.
            if (pass.joined) pass.joined->cancel();
            return;
        }
        if (!pass.joined) {
            reporter.tell(RelayWorkerState::failing(relayFailureText(pairing, pass.failure)));
            if (!pause(stop)) return;
            continue;
        }
        reporter.tell(RelayWorkerState::waiting());
        try {
            auto local = RelayPipe::ready(loop, "127.0.0.1", sshPort);
            RelayPipe::splice(pass.joined, local);
        } catch (...) {
            reporter.tell(RelayWorkerState::failing(localSSHFailureText(sshPort, std::current_exception())));
            // In order: the coordinator's first bytes (an SSH client speaks first) may be here unread.
            RelayPipe::closeInOrder(*pass.joined, stop);
            if (!pause(stop)) return;
            continue;
        }
        try {
            if (log) log(kJoinedLine);
        } catch (...) {
            // The log is the caller's; the loop goes on whatever it does.
        }
    }
}

}  // namespace harbinode
