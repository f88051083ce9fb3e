// Relay pipes against the TLS test relay: two parties meet and get a byte pipe; wrong replies are refused
// and cancelled; the reply never takes a partner byte; the certificate is really verified; setup is bounded
// and the wait for a partner is not, unless a stop ends it.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "Support/EndWatchingProxy.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RawSocket.hpp"
#include "Support/RelayClients.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::EndWatchingProxy;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::meetAtRelay;
using testing::receiveExactly;
using testing::receiveToEnd;
using testing::receiveWithin;
using testing::RelayPair;
using testing::ScratchFolder;
using testing::sendText;
using testing::TestCertificateAuthority;
using testing::TestRelay;
using testing::TestRelayReply;
using testing::trustedTestAuthority;
using testing::unusedLoopbackPort;

using Clock = std::chrono::steady_clock;

template <class Call>
std::optional<NetworkError::Kind> networkErrorOf(Call&& call) {
    try {
        call();
    } catch (const NetworkError& error) {
        return error.kind();
    }
    return std::nullopt;
}

template <class Call>
std::string networkTextOf(Call&& call) {
    try {
        call();
    } catch (const NetworkError& error) {
        return error.what();
    }
    return "no network error";
}

class RelayPipeTest : public ::testing::Test {
protected:
    void SetUp() override { trustedTestAuthority(); }
    void TearDown() override {
        relay_.reset();
        loop_.reset();
        // Every connection of the test has ended and nothing holds one: the loops' threads are gone.
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    TestRelay& relay() {
        if (!relay_) relay_ = std::make_unique<TestRelay>();
        return *relay_;
    }
    RelayPairing pairing() { return RelayPairing("localhost", relay().port(), RelayPairing::newPairID()); }

    std::unique_ptr<TestRelay> relay_;
    std::shared_ptr<NetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
};

TEST_F(RelayPipeTest, TwoPartiesMeetAndExchangeBytesBothWays) {
    const RelayPairing meeting = pairing();
    RelayPair pipes = meetAtRelay(meeting, *loop_);

    const auto hellos = relay().hellos();
    ASSERT_EQ(hellos.size(), 2u);
    for (const auto& hello : hellos) EXPECT_EQ(hello.pairID, meeting.pairID());
    EXPECT_NE(hellos[0].role, hellos[1].role);

    sendText(pipes.coordinator, "from the coordinator");
    EXPECT_EQ(receiveExactly(pipes.worker, 20), "from the coordinator");

    std::string bulk(300000, '\0');
    for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 251);
    sendText(pipes.worker, bulk);
    EXPECT_EQ(receiveExactly(pipes.coordinator, bulk.size()), bulk);

    // The end of one party's stream (close_notify) is the end of the other's, which can still answer: the
    // party that ended its sending reads on.
    pipes.coordinator->shutdownSend();
    EXPECT_EQ(receiveWithin(pipes.worker), std::nullopt);
    sendText(pipes.worker, "still heard");
    EXPECT_EQ(receiveExactly(pipes.coordinator, 11), "still heard");
    pipes.worker->shutdownSend();
    EXPECT_EQ(receiveWithin(pipes.coordinator), std::nullopt);
}

TEST_F(RelayPipeTest, RelayHostSettingAndTheRelayPortReachARelayOn8443) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    TestRelay::Options fixed;
    fixed.port = kRelayPort;
    TestRelay onItsPort(fixed);
    ScratchFolder home;  // no relay-host file: "localhost"
    const RelayPairing meeting(relayHost(home.path()), kRelayPort, RelayPairing::newPairID());
    RelayPair pipes = meetAtRelay(meeting, *loop_);
    sendText(pipes.worker, "on 8443");
    EXPECT_EQ(receiveExactly(pipes.coordinator, 7), "on 8443");
    EXPECT_EQ(onItsPort.joins(), 1u);
}

TEST_F(RelayPipeTest, ReplyInOneRecordWithPartnerBytesTakesOnlyTheReply) {
    relay().setReply(TestRelayReply::okWithPartnerBytes);
    const RelayPairing meeting = pairing();
    BackgroundOpen worker(meeting, RelayRole::worker, *loop_);
    BackgroundOpen coordinator(meeting, RelayRole::coordinator, *loop_);
    auto coordinatorPipe = coordinator.joinedWithin();
    // The worker's "OK\n" is still held back: it leaves together with the coordinator's first bytes.
    EXPECT_FALSE(worker.ended());
    sendText(coordinatorPipe, "partner-first");
    auto workerPipe = worker.joinedWithin();
    EXPECT_EQ(receiveWithin(workerPipe), "partner-first");
}

TEST_F(RelayPipeTest, ReplyInThreeRecordsIsAccepted) {
    relay().setReply(TestRelayReply::splitRecords);
    RelayPair pipes = meetAtRelay(pairing(), *loop_);
    sendText(pipes.worker, "joined");
    EXPECT_EQ(receiveExactly(pipes.coordinator, 6), "joined");
}

TEST_F(RelayPipeTest, WrongRepliesAreRefusedAndTheConnectionCancelled) {
    struct Case {
        TestRelayReply reply;
        const char* name;
        bool relayCloses;
    };
    const Case cases[] = {
        {TestRelayReply::otherLetters, "NO\\n", false},
        {TestRelayReply::withoutLineFeed, "OKX", false},
        {TestRelayReply::okThenEndOfStream, "OK then end", true},
    };
    std::size_t closedByClients = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay().setReply(c.reply);
        const RelayPairing meeting = pairing();
        BackgroundOpen worker(meeting, RelayRole::worker, *loop_);
        BackgroundOpen coordinator(meeting, RelayRole::coordinator, *loop_);
        for (auto* open : {&worker, &coordinator}) {
            try {
                open->joinedWithin();
                ADD_FAILURE() << "joined";
            } catch (const RelayError& error) {
                EXPECT_EQ(error, RelayError::refused());
            }
        }
        if (!c.relayCloses) {
            // The relay holds the connection open; the client is the one that drops it.
            closedByClients += 2;
            EXPECT_TRUE(relay().waitForRefusedClosedByClient(closedByClients));
        }
    }
}

TEST_F(RelayPipeTest, RelayClosingRightAfterTheReplyEndsTheFirstRead) {
    relay().setReply(TestRelayReply::closeAfterOK);
    RelayPair pipes = meetAtRelay(pairing(), *loop_);
    EXPECT_EQ(receiveWithin(pipes.worker), std::nullopt);
    EXPECT_EQ(receiveWithin(pipes.coordinator), std::nullopt);
}

TEST_F(RelayPipeTest, RefusedPortFailsAtOnce) {
    const RelayPairing nowhere("localhost", unusedLoopbackPort(), RelayPairing::newPairID());
    const auto started = Clock::now();
    EXPECT_EQ(networkErrorOf([&] { RelayPipe::open(nowhere, RelayRole::worker, *loop_); }),
              NetworkError::Kind::connectionFailed);
    EXPECT_LT(Clock::now() - started, 3s);
    // The text names the relay and what to check.
    EXPECT_EQ(networkTextOf([&] { RelayPipe::open(nowhere, RelayRole::worker, *loop_); }),
              "localhost:" + std::to_string(nowhere.port()) +
                  " refused the connection or could not be reached (Connection refused): check the relay host in "
                  "~/.harbinode/relay-host and that harbinode-relay is running there.");
}

TEST_F(RelayPipeTest, CertificateIsVerifiedForTheRelayHost) {
    ScratchFolder folder;
    TestCertificateAuthority stranger(folder.path(), "stranger-ca");
    TestRelay::Options untrusted;
    untrusted.authority = &stranger;
    TestRelay strangerRelay(untrusted);
    TestRelay::Options otherName;
    otherName.certificateName = "relay.invalid";
    TestRelay misnamedRelay(otherName);

    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        std::string reason;  // the verifier's
    };
    const Case cases[] = {
        {"unknown CA", "localhost", strangerRelay.port(), "unable to get local issuer certificate"},
        {"certificate for another name", "localhost", misnamedRelay.port(), "hostname mismatch"},
        {"address instead of the certified name", "127.0.0.1", relay().port(), "IP address mismatch"},
    };
    for (const Case& c : cases) {
        const RelayPairing meeting(c.host, c.port, RelayPairing::newPairID());
        EXPECT_EQ(networkErrorOf([&] { RelayPipe::open(meeting, RelayRole::coordinator, *loop_); }),
                  NetworkError::Kind::certificateRejected)
            << c.name;
        // The relay's host, the verifier's reason and where the CA must be.
        EXPECT_EQ(networkTextOf([&] { RelayPipe::open(meeting, RelayRole::coordinator, *loop_); }),
                  "The relay's TLS certificate was not accepted for " + c.host + " (" + c.reason +
                      "): check that the certificate is for " + c.host +
                      " and that the CA that signed it is in this machine's system trust store (README, On real "
                      "machines, step 2).")
            << c.name;
    }
    EXPECT_TRUE(strangerRelay.hellos().empty());
    EXPECT_TRUE(misnamedRelay.hellos().empty());
    EXPECT_TRUE(relay().hellos().empty());
}

TEST_F(RelayPipeTest, SetupIsBoundedButTheWaitForAPartnerIsNot) {
    auto quick = std::make_shared<AsioNetworkLoop>(300ms);
    // A server that takes the TCP connection and never starts TLS.
    std::vector<std::shared_ptr<TCPStream>> held;
    std::mutex heldMutex;
    auto silent = quick->listenOnLoopback(0, [&](std::shared_ptr<TCPStream> stream) {
        std::lock_guard lock(heldMutex);
        held.push_back(stream);
    });
    const RelayPairing mute("localhost", silent->port(), RelayPairing::newPairID());
    auto started = Clock::now();
    try {
        RelayPipe::open(mute, RelayRole::worker, *quick);
        ADD_FAILURE() << "opened";
    } catch (const NetworkError& error) {
        // Not a relay out of reach: one that took the connection and said nothing.
        EXPECT_EQ(error.kind(), NetworkError::Kind::timedOut);
        EXPECT_EQ(std::string(error.what()), "The relay at localhost:" + std::to_string(silent->port()) +
                                                 " took the connection but did not finish the secure connection in "
                                                 "time: check that harbinode-relay is running there and answering.");
    }
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_GE(Clock::now() - started, 250ms);

    // Waiting for the partner's "OK" is not bounded: a second later the pipe still waits at the relay.
    const RelayPairing meeting = pairing();
    BackgroundOpen waiting(meeting, RelayRole::worker, *quick);
    ASSERT_TRUE(relay().waitForWaiting(meeting.pairID(), "worker", 1));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(waiting.ended());
    EXPECT_EQ(relay().waiting(meeting.pairID(), "worker"), 1u);
    waiting.cancel();
    try {
        waiting.joinedWithin(5s);
        ADD_FAILURE() << "joined";
    } catch (const RelayError& error) {
        EXPECT_EQ(error, RelayError::closed());
    }
    EXPECT_TRUE(relay().waitForWaiting(meeting.pairID(), "worker", 0));

    silent->close();
    std::lock_guard lock(heldMutex);
    for (auto& stream : held) stream->cancel();
    held.clear();
}

TEST_F(RelayPipeTest, AStopEndsAnOpenAtOnceAndLeavesNothingWaitingAtTheRelay) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stop asked before the open" : "stop asked while it waits for a partner");
        const RelayPairing meeting = pairing();
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        auto opening = std::async(std::launch::async, [&] {
            return RelayPipe::open(meeting, RelayRole::worker, *loop_, stop.get_token());
        });
        if (!stopFirst) {
            EXPECT_TRUE(relay().waitForWaiting(meeting.pairID(), "worker", 1));
            stop.request_stop();
        }
        if (opening.wait_for(3s) != std::future_status::ready) {
            relay().stop();  // ends the wait, so the test can end
            FAIL() << "the open went on waiting after the stop";
        }
        try {
            opening.get();
            ADD_FAILURE() << "joined";
        } catch (const RelayError& error) {
            EXPECT_EQ(error, RelayError::closed());
        }
        EXPECT_TRUE(relay().waitForWaiting(meeting.pairID(), "worker", 0));
        // A partner arriving now finds nobody.
        BackgroundOpen coordinator(meeting, RelayRole::coordinator, *loop_);
        EXPECT_TRUE(relay().waitForWaiting(meeting.pairID(), "coordinator", 1));
        EXPECT_EQ(relay().joins(), 0u);
    }
}

// A party that ends a pipe on purpose while its partner's bytes wait unread: closed in order, its connection
// ends without a reset, and the partner reads the relay's clean end. Either side may end it; the partner
// hangs up once it has read the end, which lets the close finish at once.
TEST_F(RelayPipeTest, APipeClosedInOrderEndsCleanlyForThePartnerThoughItsBytesWereUnread) {
    struct Case {
        RelayRole ending;
        std::size_t unread;
    };
    const Case cases[] = {{RelayRole::worker, 120}, {RelayRole::coordinator, 120},
                          {RelayRole::worker, 60000}, {RelayRole::coordinator, 60000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(relayRoleRawValue(c.ending)) + " ends with " + std::to_string(c.unread) +
                     " bytes unread");
        EndWatchingProxy proxy(relay().port());
        const std::string pairID = RelayPairing::newPairID();
        const RelayRole partnerRole = c.ending == RelayRole::worker ? RelayRole::coordinator : RelayRole::worker;
        BackgroundOpen ending(RelayPairing("localhost", proxy.port(), pairID), c.ending, *loop_);
        BackgroundOpen partner(RelayPairing("localhost", relay().port(), pairID), partnerRole, *loop_);
        auto endingPipe = ending.joinedWithin();
        auto partnerPipe = partner.joinedWithin();
        sendText(partnerPipe, std::string(c.unread, 'p'));
        std::this_thread::sleep_for(300ms);

        auto closing = std::async(std::launch::async, [&] { RelayPipe::closeInOrder(*endingPipe); });
        try {
            EXPECT_EQ(receiveToEnd(partnerPipe), "");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        const auto hungUp = Clock::now();
        partnerPipe->cancel();
        ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
        EXPECT_LT(Clock::now() - hungUp, 1s);
        ASSERT_TRUE(proxy.waitForEnds(1));
        EXPECT_EQ(proxy.ends(), std::vector{EndWatchingProxy::End::clean});
    }
}

// The close waits for the partner's end only so long and drops only so much of what it sends; a stop cuts the
// wait short.
TEST_F(RelayPipeTest, ClosingInOrderIsBoundedInTimeAndBytesAndEndsOnAStop) {
    const RelayPairing meeting = pairing();

    // A partner that neither sends nor hangs up: the close gives up after its time bound.
    RelayPair silent = meetAtRelay(meeting, *loop_);
    auto started = Clock::now();
    RelayPipe::closeInOrder(*silent.worker);
    EXPECT_GE(Clock::now() - started, RelayPipe::kCloseLimit - 100ms);
    EXPECT_LT(Clock::now() - started, RelayPipe::kCloseLimit + 1s);
    EXPECT_EQ(receiveWithin(silent.coordinator), std::nullopt);
    silent.coordinator->cancel();

    // A partner that keeps sending: the close stops reading past its byte bound, long before its time bound.
    RelayPair flooding = meetAtRelay(pairing(), *loop_);
    auto flood = std::async(std::launch::async, [&] {
        try {
            sendText(flooding.coordinator, std::string(4 * 1024 * 1024, 'f'));
        } catch (const std::exception&) {
            // The worker gave up reading: the relay passes its reset on.
        }
    });
    std::this_thread::sleep_for(100ms);
    started = Clock::now();
    RelayPipe::closeInOrder(*flooding.worker);
    EXPECT_LT(Clock::now() - started, RelayPipe::kCloseLimit / 2);
    flooding.coordinator->cancel();
    ASSERT_EQ(flood.wait_for(10s), std::future_status::ready);

    // A stop while it waits for a silent partner: closed at once.
    RelayPair stopped = meetAtRelay(pairing(), *loop_);
    std::stop_source stop;
    auto closing = std::async(std::launch::async, [&] { RelayPipe::closeInOrder(*stopped.worker, stop.get_token()); });
    std::this_thread::sleep_for(200ms);
    started = Clock::now();
    stop.request_stop();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - started, 500ms);
    EXPECT_EQ(receiveWithin(stopped.coordinator), std::nullopt);
    stopped.coordinator->cancel();
}

TEST_F(RelayPipeTest, LocalConnectionsAndSingleReads) {
    std::shared_ptr<TCPStream> accepted;
    std::promise<void> acceptedOne;
    auto listener = loop_->listenOnLoopback(0, [&](std::shared_ptr<TCPStream> stream) {
        accepted = stream;
        acceptedOne.set_value();
    });
    auto local = RelayPipe::ready(*loop_, "127.0.0.1", listener->port());
    ASSERT_EQ(acceptedOne.get_future().wait_for(10s), std::future_status::ready);
    RelayPipe::Connection server = accepted;

    sendText(local, "abcdef");
    // One read takes at most `maximum` bytes and leaves the rest for the next.
    EXPECT_EQ(receiveExactly(server, 6), "abcdef");
    sendText(server, "abcdef");
    EXPECT_EQ(receiveWithin(local, 3), "abc");
    EXPECT_EQ(receiveWithin(local, 3), "def");
    local->shutdownSend();
    EXPECT_EQ(receiveWithin(server), std::nullopt);
    local->cancel();
    server->cancel();
    listener->close();

    EXPECT_EQ(networkErrorOf([&] { RelayPipe::ready(*loop_, "127.0.0.1", unusedLoopbackPort()); }),
              NetworkError::Kind::connectionFailed);
}

}  // namespace
}  // namespace harbinode
