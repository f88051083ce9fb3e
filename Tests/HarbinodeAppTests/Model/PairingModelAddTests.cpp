// The coordinator side of the pairing model against a worker at the TLS test relay: the link's own worker
// handshake for the whole road, and a scripted worker for hellos and answers a real one would not send.
#include "HarbinodeAppTests/Model/PairingFixture.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <algorithm>
#include <future>
#include <mutex>

namespace harbinode {
namespace {

using testing::kNumbersDiffered;
using namespace std::chrono_literals;
using testing::helloWithKey;
using testing::PairingPeer;
using testing::readWholeFile;
using testing::runEventsFor;
using testing::runEventsUntil;
using testing::writeWholeFile;
using Kind = PairingStep::Kind;

// Runs the model's add side through pairings that succeed, are refused or are cut off. A typical
// test starts a worker on a fresh code, calls add with that same code so both sides meet at one
// rendezvous, and drives the event loop until addStep asks about the check number. It then answers
// and waits for the done callback before it looks at the final step, the registry file and the
// host key file. The worker runs beside the test, so what it records is shared under a mutex.
constexpr const char* kWorkerKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g";
// Wraps a description in the fixed words of a failed add, so tests can compare the whole step and
// not just its kind.
std::string addFailure(const std::string& description) {
    return "Couldn't add the Mac: " + description + " Ask the other Mac for a new code and try again.";
}

// What the worker says of itself. The values come back in the checks: "ana" and "build-box" become
// the endpoint ana@build-box.relay, and the key line, comment included, becomes the host key file.
PairingIdentity buildBox() {
    return PairingIdentity{"build-box", "Build Box", std::string(kWorkerKey) + " root@build-box", std::nullopt, "ana",
                           "/home/ana/bin/harbinode-agent"};
}

// The link's worker side on a thread of its own, with its owner's answers scripted.
class HandshakeWorker {
public:
    // The two flags are the worker owner's scripted answers. The code, port and flags are captured
    // by value because the run goes on after the constructor has returned and its arguments may be
    // gone.
    HandshakeWorker(const PairingCode& code, std::uint16_t relayPort, bool numbersMatch = true, bool allow = true) {
        run_ = std::async(std::launch::async, [this, code, relayPort, numbersMatch, allow] {
            // The run gets a loop of its own, so the worker makes progress even while the test
            // thread is not driving the model's events.
            AsioNetworkLoop loop;
            WorkerPairingHandshake::Prompts prompts;
            prompts.confirmNumber = [this, numbersMatch](const std::string& number, const PairingHello&) {
                std::lock_guard lock(mutex_);
                number_ = number;
                return numbersMatch;
            };
            prompts.allowOffer = [this, allow](const PairingOffer& offer, const PairingHello&) {
                std::lock_guard lock(mutex_);
                offer_ = offer;
                return allow;
            };
            return WorkerPairingHandshake::run(code, buildBox(), PairingRelay{"localhost", relayPort}, loop, prompts,
                                               stop_.get_token());
        });
    }
    ~HandshakeWorker() {
        // The run uses this object's members through its captured pointer, so it must be stopped
        // and waited for before they go. After result() has taken the value the future is no
        // longer valid and there is nothing to wait for.
        stop_.request_stop();
        if (run_.valid()) run_.wait();
    }
    // The worker's result; rethrows what its run threw.
    WorkerPairingResult result() {
        // Bounded, so a stuck handshake fails the test instead of hanging it. get() empties the
        // future, so result() can be called once per worker.
        if (run_.wait_for(20s) != std::future_status::ready) {
            stop_.request_stop();
            run_.wait();
            throw std::runtime_error("the worker did not finish in time");
        }
        return run_.get();
    }
    // Empty until the handshake has asked about the number.
    std::string number() {
        std::lock_guard lock(mutex_);
        return number_;
    }
    // Absent until the worker's owner has been asked to allow the offer, so its presence shows
    // that the run got that far.
    std::optional<PairingOffer> offer() {
        std::lock_guard lock(mutex_);
        return offer_;
    }

private:
    // Guards number_ and offer_, which the prompts write on the handshake's thread and the test
    // reads on its own.
    std::mutex mutex_;
    std::string number_;
    std::optional<PairingOffer> offer_;
    std::stop_source stop_;
    std::future<WorkerPairingResult> run_;
};

class PairingModelAdd : public testing::PairingFixture {
protected:
    const CapabilityApprovalSigner owner{Ed25519PrivateKey::generate()};
    bool finished = false;

    // The callback may run before addMac returns, as it does for an invalid code. A test that adds
    // more than once must therefore clear finished before the call, not after it.
    bool add(const std::string& code, const std::vector<std::string>& capabilities) {
        return pairing->addMac(code, capabilities, owner, [this] { finished = true; });
    }
    bool untilFinished() { return runEventsUntil([this] { return finished; }, 20s); }
};

TEST_F(PairingModelAdd, PairsWithTheWorkerRegistersItAndListsIt) {
    makePairing();
    const PairingCode code = PairingCode::random();
    HandshakeWorker worker(code, relay->port());

    // Typed as people type it: lower case, a space in the middle.
    const std::string typed = lowercased(code.value().substr(0, 4)) + " " + lowercased(code.value().substr(4));
    // A code with the value ABCDEFGH is typed here as "abcd efgh". The worker was given the
    // original, so the two sides meet only if the model brings the typed text back to the same
    // value.
    ASSERT_TRUE(add(typed, {"swift-build-test", "observe-panes"}));
    EXPECT_EQ(pairing->addStep.get(), PairingStep::connecting());
    ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
    // Copied out of the step, because addStep moves on after the answer and the number is compared
    // again at the end.
    const PairingStep::ConfirmCheck check = *pairing->addStep.get().as<PairingStep::ConfirmCheck>();
    EXPECT_EQ(check.otherName, "Build Box");
    EXPECT_EQ(check.number.size(), 6u);
    ASSERT_TRUE(pairing->questionWaiting());

    // While the owner is being asked, no second run starts on either side.
    EXPECT_FALSE(pairing->canStartPairing());
    EXPECT_FALSE(pairing->startTakingJobs());
    EXPECT_FALSE(pairing->addMac(typed, {"observe-panes"}, owner));
    EXPECT_EQ(pairing->takeStep.get(), PairingStep::idle());
    EXPECT_TRUE(pairing->questionWaiting());

    pairing->answer(true);
    EXPECT_FALSE(pairing->questionWaiting());
    pairing->answer(false);  // a second press finds no question
    ASSERT_TRUE(untilFinished());
    // result() blocks this thread without driving the event loop, so the model's own run has to be
    // finished first.
    const WorkerPairingResult hosted = worker.result();

    EXPECT_EQ(pairing->addStep.get(), PairingStep::finished("Added Build Box. It takes jobs while its Harbinode is open."));
    EXPECT_EQ(worker.number(), check.number);
    ASSERT_TRUE(worker.offer());
    EXPECT_EQ(worker.offer()->capabilities, (std::vector<std::string>{"swift-build-test", "observe-panes"}));

    // The hello: no self-id, so "mac-a"; this machine's name; the client key made in the data folder; the
    // owner's approval key; nothing of a worker's.
    EXPECT_EQ(hosted.coordinator.role, "coordinator");
    EXPECT_EQ(hosted.coordinator.macID, "mac-a");
    EXPECT_EQ(hosted.coordinator.displayName, "Studio");
    EXPECT_EQ(hosted.coordinator.sshPublicKey, SSHDevelopmentIdentityStore(data + "/dev-ssh.key").openSSHPublicKey());
    EXPECT_EQ(hosted.coordinator.approvalPublicKey, owner.publicKeyRepresentation());
    EXPECT_FALSE(hosted.coordinator.username);
    EXPECT_FALSE(hosted.coordinator.agentPath);

    // Registered behind the relay on the offered pair id, and listed by the menu-bar model's load.
    ASSERT_EQ(model->nodes.get().size(), 1u);
    const Node& node = model->nodes.get().front();
    EXPECT_EQ(node.id(), "build-box");
    EXPECT_EQ(node.displayName(), "Build Box");
    EXPECT_EQ(node.endpoint(), "ana@build-box.relay");
    // Both sides must hold the same pair id, since that is what the registered worker will later
    // be reached by.
    EXPECT_EQ(node.relayPairID(), hosted.pairID);
    EXPECT_EQ(node.capabilities(), (TextSet{"swift-build-test", "observe-panes"}));
    EXPECT_EQ(node.workerProgram(), "/home/ana/bin/harbinode-agent");
    // The key line is stored as the worker sent it, with its comment, and ends in one newline.
    EXPECT_EQ(readWholeFile(data + "/build-box-host.pub"), std::string(kWorkerKey) + " root@build-box\n");
}

TEST_F(PairingModelAdd, EndsWithoutPairingWhenAnOwnerSaysNoAndWritesNothing) {
    // Each row changes one of the three answers to no. In the last row the reason after "Couldn't
    // add the Mac: " is left open, so only the start of the note is compared.
    const struct {
        const char* name;
        bool ownerSaysMatch;
        bool workerSaysMatch;
        bool workerAllows;
        std::string step;                   // the note the add side ends with (prefix for a failure)
        std::optional<PairingEnd> workerEnd;  // absent: the worker's run fails
    } cases[] = {
        {"numbers differ here", false, true, true, kNumbersDiffered, std::nullopt},
        {"the worker declines", true, true, false, "Build Box declined.", PairingEnd::declined},
        {"numbers differ there", true, false, true, "Couldn't add the Mac: ", PairingEnd::numbersDiffer},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new model for each row over the same data folder, so the checks that no file exists
        // also cover the rows before.
        makePairing();
        finished = false;
        const PairingCode code = PairingCode::random();
        HandshakeWorker worker(code, relay->port(), row.workerSaysMatch, row.workerAllows);
        ASSERT_TRUE(add(code.description(), {"swift-build-test"}));
        ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
        pairing->answer(row.ownerSaysMatch);
        ASSERT_TRUE(untilFinished());

        const PairingStep& step = pairing->addStep.get();
        ASSERT_EQ(step.kind(), Kind::failed) << step.note();
        // rfind with position 0 can match only at the very start, so a result of 0 means the note
        // begins with the row's text.
        EXPECT_EQ(step.note().rfind(row.step, 0), 0u) << step.note();
        if (row.workerEnd) {
            EXPECT_EQ(worker.result().end, *row.workerEnd);
        } else {
            // "Numbers differ" sends nothing: the worker, waiting for the offer, sees the connection close.
            EXPECT_THROW(worker.result(), RelayError);
        }
        // A decline is an answer to the offer, so the worker must have been shown it; in the other
        // rows the run ends earlier.
        if (row.workerEnd == PairingEnd::declined) {
            EXPECT_TRUE(worker.offer());
        }
        EXPECT_FALSE(std::filesystem::exists(data + "/targets.json"));
        EXPECT_FALSE(std::filesystem::exists(data + "/build-box-host.pub"));
        EXPECT_TRUE(pairing->canStartPairing());
    }
}

TEST_F(PairingModelAdd, ACodeOutsideTheAlphabetFailsBeforeAnyNetwork) {
    makePairing();
    // "0" and "O" are not in the alphabet; nine letters are too many.
    for (const std::string typed : {"ABCD-EFG0", "OBCD-EFGH", "ABCD-EFGHJ", ""}) {
        // add still returns true for a bad code: the run is accepted and then fails at once.
        // finished is already set when the call returns, without the event loop having been
        // driven.
        finished = false;
        ASSERT_TRUE(add(typed, {"swift-build-test"}));
        EXPECT_TRUE(finished) << typed;
        EXPECT_EQ(pairing->addStep.get(), PairingStep::failed(addFailure(kInvalidPairingCode))) << typed;
    }
    // Gives a connection that was started by mistake time to reach the relay, so that an empty
    // list of hellos means something.
    runEventsFor(300ms);
    EXPECT_TRUE(relay->hellos().empty());
    // The client key is made only once the code has been accepted, so a mistyped code leaves no
    // key behind.
    EXPECT_FALSE(std::filesystem::exists(data + "/dev-ssh.key"));
}

TEST_F(PairingModelAdd, AWorkerHelloThePairingFilesRefuseLeavesTheRegistryAsItWas) {
    // Written straight to the file and not through the model, which is why the model still lists
    // no nodes at the end. The entry gives the later comparison real bytes to protect.
    PersistentNodeRegistry(data + "/targets.json")
        .registerNode(Node("old", "Old", "me@old.relay", WorkRole::builder, TextSet{"observe-panes"}));
    const std::string before = readWholeFile(data + "/targets.json");

    // Each row spoils one field and keeps the others valid, so the refusal can only come from that
    // field.
    const struct {
        const char* name;
        std::string macID;
        std::string sshKey;
        std::optional<std::string> username;
    } cases[] = {
        {"no user name", "build-box", kWorkerKey, std::nullopt},
        {"a Mac id outside a-z, 0-9 and -", "zo\u00EB-box", kWorkerKey, "ana"},
        {"a host key that is not ed25519", "build-box", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ", "ana"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makePairing();
        finished = false;
        const PairingCode code = PairingCode::random();
        // The script follows the order of the handshake: hello out, hello in, offer in, answer
        // out. It accepts the whole offer, so the failure has to come from the coordinator's own
        // checks. row is captured by reference and outlives the peer, which ends with the loop
        // body.
        PairingPeer worker(rendezvous(code.value()), RelayRole::worker, [&row](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            channel.send(helloWithKey(RelayRole::worker, row.macID, "Build Box", key, row.sshKey, std::nullopt,
                                      row.username, "/home/ana/bin/harbinode-agent"));
            channel.receive<PairingHello>();
            const auto offer = channel.receive<PairingOffer>();
            channel.send(PairingAnswer{true, offer.capabilities});
        });
        ASSERT_TRUE(add(code.description(), {"swift-build-test"}));
        ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
        // The check number is confirmed even for these hellos; they are refused only when the
        // pairing is about to be written down.
        pairing->answer(true);
        ASSERT_TRUE(untilFinished());
        EXPECT_EQ(pairing->addStep.get(), PairingStep::failed(addFailure(RemotePaneError::invalidRequest().what())));
        EXPECT_EQ(readWholeFile(data + "/targets.json"), before);
        EXPECT_FALSE(std::filesystem::exists(data + "/build-box-host.pub"));
        EXPECT_EQ(model->nodes.get().size(), 0u);  // not reloaded: nothing new to show
    }
}

TEST_F(PairingModelAdd, AHostileWorkerIsRefusedBeforeTheOwnerIsAskedAndTheRegistryStaysAsItWas) {
    PersistentNodeRegistry(data + "/targets.json")
        .registerNode(Node("old", "Old", "me@old.relay", WorkRole::builder, TextSet{"observe-panes"}));
    const std::string before = readWholeFile(data + "/targets.json");
    using Refusal = PairingMessageError::Kind;
    // The members default to a valid worker, so a row names only what it spoils. The Mac id with
    // NUL is built with its length, nine letters and the NUL making 10, because a plain literal
    // would be cut off at the NUL.
    const struct {
        const char* name;
        std::string macID = "build-box";
        std::string displayName = "Build Box";
        std::string username = "ana";
        // The second row puts two names into one element, split by a line break. It must be
        // refused as a bad name, not read as two capabilities.
        PairingAnswer answer{true, {"observe-panes"}};
        Refusal refusal = Refusal::helloNames;
    } cases[] = {
        {.name = "an answer beyond the offer",
         .answer = {true, {"swift-build-test", "root-shell"}},
         .refusal = Refusal::notOffered},
        {.name = "an answer of two names on two lines",
         .answer = {true, {"observe-panes\nswift-build-test"}},
         .refusal = Refusal::capabilityName},
        {.name = "NUL in the Mac id", .macID = std::string("build-box\0", 10)},
        {.name = "ESC in the display name", .displayName = "Build Box\x1b]0;Studio\x07"},
        {.name = "U+2028 in the user name", .username = "ana\u2028"},
        {.name = "U+202E in the display name", .displayName = "Build \u202Exob"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makePairing();
        finished = false;
        std::vector<PairingStep> steps;
        // Records each change, since waiting for the end shows only the last step and would miss a
        // check number that was shown briefly.
        auto seen = pairing->addStep.subscribe([&] { steps.push_back(pairing->addStep.get()); });
        const PairingCode code = PairingCode::random();
        PairingPeer worker(rendezvous(code.value()), RelayRole::worker, [&row](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            channel.send(helloWithKey(RelayRole::worker, row.macID, row.displayName, key, kWorkerKey, std::nullopt,
                                      row.username, "/home/ana/bin/harbinode-agent"));
            channel.receive<PairingHello>();
            // With a bad hello the model stops before making an offer, so the script does not get
            // past this line; only the two answer rows reach the send.
            channel.receive<PairingOffer>();
            channel.send(row.answer);
        });
        ASSERT_TRUE(add(code.description(), {"observe-panes"}));
        // Tells where the run should stop: bad names fail before the owner's question, while a bad
        // answer can only fail after the owner has said yes and the offer has gone out.
        const bool badHello = row.refusal == Refusal::helloNames;
        if (!badHello) {
            ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
            pairing->answer(true);
        }
        ASSERT_TRUE(untilFinished());
        EXPECT_EQ(pairing->addStep.get(), PairingStep::failed(addFailure(PairingMessageError(row.refusal).what())));
        // A bad hello never reaches the owner's screen.
        const bool numberShown = std::any_of(steps.begin(), steps.end(),
                                             [](const PairingStep& step) { return step.kind() == Kind::confirmCheck; });
        // Checked both ways: the number must stay hidden for a bad hello and must have been shown
        // in the other rows.
        EXPECT_EQ(numberShown, !badHello);
        EXPECT_FALSE(pairing->questionWaiting());
        EXPECT_EQ(readWholeFile(data + "/targets.json"), before);
        EXPECT_FALSE(std::filesystem::exists(data + "/build-box-host.pub"));
        EXPECT_EQ(model->nodes.get().size(), 0u);
    }
}

TEST_F(PairingModelAdd, RegistersWhatTheWorkerAnsweredUnderTheSelfID) {
    // The line break belongs to the file and not to the id: the hello below must carry
    // "studio-mac" without it.
    writeWholeFile(data + "/self-id", "studio-mac\n");
    makePairing();
    const PairingCode code = PairingCode::random();
    // The mutex and the hello are declared before the peer, whose script uses them by reference
    // from its own thread, so they outlive it.
    std::mutex mutex;
    std::optional<PairingHello> coordinator;
    PairingPeer worker(rendezvous(code.value()), RelayRole::worker, [&](PairingChannel& channel) {
        const auto key = X25519PrivateKey::generate();
        channel.send(helloWithKey(RelayRole::worker, "build-box", "Build Box", key, kWorkerKey, std::nullopt, "ana",
                                  "/home/ana/bin/harbinode-agent"));
        const auto hello = channel.receive<PairingHello>();
        {
            std::lock_guard lock(mutex);
            coordinator = hello;
        }
        channel.receive<PairingOffer>();
        channel.send(PairingAnswer{true, {"observe-panes"}});  // fewer than offered
    });
    ASSERT_TRUE(add(code.description(), {"swift-build-test", "observe-panes"}));
    ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
    pairing->answer(true);
    ASSERT_TRUE(untilFinished());
    ASSERT_EQ(pairing->addStep.get().kind(), Kind::finished) << pairing->addStep.get().note();
    // The script must have ended before its failure is read; otherwise a late error would go
    // unseen.
    ASSERT_TRUE(worker.waitUntilDone());
    EXPECT_FALSE(worker.failure()) << *worker.failure();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(coordinator->macID, "studio-mac");
    ASSERT_EQ(model->nodes.get().size(), 1u);
    // Two capabilities were offered and one was allowed, so one is registered: the worker's answer
    // decides, not the offer.
    EXPECT_EQ(model->nodes.get().front().capabilities(), TextSet{"observe-panes"});
}

TEST_F(PairingModelAdd, ARelayThatRefusesEndsTheRunWithItsWords) {
    makePairing();
    // Set before either side connects, so the relay already gives the wrong reply when the two
    // meet. The peer's script is empty because the run ends before there is anything to exchange.
    relay->setReply(testing::TestRelayReply::otherLetters);
    const PairingCode code = PairingCode::random();
    PairingPeer worker(rendezvous(code.value()), RelayRole::worker, [](PairingChannel&) {});
    ASSERT_TRUE(add(code.description(), {"swift-build-test"}));
    ASSERT_TRUE(untilFinished());
    EXPECT_EQ(pairing->addStep.get(),
              PairingStep::failed(addFailure("The relay did not join this Mac with its partner.")));
    EXPECT_FALSE(pairing->questionWaiting());
}

TEST_F(PairingModelAdd, AModelGoneWhileTheOwnerIsAskedClosesTheConnection) {
    makePairing();
    const PairingCode code = PairingCode::random();
    HandshakeWorker worker(code, relay->port());
    ASSERT_TRUE(add(code.description(), {"swift-build-test"}));
    ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
    // Destroying the model is the step under test: the question is still open, and its connection
    // must close without an answer.
    pairing.reset();
    // The worker, waiting for the offer, sees the end rather than waiting for ever.
    EXPECT_THROW(worker.result(), RelayError);
    runEventsFor(200ms);  // the run's last hand-back finds no model
    // The done callback must not run for a model that is gone, even though the loop was driven
    // after the run had ended.
    EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace harbinode
