// Both sides of a pairing attempt meeting at the TLS test relay with one code: the same number on both
// screens, offer and answer, and every way an attempt ends early (numbers differ on either side, a declined
// offer, a peer that sends garbage, a stop while waiting, a code that is not one).
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "Support/Fakes/UnusedNetworkLoop.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace harbinode;
using namespace harbinode::testing;
using namespace std::chrono_literals;

namespace {

PairingIdentity workerIdentity() {
    return PairingIdentity{"build-box", "Build Box",
                           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g",
                           std::nullopt, "ana", "/home/ana/Harbinode/tools/local/bin/harbinode-agent"};
}

PairingIdentity coordinatorIdentity() {
    return PairingIdentity{"studio-mac", "Studio",
                           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w",
                           Bytes(32, 7), std::nullopt, std::nullopt};
}

// What one owner said and saw.
struct OwnerScript {
    bool numbersMatch = true;
    bool allow = true;
    std::mutex mutex;
    std::string numberShown;
    std::optional<PairingOffer> offerShown;
};

// Runs a side on its own thread; past the limit it is stopped, which ends any wait of it.
template <class Result>
class Side {
public:
    template <class Run>
    explicit Side(Run run) {
        future_ = std::async(std::launch::async, [this, run] { return run(stop_.get_token()); });
    }
    ~Side() {
        stop_.request_stop();
        if (future_.valid()) future_.wait();
    }
    Result get(std::chrono::milliseconds limit = 20s) {
        if (future_.wait_for(limit) != std::future_status::ready) {
            stop_.request_stop();
            future_.wait();
            ADD_FAILURE() << "the side did not finish in time";
        }
        return future_.get();
    }

private:
    std::stop_source stop_;
    std::future<Result> future_;
};

class PairingHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustedTestAuthority();
        relay_ = std::make_unique<TestRelay>();
    }
    void TearDown() override {
        relay_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    PairingRelay meeting() const { return PairingRelay{"localhost", relay_->port()}; }

    std::unique_ptr<Side<WorkerPairingResult>> startWorker(const PairingCode& code, OwnerScript& owner) {
        WorkerPairingHandshake::Prompts prompts;
        prompts.confirmNumber = [&owner](const std::string& number, const PairingHello& coordinator) {
            EXPECT_EQ(coordinator.displayName, "Studio");
            std::lock_guard lock(owner.mutex);
            owner.numberShown = number;
            return owner.numbersMatch;
        };
        prompts.allowOffer = [&owner](const PairingOffer& offer, const PairingHello&) {
            std::lock_guard lock(owner.mutex);
            owner.offerShown = offer;
            return owner.allow;
        };
        const PairingRelay relay = meeting();
        return std::make_unique<Side<WorkerPairingResult>>([code, relay, prompts](std::stop_token stop) {
            AsioNetworkLoop loop;
            return WorkerPairingHandshake::run(code, workerIdentity(), relay, loop, prompts, stop);
        });
    }

    std::unique_ptr<Side<CoordinatorPairingResult>> startCoordinator(const std::string& typed, OwnerScript& owner,
                                                                     std::vector<std::string> capabilities) {
        CoordinatorPairingHandshake::Prompts prompts;
        prompts.confirmNumber = [&owner](const std::string& number, const PairingHello& worker) {
            EXPECT_EQ(worker.displayName, "Build Box");
            std::lock_guard lock(owner.mutex);
            owner.numberShown = number;
            return owner.numbersMatch;
        };
        const PairingRelay relay = meeting();
        return std::make_unique<Side<CoordinatorPairingResult>>(
            [typed, relay, prompts, capabilities](std::stop_token stop) {
                AsioNetworkLoop loop;
                return CoordinatorPairingHandshake::run(typed, coordinatorIdentity(), capabilities, relay, loop, prompts,
                                                        stop);
            });
    }

    std::unique_ptr<TestRelay> relay_;
};

template <class Result>
bool endsClosed(Side<Result>& side) {
    try {
        side.get();
    } catch (const RelayError& error) {
        return error == RelayError::closed();
    }
    return false;
}

}  // namespace

TEST_F(PairingHandshakeTest, BothSidesSeeOneNumberAndAgreeOnTheOffer) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    auto worker = startWorker(code, workerOwner);
    // The owner types what the worker shows, in lower case.
    std::string typed = code.description();
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto coordinator = startCoordinator(typed, coordinatorOwner, {"swift-build-test", "observe-panes"});

    const CoordinatorPairingResult joined = coordinator->get();
    const WorkerPairingResult hosted = worker->get();
    EXPECT_EQ(joined.end, PairingEnd::paired);
    EXPECT_EQ(hosted.end, PairingEnd::paired);
    ASSERT_EQ(joined.checkNumber.size(), 6u);
    EXPECT_EQ(joined.checkNumber, hosted.checkNumber);
    EXPECT_EQ(workerOwner.numberShown, hosted.checkNumber);
    EXPECT_EQ(coordinatorOwner.numberShown, joined.checkNumber);

    // Each side holds the other's hello as sent.
    EXPECT_EQ(hosted.coordinator.role, "coordinator");
    EXPECT_EQ(hosted.coordinator.macID, "studio-mac");
    EXPECT_EQ(hosted.coordinator.approvalPublicKey, Bytes(32, 7));
    EXPECT_EQ(hosted.coordinator.agreementKey.size(), 32u);
    EXPECT_EQ(joined.worker.role, "worker");
    EXPECT_EQ(joined.worker.username, "ana");
    EXPECT_EQ(joined.worker.agentPath, "/home/ana/Harbinode/tools/local/bin/harbinode-agent");
    EXPECT_NE(joined.worker.agreementKey, hosted.coordinator.agreementKey);

    // A fresh lasting pair id, and the offer in its order.
    EXPECT_NO_THROW(RelayPairing("localhost", kRelayPort, joined.pairID));
    EXPECT_NE(joined.pairID, code.rendezvousID());
    EXPECT_EQ(hosted.pairID, joined.pairID);
    EXPECT_EQ(workerOwner.offerShown, (PairingOffer{joined.pairID, {"swift-build-test", "observe-panes"}}));
    EXPECT_EQ(hosted.allowed, (std::vector<std::string>{"swift-build-test", "observe-panes"}));
    EXPECT_EQ(joined.capabilities, hosted.allowed);

    // They met on the code's rendezvous, once each.
    const auto hellos = relay_->hellos();
    ASSERT_EQ(hellos.size(), 2u);
    for (const auto& hello : hellos) EXPECT_EQ(hello.pairID, code.rendezvousID());
    EXPECT_EQ(relay_->joins(), 1u);
}

TEST_F(PairingHandshakeTest, NumbersDifferOnTheCoordinator) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    coordinatorOwner.numbersMatch = false;
    auto worker = startWorker(code, workerOwner);
    auto coordinator = startCoordinator(code.value(), coordinatorOwner, {"observe-panes"});
    const auto joined = coordinator->get();
    EXPECT_EQ(joined.end, PairingEnd::numbersDiffer);
    EXPECT_TRUE(joined.pairID.empty());
    // The worker's owner said yes; its wait for the offer ends with the relay's closed error.
    EXPECT_TRUE(endsClosed(*worker));
    EXPECT_FALSE(workerOwner.offerShown);
}

TEST_F(PairingHandshakeTest, NumbersDifferOnTheWorker) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    workerOwner.numbersMatch = false;
    auto worker = startWorker(code, workerOwner);
    auto coordinator = startCoordinator(code.description(), coordinatorOwner, {"observe-panes"});
    const auto hosted = worker->get();
    EXPECT_EQ(hosted.end, PairingEnd::numbersDiffer);
    EXPECT_TRUE(hosted.allowed.empty());
    EXPECT_TRUE(endsClosed(*coordinator));
}

TEST_F(PairingHandshakeTest, DeclinedOfferIsAnsweredAndNothingAllowed) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    workerOwner.allow = false;
    auto worker = startWorker(code, workerOwner);
    auto coordinator = startCoordinator(code.description(), coordinatorOwner, {"swift-build-test"});
    const auto joined = coordinator->get();
    const auto hosted = worker->get();
    EXPECT_EQ(joined.end, PairingEnd::declined);
    EXPECT_EQ(hosted.end, PairingEnd::declined);
    EXPECT_TRUE(joined.capabilities.empty());
    EXPECT_TRUE(hosted.allowed.empty());
    EXPECT_EQ(workerOwner.offerShown->capabilities, std::vector<std::string>{"swift-build-test"});
}

TEST_F(PairingHandshakeTest, APeerThatSendsGarbageEndsTheAttemptAndTheChannelIsClosed) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner;
    auto worker = startWorker(code, workerOwner);
    auto loop = std::make_shared<AsioNetworkLoop>();
    BackgroundOpen peer(code.rendezvous("localhost", relay_->port()), RelayRole::coordinator, *loop);
    auto pipe = peer.joinedWithin();
    // The worker's hello arrives first, before it reads anything.
    PairingChannel channel(pipe);
    const auto hello = channel.receive<PairingHello>();
    EXPECT_EQ(hello.role, "worker");
    EXPECT_EQ(hello.macID, "build-box");
    sendText(pipe, "{\"role\":\"coordinator\"}\n");
    EXPECT_THROW(worker->get(), JsonDecodeError);
    EXPECT_TRUE(workerOwner.numberShown.empty());
    EXPECT_EQ(receiveWithin(pipe), std::nullopt);
    pipe->cancel();
}

TEST_F(PairingHandshakeTest, StopEndsAWorkerWaitingAtTheRelay) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        AsioNetworkLoop loop;
        return WorkerPairingHandshake::run(code, workerIdentity(), meeting(), loop, {}, stop.get_token());
    });
    ASSERT_TRUE(relay_->waitForWaiting(code.rendezvousID(), "worker", 1));
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    try {
        waiting.get();
        ADD_FAILURE() << "returned";
    } catch (const RelayError& error) {
        EXPECT_EQ(error, RelayError::closed());
    }
}

TEST(PairingHandshake, ACodeOutsideTheAlphabetFailsBeforeAnyNetwork) {
    UnusedLoop loop;
    for (const char* typed : {"ABCD-EFG1", "ABCD-EFG", "ABCD_EFGH", ""}) {
        EXPECT_THROW(CoordinatorPairingHandshake::run(typed, coordinatorIdentity(), {"observe-panes"},
                                                      PairingRelay{"localhost", kRelayPort}, loop, {}),
                     LinkError)
            << typed;
    }
    EXPECT_EQ(loop.attempts, 0);
}
