// The coordinator's loopback port against the TLS test relay: each local connection becomes a coordinator pipe
// of its own; close() stops new connections only; a waiting relay open ends with its local connection or the
// port, without eating what the local client sent first.
#include "HarbinodeLink/RelayLocalPort.hpp"
#include "Support/RawSocket.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <optional>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::RawSocket;
using testing::receiveExactly;
using testing::receiveWithin;
using testing::sendText;
using testing::TestRelay;
using testing::TestRelayReply;
using testing::trustedTestAuthority;
using testing::unusedLoopbackPort;

class RelayLocalPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustedTestAuthority();
        relay_ = std::make_unique<TestRelay>();
        pairing_.emplace("localhost", relay_->port(), RelayPairing::newPairID());
    }
    void TearDown() override {
        relay_.reset();
        workers_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    const std::string& pairID() const { return pairing_->pairID(); }
    bool coordinatorsWaiting(std::size_t count) { return relay_->waitForWaiting(pairID(), "coordinator", count); }
    RelayPipe::Connection joinWorker() {
        BackgroundOpen worker(*pairing_, RelayRole::worker, *workers_);
        return worker.joinedWithin();
    }

    std::unique_ptr<TestRelay> relay_;
    std::optional<RelayPairing> pairing_;
    std::shared_ptr<NetworkLoop> workers_ = std::make_shared<AsioNetworkLoop>();
};

// Waits (bounded) until `holds` says yes.
template <class Check>
bool within(Check holds, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(RelayLocalPortTest, EachLocalConnectionIsACoordinatorPipeOfItsOwn) {
    RelayLocalPort port(*pairing_, std::make_shared<AsioNetworkLoop>());
    ASSERT_NE(port.port(), 0);

    RawSocket first = RawSocket::connect(port.port());
    ASSERT_TRUE(coordinatorsWaiting(1));
    RawSocket second = RawSocket::connect(port.port());
    ASSERT_TRUE(coordinatorsWaiting(2));
    for (const auto& hello : relay_->hellos()) {
        EXPECT_EQ(hello.role, "coordinator");
        EXPECT_EQ(hello.pairID, pairID());
    }

    auto workerA = joinWorker();
    auto workerB = joinWorker();
    ASSERT_TRUE(first.send("one"));
    ASSERT_TRUE(second.send("two"));
    // Whichever worker got which connection, each answer goes back only to the connection it came from.
    RelayPipe::Connection firstWorker;
    RelayPipe::Connection secondWorker;
    for (const auto& worker : {workerA, workerB}) {
        auto tag = receiveExactly(worker, 3);
        ASSERT_TRUE(tag);
        (*tag == "one" ? firstWorker : secondWorker) = worker;
        sendText(worker, "reply-" + *tag);
    }
    ASSERT_TRUE(firstWorker && secondWorker);
    EXPECT_EQ(first.readExactly(9), "reply-one");
    EXPECT_EQ(second.readExactly(9), "reply-two");

    // The end of a local connection reaches its own worker; the other pipe goes on.
    first.finishSending();
    EXPECT_EQ(receiveWithin(firstWorker), std::nullopt);
    ASSERT_TRUE(second.send("still"));
    EXPECT_EQ(receiveExactly(secondWorker, 5), "still");
}

TEST_F(RelayLocalPortTest, CloseStopsNewConnectionsWhileAJoinedOneGoesOn) {
    RelayLocalPort port(*pairing_, std::make_shared<AsioNetworkLoop>());
    RawSocket local = RawSocket::connect(port.port());
    auto worker = joinWorker();
    ASSERT_TRUE(local.send("before"));
    EXPECT_EQ(receiveExactly(worker, 6), "before");

    port.close();
    EXPECT_THROW(RawSocket::connect(port.port(), 0ms), std::runtime_error);

    ASSERT_TRUE(local.send("after close"));
    EXPECT_EQ(receiveExactly(worker, 11), "after close");
    sendText(worker, "answer");
    EXPECT_EQ(local.readExactly(6), "answer");
    local.finishSending();
    EXPECT_EQ(receiveWithin(worker), std::nullopt);
}

TEST_F(RelayLocalPortTest, WaitingOpenEndsWithItsLocalConnectionOrThePort) {
    RelayLocalPort port(*pairing_, std::make_shared<AsioNetworkLoop>());
    {
        RawSocket gone = RawSocket::connect(port.port());
        ASSERT_TRUE(coordinatorsWaiting(1));
    }
    EXPECT_TRUE(coordinatorsWaiting(0)) << "the relay still holds a pipe for a closed local connection";

    // A client that speaks first, as an SSH client sends its version line, loses nothing while it waits.
    RawSocket eager = RawSocket::connect(port.port());
    ASSERT_TRUE(eager.send("SSH-2.0-eager\r\n"));
    ASSERT_TRUE(coordinatorsWaiting(1));
    std::this_thread::sleep_for(200ms);
    auto worker = joinWorker();
    EXPECT_EQ(receiveExactly(worker, 15), "SSH-2.0-eager\r\n");

    RawSocket pending = RawSocket::connect(port.port());
    ASSERT_TRUE(coordinatorsWaiting(1));
    port.close();
    EXPECT_TRUE(coordinatorsWaiting(0)) << "a closed port left its waiting relay pipe behind";
    EXPECT_TRUE(pending.closedWithoutReply(5s));
    // The joined pipe is not touched by either.
    sendText(worker, "ok");
    EXPECT_EQ(eager.readExactly(2), "ok");
}

TEST_F(RelayLocalPortTest, RelayThatCannotBeReachedOrRefusesClosesTheLocalConnection) {
    RelayLocalPort unreachable(RelayPairing("localhost", unusedLoopbackPort(), pairID()),
                               std::make_shared<AsioNetworkLoop>());
    RawSocket toNowhere = RawSocket::connect(unreachable.port());
    EXPECT_TRUE(toNowhere.closedWithoutReply(5s));

    relay_->setReply(TestRelayReply::otherLetters);
    RelayLocalPort port(*pairing_, std::make_shared<AsioNetworkLoop>());
    RawSocket refused = RawSocket::connect(port.port());
    ASSERT_TRUE(coordinatorsWaiting(1));
    BackgroundOpen worker(*pairing_, RelayRole::worker, *workers_);
    EXPECT_THROW(worker.joinedWithin(), RelayError);
    EXPECT_TRUE(refused.closedWithoutReply(5s));
    // Which the port keeps, for its caller to tell.
    EXPECT_TRUE(within([&] { return port.latestStage() == RelayLocalPort::Stage::failed; }));
    EXPECT_TRUE(port.relayFailure());
    // The port goes on accepting after a failed connection.
    RawSocket next = RawSocket::connect(port.port());
    EXPECT_TRUE(coordinatorsWaiting(1));
}

// What the caller of a failed call learns: how far the latest connection's pipe got, and whether the relay side
// ended it while the local client still used it, or the local client ended first.
TEST_F(RelayLocalPortTest, ThePortTellsHowFarItsPipeGotAndWhetherTheRelaySideCutIt) {
    struct Case {
        const char* name;
        std::function<void(RawSocket&, RelayPipe::Connection&)> end;
        std::optional<bool> cutWithFailure;  // absent: no cut; else whether the relay side failed rather than ended
    };
    const std::vector<Case> cases = {
        {"the worker ends its stream", [](RawSocket&, RelayPipe::Connection& worker) { worker->shutdownSend(); },
         false},
        {"the worker's connection closes", [](RawSocket&, RelayPipe::Connection& worker) { worker->cancel(); }, false},
        {"the local client ends first",
         [](RawSocket& local, RelayPipe::Connection& worker) {
             local.finishSending();
             EXPECT_EQ(receiveWithin(worker), std::nullopt);
             worker->shutdownSend();
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLocalPort port(*pairing_, std::make_shared<AsioNetworkLoop>());
        EXPECT_EQ(port.latestStage(), RelayLocalPort::Stage::none);
        RawSocket local = RawSocket::connect(port.port());
        ASSERT_TRUE(coordinatorsWaiting(1));
        EXPECT_TRUE(within([&] { return port.latestStage() == RelayLocalPort::Stage::waiting; }));
        auto worker = joinWorker();
        EXPECT_TRUE(within([&] { return port.latestStage() == RelayLocalPort::Stage::joined; }));
        ASSERT_TRUE(local.send("ping"));
        EXPECT_EQ(receiveExactly(worker, 4), "ping");
        EXPECT_EQ(port.cut(), std::nullopt);

        c.end(local, worker);
        EXPECT_TRUE(local.readToEnd(5s));
        if (c.cutWithFailure) {
            ASSERT_TRUE(within([&] { return port.cut().has_value(); }));
            EXPECT_EQ(static_cast<bool>(port.cut()->error), *c.cutWithFailure) << port.cut()->error.message();
        } else {
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(port.cut(), std::nullopt);
        }
        EXPECT_TRUE(coordinatorsWaiting(0));
    }

}

}  // namespace
}  // namespace harbinode
