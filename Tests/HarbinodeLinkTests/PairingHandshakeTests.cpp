// Both sides of a pairing attempt meeting at the TLS test relay with one code: the same number on both
// screens, offer and answer, and every way an attempt ends early (numbers differ on either side, a declined
// offer, a peer that sends garbage or names that would mislead the owner, an answer beyond the offer, a stop
// while waiting, a code that is not one).
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/EndWatchingProxy.hpp"
#include "Support/Fakes/UnusedNetworkLoop.hpp"
#include "Support/PairingPeer.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::helloWithKey;
using testing::PairingPeer;
using testing::receiveWithin;
using testing::sendText;
using testing::TestRelay;
using testing::trustedTestAuthority;
using testing::UnusedLoop;

// Runs the two handshakes against each other through a local relay, each on its own thread with
// its own network loop, and compares what both return. An OwnerScript stands for each person: the
// prompts call it from the handshake's thread, and it gives the scripted answers and records what
// was shown. For hostile cases one side is replaced by a peer that speaks the channel by hand, and
// for bad local input a loop that counts attempts shows that no connection was tried. Prompts
// refer to their OwnerScript, so a test declares the script before the side that uses it.
PairingIdentity workerIdentity() {
    return PairingIdentity{"build-box", "Build Box",
                           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g",
                           std::nullopt, "ana", "/home/ana/Harbinode/tools/local/bin/harbinode-agent"};
}

// The mirror image of the worker: an approval key but no user name or agent path. The key is 32
// bytes of value 7, so a test can recognise it in the hello the worker received.
PairingIdentity coordinatorIdentity() {
    return PairingIdentity{"studio-mac", "Studio",
                           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w",
                           Bytes(32, 7), std::nullopt, std::nullopt};
}

// What one owner said and saw.
struct OwnerScript {
    bool numbersMatch = true;
    bool allow = true;
    // When set, this owner answers the number only after that owner has answered theirs and the message their
    // side sends next has had time to arrive here, where nothing reads it yet.
    OwnerScript* answersAfter = nullptr;
    // Guards the fields below while the handshake threads run. Tests read them without it after
    // the side's get() has returned, when no prompt can still be writing.
    std::mutex mutex;
    std::condition_variable changed;
    bool numberAnswered = false;
    std::string numberShown;
    std::optional<PairingOffer> offerShown;

    // Called on the handshake's thread, so blocking here holds back that side alone. The other
    // owner's lock is released before this one's is taken, so two scripts never hold each other
    // up.
    bool answerNumber(const std::string& number) {
        if (answersAfter) {
            std::unique_lock lock(answersAfter->mutex);
            EXPECT_TRUE(answersAfter->changed.wait_for(lock, 10s, [&] { return answersAfter->numberAnswered; }));
            lock.unlock();
            // The other owner has answered, but their side still has to send its next message. The
            // pause gives it time to cross the relay while this side is not reading.
            std::this_thread::sleep_for(300ms);
        }
        std::lock_guard lock(mutex);
        numberShown = number;
        numberAnswered = true;
        changed.notify_all();
        return numbersMatch;
    }
};

// Runs a side on its own thread; past the limit it is stopped, which ends any wait of it.
template <class Result>
class Side {
public:
    template <class Run>
    explicit Side(Run run) {
        // The thread uses stop_ through this, so a Side must stay where it was built; that is why
        // the start methods return it in a unique_ptr. Both members exist before this body runs,
        // so the thread never sees an unbuilt stop_.
        future_ = std::async(std::launch::async, [this, run] { return run(stop_.get_token()); });
    }
    // A test that leaves early through a failed ASSERT still ends its sides here. The wait keeps
    // the thread from outliving stop_ and the OwnerScript its prompts refer to. After get() the
    // future is no longer valid and there is nothing to wait for.
    ~Side() {
        stop_.request_stop();
        if (future_.valid()) future_.wait();
    }
    // Returns the result or rethrows what the handshake threw. It works once, because it empties
    // the future. Past the limit the side is stopped first, so the wait can end, and the failure
    // is recorded whatever the stopped run then returns or throws.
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

// Holds the relay that both sides meet at. The sides and their loops live in the test bodies, so
// they are gone before TearDown drops the relay and waits for the loops to end.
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

    // `port`: where the worker meets the relay, when not the relay's own port (a proxy in front of it).
    std::unique_ptr<Side<WorkerPairingResult>> startWorker(const PairingCode& code, OwnerScript& owner,
                                                           std::uint16_t port = 0) {
        WorkerPairingHandshake::Prompts prompts;
        // Runs once the coordinator's hello has been read, so the name check also shows that the
        // right hello reaches the prompt. The owner is held by reference, because the test reads
        // the script afterwards.
        prompts.confirmNumber = [&owner](const std::string& number, const PairingHello& coordinator) {
            EXPECT_EQ(coordinator.displayName, "Studio");
            return owner.answerNumber(number);
        };
        prompts.allowOffer = [&owner](const PairingOffer& offer, const PairingHello&) {
            std::lock_guard lock(owner.mutex);
            owner.offerShown = offer;
            return owner.allow;
        };
        // Port 0 stands for the relay's own port.
        const PairingRelay relay{"localhost", port ? port : relay_->port()};
        // The code, relay and prompts are copied into the lambda, since the thread goes on after
        // this method has returned.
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
            return owner.answerNumber(number);
        };
        const PairingRelay relay = meeting();
        return std::make_unique<Side<CoordinatorPairingResult>>(
            [typed, relay, prompts, capabilities](std::stop_token stop) {
                // The loop belongs to the thread and ends with the run, on a return and on an
                // exception alike.
                AsioNetworkLoop loop;
                return CoordinatorPairingHandshake::run(typed, coordinatorIdentity(), capabilities, relay, loop, prompts,
                                                        stop);
            });
    }

    std::unique_ptr<TestRelay> relay_;
};

// Where a hostile peer hides a character in its hello.
enum class HelloField { macID, displayName, username };

// One spoiled field and its whole replacement text. The name spells the character out, so a trace
// does not print the raw one.
struct Spoil {
    HelloField field;
    std::string name;  // for the trace
    std::string text;
};

// Every field a hello shows or stores, with each character that would change what the owner sees.
std::vector<Spoil> helloSpoils() {
    // The zero byte needs an explicit length: built from a plain literal, the string would stop at
    // it and come out empty, and that case would then test nothing.
    const std::pair<const char*, std::string> characters[] = {
        {"NUL", std::string("\0", 1)}, {"ESC", "\x1b[2J"}, {"U+2028", "\u2028"}, {"U+202E", "\u202E"}};
    std::vector<Spoil> spoils;
    // Four characters in three fields make 12 spoils.
    for (const auto& [name, character] : characters) {
        spoils.push_back({HelloField::macID, std::string(name) + " in the Mac id", "studio" + character + "-mac"});
        spoils.push_back({HelloField::displayName, std::string(name) + " in the display name", "Studio" + character});
        spoils.push_back({HelloField::username, std::string(name) + " in the user name", "ana" + character});
    }
    return spoils;
}

// A hello or an identity with the spoil's text in its field.
template <class Named>
Named spoiled(Named named, const std::optional<Spoil>& spoil) {
    // Without a spoil the copy goes back unchanged, so one call serves the honest and the hostile
    // cases. The template fits hellos and identities because both have these three fields.
    if (!spoil) return named;
    switch (spoil->field) {
    case HelloField::macID: named.macID = spoil->text; break;
    case HelloField::displayName: named.displayName = spoil->text; break;
    case HelloField::username: named.username = spoil->text; break;
    }
    return named;
}

// Offers a worker must refuse, whatever its owner would say.
const std::vector<std::vector<std::string>> kUnusableCapabilityLists = {
    {"observe-panes\nswift-build-test"}, {""}, {"a b"}, {"observe-panes", "observe-panes\u202E"}};

// True just when the side ended with the relay's closed error. A normal result or another
// RelayError gives false, and an exception of a different type passes through to the test. It uses
// up the side's one get().
template <class Result>
bool endsClosed(Side<Result>& side) {
    try {
        side.get();
    } catch (const RelayError& error) {
        return error == RelayError::closed();
    }
    return false;
}

TEST_F(PairingHandshakeTest, BothSidesSeeOneNumberAndAgreeOnTheOffer) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    auto worker = startWorker(code, workerOwner);
    // The owner types what the worker shows, in lower case.
    std::string typed = code.description();
    // The cast to unsigned char comes first because tolower is undefined for negative values,
    // which a plain char can hold.
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto coordinator = startCoordinator(typed, coordinatorOwner, {"swift-build-test", "observe-panes"});

    // Both sides are already running on their own threads, so the order of the two get() calls
    // does not matter.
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
    // The agreement keys must differ between the sides. Had a side been handed its own hello back,
    // the two would be equal.
    EXPECT_NE(joined.worker.agreementKey, hosted.coordinator.agreementKey);

    // A fresh lasting pair id, and the offer in its order.
    EXPECT_NO_THROW(RelayPairing("localhost", kRelayPort, joined.pairID));
    // The lasting id must not be the one derived from the typed code, which served for this
    // meeting alone.
    EXPECT_NE(joined.pairID, code.rendezvousID());
    EXPECT_EQ(hosted.pairID, joined.pairID);
    // The names were given out of alphabetical order, so this would fail if a side sorted them on
    // the way.
    EXPECT_EQ(workerOwner.offerShown, (PairingOffer{joined.pairID, {"swift-build-test", "observe-panes"}}));
    EXPECT_EQ(hosted.allowed, (std::vector<std::string>{"swift-build-test", "observe-panes"}));
    EXPECT_EQ(joined.capabilities, hosted.allowed);

    // They met on the code's rendezvous, once each.
    const auto hellos = relay_->hellos();
    // One hello per side and a single join: neither side connected a second time.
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
    // A no from this side's owner is a normal result with no pair id, not an exception. The other
    // side gets no such message and learns of it by the closed connection.
    EXPECT_EQ(joined.end, PairingEnd::numbersDiffer);
    EXPECT_TRUE(joined.pairID.empty());
    // The worker's owner said yes; its wait for the offer ends with the relay's closed error.
    EXPECT_TRUE(endsClosed(*worker));
    // The worker never reached its offer prompt, since the coordinator stopped before sending one.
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
    // The coordinator's owner had agreed, so its side was left waiting for an answer when the
    // worker closed.
    EXPECT_TRUE(endsClosed(*coordinator));
}

// The worst timing of the last test: the coordinator's offer is already at the worker, unread, when its owner
// says the numbers differ. Closed with it unread, the worker's connection would end in a reset, which the
// relay passes on as one; the worker closes in order instead, and the coordinator reads the relay's clean end.
TEST_F(PairingHandshakeTest, NumbersDifferOnTheWorkerWithTheOfferAlreadyThere) {
    // The worker goes through this proxy while the coordinator connects to the relay directly, so
    // the one recorded end belongs to the worker's route.
    testing::EndWatchingProxy proxy(relay_->port());
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    workerOwner.numbersMatch = false;
    // The worker's owner holds back until the coordinator's has agreed and the offer has had 300
    // ms to arrive. Without this the worker could close before the offer came, and the case would
    // not arise.
    workerOwner.answersAfter = &coordinatorOwner;
    auto worker = startWorker(code, workerOwner, proxy.port());
    auto coordinator = startCoordinator(code.description(), coordinatorOwner, {"observe-panes"});
    EXPECT_EQ(worker->get().end, PairingEnd::numbersDiffer);
    try {
        coordinator->get();
        ADD_FAILURE() << "the coordinator had an answer";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "The relay connection closed.");
    }
    ASSERT_TRUE(proxy.waitForEnds(1));
    EXPECT_EQ(proxy.ends(), std::vector{testing::EndWatchingProxy::End::clean});
}

TEST_F(PairingHandshakeTest, DeclinedOfferIsAnsweredAndNothingAllowed) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner, coordinatorOwner;
    workerOwner.allow = false;
    auto worker = startWorker(code, workerOwner);
    auto coordinator = startCoordinator(code.description(), coordinatorOwner, {"swift-build-test"});
    const auto joined = coordinator->get();
    const auto hosted = worker->get();
    // A refusal is sent as an answer, so both sides return normally with the same end. This
    // differs from a number mismatch, where the other side is left with a closed connection.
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
    // Taking the worker's whole line first matters for the end check below, which would otherwise
    // meet these bytes instead of the end of the stream.
    const auto hello = channel.receive<PairingHello>();
    EXPECT_EQ(hello.role, "worker");
    EXPECT_EQ(hello.macID, "build-box");
    // Valid JSON with the right role but none of the other fields, so it is the decoding of the
    // hello that fails and not the parsing of the line.
    sendText(pipe, "{\"role\":\"coordinator\"}\n");
    // The worker ends the attempt; once the peer hangs up too, its close is done.
    EXPECT_EQ(receiveWithin(pipe), std::nullopt);
    pipe->cancel();
    EXPECT_THROW(worker->get(), JsonDecodeError);
    // The attempt ended before there was a number to show, so the owner was never asked.
    EXPECT_TRUE(workerOwner.numberShown.empty());
}

TEST_F(PairingHandshakeTest, StopEndsAWorkerWaitingAtTheRelay) {
    const PairingCode code = PairingCode::random();
    OwnerScript workerOwner;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        AsioNetworkLoop loop;
        // The prompts are left empty because no coordinator joins, so the run never gets as far as
        // a question.
        return WorkerPairingHandshake::run(code, workerIdentity(), meeting(), loop, {}, stop.get_token());
    });
    // The stop must reach a worker that is already waiting at the relay. Sent earlier, it could
    // end the run before it connected, and the test would prove less.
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

// What the owner reads when the link module refuses an input.
template <class Call>
std::string linkRefusalOf(Call&& call) {
    try {
        call();
    } catch (const LinkError& error) {
        return error.what();
    }
    // Returned as text, so a missing refusal fails the comparison and prints this next to the
    // expected sentence.
    return "not refused";
}

const std::string kOwnNamesRefusal = "This Mac's id, name or user name holds a control character; choose one without.";
const std::string kCapabilityNameRefusal =
    "A capability name is empty or holds a space or a control character; separate the names with commas only.";

TEST(PairingHandshake, ACodeOutsideTheAlphabetFailsBeforeAnyNetwork) {
    UnusedLoop loop;
    // One breaks the rules by a digit outside the alphabet, one has seven characters, one uses an
    // underscore, which is not removed as a hyphen is, and one is empty.
    for (const char* typed : {"ABCD-EFG1", "ABCD-EFG", "ABCD_EFGH", ""}) {
        EXPECT_EQ(linkRefusalOf([&] {
                      CoordinatorPairingHandshake::run(typed, coordinatorIdentity(), {"observe-panes"},
                                                       PairingRelay{"localhost", kRelayPort}, loop, {});
                  }),
                  "That is not a pairing code: type the eight letters and digits the other Mac shows (such as "
                  "K7P2-QX9M).")
            << typed;
    }
    EXPECT_EQ(loop.attempts, 0);
}

TEST_F(PairingHandshakeTest, TheWorkerRefusesAHostileCoordinatorBeforeItsOwnerIsAsked) {
    struct Case {
        std::string name;
        // A case with a spoil keeps the defaults below: a good offer that is never reached, and a
        // refusal of the names. The offer cases leave the hello clean and set both.
        std::optional<Spoil> spoil;
        std::vector<std::string> offered = {"observe-panes"};
        PairingMessageError::Kind refusal = PairingMessageError::Kind::helloNames;
    };
    std::vector<Case> cases;
    for (const Spoil& spoil : helloSpoils()) cases.push_back({spoil.name, spoil});
    for (const auto& offered : kUnusableCapabilityLists) {
        // The bad name is the last one in each list, so back() picks it out for the trace, with
        // its control characters made visible.
        cases.push_back({"offer of " + visibleControlCharacters(offered.back()), std::nullopt, offered,
                         PairingMessageError::Kind::capabilityName});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairingCode code = PairingCode::random();
        OwnerScript owner;
        auto worker = startWorker(code, owner);
        // Written on the peer's thread and read here. It can become true only if the worker
        // answered the bad offer.
        std::atomic<bool> answered = false;
        PairingPeer coordinator(code.rendezvous("localhost", relay_->port()), RelayRole::coordinator,
                                [&](PairingChannel& channel) {
                                    const auto key = X25519PrivateKey::generate();
                                    channel.send(spoiled(helloWithKey(RelayRole::coordinator, "studio-mac", "Studio",
                                                                      key, coordinatorIdentity().sshPublicKey,
                                                                      Bytes(32, 7)),
                                                         c.spoil));
                                    // The worker sends its hello before it reads the other's, so
                                    // this receive can succeed even after a spoiled hello. The
                                    // wait for the answer is where the peer should be cut off.
                                    channel.receive<PairingHello>();
                                    channel.send(PairingOffer{RelayPairing::newPairID(), c.offered});
                                    channel.receive<PairingAnswer>();
                                    answered = true;
                                });
        try {
            worker->get();
            ADD_FAILURE() << "paired";
        } catch (const PairingMessageError& error) {
            EXPECT_EQ(error.kind(), c.refusal);
        }
        // A bad hello is refused before the number is shown, a bad offer before the owner sees it; either
        // way the channel closes without an answer.
        EXPECT_EQ(owner.numberShown.empty(), c.refusal == PairingMessageError::Kind::helloNames);
        EXPECT_FALSE(owner.offerShown);
        // The flag means something only once the peer has finished; read earlier, it could be
        // false merely because the answer was still on its way.
        ASSERT_TRUE(coordinator.waitUntilDone());
        EXPECT_FALSE(answered);
    }
}

TEST_F(PairingHandshakeTest, TheCoordinatorRefusesAHostileWorkerAndAnAnswerBeyondItsOffer) {
    struct Case {
        std::string name;
        std::optional<Spoil> spoil;
        PairingAnswer answer{true, {"observe-panes"}};
        // Empty means that the answer is good and the pairing goes through.
        std::optional<PairingMessageError::Kind> refusal = PairingMessageError::Kind::helloNames;
    };
    using Kind = PairingMessageError::Kind;
    // Agreeing to fewer names than offered is allowed, but naming one outside the offer is refused
    // even in a declining answer. The two names joined by a line feed are not in the offer either,
    // yet the expected kind is capabilityName, so the form of a name is checked before it is
    // looked up.
    std::vector<Case> cases = {
        {"a subset of the offer", std::nullopt, PairingAnswer{true, {"observe-panes"}}, std::nullopt},
        {"a name never offered", std::nullopt, PairingAnswer{true, {"swift-build-test", "root-shell"}},
         Kind::notOffered},
        {"a declined answer naming one never offered", std::nullopt, PairingAnswer{false, {"root-shell"}},
         Kind::notOffered},
        {"two offered names on two lines", std::nullopt, PairingAnswer{true, {"swift-build-test\nobserve-panes"}},
         Kind::capabilityName},
    };
    for (const Spoil& spoil : helloSpoils()) cases.push_back({spoil.name, spoil});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairingCode code = PairingCode::random();
        OwnerScript owner;
        std::atomic<bool> offered = false;
        PairingPeer worker(code.rendezvous("localhost", relay_->port()), RelayRole::worker, [&](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            const PairingIdentity me = workerIdentity();
            channel.send(spoiled(helloWithKey(RelayRole::worker, me.macID, me.displayName, key, me.sshPublicKey,
                                              std::nullopt, me.username, me.agentPath),
                                 c.spoil));
            channel.receive<PairingHello>();
            channel.receive<PairingOffer>();
            // Set after the offer has been read, so it shows how far the coordinator got before it
            // refused.
            offered = true;
            channel.send(c.answer);
        });
        auto coordinator = startCoordinator(code.description(), owner, {"swift-build-test", "observe-panes"});
        if (!c.refusal) {
            const CoordinatorPairingResult joined = coordinator->get();
            EXPECT_EQ(joined.end, PairingEnd::paired);
            // The result holds what the worker allowed, here one name of the two offered.
            EXPECT_EQ(joined.capabilities, c.answer.capabilities);
            continue;
        }
        try {
            coordinator->get();
            ADD_FAILURE() << "returned";
        } catch (const PairingMessageError& error) {
            EXPECT_EQ(error.kind(), *c.refusal);
        }
        // A bad hello ends the attempt before the number and the offer. A bad answer comes after
        // both, so then the number was shown and the offer sent.
        const bool badHello = c.refusal == Kind::helloNames;
        EXPECT_EQ(owner.numberShown.empty(), badHello);
        ASSERT_TRUE(worker.waitUntilDone());
        EXPECT_EQ(offered, !badHello);
    }
}

TEST(PairingHandshake, ThisSidesOwnHelloAndOfferKeepTheRulesBeforeAnyNetwork) {
    UnusedLoop loop;
    const PairingRelay relay{"localhost", kRelayPort};
    // The code is well formed here, so the refusal can come only from the names. This side's own
    // input is refused with a LinkError and a sentence for its owner, where the same faults in a
    // peer's message gave a PairingMessageError.
    for (const auto& offered : kUnusableCapabilityLists) {
        EXPECT_EQ(linkRefusalOf([&] {
                      CoordinatorPairingHandshake::run("ABCD-EFGH", coordinatorIdentity(), offered, relay, loop, {});
                  }),
                  kCapabilityNameRefusal)
            << visibleControlCharacters(offered.back());
    }
    for (const Spoil& spoil : helloSpoils()) {
        EXPECT_EQ(linkRefusalOf([&] {
                      // The coordinator has no user name of its own, but the spoil puts one in,
                      // and it is refused like the other fields.
                      CoordinatorPairingHandshake::run("ABCD-EFGH", spoiled(coordinatorIdentity(), spoil),
                                                       {"observe-panes"}, relay, loop, {});
                  }),
                  kOwnNamesRefusal)
            << spoil.name;
        EXPECT_EQ(linkRefusalOf([&] {
                      WorkerPairingHandshake::run(PairingCode::random(), spoiled(workerIdentity(), spoil), relay, loop,
                                                  {});
                  }),
                  kOwnNamesRefusal)
            << spoil.name;
    }
    // None of the refusals above, on either side, got as far as trying to connect.
    EXPECT_EQ(loop.attempts, 0);
}

}  // namespace
}  // namespace harbinode
