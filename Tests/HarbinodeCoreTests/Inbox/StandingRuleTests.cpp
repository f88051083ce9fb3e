/*
 * Tests owner-signed rules that let a job run without separate approval. A rule validates its
 * values when built and is reduced to fixed bytes for signing; a book then weighs a request
 * against its rules by action, owner's signature, matching fields, expiry and the day's run count.
 * Time and run counter are passed to each check, and the owner's key and date formatter to the
 * book, so the tests control these inputs. A refusal is a decision with a reason, not an
 * exception.
 */
#include "HarbinodeCore/Inbox/StandingRule.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::uuid;
using testing::signerFrom;
using Action = RequestPlan::Action;

const Timestamp kCreated = *parseISO8601("2026-03-01T12:00:00Z");
constexpr double kDay = 86400;

// Built once and reused, so the rules signed with it carry the same key. signerFrom with another
// number gives the stranger used below.
const CapabilityApprovalSigner& owner() {
    static const CapabilityApprovalSigner signer = signerFrom(1);
    return signer;
}

// The default project is Shop while kRuleRequest says shop, so a match also relies on case being
// ignored. A new random id per call keeps two rules apart in a run counter; pass an id to rebuild
// the same rule.
StandingRule rule(std::int64_t limit = 3, Timestamp expiresAt = kCreated + 10 * kDay, std::string project = "Shop",
                  Uuid id = Uuid::random()) {
    return StandingRule(id, Action::buildTest, std::move(project), "mac-b", {"mac-c", "mac-a"}, limit, expiresAt,
                        kCreated);
}

// Reports only the kind of the first failed check; nullopt means the constructor accepted the
// values. The rule itself is discarded.
std::optional<StandingRuleError::Kind> errorOf(Action action, std::string project, std::vector<std::string> senders,
                                               std::int64_t limit, Timestamp expiresAt) {
    try {
        StandingRule(Uuid::random(), action, std::move(project), "mac-b", std::move(senders), limit, expiresAt, kCreated);
    } catch (const StandingRuleError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Fits a rule() built with its defaults: mac-b is the target and mac-a one of the two senders.
const StandingRuleRequest kRuleRequest{Action::buildTest, "shop", "mac-b", "mac-a"};

StandingRuleBook::RunCounter noRuns() {
    return [](const StandingRule&) { return std::int64_t(0); };
}

// The first ten characters of the ISO form are the date, so the reason text does not depend on
// locale or local time zone.
std::string dateOnly(Timestamp t) { return "day " + formatISO8601(t).substr(0, 10); }

TEST(StandingRule, ValidationRunsInOrder) {
    using K = StandingRuleError::Kind;
    const Timestamp good = kCreated + kDay;
    struct Case {
        const char* name;
        std::optional<K> expected;
        Action action;
        std::string project;
        std::vector<std::string> senders;
        std::int64_t limit;
        Timestamp expiresAt;
    };
    // The order is action, limit, expiry, project, sender. Rows show it by being wrong in later
    // fields too: limit 0 also has no project, no sender and an expiry at creation, and still
    // reports the limit. Limits from 1 to 50 pass. Expiry must lie after creation by at most 30
    // days, 30 times 86400 or 2592000 seconds, with that last second included.
    const std::vector<Case> cases{
        {"valid", std::nullopt, Action::buildTest, "shop", {"a"}, 3, good},
        {"action first, whatever else is wrong", K::actionNotAllowed, Action::observePanes, " ", {}, 0, kCreated},
        {"status", K::actionNotAllowed, Action::status, "shop", {"a"}, 3, good},
        {"limit 0", K::invalidLimit, Action::buildTest, "", {}, 0, kCreated},
        {"limit 51", K::invalidLimit, Action::buildTest, "shop", {"a"}, 51, good},
        {"limit 1", std::nullopt, Action::buildTest, "shop", {"a"}, 1, good},
        {"limit 50", std::nullopt, Action::buildTest, "shop", {"a"}, 50, good},
        {"expiry equal to creation", K::invalidExpiry, Action::buildTest, "", {}, 3, kCreated},
        {"expiry before creation", K::invalidExpiry, Action::buildTest, "shop", {"a"}, 3, kCreated - 1},
        {"exactly thirty days", std::nullopt, Action::buildTest, "shop", {"a"}, 3, kCreated + 2592000},
        {"a second more", K::invalidExpiry, Action::buildTest, "shop", {"a"}, 3, kCreated + 2592001},
        {"blank project", K::missingProject, Action::buildTest, "   ", {}, 3, good},
        {"tabs only", K::missingProject, Action::buildTest, "\t \t", {"a"}, 3, good},
        {"no sender", K::missingSender, Action::buildTest, "shop", {}, 3, good},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.action, c.project, c.senders, c.limit, c.expiresAt), c.expected) << c.name;
}

TEST(StandingRule, StoresTrimmedProjectAndSortedSenders) {
    // Only the outer blanks of the project go, so the space inside Shop App stays. Sorting makes
    // the order in which senders are passed irrelevant to the signed bytes. The target keeps its
    // capitals, which matter because it is matched exactly.
    const StandingRule made(Uuid::random(), Action::buildTest, " \tShop App\t ", "Mac-B", {"mac-c", "mac-a", "mac-b"}, 2,
                            kCreated + kDay, kCreated);
    EXPECT_EQ(made.project(), "Shop App");
    EXPECT_EQ(made.senderMacIDs(), (std::vector<std::string>{"mac-a", "mac-b", "mac-c"}));
    EXPECT_EQ(made.targetMacID(), "Mac-B");
    // Only spaces and tabs are trimmed.
    const StandingRule newline(Uuid::random(), Action::buildTest, "\nshop", "b", {"a"}, 2, kCreated + kDay, kCreated);
    EXPECT_EQ(newline.project(), "\nshop");
}

TEST(StandingRule, CanonicalBytesAndJson) {
    // The times carry 0.9 and 0.5 seconds, and the canonical text cuts these off without rounding:
    // 0.9 does not become the next second.
    const StandingRule made(uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff"), Action::buildTest, "src/shop", "mac-b",
                            {"mac-c", "mac-a"}, 3, kCreated + kDay + 0.9, kCreated + 0.5);
    // Signatures cover these bytes, so the alphabetical keys, the upper-case id, the sorted
    // senders and the unescaped slash have to stay as they are. Changing one of them would
    // invalidate signatures already made.
    EXPECT_EQ(stringOf(made.canonicalData()),
              R"({"action":"build-test","createdAt":"2026-03-01T12:00:00Z","expiresAt":"2026-03-02T12:00:00Z",)"
              R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","maximumPerDay":3,"project":"src/shop",)"
              R"("senderMacIDs":["mac-a","mac-c"],"targetMacID":"mac-b"})");

    const SignedStandingRule signedRule(made, owner());
    // Goes through text and back. Staying valid needs the decoded rule to rebuild the same
    // canonical bytes.
    const SignedStandingRule back =
        SignedStandingRule::fromJson(parseJson(writeJson(signedRule.toJson(DateForm::number))), DateForm::number);
    EXPECT_EQ(back, signedRule);
    EXPECT_TRUE(back.isValid());

    // Decoding takes a stored rule as it is, unchecked.
    const StandingRule stored = StandingRule::fromJson(
        parseJson(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"status","project":"  x ","targetMacID":"t",)"
                  R"("senderMacIDs":["z","a"],"maximumPerDay":99,"expiresAt":"2020-01-01T00:00:00Z",)"
                  R"("createdAt":"2026-01-01T00:00:00Z"})"),
        DateForm::iso8601);
    // The constructor would refuse this rule for its action, its limit of 99 and its expiry before
    // creation, and would trim the project and sort the senders. Code that reads stored rules
    // therefore cannot count on the constructor's guarantees.
    EXPECT_EQ(stored.action(), Action::status);
    EXPECT_EQ(stored.project(), "  x ");
    EXPECT_EQ(stored.senderMacIDs(), (std::vector<std::string>{"z", "a"}));
    EXPECT_EQ(stored.maximumPerDay(), 99);
}

TEST(SignedStandingRule, ValidityNeedsAnUntouchedRuleAndAUsableKey) {
    const StandingRule made = rule();
    const SignedStandingRule good(made, owner());
    EXPECT_EQ(good.signerPublicKey(), owner().publicKeyRepresentation());
    EXPECT_TRUE(good.isValid());
    // Checks the signature independently of isValid: it is a plain Ed25519 signature over
    // canonicalData.
    EXPECT_TRUE(ed25519Verify(owner().publicKeyRepresentation(), made.canonicalData(), good.signature()));

    Bytes flipped = good.signature();
    flipped[0] ^= 0x80;
    EXPECT_FALSE(SignedStandingRule(made, good.signerPublicKey(), flipped).isValid());
    // Same id, project and expiry, but a limit of 4 instead of 3: raising the limit after signing
    // breaks the signature.
    EXPECT_FALSE(SignedStandingRule(rule(4, made.expiresAt(), made.project(), made.id()), good.signerPublicKey(),
                                    good.signature())
                     .isValid());
    // An Ed25519 public key has 32 bytes. With 31, or with none, the answer must be false and not
    // an exception.
    EXPECT_FALSE(SignedStandingRule(made, Bytes(31, 1), good.signature()).isValid());
    EXPECT_FALSE(SignedStandingRule(made, Bytes(), Bytes()).isValid());
}

TEST(StandingRuleBook, OnlyBuildTestJobs) {
    const StandingRuleBook book(owner().publicKeyRepresentation(), {SignedStandingRule(rule(), owner())}, dateOnly);
    // The request differs from a covered one only in its action, so the refusal comes from the
    // action and not from a missing rule.
    for (Action action : {Action::status, Action::observePanes, Action::unknown}) {
        StandingRuleRequest request = kRuleRequest;
        request.action = action;
        EXPECT_EQ(book.check(request, kCreated, noRuns()),
                  StandingRuleBook::Decision::needsApproval("Only build and test jobs can run under a standing rule."));
    }
}

TEST(StandingRuleBook, MatchingNeedsTheOwnersSignatureAndEveryField) {
    const StandingRule made = rule();
    const SignedStandingRule byOwner(made, owner());
    const StandingRuleBook book(owner().publicKeyRepresentation(), {byOwner}, dateOnly);
    const auto decide = [&](const StandingRuleBook& b, const StandingRuleRequest& request) {
        // One day after creation, well inside the rule's ten days, and with no runs counted, so
        // only signature and fields can decide.
        return b.check(request, kCreated + kDay, noRuns());
    };
    // Wrong fields and wrong signatures give this same answer, so the reason does not tell which
    // of them failed.
    const auto none = StandingRuleBook::Decision::needsApproval("No standing rule covers this job.");

    EXPECT_EQ(decide(book, kRuleRequest), StandingRuleBook::Decision::allowed(made));  // project case ignored
    EXPECT_EQ(decide(book, {Action::buildTest, "SHOP", "mac-b", "mac-c"}), StandingRuleBook::Decision::allowed(made));
    EXPECT_EQ(decide(book, {Action::buildTest, "shop", "MAC-B", "mac-a"}), none);  // target exactly
    EXPECT_EQ(decide(book, {Action::buildTest, "shop", "mac-b", "MAC-A"}), none);  // sender exactly
    EXPECT_EQ(decide(book, {Action::buildTest, "shop", "mac-b", "mac-z"}), none);
    EXPECT_EQ(decide(book, {Action::buildTest, "shops", "mac-b", "mac-a"}), none);

    // Signed by another key, validly: not trusted.
    const CapabilityApprovalSigner stranger = signerFrom(2);
    // The signature is valid for the key it carries, so isValid alone is not enough: that key must
    // also be the book's owner key.
    EXPECT_EQ(decide(StandingRuleBook(owner().publicKeyRepresentation(), {SignedStandingRule(made, stranger)}, dateOnly),
                     kRuleRequest),
              none);
    // The owner's key carried, the stranger's signature: not trusted either.
    const SignedStandingRule forged(made, owner().publicKeyRepresentation(), SignedStandingRule(made, stranger).signature());
    EXPECT_EQ(decide(StandingRuleBook(owner().publicKeyRepresentation(), {forged}, dateOnly), kRuleRequest), none);
    // A book whose owner key is not a key trusts nothing.
    EXPECT_EQ(decide(StandingRuleBook(Bytes(32, 0), {byOwner}, dateOnly), kRuleRequest), none);
}

TEST(StandingRuleBook, DailyLimits) {
    const StandingRule first = rule(3), second = rule(5);
    const StandingRuleBook book(owner().publicKeyRepresentation(),
                                {SignedStandingRule(first, owner()), SignedStandingRule(second, owner())}, dateOnly);
    // The first rule is used up, 3 of 3, while the second stands at 4 of 5. A full rule must not
    // end the search, so the second one is allowed.
    std::map<Uuid, std::int64_t> runs{{first.id(), 3}, {second.id(), 4}};
    // Captures runs by reference, so later changes to the map reach the same book. Counts are kept
    // per rule id, not per project.
    const auto counted = [&](const StandingRule& r) { return runs[r.id()]; };

    EXPECT_EQ(book.check(kRuleRequest, kCreated, counted), StandingRuleBook::Decision::allowed(second));
    // Now both are full. The reason gives 5, the second rule's count and not the first one's 3,
    // and spells shop as the request does, not Shop as the rule does.
    runs[second.id()] = 5;
    EXPECT_EQ(book.check(kRuleRequest, kCreated, counted),
              StandingRuleBook::Decision::needsApproval(
                  "shop already ran 5 times today under its standing rule, the daily limit."));
    runs[first.id()] = 0;
    EXPECT_EQ(book.check(kRuleRequest, kCreated, counted), StandingRuleBook::Decision::allowed(first));

    const StandingRule once = rule(1);
    const StandingRuleBook single(owner().publicKeyRepresentation(), {SignedStandingRule(once, owner())}, dateOnly);
    EXPECT_EQ(single.check(kRuleRequest, kCreated, [](const StandingRule&) { return std::int64_t(1); }),
              StandingRuleBook::Decision::needsApproval(
                  "shop already ran 1 time today under its standing rule, the daily limit."));
}

TEST(StandingRuleBook, ExpiredRulesNameTheLatestExpiry) {
    const Timestamp now = kCreated + 20 * kDay;
    // These expire 13, 19 and 20 days after creation, inside the 30-day maximum, so the
    // constructor accepts them.
    const StandingRule lastWeek = rule(3, now - 7 * kDay), yesterday = rule(3, now - kDay), atNow = rule(3, now);
    const StandingRuleBook book(owner().publicKeyRepresentation(),
                                {SignedStandingRule(lastWeek, owner()), SignedStandingRule(yesterday, owner())},
                                dateOnly);
    // Both rules match and both have expired; the reason reports the later expiry, one day ago,
    // and not the one seven days ago.
    EXPECT_EQ(book.check(kRuleRequest, now, noRuns()),
              StandingRuleBook::Decision::needsApproval("The standing rule for shop on this Mac expired on day " +
                                                        formatISO8601(now - kDay).substr(0, 10) + "."));
    // Expiring exactly now is expired.
    const StandingRuleBook exact(owner().publicKeyRepresentation(), {SignedStandingRule(atNow, owner())}, dateOnly);
    EXPECT_EQ(exact.check(kRuleRequest, now, noRuns()).kind(), StandingRuleBook::Decision::Kind::needsApproval);
    // A millisecond earlier the same rule still applies, so the expiry instant is the first one
    // refused.
    EXPECT_EQ(exact.check(kRuleRequest, now - 0.001, noRuns()), StandingRuleBook::Decision::allowed(atNow));
}

TEST(StandingRuleBook, DefaultDateIsTheLocalAbbreviatedDate) {
    const Timestamp now = kCreated + 20 * kDay;
    const StandingRule expired = rule(3, now - kDay);
    // Without a third argument the book uses its default formatter. The expected text comes from
    // formatAbbreviatedDate and not from a literal, since a local date can differ between
    // machines.
    const StandingRuleBook book(owner().publicKeyRepresentation(), {SignedStandingRule(expired, owner())});
    EXPECT_EQ(book.check(kRuleRequest, now, noRuns()).reason(),
              "The standing rule for shop on this Mac expired on " + formatAbbreviatedDate(now - kDay) + ".");
}

}  // namespace
}  // namespace harbinode
