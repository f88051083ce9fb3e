/*
 * These tests cover the agent's side of an inbox: waiting until the owner's outcome for a request
 * appears, and withdrawing the request when time runs out. The owner and the waiter compete for a
 * single outcome file per request; the first to store it wins, and the loser has to take over what
 * is there. Most tests replace the clock with one that moves only when the waiter sleeps, so
 * deadlines are exact and no real time passes. The verdict tests add a second layer, in which a
 * finished outcome is accepted only if its receipt is signed by the pinned key and names the
 * awaited request. Two tests use the real clock, one of them to race two threads.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Inbox/AgentJobWaiter.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace harbinode {
namespace {

using testing::uuid;
using testing::signerFrom;
using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// The id most tests wait for. A receipt must carry this same id to be approved.
const Uuid kRequest = uuid("00000000-0000-4000-8000-0000000000AA");

CapabilityApprovalVerifier verifierOf(const CapabilityApprovalSigner& signer) {
    return CapabilityApprovalVerifier(signer.publicKeyRepresentation());
}

// The texts contain slashes on purpose, since JSON may write them escaped or plain. The time is a
// whole second, so a receipt read back from its ISO form still equals the one that was signed.
JobReceipt receiptFor(std::optional<Uuid> request, bool succeeded = true) {
    return JobReceipt(uuid("00000000-0000-4000-8000-000000000001"), "swift test", "mac-a", "Mac B", "abc123",
                      succeeded, "Tests passed: 3 of 3 in a/b", {"line / one"}, *parseISO8601("2026-03-01T09:30:00Z"),
                      request, std::nullopt);
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock the test drives: each sleep jumps ahead by its duration, and may run a step of the test first.
class ScriptedClock final : public Clock {
public:
    // Starting at an hour rather than zero keeps uptime distinct from elapsed time: a deadline
    // must be computed from the current reading.
    std::chrono::nanoseconds boot = std::chrono::hours(1);
    int sleeps = 0;
    std::function<void(int)> onSleep;  // gets the number of the sleep, from 1
    std::optional<std::chrono::nanoseconds> cutShort;  // when set, a sleep ends after at most this long

    // Wall time stands still, so a wait measured by it would never reach its deadline here; only
    // sinceBoot() advances.
    Timestamp now() const override { return 800000000.0; }
    std::chrono::nanoseconds sinceBoot() const override { return boot; }
    // The step runs before time moves on. An answer stored by it is therefore already in place
    // when the waiter next looks or finds its deadline passed. With cutShort at 250 ms, a sleep of
    // 1 s moves the clock by 250 ms only.
    void sleepFor(std::chrono::nanoseconds duration) override {
        ++sleeps;
        if (onSleep) onSleep(sleeps);
        boot += cutShort ? std::min(duration, *cutShort) : duration;
    }
};

// Declaration order counts: inbox needs the scratch path, and waiter is built from inbox and
// clock, so those must be initialised first.
struct Fixture {
    ScratchFolder scratch;
    AgentJobInbox inbox{scratch.file("agent-jobs"), 3600};
    ScriptedClock clock;
    AgentJobWaiter waiter{inbox, clock};

    // Writes the outcome file directly, bypassing answer(), so a test can plant bytes that
    // answer() would not produce or overwrite an earlier outcome.
    void store(const std::string& bytes) { writeWholeFile(inbox.outcomePath(kRequest), bytes); }
    std::string stored() { return readWholeFile(inbox.outcomePath(kRequest)); }
};

TEST(AgentJobWaiter, ZeroOrNegativeTimeoutWithdrawsAtOnceWithoutLooking) {
    for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(seconds(-5))}) {
        Fixture f;
        EXPECT_EQ(f.waiter.waitForOutcome(kRequest, timeout, seconds(1)), AgentJobOutcome::withdrawn());
        EXPECT_EQ(f.clock.sleeps, 0);
        // The withdrawal is stored as an outcome of its own, which is how an owner who answers
        // later finds the request already closed.
        EXPECT_EQ(f.stored(), R"({"withdrawn":{}})");
    }
    // An answer already stored is returned instead.
    Fixture f;
    // The withdrawal cannot replace a stored answer, so even with no time to wait the caller gets
    // the owner's decision.
    f.inbox.answer(kRequest, AgentJobOutcome::declined("busy"));
    EXPECT_EQ(f.waiter.waitForOutcome(kRequest, seconds(0), seconds(1)), AgentJobOutcome::declined("busy"));
    EXPECT_EQ(f.stored(), R"({"declined":{"_0":"busy"}})");
}

TEST(AgentJobWaiter, PollLongerThanTimeoutLooksOnceThenWithdraws) {
    Fixture f;
    EXPECT_EQ(f.waiter.waitForOutcome(kRequest, seconds(5), seconds(60)), AgentJobOutcome::withdrawn());
    EXPECT_EQ(f.clock.sleeps, 1);
    // The sleep is not shortened to the time left: a 60 s poll with a 5 s timeout ends 55 s late.
    EXPECT_EQ(f.clock.boot, std::chrono::hours(1) + seconds(60));  // one sleep past the deadline
    // Only the outcome itself may remain in the folder, with no helper file left beside it.
    EXPECT_EQ(folderEntries(f.inbox.directory() + "/outcomes"), std::vector<std::string>{kRequest.upperString() + ".json"});
}

TEST(AgentJobWaiter, OwnerAnswerWhileWaitingIsReturnedAndNotWithdrawn) {
    Fixture f;
    f.clock.onSleep = [&](int sleep) {
        // The answer arrives during the third 2 s sleep and must be picked up at the next look,
        // after 6 of the 60 seconds.
        if (sleep == 3) f.inbox.answer(kRequest, AgentJobOutcome::declined("not now"));
    };
    EXPECT_EQ(f.waiter.waitForOutcome(kRequest, seconds(60), seconds(2)), AgentJobOutcome::declined("not now"));
    EXPECT_EQ(f.clock.sleeps, 3);
    EXPECT_EQ(f.stored(), R"({"declined":{"_0":"not now"}})");
}

TEST(AgentJobWaiter, AnswerLinkedAtTheDeadlineWinsOverTheWithdrawal) {
    // The owner's answer lands during the last sleep: the withdrawal loses and the agent reads the owner's answer.
    Fixture f;
    f.clock.onSleep = [&](int) { f.inbox.answer(kRequest, AgentJobOutcome::rejected("No paired Mac is called x.")); };
    EXPECT_EQ(f.waiter.waitForOutcome(kRequest, seconds(1), seconds(5)),
              AgentJobOutcome::rejected("No paired Mac is called x."));
    // A file nobody can decode also blocks the withdrawal; with no answer to read the result is withdrawn.
    Fixture g;
    g.store("garbage");
    EXPECT_EQ(g.waiter.waitForOutcome(kRequest, seconds(1), seconds(5)), AgentJobOutcome::withdrawn());
    EXPECT_EQ(g.stored(), "garbage");
}

TEST(AgentJobWaiter, ShortSleepsKeepLookingUntilTheDeadline) {
    Fixture f;
    f.clock.cutShort = milliseconds(250);  // every sleep ends early, as an interrupted one would
    EXPECT_EQ(f.waiter.waitForOutcome(kRequest, seconds(2), seconds(1)), AgentJobOutcome::withdrawn());
    // 2 s in steps of 250 ms makes 8 sleeps. A waiter that counted polls instead of reading the
    // clock would stop after 2 sleeps, with only half a second gone.
    EXPECT_EQ(f.clock.sleeps, 8);
    EXPECT_EQ(f.stored(), R"({"withdrawn":{}})");
}

TEST(AgentJobWaiter, AgentAndOwnerAgreeWhenTheyAnswerAtOnce) {
    // Real clock and threads: whichever link succeeds is what both sides end up with.
    for (int round = 0; round < 20; ++round) {
        ScratchFolder scratch;
        const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
        SystemClock clock;
        const AgentJobWaiter waiter(inbox, clock);
        // Holds the owner thread back until the main thread is ready, so that both try to store
        // their outcome at nearly the same moment.
        std::atomic<bool> go{false};
        // Written only by the owner thread and read only after join(), so it needs no lock.
        std::optional<AgentJobOutcome> ownerSees;
        std::thread owner([&] {
            while (!go) std::this_thread::yield();
            try {
                inbox.answer(kRequest, AgentJobOutcome::declined("owner"));
                ownerSees = AgentJobOutcome::declined("owner");
            } catch (const AgentJobInboxError&) {
                // answer() throws when an outcome is already stored, so the owner reads back the
                // one that won.
                ownerSees = inbox.outcome(kRequest);
            }
        });
        go = true;
        // A timeout of zero goes straight to the withdrawal, which puts it in direct competition
        // with the owner's answer.
        const AgentJobOutcome agentSees = waiter.waitForOutcome(kRequest, seconds(0), milliseconds(10));
        owner.join();
        ASSERT_TRUE(ownerSees);
        // Either winner is fine; what must hold is that both sides and the file agree, with one
        // file in the folder.
        EXPECT_EQ(agentSees, *ownerSees);
        EXPECT_EQ(inbox.outcome(kRequest), agentSees);
        EXPECT_EQ(folderEntries(inbox.directory() + "/outcomes").size(), 1u);
    }
}

TEST(AgentJobWaiter, RealClockWaitEndsNearItsDeadline) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    SystemClock clock;
    const AgentJobWaiter waiter(inbox, clock);
    const auto started = clock.sinceBoot();
    EXPECT_EQ(waiter.waitForOutcome(kRequest, milliseconds(300), milliseconds(50)), AgentJobOutcome::withdrawn());
    const auto took = clock.sinceBoot() - started;
    // The lower bound is strict because a wait must not end before its deadline. The upper one is
    // generous so that a busy machine does not fail the test.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, seconds(2));
    // A timeout too large to add to the clock waits instead of withdrawing at once.
    std::thread owner([&] {
        // Adding nanoseconds::max() to the uptime would overflow, and a wrapped deadline would lie
        // in the past. Answering only after 100 ms shows that the waiter is still looking by then.
        // A second id is used because kRequest already holds its withdrawal from above.
        std::this_thread::sleep_for(milliseconds(100));
        inbox.answer(uuid("00000000-0000-4000-8000-0000000000BB"), AgentJobOutcome::declined("later"));
    });
    EXPECT_EQ(waiter.waitForOutcome(uuid("00000000-0000-4000-8000-0000000000BB"), std::chrono::nanoseconds::max(),
                                    milliseconds(20)),
              AgentJobOutcome::declined("later"));
    owner.join();
}

TEST(AgentJobVerdict, AnswersWithoutAReceiptNeedNoKey) {
    Fixture f;
    const auto key = std::optional<CapabilityApprovalVerifier>(verifierOf(signerFrom(1)));
    // No file means no verdict yet, which differs from a file that cannot be decoded: that one
    // gives an untrusted verdict.
    EXPECT_EQ(f.waiter.verdict(kRequest, key), std::nullopt);  // no file yet
    struct Case {
        const char* file;
        AgentJobVerdict expected;
    };
    // An object with two outcomes at once is refused as a whole rather than read by its first key.
    const std::vector<Case> cases{
        {R"({"withdrawn":{}})", AgentJobVerdict::withdrawn()},
        {R"({"declined":{"_0":"busy"}})", AgentJobVerdict::declined("busy")},
        {R"({"rejected":{"_0":"No paired Mac is called x."}})", AgentJobVerdict::rejected("No paired Mac is called x.")},
        {"garbage", AgentJobVerdict::untrusted(kUntrustedNotAnOutcome)},
        {R"({"declined":{"_0":"a"},"rejected":{"_0":"b"}})", AgentJobVerdict::untrusted(kUntrustedNotAnOutcome)},
        {"", AgentJobVerdict::untrusted(kUntrustedNotAnOutcome)},
    };
    for (const Case& c : cases) {
        f.store(c.file);
        EXPECT_EQ(f.waiter.verdict(kRequest, key), c.expected) << c.file;
        // The same result is expected without a key, since only finished receipts carry a
        // signature to check.
        EXPECT_EQ(f.waiter.verdict(kRequest, std::nullopt), c.expected) << c.file;
    }
}

TEST(AgentJobVerdict, FinishedReceiptsAreCheckedAgainstThePinnedKey) {
    const CapabilityApprovalSigner owner = signerFrom(1);
    const CapabilityApprovalSigner stranger = signerFrom(2);
    const SignedJobReceipt genuine(receiptFor(kRequest), owner);
    const SignedJobReceipt foreign(receiptFor(kRequest), stranger);
    Bytes flipped = genuine.signature();
    // Flips a single bit, which is enough to make the signature fail.
    flipped[10] ^= 0x01;
    const SignedJobReceipt tampered(genuine.receipt(), genuine.signerPublicKey(), flipped);
    // The stranger's key with the owner's signature: the key check alone decides.
    const SignedJobReceipt swappedKey(genuine.receipt(), stranger.publicKeyRepresentation(), genuine.signature());
    // This receipt and the next are properly signed by the owner, so only the check on the request
    // id can turn them down. Without it, a genuine receipt for one job could pass as the answer to
    // another.
    const SignedJobReceipt forNothing(receiptFor(std::nullopt), owner);
    const SignedJobReceipt forAnother(receiptFor(uuid("00000000-0000-4000-8000-0000000000BB")), owner);
    const SignedJobReceipt failedRun(receiptFor(kRequest, false), owner);
    // The stranger's receipt verifies under the key it carries. Its refusal below must therefore
    // come from the comparison with the pinned key, not from a bad signature.
    ASSERT_TRUE(foreign.isValid());

    const auto key = std::optional<CapabilityApprovalVerifier>(verifierOf(owner));
    struct Case {
        const char* name;
        SignedJobReceipt receipt;
        std::optional<CapabilityApprovalVerifier> verifier;
        AgentJobVerdict expected;
    };
    // Approval says that the owner really issued the receipt for this request, not that the run
    // passed. A damaged signature and a foreign key share one reason.
    const std::vector<Case> cases{
        {"genuine", genuine, key, AgentJobVerdict::approved(genuine)},
        {"a failed run is still approved", failedRun, key, AgentJobVerdict::approved(failedRun)},
        {"no key pinned", genuine, std::nullopt, AgentJobVerdict::untrusted(kUntrustedNoKey)},
        {"validly signed by another key", foreign, key, AgentJobVerdict::untrusted(kUntrustedForeignKey)},
        {"flipped signature byte", tampered, key, AgentJobVerdict::untrusted(kUntrustedForeignKey)},
        {"another key carried", swappedKey, key, AgentJobVerdict::untrusted(kUntrustedForeignKey)},
        {"no request id", forNothing, key, AgentJobVerdict::untrusted(kUntrustedOtherRequest)},
        {"another request", forAnother, key, AgentJobVerdict::untrusted(kUntrustedOtherRequest)},
    };
    for (const Case& c : cases) {
        // Each case needs a new inbox because the first stored outcome for a request stays.
        Fixture f;
        f.inbox.answer(kRequest, AgentJobOutcome::finished(c.receipt));
        EXPECT_EQ(f.waiter.verdict(kRequest, c.verifier), c.expected) << c.name;
    }
}

TEST(AgentJobVerdict, TheFileSpellingPlaysNoPartInTheCheck) {
    // The same receipt written with unescaped slashes, other key order and white space still verifies.
    const CapabilityApprovalSigner owner = signerFrom(1);
    const SignedJobReceipt genuine(receiptFor(kRequest), owner);
    Fixture f;
    // Built by hand so that the text differs from what the inbox writes. Approval then requires
    // the signature to be checked against the decoded receipt, not against the bytes in the file.
    f.store("{ \"finished\" : { \"_0\" : {\n \"signature\": \"" + base64Encode(genuine.signature()) +
            "\", \"signerPublicKey\": \"" + base64Encode(genuine.signerPublicKey()) +
            "\", \"receipt\": " + writeJson(genuine.receipt().toJson(DateForm::iso8601), JsonWriteOptions{true, false, false}) +
            "}}}");
    EXPECT_EQ(f.waiter.verdict(kRequest, verifierOf(owner)), AgentJobVerdict::approved(genuine));
}

TEST(AgentJobVerdict, WaitTakesUpAKeyPublishedWhileWaiting) {
    const CapabilityApprovalSigner owner = signerFrom(1);
    const SignedJobReceipt genuine(receiptFor(kRequest), owner);
    Fixture f;
    const std::string keyFile = f.scratch.file("receipt-signer.pub");
    // The outcome is stored first, so both waits below find it at their first look and differ only
    // in whether the key file exists.
    f.inbox.answer(kRequest, AgentJobOutcome::finished(genuine));

    // Without a key the first look is untrusted, and the wait does not hold out for a better answer.
    int asked = 0;
    const VerifierSource fromFile = [&] {
        ++asked;
        return receiptVerifierFromFile(keyFile);
    };
    EXPECT_EQ(f.waiter.waitForVerdict(kRequest, seconds(60), seconds(1), fromFile),
              AgentJobVerdict::untrusted(kUntrustedNoKey));
    EXPECT_EQ(asked, 1);

    // The trailing line feed must be tolerated. The earlier untrusted verdict left the stored
    // outcome as it was, so the same receipt can now be approved.
    writeWholeFile(keyFile, base64Encode(owner.publicKeyRepresentation()) + "\n");
    EXPECT_EQ(f.waiter.waitForVerdict(kRequest, seconds(60), seconds(1), fromFile), AgentJobVerdict::approved(genuine));
}

TEST(AgentJobVerdict, WaitWithdrawsAtItsDeadlineOrReadsTheWinner) {
    Fixture f;
    int asked = 0;
    const VerifierSource none = [&] {
        ++asked;
        return std::nullopt;
    };
    EXPECT_EQ(f.waiter.waitForVerdict(kRequest, seconds(3), seconds(1), none), AgentJobVerdict::withdrawn());
    // The looks fall at 0, 1 and 2 seconds; at 3 seconds the deadline is reached and the request
    // is withdrawn without asking again.
    EXPECT_EQ(asked, 3);  // asked afresh before every look
    EXPECT_EQ(f.stored(), R"({"withdrawn":{}})");

    Fixture g;
    // The 5 s sleep overshoots the 1 s deadline with the answer already stored, so the withdrawal
    // loses and the owner's answer becomes the verdict.
    g.clock.onSleep = [&](int) { g.inbox.answer(kRequest, AgentJobOutcome::declined("owner")); };
    EXPECT_EQ(g.waiter.waitForVerdict(kRequest, seconds(1), seconds(5), none), AgentJobVerdict::declined("owner"));

    Fixture h;
    h.clock.onSleep = [&](int sleep) {
        // Undecodable bytes give an untrusted verdict here, whereas waitForOutcome reports
        // withdrawn for the same content.
        if (sleep == 2) h.store("garbage");
    };
    EXPECT_EQ(h.waiter.waitForVerdict(kRequest, seconds(10), seconds(1), none),
              AgentJobVerdict::untrusted(kUntrustedNotAnOutcome));
}

TEST(ReceiptVerifierFromFile, MissingOrMalformedFilesGiveNoVerifier) {
    ScratchFolder scratch;
    const CapabilityApprovalSigner owner = signerFrom(1);
    const std::string path = scratch.file("receipt-signer.pub");
    EXPECT_FALSE(receiptVerifierFromFile(path));
    // The 31 and 33 byte values are valid base64 on either side of 32 bytes, so decoding alone is
    // not enough: the length has to be checked too.
    for (const std::string& text : {std::string("not base64"), base64Encode(Bytes(31, 1)), base64Encode(Bytes(33, 1)),
                                    std::string()}) {
        writeWholeFile(path, text);
        EXPECT_FALSE(receiptVerifierFromFile(path)) << text;
    }
    // No line feed this time; the key file is accepted with or without one.
    writeWholeFile(path, base64Encode(owner.publicKeyRepresentation()));
    const auto verifier = receiptVerifierFromFile(path);
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->publicKeyRepresentation(), owner.publicKeyRepresentation());
}

}  // namespace
}  // namespace harbinode
