// The relay's server in this process, where a test can set what the program cannot: a hello limit short enough to
// wait for, and an event handler that throws (as a log that cannot be written or an allocation that fails would),
// whose failure must cost only the connections it was serving.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/ConnectionCrowd.hpp"
#include "Support/Pattern.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinode-relay/RelayProgram.hpp"
#include "harbinode-relay/RelayServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::ConnectionCrowd;
using testing::meetAtRelay;
using testing::receiveExactly;
using testing::RelayPair;
using testing::sendText;
using testing::trustedTestAuthority;

RelayServer::Options serverOptions() {
    const IssuedCertificate issued = trustedTestAuthority().issue("localhost");
    RelayServer::Options options;
    options.listen.certificateChainPEM = issued.certificatePEM;
    options.listen.privateKeyPEM = issued.privateKeyPEM;
    return options;
}

RelayPairing pairingAt(const RelayServer& server) {
    return RelayPairing("localhost", server.port(), RelayPairing::newPairID());
}

TEST(RelayServerLimits, AConnectionWithoutAHelloIsClosedAtTheLimitWhileAPartyWithOneWaits) {
    RelayServer::Options options = serverOptions();
    options.helloLimit = 500ms;
    options.listen.handshakeLimit = 500ms;
    RelayServer server(std::move(options));
    const RelayPairing pairing = pairingAt(server);

    ConnectionCrowd silent(server.port(), {.count = 1, .firstBytes = {}});
    ConnectionCrowd halfHello(server.port(), {.count = 1, .firstBytes = "HBN1 worker " + pairing.pairID().substr(0, 20)});
    ConnectionCrowd withoutTLS(server.port(), {.count = 1, .tls = false, .firstBytes = {}});
    ConnectionCrowd waiting(server.port(), {.count = 1, .firstBytes = stringOf(pairing.hello(RelayRole::worker))});
    for (ConnectionCrowd* crowd : {&silent, &halfHello, &withoutTLS, &waiting}) ASSERT_TRUE(crowd->waitUntilSettled(5s));
    std::this_thread::sleep_for(250ms);
    for (ConnectionCrowd* crowd : {&silent, &halfHello, &withoutTLS}) EXPECT_EQ(crowd->closedByServer(), 0u);

    for (ConnectionCrowd* crowd : {&silent, &halfHello, &withoutTLS}) EXPECT_TRUE(crowd->waitUntilClosedByServer(1, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(waiting.open(), 1u);
    {
        BackgroundOpen coordinator(pairing, RelayRole::coordinator, *std::make_shared<AsioNetworkLoop>());
        EXPECT_NO_THROW(coordinator.joinedWithin(10s)->cancel());
    }
    EXPECT_TRUE(waiting.waitUntilReceived(0, "OK\n", 5s));

    waiting.close();
    server.stop();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

// What the server reported; a hello or a join on the poisoned pair ids makes the handler throw.
struct FailingEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RelayEvent> seen;
    std::string failsAtHello;
    std::string failsAtJoin;

    void operator()(const RelayEvent& event) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(event);
        }
        changed.notify_all();
        if ((event.kind == RelayEvent::Kind::hello && event.pairID == failsAtHello && event.waitingWorkers == 1) ||
            (event.kind == RelayEvent::Kind::joined && event.pairID == failsAtJoin)) {
            throw std::runtime_error("the log could not be written");
        }
    }
    std::vector<RelayEvent> waitFor(const std::function<bool(const RelayEvent&)>& wanted, std::size_t count,
                                    std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return std::size_t(std::count_if(seen.begin(), seen.end(), wanted)) >= count; });
        std::vector<RelayEvent> found;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(found), wanted);
        return found;
    }
};

TEST(RelayServerFailure, AHandlerThatThrowsClosesOnlyTheConnectionsItServedAndIsLogged) {
    auto events = std::make_shared<FailingEvents>();
    events->failsAtHello = RelayPairing::newPairID();
    events->failsAtJoin = RelayPairing::newPairID();
    RelayServer::Options options = serverOptions();
    options.events = [events](const RelayEvent& event) { (*events)(event); };
    RelayServer server(std::move(options));
    auto loop = std::make_shared<AsioNetworkLoop>();
    RelayPair running = meetAtRelay(pairingAt(server), *loop);
    const auto failedEvent = [](const RelayEvent& event) { return event.kind == RelayEvent::Kind::failed; };

    // A worker's hello fails: that connection goes at once, with its line, and nobody is left waiting there.
    const RelayPairing atHello("localhost", server.port(), events->failsAtHello);
    {
        const auto start = std::chrono::steady_clock::now();
        BackgroundOpen worker(atHello, RelayRole::worker, *loop);
        EXPECT_ANY_THROW(worker.joinedWithin(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    const auto failures = events->waitFor(failedEvent, 1);
    ASSERT_EQ(failures.size(), 1u);
    const auto line = relayLogLine(failures[0]);
    ASSERT_TRUE(line);
    EXPECT_TRUE(testing::matchesPattern(
        *line, "closed the connection from 127\\.0\\.0\\.1:[0-9]+ after a failure: the log could not be written"))
        << *line;
    {
        BackgroundOpen coordinator(atHello, RelayRole::coordinator, *loop);
        EXPECT_FALSE(events->waitFor([&](const RelayEvent& event) {
                               return event.kind == RelayEvent::Kind::hello && event.role == RelayRole::coordinator &&
                                      event.pairID == atHello.pairID() && event.waitingWorkers == 0 &&
                                      event.waitingCoordinators == 1;
                           }, 1).empty());
    }

    // A join fails: both of its parties go, each with its line.
    {
        const RelayPairing atJoin("localhost", server.port(), events->failsAtJoin);
        BackgroundOpen worker(atJoin, RelayRole::worker, *loop);
        BackgroundOpen coordinator(atJoin, RelayRole::coordinator, *loop);
        EXPECT_ANY_THROW(worker.joinedWithin(10s));
        EXPECT_ANY_THROW(coordinator.joinedWithin(10s));
        EXPECT_EQ(events->waitFor(failedEvent, 2).size(), 2u);
    }

    // The pipe joined before goes on, and new pairs are joined.
    sendText(running.coordinator, "still here");
    EXPECT_EQ(receiveExactly(running.worker, 10), "still here");
    {
        RelayPair later = meetAtRelay(pairingAt(server), *loop);
        sendText(later.worker, "new");
        EXPECT_EQ(receiveExactly(later.coordinator, 3), "new");
    }

    running = {};
    server.stop();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}


// A failure while a connection is being taken (an allocation that fails, say) costs that connection only: it is
// closed and told, and the next one is accepted, with no restart.
TEST(RelayServerFailure, AFailureWhileTakingAConnectionClosesItAloneAndTheNextIsAccepted) {
    auto events = std::make_shared<FailingEvents>();
    auto failing = std::make_shared<std::atomic<int>>(3);
    RelayServer::Options options = serverOptions();
    options.events = [events](const RelayEvent& event) { (*events)(event); };
    options.listen.taking = [failing] {
        if (failing->fetch_sub(1) > 0) throw std::bad_alloc();
    };
    RelayServer server(std::move(options));
    ConnectionCrowd refused(server.port(), {.count = 3, .firstBytes = {}});
    EXPECT_TRUE(refused.waitUntilClosedByServer(3, 10s));
    const auto failures = events->waitFor([](const RelayEvent& event) { return event.kind == RelayEvent::Kind::failed; }, 3);
    ASSERT_EQ(failures.size(), 3u);
    const auto line = relayLogLine(failures[0]);
    ASSERT_TRUE(line);
    EXPECT_TRUE(testing::matchesPattern(*line, "closed the connection from 127\\.0\\.0\\.1:[0-9]+ after a failure: .*alloc.*"))
        << *line;

    auto loop = std::make_shared<AsioNetworkLoop>();
    {
        RelayPair later = meetAtRelay(pairingAt(server), *loop, 10s);
        sendText(later.worker, "served");
        EXPECT_EQ(receiveExactly(later.coordinator, 6), "served");
    }
    server.stop();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

// Every connection of an address counts, joined or not; at the relay's own bound a newcomer from an address that
// holds little takes the place of the oldest connection not yet joined of the address that holds the most, and
// one from an address that holds as much is refused. Each told in a line of its own.
TEST(RelayServerLimits, AnAddressHoldsABoundedNumberAndAtTheTotalTheBiggestGivesWay) {
    auto events = std::make_shared<FailingEvents>();
    RelayServer::Options options = serverOptions();
    options.events = [events](const RelayEvent& event) { (*events)(event); };
    options.connectionsPerAddress = 4;
    options.totalConnections = 10;
    RelayServer server(std::move(options));
    auto loop = std::make_shared<AsioNetworkLoop>();
    const auto linesOf = [&](RelayEvent::Kind kind, std::size_t count) {
        std::vector<std::string> lines;
        for (const auto& event : events->waitFor([kind](const RelayEvent& seen) { return seen.kind == kind; }, count)) {
            lines.push_back(relayLogLine(event).value_or(""));
        }
        return lines;
    };

    // Two pipes from 127.0.0.1 hold its four; a fifth connection is refused, joined pipes or not.
    RelayPair first = meetAtRelay(pairingAt(server), *loop, 10s);
    RelayPair second = meetAtRelay(pairingAt(server), *loop, 10s);
    {
        ConnectionCrowd fifth(server.port(), {.from = "127.0.0.1", .count = 1, .firstBytes = {}});
        EXPECT_TRUE(fifth.waitUntilClosedByServer(1, 10s));
    }
    auto refusals = linesOf(RelayEvent::Kind::refusedAddress, 1);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "refused a connection from 127.0.0.1: it holds 4 connections, joined or not");

    // 127.0.0.2 fills the total with four waiting, 127.0.0.3 with two.
    ConnectionCrowd crowd(server.port(), {.from = "127.0.0.2", .count = 4, .firstBytes = {}});
    ASSERT_TRUE(crowd.waitUntilSettled(10s));
    ConnectionCrowd few(server.port(), {.from = "127.0.0.3", .count = 2, .firstBytes = {}});
    ASSERT_TRUE(few.waitUntilSettled(10s));
    EXPECT_EQ(crowd.open() + few.open(), 6u);

    // A newcomer from 127.0.0.4 takes the place of 127.0.0.2's oldest.
    ConnectionCrowd newcomer(server.port(), {.from = "127.0.0.4", .count = 1, .firstBytes = {}});
    ASSERT_TRUE(newcomer.waitUntilSettled(10s));
    EXPECT_EQ(newcomer.open(), 1u);
    EXPECT_TRUE(crowd.waitUntilClosedByServer(1, 10s));
    EXPECT_EQ(few.closedByServer(), 0u);
    const auto made = linesOf(RelayEvent::Kind::madeRoom, 1);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(testing::matchesPattern(made[0], "the relay holds 10 connections, its most: closed the oldest connection "
                                                 "not yet joined from 127\\.0\\.0\\.2, which holds the most, to take one "
                                                 "from 127\\.0\\.0\\.4:[0-9]+"))
        << made[0];

    // 127.0.0.2 and 127.0.0.3 now hold three and two: one more from 127.0.0.3 would not be fairer, so it is refused.
    ConnectionCrowd another(server.port(), {.from = "127.0.0.2", .count = 2, .firstBytes = {}});
    EXPECT_TRUE(another.waitUntilClosedByServer(2, 10s));
    refusals = linesOf(RelayEvent::Kind::refusedAddress, 2);
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[1], "refused a connection from 127.0.0.2: the relay holds 10 connections, its most, and no "
                           "address holds more connections not yet joined");
    // The pipes held go on.
    sendText(first.coordinator, "still here");
    EXPECT_EQ(receiveExactly(first.worker, 10), "still here");

    first = {};
    second = {};
    server.stop();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

}  // namespace
}  // namespace harbinode
