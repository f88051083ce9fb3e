/*
 * Opens relay pipes and moves bytes through them, turning callbacks and blocking receives into
 * futures that a test can wait on with a limit. BackgroundOpen holds one open in progress, and
 * meetAtRelay runs two of them to get a joined pair. The receive helpers build on receiveWithin,
 * which cancels the pipe when time runs out, so a pipe is spent after such a time-out.
 */
#include "Support/RelayClients.hpp"

#include <stdexcept>

namespace harbinode::testing {

BackgroundOpen::BackgroundOpen(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop) {
    // The callback shares ownership of the promise, so it still has one to fill if it runs after
    // this object is gone.
    auto outcome = std::make_shared<std::promise<RelayPipe::Connection>>();
    result_ = outcome->get_future();
    opening_ = RelayPipe::startOpen(pairing, role, loop, [outcome](RelayPipe::Connection joined, std::exception_ptr failure) {
        if (failure) {
            outcome->set_exception(failure);
        } else {
            outcome->set_value(std::move(joined));
        }
    });
}

// A zero wait just polls. It needs a result not yet taken: get() in joinedWithin empties the
// future, so call this before joinedWithin returns or rethrows, not after.
bool BackgroundOpen::ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

RelayPipe::Connection BackgroundOpen::joinedWithin(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) {
        opening_->cancel();
        throw std::runtime_error("the relay did not join the pipe in time");
    }
    return result_.get();
}

// Both opens start before either is waited for, because each side needs the other to be joined.
// The limit applies to each wait in turn, so 15 s can become nearly 30 s in all. If one wait
// throws, the destructors cancel both opens.
RelayPair meetAtRelay(const RelayPairing& pairing, NetworkLoop& loop, std::chrono::milliseconds limit) {
    BackgroundOpen worker(pairing, RelayRole::worker, loop);
    BackgroundOpen coordinator(pairing, RelayRole::coordinator, loop);
    RelayPair pair;
    pair.coordinator = coordinator.joinedWithin(limit);
    pair.worker = worker.joinedWithin(limit);
    return pair;
}

std::optional<std::string> receiveWithin(const RelayPipe::Connection& connection, std::size_t maximum,
                                         std::chrono::milliseconds limit) {
    // The receive blocks, so it runs on a thread of its own while this one watches the clock.
    auto read = std::async(std::launch::async, [connection, maximum] { return RelayPipe::receive(*connection, maximum); });
    if (read.wait_for(limit) != std::future_status::ready) {
        connection->cancel();
        // The cancel ends the receive; waiting for it here means no read is still running when the
        // caller sees the exception.
        read.wait();
        throw std::runtime_error("nothing was received in time");
    }
    // Rethrows here whatever the receive threw on its thread.
    auto bytes = read.get();
    if (!bytes) return std::nullopt;
    return stringOf(*bytes);
}

std::optional<std::string> receiveExactly(const RelayPipe::Connection& connection, std::size_t count,
                                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    while (received.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<std::string> chunk;
        try {
            // Asks for the remainder in the remaining time: after 4 of 10 bytes the next call asks
            // for at most 6.
            chunk = receiveWithin(connection, count - received.size(), left);
        } catch (const std::runtime_error&) {
            // The time-out of receiveWithin arrives as this exception and becomes absent; the pipe
            // is already cancelled by then.
            return std::nullopt;
        }
        if (!chunk) return std::nullopt;
        received += *chunk;
    }
    return received;
}

void sendText(const RelayPipe::Connection& connection, const std::string& text) {
    RelayPipe::send(bytesOf(text), *connection);
}

bool passBothWays(const RelayPair& pipes, std::size_t count, std::chrono::milliseconds limit) {
    std::string toWorker(count, 'w');
    std::string toCoordinator(count, 'c');
    // Distinct from position to position, so a byte lost or moved shows.
    for (std::size_t i = 0; i < count; i += 97) {
        // Position 0 gets 'a' and 'A', position 97 gets 'f' (97 % 23 = 5) and 'C' (97 % 19 = 2);
        // the bytes between keep their filler.
        toWorker[i] = static_cast<char>('a' + i % 23);
        toCoordinator[i] = static_cast<char>('A' + i % 19);
    }
    // Sending has its own thread because a large count can block until the far side reads. The
    // lambda borrows the locals, so it must end before this function returns.
    auto send = std::async(std::launch::async, [&] {
        try {
            sendText(pipes.coordinator, toWorker);
            sendText(pipes.worker, toCoordinator);
        } catch (const std::exception&) {
            // Shows as bytes missing below.
        }
    });
    auto atCoordinator = std::async(std::launch::async, [&] { return receiveExactly(pipes.coordinator, count, limit); });
    // This side is read here while the other is read on its thread, so neither direction waits for
    // the other to finish. An absent result compares unequal to the text.
    const bool workerGotAll = receiveExactly(pipes.worker, count, limit) == toWorker;
    const bool coordinatorGotAll = atCoordinator.get() == toCoordinator;
    // Bytes nobody took hold the sender back: the pipes go, and with them its wait.
    if (!workerGotAll || !coordinatorGotAll) {
        pipes.worker->cancel();
        pipes.coordinator->cancel();
    }
    send.wait();
    return workerGotAll && coordinatorGotAll;
}

// The limit covers the whole stream, not each chunk. Both ways of running out of time, between
// chunks or inside receiveWithin, throw std::runtime_error.
std::string receiveToEnd(const RelayPipe::Connection& connection, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("the stream did not end in time");
        const auto chunk = receiveWithin(connection, 65536, left);
        if (!chunk) return received;
        received += *chunk;
    }
}

RelayPipe::Connection helloWithEarlyBytes(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop,
                                          const std::string& early) {
    // Shared with the callback, which may still report after the wait below has given up.
    auto outcome = std::make_shared<std::promise<std::error_code>>();
    auto ready = outcome->get_future();
    auto stream = loop.connectTLS(pairing.host(), pairing.port(),
                                  [outcome](std::error_code error) { outcome->set_value(error); });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        stream->cancel();
        throw std::runtime_error("the relay connection was not ready in time");
    }
    if (const std::error_code error = ready.get()) throw std::runtime_error("the relay connection failed: " + error.message());
    // Hello and early bytes go out in one send, with nothing read in between.
    sendText(stream, stringOf(pairing.hello(role)) + early);
    return stream;
}

}  // namespace harbinode::testing
