#pragma once
// A client of the relay on loopback that pairs with itself as fast as it can, for tests of what that costs the
// relay: from one source address, over TLS, a worker and a coordinator on a pair id it made up, both answered
// "OK\n", then both closed, and again, for a given time. Several such lanes run at once on one thread of its own.
// Every wait is bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace harbinode::testing {

class PairingChurn {
public:
    struct Options {
        std::string from = "127.0.0.1";  // the source address (any of 127.0.0.0/8)
        std::size_t lanes = 4;           // pairs on their way at once
        std::chrono::milliseconds duration{std::chrono::seconds(1)};
        std::chrono::milliseconds joinLimit{std::chrono::seconds(10)};  // a pair not joined by then fails
    };

    // Starts at once.
    PairingChurn(std::uint16_t port, Options options);
    ~PairingChurn();  // stop()
    PairingChurn(const PairingChurn&) = delete;
    PairingChurn& operator=(const PairingChurn&) = delete;

    // Waits until the duration has passed and every lane has ended its last pair; false when the limit passed first.
    bool waitUntilDone(std::chrono::milliseconds limit) const;
    // Pairs that were joined (both answered "OK\n") and closed again.
    std::size_t pairs() const;
    // Pairs that were refused, closed by the server or not joined within the limit.
    std::size_t failures() const;
    // Closes every connection and stops the thread.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace harbinode::testing
