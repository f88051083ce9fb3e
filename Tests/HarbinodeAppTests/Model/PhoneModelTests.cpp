// The phone model against a scripted iPhone at the TLS test relay: pairing (what is admitted, what is refused),
// the link that sends the menu-bar model's snapshot and brings the phone's decisions back, and the checks a
// decision must pass.
#include "HarbinodeApp/Model/PhoneModel.hpp"
#include "HarbinodeApp/Views/PhoneModelSource.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"
#include "HarbinodeCore/PhoneLink/PhonesStore.hpp"
#include "HarbinodeLink/PairingCode.hpp"
#include "Support/PairingPeer.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "Support/TestRelay.hpp"

#include <mutex>

namespace harbinode {
namespace {

using testing::kNumbersDiffered;
using namespace std::chrono_literals;
using testing::helloWithKey;
using testing::PairingPeer;
using testing::runEventsFor;
using testing::runEventsUntil;
using Kind = PairingStep::Kind;

// Compared as a whole string with the failed step, so a change to the model's wording must be made
// here too.
constexpr const char* kNotAllowed = "That iPhone asked for something Harbinode does not allow.";
// Wall-clock time set by the test, real pauses: the links wait as they would, the decision window is exact.
class SetTimeClock final : public Clock {
public:
    // The mutex lets a test move the time while a link or a scripted phone reads it from another
    // thread.
    Timestamp now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Boot time, sleeps and pauses come from the system clock, so set() moves timestamps only:
    // jumping two minutes ahead ends no wait early.
    std::chrono::nanoseconds sinceBoot() const override { return system_.sinceBoot(); }
    void sleepFor(std::chrono::nanoseconds duration) override { system_.sleepFor(duration); }
    bool pause(std::chrono::nanoseconds duration, std::stop_token stop) override {
        return system_.pause(duration, stop);
    }
    void set(Timestamp t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }

private:
    mutable std::mutex mutex_;
    // Stays at this value until set() is called, so the age of a decision is an exact difference,
    // such as 120 or 121 seconds, however long the test runs.
    Timestamp now_ = 800000000.0;
    SystemClock system_;
};

// What a scripted phone saw on its link.
struct PhoneScreen {
    std::mutex mutex;
    std::vector<PhoneSnapshot> snapshots;

    // Drives the loop meanwhile: the link reads the model on the main thread.
    bool waitFor(const std::function<bool(const PhoneSnapshot&)>& seen, std::chrono::milliseconds limit = 10s) {
        // The lock is taken anew for each check and released between checks, so the phone's script
        // can add snapshots while the loop runs.
        return runEventsUntil(
            [&] {
                std::lock_guard lock(mutex);
                // Only the newest snapshot is tested, so one that matched but was followed by
                // another before the check goes unnoticed. The empty test must come first, because
                // back() on an empty vector is undefined.
                return !snapshots.empty() && seen(snapshots.back());
            },
            limit);
    }
};

// Ties the menu-bar model of the base fixture to a PhoneModel and a local relay. Tests first put
// phones in the store if they need any, then call makePhones(), and only then pair or start links.
// The approve and decline services do no work: they record in approved and declines, which the
// tests read after running events.
class PhoneModelTest : public testing::ModelFixture {
protected:
    std::unique_ptr<testing::TestRelay> relay;
    std::shared_ptr<SetTimeClock> time = std::make_shared<SetTimeClock>();
    std::vector<Uuid> approved;
    int declines = 0;
    std::unique_ptr<PhoneModel> phones;
    // The key a phone signs with unless a test makes another one. Its public half goes into
    // storedPhone(), or into a scripted iPhone's approvalKey.
    const Ed25519PrivateKey phoneKey = Ed25519PrivateKey::generate();

    PhoneModelTest() {
        // Comes before the relay is built, so the test authority is in place before the first TLS
        // connection.
        testing::trustedTestAuthority();
        relay = std::make_unique<testing::TestRelay>();
        make();
    }
    ~PhoneModelTest() override {
        // The phone model goes first, while the relay its links use and the base fixture's model
        // it was built on still exist. Its services also capture this fixture, so it must not
        // outlive the members they write to.
        phones.reset();
        relay.reset();
    }

    // May be called again in one test to get a fresh model. The new one is built before the
    // assignment destroys the old one, so two exist for a moment. Files under the data directory
    // stay, so an earlier round's stored phones would still be there.
    PhoneModel& makePhones() {
        PhoneModel::Services s;
        s.network = std::make_shared<AsioNetworkLoop>();
        s.clock = time;
        // This name comes back in two places: as displayName in the hello the iPhone receives and
        // as coordinatorName in each snapshot the tests check.
        s.localName = [] { return std::optional<std::string>("Studio"); };
        // Neither service touches the model, so recording an approval or a decline does not by
        // itself clear what is pending.
        s.approve = [this](const Uuid& id) { approved.push_back(id); };
        s.decline = [this] { ++declines; };
        // Read once here, so the relay must already exist, and a test that wants it unreachable
        // stops it after this call.
        s.relayPort = relay->port();
        phones = std::make_unique<PhoneModel>(*model, s);
        return *phones;
    }
    // Turns the code shown on the Mac into the meeting place at the relay, which is how the
    // scripted phone finds the pairing without being told a pair id.
    RelayPairing rendezvous(const std::string& code) const {
        return PairingCode(code).rendezvous("localhost", relay->port());
    }
    RelayPairing link(const std::string& pairID) const { return RelayPairing("localhost", relay->port(), pairID); }
    // A null key means phoneKey. Each call draws a new pair id, so a test must keep the returned
    // value to find the link again; a second call with the same id describes a different link.
    PairedPhone storedPhone(const std::string& id = "iphone-ana", const Ed25519PrivateKey* key = nullptr) {
        return PairedPhone{id, "Ana's iPhone", (key ? *key : phoneKey).publicKey(), RelayPairing::newPairID()};
    }

    // A phone on its link: keeps every snapshot it is sent and sends the decisions a test hands it.
    std::unique_ptr<PairingPeer> connectPhone(const std::string& pairID, PhoneScreen& screen,
                                              std::function<std::vector<PhoneDecision>(const PhoneSnapshot&)> decide) {
        // The script holds screen by reference and decide by copy, so the screen, and whatever
        // decide itself captures by reference, must outlive the returned peer. Tests declare those
        // before the peer for this reason.
        return std::make_unique<PairingPeer>(link(pairID), RelayRole::coordinator, [&screen, decide](PairingChannel& channel) {
            // The loop has no exit of its own: it ends when receiving, parsing or sending throws,
            // for instance once the channel is closed.
            for (;;) {
                const PhoneSnapshot shown = PhoneSnapshot::fromJson(parseJson(channel.receiveLine()));
                {
                    // Released before decide runs, so decide can take a lock of its own without
                    // holding this one, and a test can read the screen meanwhile.
                    std::lock_guard lock(screen.mutex);
                    screen.snapshots.push_back(shown);
                }
                // Decisions go out in the order decide returned them. The test with an old and a
                // new key relies on this to have the bad one arrive first.
                for (const PhoneDecision& decision : decide(shown)) channel.send(decision);
            }
        });
    }
    // Puts one approval before the owner and returns a copy, so a test can compare the id, title
    // and summary that reach the phone and the services.
    PendingAction pendAction() {
        PendingAction action = PendingAction::observePanes(testing::node("studio", "Studio Box"));
        model->requestApproval(action, false);
        return action;
    }
};

// --- Pairing ---------------------------------------------------------------------------------------------------

// The iPhone's side of pairing: its hello, the number, the offer, the answer.
struct ScriptedIPhone {
    std::string id = "iphone-ana";
    std::string name = "Ana's iPhone";
    // Empty by default, and a phone without a key is refused, so each test that expects pairing to
    // succeed must set it. The other defaults describe a phone that is admitted.
    std::optional<Bytes> approvalKey;
    std::vector<std::string> capabilities{PhoneCapability::approve};
    // The phone's side chooses this id and sends it in the offer. After a successful pairing the
    // Mac's link waits at the relay under it.
    std::string pairID = RelayPairing::newPairID();

    // Guards the three results below, which the script writes and the test reads.
    std::mutex mutex;
    std::optional<PairingHello> macHello;
    std::string number;
    std::optional<PairingAnswer> answer;

    // Captures this, so the struct must outlive the peer that runs the script. If the Mac closes
    // early, a receive throws before answer is written; an empty answer therefore means that the
    // Mac sent none.
    PairingPeer::Script script(const std::string& code) {
        return [this, code](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            const PairingHello mine = helloWithKey(RelayRole::coordinator, id, name, key, "", approvalKey);
            channel.send(mine);
            const auto mac = channel.receive<PairingHello>();
            {
                // Held only to store the hello and the number, not during the wait for the owner's
                // answer, which lasts until the test presses a button.
                std::lock_guard lock(mutex);
                macHello = mac;
                // Computed from this side's private key, both hellos and the code. The Mac works
                // out its own number, so the two agree only if both ends saw the same hellos and
                // used the same code.
                number = PairingCheck::number(key, mine, mac, PairingCode(code));
            }
            // Sent without waiting for the numbers to be compared, so it can reach the Mac while
            // the owner is still being asked about the number.
            channel.send(PairingOffer{pairID, capabilities});
            const auto answered = channel.receive<PairingAnswer>();
            // Locked only after the receive has returned, so a test can read the hello and the
            // number while the answer is outstanding.
            std::lock_guard lock(mutex);
            answer = answered;
        };
    }
};

// Walks the whole successful path: code, number, capability, answer, storage, link. Each wait runs
// the event loop, since the steps change only as the test lets events through, and start() is not
// called: pairing itself starts the new link.
TEST_F(PhoneModelTest, PairsAnIPhoneStoresItAndStartsItsLink) {
    makePhones();
    ScriptedIPhone iphone;
    iphone.approvalKey = phoneKey.publicKey();
    bool done = false;
    ASSERT_TRUE(phones->addPhone([&] { done = true; }));
    ASSERT_EQ(phones->step.get().kind(), Kind::showingCode);
    // The code exists only in the step, so it has to be read before the phone can join, and before
    // the step moves on.
    const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
    PairingPeer phone(rendezvous(code), RelayRole::coordinator, iphone.script(code));

    ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::confirmCheck; }, 20s));
    const auto check = *phones->step.get().as<PairingStep::ConfirmCheck>();
    EXPECT_EQ(check.otherName, "Ana's iPhone");
    EXPECT_FALSE(phones->addPhone());  // one pairing at a time
    phones->answer(true);
    // Were this press kept for later, it would answer the capability question before the owner had
    // seen it, and the wait below for that question could miss it.
    phones->answer(true);  // a second press finds no question
    ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::approveCapabilities; }, 20s));
    EXPECT_EQ(phones->step.get(), PairingStep::approveCapabilities("Ana's iPhone", {"approve-on-phone"}));
    phones->answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
    // Once the script has ended, its number, hello and answer are final and can be compared.
    ASSERT_TRUE(phone.waitUntilDone());
    EXPECT_FALSE(phone.failure()) << *phone.failure();

    EXPECT_EQ(phones->step.get(),
              PairingStep::finished("Ana's iPhone can now approve jobs for this Mac while Harbinode is open."));
    std::lock_guard lock(iphone.mutex);
    EXPECT_EQ(iphone.number, check.number);
    ASSERT_TRUE(iphone.answer);
    EXPECT_EQ(*iphone.answer, (PairingAnswer{true, {"approve-on-phone"}}));
    // The hello the iPhone got: a worker's, with nothing of a worker's in it.
    ASSERT_TRUE(iphone.macHello);
    EXPECT_EQ(iphone.macHello->role, "worker");
    EXPECT_EQ(iphone.macHello->macID, "mac-a");
    EXPECT_EQ(iphone.macHello->displayName, "Studio");
    EXPECT_EQ(iphone.macHello->sshPublicKey, "");
    EXPECT_FALSE(iphone.macHello->approvalPublicKey);
    EXPECT_FALSE(iphone.macHello->username);
    EXPECT_FALSE(iphone.macHello->agentPath);

    const PairedPhone stored{"iphone-ana", "Ana's iPhone", phoneKey.publicKey(), iphone.pairID};
    // The same record must be in three places: read back from disk by a new store, in the model's
    // list, and among the phones served by a link.
    EXPECT_EQ(PhonesStore(data).all(), std::vector<PairedPhone>{stored});
    EXPECT_EQ(phones->phones.get(), std::vector<PairedPhone>{stored});
    EXPECT_EQ(phones->servedPhones(), std::vector<std::string>{"iphone-ana"});
    EXPECT_TRUE(relay->waitForWaiting(iphone.pairID, "worker", 1));
}

// Each row departs in one point from a phone that would be admitted. The key lengths 31 and 33 sit
// on either side of the 32 bytes of an Ed25519 public key, so a check for a minimum or a maximum
// alone would let one of them through.
TEST_F(PhoneModelTest, RefusesWhatAPhoneMayNotHoldAndAnswersSo) {
    const Bytes key = phoneKey.publicKey();
    const struct {
        const char* name;
        std::vector<std::string> capabilities;
        std::optional<Bytes> approvalKey;
    } cases[] = {
        {"the capability twice", {"approve-on-phone", "approve-on-phone"}, key},
        {"nothing", {}, key},
        {"more than approving", {"approve-on-phone", "observe-panes"}, key},
        {"a 31-byte key", {"approve-on-phone"}, Bytes(key.begin(), key.end() - 1)},
        {"a 33-byte key", {"approve-on-phone"}, [&] { Bytes longer = key; longer.push_back(1); return longer; }()},
        {"no key", {"approve-on-phone"}, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makePhones();
        ScriptedIPhone iphone;
        iphone.capabilities = row.capabilities;
        iphone.approvalKey = row.approvalKey;
        bool done = false;
        ASSERT_TRUE(phones->addPhone([&] { done = true; }));
        const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
        PairingPeer phone(rendezvous(code), RelayRole::coordinator, iphone.script(code));
        ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::confirmCheck; }, 20s));
        // The owner confirms the number here, so the failure that follows comes from what the
        // phone offered and not from the number.
        phones->answer(true);
        ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
        EXPECT_EQ(phones->step.get(), PairingStep::failed(kNotAllowed));
        ASSERT_TRUE(phone.waitUntilDone());
        std::lock_guard lock(iphone.mutex);
        // An empty optional does not equal this value, so the line also proves that the iPhone
        // received an explicit refusal and not just a closed link.
        EXPECT_EQ(iphone.answer, (PairingAnswer{false, {}}));  // never asked: the refusal goes out at once
        EXPECT_FALSE(std::filesystem::exists(data + "/phones.json"));
        EXPECT_TRUE(phones->servedPhones().empty());
    }
}

TEST_F(PhoneModelTest, AHelloWhoseNamesWouldMisleadTheOwnerIsRefusedBeforeTheNumberIsShown) {
    const struct {
        const char* name;
        // Each row sets one field and leaves the other at an acceptable default. The first id
        // gives its length, 10, for the 6 letters before the NUL, the NUL itself and the 3 after
        // it; without the length the string would stop at "iphone".
        std::string id = "iphone-ana";
        std::string phoneName = "Ana's iPhone";
    } cases[] = {
        {.name = "NUL in the id", .id = std::string("iphone\0ana", 10)},
        {.name = "ESC in the name", .phoneName = "Ana's iPhone\x1b[2J"},
        {.name = "U+2028 in the id", .id = "iphone\u2028ana"},
        {.name = "U+202E in the name", .phoneName = "Ana's \u202Eenohpi"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makePhones();
        // Keeps every step the property announces. Polling alone could miss a number that was
        // shown briefly and then replaced by the refusal.
        std::vector<PairingStep> steps;
        auto seen = phones->step.subscribe([&] { steps.push_back(phones->step.get()); });
        ScriptedIPhone iphone;
        iphone.id = row.id;
        iphone.name = row.phoneName;
        iphone.approvalKey = phoneKey.publicKey();
        bool done = false;
        ASSERT_TRUE(phones->addPhone([&] { done = true; }));
        const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
        PairingPeer phone(rendezvous(code), RelayRole::coordinator, iphone.script(code));
        ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
        EXPECT_EQ(phones->step.get(),
                  PairingStep::failed(PairingMessageError(PairingMessageError::Kind::helloNames).what()));
        ASSERT_EQ(steps.size(), 2u);  // the code, then the refusal
        ASSERT_TRUE(phone.waitUntilDone());
        EXPECT_TRUE(phone.failure());  // closed before the offer was answered
        EXPECT_FALSE(std::filesystem::exists(data + "/phones.json"));
        EXPECT_TRUE(phones->servedPhones().empty());
    }
}

// A no to the number closes the link without an answer, while a no to the capability sends an
// explicit refusal. Nothing is stored in either case.
TEST_F(PhoneModelTest, TheOwnerSaysNoAtEitherQuestion) {
    const struct {
        const char* name;
        bool numbersMatch;
        std::string step;
        std::optional<PairingAnswer> answer;  // what the iPhone got; absent: the link closed first
    } cases[] = {
        {"numbers differ", false, kNumbersDiffered, std::nullopt},
        {"declined", true, "Declined.", PairingAnswer{false, {}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makePhones();
        ScriptedIPhone iphone;
        iphone.approvalKey = phoneKey.publicKey();
        bool done = false;
        ASSERT_TRUE(phones->addPhone([&] { done = true; }));
        const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
        PairingPeer phone(rendezvous(code), RelayRole::coordinator, iphone.script(code));
        ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::confirmCheck; }, 20s));
        // The flag is the owner's first answer and also decides how far the round goes: only true
        // leads to the second question, which is then declined.
        phones->answer(row.numbersMatch);
        if (row.numbersMatch) {
            ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::approveCapabilities; }, 20s));
            phones->answer(false);
        }
        ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
        EXPECT_EQ(phones->step.get(), PairingStep::failed(row.step));
        ASSERT_TRUE(phone.waitUntilDone());
        std::lock_guard lock(iphone.mutex);
        // Both sides are optional, so one comparison covers both rows: two empty values are equal,
        // and an empty one differs from any answer.
        EXPECT_EQ(iphone.answer, row.answer);
        if (!row.answer) {
            EXPECT_TRUE(phone.failure());  // the Mac closed without answering
        }
        EXPECT_FALSE(std::filesystem::exists(data + "/phones.json"));
    }
}

TEST_F(PhoneModelTest, ARelayThatCannotBeReachedIsNamedNotBlamedOnTheCode) {
    makePhones();
    // Stopped after makePhones(), which needs the relay's port. addPhone() still returns true with
    // no relay there; the failure arrives later as a step.
    relay->stop();
    bool done = false;
    ASSERT_TRUE(phones->addPhone([&] { done = true; }));
    ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
    EXPECT_EQ(phones->step.get(), PairingStep::failed("Couldn't reach the relay at localhost. Check this Mac's network "
                                                      "connection, then show a new code."));
    EXPECT_FALSE(std::filesystem::exists(data + "/phones.json"));
}

// --- The link ---------------------------------------------------------------------------------------------------

TEST_F(PhoneModelTest, APairedPhoneSeesTheModelAndItsApproveAndDeclineReachIt) {
    const PairedPhone paired = storedPhone();
    // Written before start(), which then opens a link for the stored phone without any pairing.
    PhonesStore(data).add(paired);
    makePhones();
    phones->start();
    phones->start();  // a second start starts no second link
    EXPECT_EQ(phones->servedPhones(), std::vector<std::string>{paired.id});
    ASSERT_TRUE(relay->waitForWaiting(paired.pairID, "worker", 1));
    // Gives a second link, had the repeated start() made one, time to show up at the relay;
    // checking at once would prove little.
    runEventsFor(200ms);
    EXPECT_EQ(relay->waiting(paired.pairID, "worker"), 1u);

    // The phone approves whatever it is shown pending, once; it signs with its key at the model's time.
    std::mutex mutex;
    // The same pending approval can appear in more than one snapshot. Remembering its id keeps the
    // phone to one decision for each, so the counts below are exact.
    std::set<std::string> answered;
    bool approveNext = true;
    PhoneScreen screen;
    auto phone = connectPhone(paired.pairID, screen, [&](const PhoneSnapshot& shown) -> std::vector<PhoneDecision> {
        std::lock_guard lock(mutex);
        if (!shown.pending || answered.count(shown.pending->id)) return {};
        answered.insert(shown.pending->id);
        // Signed with the time of the clock the model also uses, so the decision is well inside
        // the two-minute window.
        return {PhoneDecision(shown.pending->id, approveNext, time->now(), phoneKey)};
    });
    ASSERT_TRUE(runEventsUntil([&] { return phones->lastNote.get() == "Ana's iPhone connected"; }));
    ASSERT_TRUE(screen.waitFor([](const PhoneSnapshot& s) { return !s.pending; }));
    {
        std::lock_guard lock(screen.mutex);
        EXPECT_EQ(screen.snapshots.back().coordinatorName, "Studio");
    }

    // Something waits for the owner: the phone is shown it and approves it.
    const PendingAction first = pendAction();
    ASSERT_TRUE(runEventsUntil([&] { return !approved.empty(); }));
    EXPECT_EQ(approved, std::vector<Uuid>{first.id});
    EXPECT_EQ(phones->lastNote.get(), "Ana's iPhone approved " + first.title);

    // The next one it declines.
    {
        // Changed under the lock the phone's callback takes, and before the second action is
        // requested, so the phone cannot answer that action with the old value.
        std::lock_guard lock(mutex);
        approveNext = false;
    }
    const PendingAction second = pendAction();
    ASSERT_TRUE(runEventsUntil([&] { return declines == 1; }));
    EXPECT_EQ(phones->lastNote.get(), "Ana's iPhone declined " + second.title);
    // Still one: the second decision was counted as a decline and did not also approve.
    EXPECT_EQ(approved.size(), 1u);

    phone->stop();
    ASSERT_TRUE(runEventsUntil([&] { return phones->lastNote.get() == "Ana's iPhone disconnected"; }));
}

// The scripted iPhone keeps the default id of the stored phone, so pairing replaces that entry
// instead of adding one. The new key and pair id must take over completely: the old link leaves
// the relay and the old key stops counting.
TEST_F(PhoneModelTest, APhonePairedAgainIsHeardWithItsNewKeyOnly) {
    const PairedPhone old = storedPhone();
    PhonesStore(data).add(old);
    makePhones();
    phones->start();
    ASSERT_TRUE(relay->waitForWaiting(old.pairID, "worker", 1));

    // Paired again: a new key and a new link.
    const Ed25519PrivateKey newKey = Ed25519PrivateKey::generate();
    ScriptedIPhone iphone;
    iphone.approvalKey = newKey.publicKey();
    bool done = false;
    ASSERT_TRUE(phones->addPhone([&] { done = true; }));
    const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
    PairingPeer pairing(rendezvous(code), RelayRole::coordinator, iphone.script(code));
    ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::confirmCheck; }, 20s));
    phones->answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::approveCapabilities; }, 20s));
    phones->answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
    ASSERT_EQ(phones->step.get().kind(), Kind::finished);
    EXPECT_EQ(phones->servedPhones(), std::vector<std::string>{old.id});
    ASSERT_TRUE(relay->waitForWaiting(iphone.pairID, "worker", 1));

    // lastNote holds one value at a time, so the two decisions' notes are collected as they are
    // set; otherwise the second would hide the first.
    std::vector<std::optional<std::string>> notes;
    auto noted = phones->lastNote.subscribe([&] { notes.push_back(phones->lastNote.get()); });
    const PendingAction action = pendAction();

    // The old link, stopped, has left the relay: nobody waits on the old pair id any more.
    EXPECT_TRUE(relay->waitForWaiting(old.pairID, "worker", 0));

    // On the new link a decision signed with the old key counts for nothing; one with the new key does.
    PhoneScreen screen;
    bool sent = false;
    auto current = connectPhone(iphone.pairID, screen, [&](const PhoneSnapshot& shown) -> std::vector<PhoneDecision> {
        if (!shown.pending || sent) return {};
        sent = true;
        // The old key's decision goes first. Had it been accepted, the note about ignoring it
        // would be missing from the pair checked below.
        return {PhoneDecision(shown.pending->id, true, time->now(), phoneKey),
                PhoneDecision(shown.pending->id, true, time->now(), newKey)};
    });
    ASSERT_TRUE(runEventsUntil([&] { return !approved.empty(); }));
    EXPECT_EQ(approved, std::vector<Uuid>{action.id});
    // A note about the phone connecting may come before these, so only the last two are compared.
    const std::vector<std::optional<std::string>> decisionNotes(notes.end() - 2, notes.end());
    EXPECT_EQ(decisionNotes, (std::vector<std::optional<std::string>>{
                                 "Ignored a decision from Ana's iPhone that did not verify.",
                                 "Ana's iPhone approved " + action.title}));
}

// Ten pairings with one phone id but ten pair ids. Each must replace the link before it, or
// threads and relay waits would pile up with every pairing.
TEST_F(PhoneModelTest, PairingAPhoneTenTimesLeavesOneLinkThread) {
    makePhones();
    phones->start();
    std::vector<std::string> pairIDs;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ScriptedIPhone iphone;
        iphone.approvalKey = phoneKey.publicKey();
        bool done = false;
        ASSERT_TRUE(phones->addPhone([&] { done = true; }));
        const std::string code = phones->step.get().as<PairingStep::ShowingCode>()->code;
        PairingPeer pairing(rendezvous(code), RelayRole::coordinator, iphone.script(code));
        ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::confirmCheck; }, 20s));
        phones->answer(true);
        ASSERT_TRUE(runEventsUntil([&] { return phones->step.get().kind() == Kind::approveCapabilities; }, 20s));
        phones->answer(true);
        ASSERT_TRUE(runEventsUntil([&] { return done; }, 20s));
        ASSERT_EQ(phones->step.get().kind(), Kind::finished);
        // Waiting here makes sure this round's link has reached the relay, so the next round
        // replaces a link that is really running.
        ASSERT_TRUE(relay->waitForWaiting(iphone.pairID, "worker", 1));
        pairIDs.push_back(iphone.pairID);
    }
    // Each replaced link gave up its wait at the relay and its thread ended.
    EXPECT_TRUE(runEventsUntil([&] { return phones->linkThreads() == 1; }, 5s)) << phones->linkThreads();
    EXPECT_EQ(phones->servedPhones(), std::vector<std::string>{"iphone-ana"});
    // Covers all but the last id: with ten rounds, indexes 0 to 8. Writing i + 1 on the left
    // avoids subtracting from an unsigned size, which would wrap if the list were empty.
    for (std::size_t i = 0; i + 1 < pairIDs.size(); ++i) EXPECT_TRUE(relay->waitForWaiting(pairIDs[i], "worker", 0));
    EXPECT_EQ(relay->waiting(pairIDs.back(), "worker"), 1u);
}

// --- Decisions and snapshots ------------------------------------------------------------------------------------

TEST_F(PhoneModelTest, ADecisionCountsOnlyForThePendingActionWithinTwoMinutesSignedByThePhone) {
    // No link is started. Decisions go straight to handle(), so the rows test its checks without
    // the relay or any network timing.
    makePhones();
    const PairedPhone phone = storedPhone();
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();
    const PendingAction action = pendAction();
    // The upper-case form is the one that counts. The row with the same id in lower case is signed
    // with the right key and is still ignored.
    const std::string id = action.id.upperString();
    // The clock stands still, so decisions built once in the table keep their exact age in every
    // round. The window includes its edges: 120 seconds either way counts, 121 does not.
    const Timestamp now = time->now();
    const std::string ignored = "Ignored a decision from Ana's iPhone that did not verify.";

    const struct {
        const char* name;
        std::function<void()> arrange;
        PhoneDecision decision;
        bool counts;
    } cases[] = {
        {"120 s before", [] {}, PhoneDecision(id, true, now - 120, phoneKey), true},
        {"120 s after", [] {}, PhoneDecision(id, true, now + 120, phoneKey), true},
        {"121 s before", [] {}, PhoneDecision(id, true, now - 121, phoneKey), false},
        {"121 s after", [] {}, PhoneDecision(id, true, now + 121, phoneKey), false},
        {"another approval", [] {}, PhoneDecision(Uuid::random().upperString(), true, now, phoneKey), false},
        {"the id in lower case", [] {}, PhoneDecision(action.id.lowerString(), true, now, phoneKey), false},
        {"another key", [] {}, PhoneDecision(id, true, now, stranger), false},
        {"while sending", [&] { model->isSending.set(true); }, PhoneDecision(id, true, now, phoneKey), false},
        {"nothing pending", [&] { model->pending.set(std::nullopt); }, PhoneDecision(id, false, now, phoneKey), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Every round starts from an action that can be approved, and arrange() runs after this
        // reset so that a row can spoil it. In the other order the reset would undo what the row
        // set up.
        model->isSending.set(false);
        model->pending.set(action);
        approved.clear();
        declines = 0;
        phones->lastNote.set(std::nullopt);
        row.arrange();
        phones->handle(row.decision, phone);
        runEventsFor(50ms);  // an approval is started as a main-thread task
        EXPECT_EQ(approved.size(), row.counts ? 1u : 0u);
        // Zero in every row, including the last one, whose decision is a decline with nothing
        // pending.
        EXPECT_EQ(declines, 0);
        EXPECT_EQ(phones->lastNote.get(), row.counts ? "Ana's iPhone approved " + action.title : ignored);
    }
}

TEST_F(PhoneModelTest, TheSnapshotReadsTheMenuBarModel) {
    makePhones();
    const Node studio = testing::node("studio", "Studio Box");
    const Node mini = testing::node("mini", "Mini");
    model->nodes.set({mini, studio});
    // Keyed by node id, not by display name. In the snapshot this text takes the place of the
    // node's role, so the studio shows its problem while the other still shows "builder".
    model->problems.set({{"studio", "Can't reach Studio Box."}});

    PhoneSnapshot shown = phones->snapshot();
    EXPECT_EQ(shown.coordinatorName, "Studio");
    EXPECT_EQ(shown.macs, (std::vector<PhoneSnapshot::Node>{{"Mini", "builder"}, {"Studio Box", "Can't reach Studio Box."}}));
    EXPECT_FALSE(shown.pending);
    EXPECT_FALSE(shown.running);
    EXPECT_FALSE(shown.lastResult);

    const PendingAction action = pendAction();
    shown = phones->snapshot();
    ASSERT_TRUE(shown.pending);
    EXPECT_EQ(*shown.pending, (PhoneSnapshot::Approval{action.id.upperString(), action.title, action.summary, "Studio Box"}));

    // While it is sent: no pending, and what runs.
    model->isSending.set(true);
    shown = phones->snapshot();
    EXPECT_FALSE(shown.pending);
    // The general text is used as long as the model has no progress of its own; the lines below
    // set one and it is shown instead.
    EXPECT_EQ(shown.running, "Working\u2026");
    model->progress.set("Starting swift test on Studio Box");
    EXPECT_EQ(phones->snapshot().running, "Starting swift test on Studio Box");

    // The newest receipt.
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
    // The newest receipt is first in the list and also has the later time, 800000100.0 against
    // 800000000.0. Keep both in step when changing the data, as the snapshot is expected to show
    // this one alone.
    const JobReceipt newest(Uuid::random(), "Build and test app on Studio Box", "mac-a", "Studio Box", std::nullopt,
                            false, "2 failures", {}, 800000100.0, std::nullopt, std::nullopt);
    const JobReceipt older(Uuid::random(), "Older", "mac-a", "Mini", std::nullopt, true, "ok", {}, 800000000.0,
                           std::nullopt, std::nullopt);
    model->receipts.set({SignedJobReceipt(newest, signer), SignedJobReceipt(older, signer)});
    EXPECT_EQ(phones->snapshot().lastResult,
              (PhoneSnapshot::Result{"Build and test app on Studio Box", false, "2 failures", 800000100.0}));
}

// The iPhone section reads the model through the adapter: names in the model's order, and a change of any of
// the three things it shows reaches the section.
TEST_F(PhoneModelTest, TheIPhoneSectionSeesThePairedPhonesAndTheirNotes) {
    PhonesStore(data).add(storedPhone("iphone-ana"));
    PhonesStore(data).add(PairedPhone{"iphone-bo", "Bo's iPhone", phoneKey.publicKey(), RelayPairing::newPairID()});
    makePhones();
    // Holds on to the phone model it is given, so it must not outlive it.
    PhoneModelSource source(*phones);
    int changes = 0;
    const auto subscriptions = source.subscribe([&] { ++changes; });
    phones->start();
    EXPECT_EQ(source.phoneNames(), (std::vector<std::string>{"Ana's iPhone", "Bo's iPhone"}));
    // Two phones were loaded but one change is counted, because the list is announced as a whole
    // and not phone by phone.
    EXPECT_EQ(changes, 1);
    // No scripted phone connects here, so the links add no notes of their own and the count goes
    // up by exactly one for each action: list, note, step.
    phones->lastNote.set(std::string("Ana's iPhone connected"));
    EXPECT_EQ(source.lastNote(), std::optional<std::string>("Ana's iPhone connected"));
    EXPECT_EQ(changes, 2);
    source.addPhone();
    EXPECT_EQ(source.step().kind(), Kind::showingCode);
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace harbinode
