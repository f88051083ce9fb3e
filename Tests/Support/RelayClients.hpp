#pragma once
// Relay pipes driven from a test with every wait bounded: a pipe that does not answer in time is cancelled,
// which ends the wait.
#include "HarbinodeLink/RelayPipe.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace harbinode::testing {

struct RelayPair {
    RelayPipe::Connection coordinator;
    RelayPipe::Connection worker;
};

// A relay open that runs while the test goes on.
class BackgroundOpen {
public:
    BackgroundOpen(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop);
    ~BackgroundOpen() { cancel(); }  // an open still waiting ends with the test
    BackgroundOpen(const BackgroundOpen&) = delete;
    BackgroundOpen& operator=(const BackgroundOpen&) = delete;
    // True once the open has ended, either way.
    bool ended() const;
    // The joined pipe; rethrows the open's failure. An open still waiting after the limit is cancelled and
    // this throws std::runtime_error.
    RelayPipe::Connection joinedWithin(std::chrono::milliseconds limit = std::chrono::seconds(15));
    void cancel() { opening_->cancel(); }

private:
    std::future<RelayPipe::Connection> result_;
    std::shared_ptr<RelayOpening> opening_;
};

// A coordinator and a worker pipe for one pairing, opened at once. Throws what an open throws, or
// std::runtime_error when they were not joined in time.
RelayPair meetAtRelay(const RelayPairing& pairing, NetworkLoop& loop,
                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// One receive, cancelled after the limit. Absent at the end of the stream; throws std::runtime_error on time-out.
std::optional<std::string> receiveWithin(const RelayPipe::Connection& connection, std::size_t maximum = 65536,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// Exactly `count` bytes; absent when the stream ends or the limit passes first.
std::optional<std::string> receiveExactly(const RelayPipe::Connection& connection, std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));

void sendText(const RelayPipe::Connection& connection, const std::string& text);

// `count` bytes each way through a joined pair at once; false when either side did not get exactly what the
// other sent within the limit.
bool passBothWays(const RelayPair& pipes, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Everything until the end of the stream; a read error (a reset) passes through as its NetworkError, and
// std::runtime_error when the end has not come within the limit.
std::string receiveToEnd(const RelayPipe::Connection& connection,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// A party that sends its hello and `early` at once, without waiting for the relay's answer: the relay keeps
// the early bytes while the party waits and hands them to its partner right after the partner's "OK\n". The
// relay's answer is left for the caller to read. Throws std::runtime_error when the connection is not ready
// in time.
RelayPipe::Connection helloWithEarlyBytes(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop,
                                          const std::string& early);

}  // namespace harbinode::testing
