/*
 * Keeps several lanes of made-up pairs going against a relay on loopback, on one thread that runs
 * one io_context. A lane goes round in a loop: startRound makes the two sides, connect takes each
 * through TCP, TLS and its hello, readAnswer waits for the reply, and finish counts the pair and
 * queues the next start. Lanes end when the time is up or once stop() has set the flag. The
 * counters are shared with the calling threads under a mutex; the rounds and the flag belong to
 * the loop's thread.
 */
#include "Support/PairingChurn.hpp"

#include "Support/ConnectionCrowd.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace harbinode::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPauseAfterFailure{20};

}  // namespace

struct PairingChurn::State : std::enable_shared_from_this<PairingChurn::State> {
    struct Side {
        Side(asio::io_context& io, asio::ssl::context& tls, std::string helloLine)
            : stream(io, tls), hello(std::move(helloLine)) {}
        asio::ssl::stream<asio::ip::tcp::socket> stream;
        std::string hello;
        std::array<char, 64> buffer{};
        std::string received;
        bool joined = false;
    };
    // Kept alive by the lane's slot in current and by the handlers still pending, which hold each
    // Side by reference; it goes away with the last of them.
    struct Round {
        explicit Round(asio::io_context& io) : timer(io) {}
        std::vector<std::unique_ptr<Side>> sides;
        asio::steady_timer timer;
        bool finished = false;
    };

    // The guard keeps io.run() from returning while nothing is pending. It is built from io, so io
    // has to stay declared before it.
    State() : tls(asio::ssl::context::tls_client), work(asio::make_work_guard(io)) {
        tls.set_verify_mode(asio::ssl::verify_none);
    }

    // Begins the lane's next pair, or ends the lane for good. A pair begun just before the end
    // still runs its course, so a lane can end later than that by up to joinLimit.
    void startRound(std::size_t lane) {
        if (stopping || Clock::now() >= end) {
            {
                std::lock_guard lock(mutex);
                --running;
            }
            changed.notify_all();
            return;
        }
        auto round = std::make_shared<Round>(io);
        current[lane] = round;
        const std::string pairID = madeUpPairID();
        for (const char* role : {"worker", "coordinator"}) {
            round->sides.push_back(std::make_unique<Side>(io, tls, std::string("HBN1 ") + role + " " + pairID + "\n"));
        }
        round->timer.expires_after(options.joinLimit);
        round->timer.async_wait([self = shared_from_this(), lane, round](std::error_code error) {
            if (!error) self->finish(lane, round, false);
        });
        for (auto& side : round->sides) connect(lane, round, *side);
    }

    void connect(std::size_t lane, const std::shared_ptr<Round>& round, Side& side) {
        auto& socket = side.stream.next_layer();
        std::error_code error;
        socket.open(from.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), error);
        const int on = 1;
        // The port is chosen at connect, for this destination only: tens of thousands of connections a minute
        // from one address would otherwise run out of the ports still in TIME_WAIT.
        if (!error) ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (!error) socket.bind({from, 0}, error);
        if (error) {
            // Posted, not called: startRound is still looping over the sides, and finishing now
            // would close both sockets before the loop opens the second one.
            return asio::post(io, [self = shared_from_this(), lane, round] { self->finish(lane, round, false); });
        }
        const asio::ip::address to = from.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                  : asio::ip::address(asio::ip::address_v4::loopback());
        auto self = shared_from_this();
        socket.async_connect({to, port}, [self, lane, round, &side](std::error_code failed) {
            // A success may already be queued when finish closes the socket, so the flag is
            // checked as well as the error.
            if (failed || round->finished) return self->finish(lane, round, false);
            // As the project's own clients: the hello goes out at once, not after the handshake's last ACK.
            std::error_code ignored;
            side.stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
            side.stream.async_handshake(asio::ssl::stream_base::client, [self, lane, round, &side](std::error_code refused) {
                if (refused || round->finished) return self->finish(lane, round, false);
                asio::async_write(side.stream, asio::buffer(side.hello), [self, lane, round, &side](std::error_code lost, std::size_t) {
                    if (lost || round->finished) return self->finish(lane, round, false);
                    self->readAnswer(lane, round, side);
                });
            });
        });
    }

    void readAnswer(std::size_t lane, const std::shared_ptr<Round>& round, Side& side) {
        side.stream.async_read_some(asio::buffer(side.buffer), [self = shared_from_this(), lane, round, &side](
                                                                    std::error_code error, std::size_t count) {
            if (error || round->finished) return self->finish(lane, round, false);
            side.received.append(side.buffer.data(), count);
            // The reply may come in pieces: after "O" the size is 1 and it reads on, after "OK\n"
            // it is 3 and can be judged.
            if (side.received.size() < 3) return self->readAnswer(lane, round, side);
            if (!side.received.starts_with("OK\n")) return self->finish(lane, round, false);
            side.joined = true;
            // The side answered first returns here and stays open; the one answered last finds
            // both joined and ends the round.
            for (const auto& each : round->sides) {
                if (!each->joined) return;
            }
            self->finish(lane, round, true);
        });
    }

    // One round can get here several times, from its timer, either side or stop(). Only the first
    // call counts; closing the sockets then brings the pending handlers back with errors, and they
    // stop at the flag.
    void finish(std::size_t lane, const std::shared_ptr<Round>& round, bool joined) {
        if (round->finished) return;
        round->finished = true;
        round->timer.cancel();
        for (auto& side : round->sides) {
            std::error_code ignored;
            side->stream.next_layer().close(ignored);
        }
        {
            std::lock_guard lock(mutex);
            ++(joined ? pairs : failures);
        }
        if (current[lane] == round) current[lane].reset();
        if (joined) {
            return asio::post(io, [self = shared_from_this(), lane] { self->startRound(lane); });
        }
        // A refusing relay is not hammered.
        auto pause = std::make_shared<asio::steady_timer>(io, kPauseAfterFailure);
        // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled,
        // as finish returns.
        pause->async_wait([self = shared_from_this(), lane, pause](std::error_code) { self->startRound(lane); });
    }

    std::uint16_t port = 0;
    Options options;
    asio::ip::address from;
    Clock::time_point end;
    asio::ssl::context tls;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::shared_ptr<Round>> current;  // the thread's: each lane's pair on its way
    bool stopping = false;                        // the thread's
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t running = 0;  // lanes not yet ended
    std::size_t pairs = 0;
    std::size_t failures = 0;
    std::thread thread;
};

PairingChurn::PairingChurn(std::uint16_t port, Options options) : state_(std::make_shared<State>()) {
    std::error_code error;
    state_->from = asio::ip::make_address(options.from, error);
    if (error) throw std::runtime_error("churn: " + options.from + " is not an address");
    state_->port = port;
    state_->options = std::move(options);
    state_->end = Clock::now() + state_->options.duration;
    state_->current.resize(state_->options.lanes);
    state_->running = state_->options.lanes;
    // A plain pointer, since a shared one inside a handler queued in io would make the State own
    // itself. The thread's copy keeps it alive.
    asio::post(state_->io, [state = state_.get()] {
        for (std::size_t lane = 0; lane < state->current.size(); ++lane) state->startRound(lane);
    });
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

PairingChurn::~PairingChurn() { stop(); }

// The limit has to cover the last pair too: with the default options, 1 s of churn and then up to
// 10 s for a pair to join.
bool PairingChurn::waitUntilDone(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

std::size_t PairingChurn::pairs() const {
    std::lock_guard lock(state_->mutex);
    return state_->pairs;
}

std::size_t PairingChurn::failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->failures;
}

// Not for the loop's own thread, as it waits for a handler there and then joins. A second call
// finds nothing to join and returns, so the destructor may follow an explicit stop().
void PairingChurn::stop() {
    if (!state_->thread.joinable()) return;
    std::promise<void> done;
    asio::post(state_->io, [&] {
        state_->stopping = true;
        for (std::size_t lane = 0; lane < state_->current.size(); ++lane) {
            // A pair cut off here counts as a failure, and its lane ends after the 20 ms pause,
            // when startRound sees the flag.
            if (auto round = state_->current[lane]) state_->finish(lane, round, false);
        }
        done.set_value();
    });
    done.get_future().wait();
    // Each lane ends at its next start; nothing is pending after that, so the thread runs out of work.
    state_->work.reset();
    state_->thread.join();
}

}  // namespace harbinode::testing
