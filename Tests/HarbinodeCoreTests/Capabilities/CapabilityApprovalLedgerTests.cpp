/*
 * Checks the ledger that issues one-use approvals and decides whether a presented one may be used.
 * The tests pin down the order of its checks: the ticket must equal the registered record, then
 * the nodes, the request, the time window, revocation and earlier use are looked at in that order.
 * Consumption and revocation are kept by id and outlast a new registration, while validate() gives
 * the same answers without using anything up. The last test races many threads for one approval.
 */
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using D = CapabilityApprovalDecision;

// The half second is exact in binary floating point, and so is the sum with 300, which lets the
// tests compare times with ==.
constexpr Timestamp kIssued = 800000000.5;

// Each call builds an equal request, so its digest matches the issued one; passing another
// operation gives a request that does not match.
CapabilityRequest request(std::string operation = "send-keys") {
    return CapabilityRequest{"tmux", AccessLevel::execute, ResourceScope::tmux("build"), true, std::move(operation)};
}

// GoogleTest builds a new fixture for each test, so each starts with one unused approval. The
// ledger must stay declared before the approval, whose initialiser calls it.
struct LedgerTest : ::testing::Test {
    CapabilityApprovalLedger ledger;
    CapabilityApproval approval = ledger.issue(request(), "mac-a", "mac-b", kIssued, 300);

    // The defaults repeat what the approval was issued with, so a test names only what it changes.
    D consume(const CapabilityApproval& a, Timestamp now, const CapabilityRequest& r = request(),
              std::string_view source = "mac-a", std::string_view target = "mac-b") {
        return ledger.consume(a, r, source, target, now);
    }
};

TEST(ApprovalDecision, RawValues) {
    const std::vector<std::pair<D, const char*>> table = {
        {D::allowed, "allowed"},       {D::requestMismatch, "requestMismatch"}, {D::targetMismatch, "targetMismatch"},
        {D::expired, "expired"},       {D::revoked, "revoked"},                 {D::alreadyConsumed, "alreadyConsumed"},
        {D::unknown, "unknown"},
    };
    for (const auto& [decision, raw] : table) {
        EXPECT_EQ(rawValue(decision), raw);
        EXPECT_EQ(capabilityApprovalDecisionFromRaw(raw), decision);
        EXPECT_EQ(capabilityApprovalDecisionFromJson(toJson(decision)), decision);
    }
    // Raw values are matched with their case, and a text that is not in the table gives an absent
    // value.
    EXPECT_FALSE(capabilityApprovalDecisionFromRaw("Allowed").has_value());
}

TEST_F(LedgerTest, IssueBindsRequestNodesAndWindow) {
    EXPECT_EQ(approval.requestDigest, CapabilityApproval::digest(request()));
    EXPECT_EQ(approval.sourceMacID, "mac-a");
    EXPECT_EQ(approval.targetMacID, "mac-b");
    EXPECT_EQ(approval.issuedAt, kIssued);
    EXPECT_EQ(approval.expiresAt, kIssued + 300);
    // Issuing for the same request again gives a separate ticket with its own id.
    EXPECT_NE(ledger.issue(request(), "mac-a", "mac-b", kIssued, 300).id, approval.id);
    // In the 8-4-4-4-12 layout the version digit follows 8 digits, a dash, 4 digits and a dash,
    // which is index 14.
    EXPECT_EQ(approval.id.upperString()[14], '4');  // version 4
}

TEST_F(LedgerTest, WindowIsInclusiveStartExclusiveEnd) {
    // A NaN time compares false with everything, so the check has to demand that the time lies
    // inside the window; asking only whether it lies outside would let NaN through.
    const std::vector<std::pair<Timestamp, D>> table = {
        {kIssued - 0.001, D::expired},
        {kIssued + 300, D::expired},
        {kIssued + 1e6, D::expired},
        {std::numeric_limits<double>::quiet_NaN(), D::expired},
        {kIssued, D::allowed},
    };
    for (const auto& [now, expected] : table) EXPECT_EQ(ledger.validate(approval, request(), "mac-a", "mac-b", now), expected) << now;
    // Consuming uses the ticket up, so each time needs a ledger of its own.
    for (Timestamp now : {kIssued, kIssued + 150, kIssued + 299.999}) {
        CapabilityApprovalLedger fresh;
        auto a = fresh.issue(request(), "mac-a", "mac-b", kIssued, 300);
        EXPECT_EQ(fresh.consume(a, request(), "mac-a", "mac-b", now), D::allowed) << now;
    }
}

TEST_F(LedgerTest, ConsumesOnce) {
    EXPECT_EQ(consume(approval, kIssued + 1), D::allowed);
    EXPECT_EQ(consume(approval, kIssued + 2), D::alreadyConsumed);
    EXPECT_EQ(ledger.validate(approval, request(), "mac-a", "mac-b", kIssued + 3), D::alreadyConsumed);
}

TEST_F(LedgerTest, CheckOrder) {
    CapabilityApprovalLedger empty;
    // The ticket is genuine but was issued by another ledger: only the ledger's own records count.
    EXPECT_EQ(empty.consume(approval, request(), "mac-a", "mac-b", kIssued), D::unknown);

    // A ticket that differs in any field is unknown, not expired.
    CapabilityApproval changed = approval;
    // The time is past the changed expiry as well (500 against 301), so this answer shows that the
    // record is compared before the clock.
    changed.expiresAt += 1;
    EXPECT_EQ(consume(changed, kIssued + 500), D::unknown);
    changed = approval;
    changed.issuedAt += 0.25;
    EXPECT_EQ(consume(changed, kIssued + 1), D::unknown);

    // A wrong source answers targetMismatch, before the request and time checks.
    EXPECT_EQ(consume(approval, kIssued + 1, request(), "mac-x", "mac-b"), D::targetMismatch);
    // Node ids are compared with their case.
    EXPECT_EQ(consume(approval, kIssued + 1, request(), "mac-a", "mac-B"), D::targetMismatch);
    // Wrong source, wrong request and wrong time together; the node check answers first.
    EXPECT_EQ(consume(approval, kIssued + 900, request("other"), "mac-x", "mac-b"), D::targetMismatch);

    // Request before time; the ownerApproved flag is not bound.
    EXPECT_EQ(consume(approval, kIssued + 900, request("other")), D::requestMismatch);
    CapabilityRequest unapproved = request();
    unapproved.ownerApproved = false;
    // Being allowed here also shows that none of the refusals above used the ticket up.
    EXPECT_EQ(consume(approval, kIssued + 1, unapproved), D::allowed);
}

TEST_F(LedgerTest, RevocationBeforeConsumption) {
    EXPECT_EQ(consume(approval, kIssued + 1), D::allowed);
    ledger.revoke(approval.id);
    // The ticket is both consumed and revoked by now, and revocation is the answer given.
    EXPECT_EQ(consume(approval, kIssued + 2), D::revoked);
    // Expiry is checked before revocation.
    EXPECT_EQ(consume(approval, kIssued + 301), D::expired);

    // Revoking an id never registered still counts once it is.
    const Uuid future = Uuid::random();
    // The mark is kept by id alone, so it needs no registered approval.
    ledger.revoke(future);
    CapabilityApproval late = approval;
    late.id = future;
    ledger.registerApproval(late);
    EXPECT_EQ(consume(late, kIssued + 1), D::revoked);
}

// Registering under a used id replaces the record but not its consumed mark; otherwise registering
// again would make a one-use approval usable twice.
TEST_F(LedgerTest, ReRegisteringKeepsMarks) {
    EXPECT_EQ(consume(approval, kIssued + 1), D::allowed);
    CapabilityApproval replacement = approval;
    replacement.requestDigest = CapabilityApproval::digest(request("other"));
    replacement.issuedAt = kIssued + 1000;
    replacement.expiresAt = kIssued + 1300;
    ledger.registerApproval(replacement);
    EXPECT_EQ(consume(approval, kIssued + 2), D::unknown);  // the old ticket is gone
    // Time and request both fit the new record (1001 lies in 1000 to 1300), so only the mark can
    // refuse it.
    EXPECT_EQ(consume(replacement, kIssued + 1001, request("other")), D::alreadyConsumed);
}

TEST_F(LedgerTest, RefusalsAndValidateChangeNothing) {
    EXPECT_EQ(consume(approval, kIssued - 1), D::expired);
    EXPECT_EQ(consume(approval, kIssued + 1, request("other")), D::requestMismatch);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ledger.validate(approval, request(), "mac-a", "mac-b", kIssued + 1), D::allowed);
    EXPECT_EQ(consume(approval, kIssued + 1), D::allowed);
}

TEST_F(LedgerTest, LifetimeZeroOrNegativeIsAlreadyExpired) {
    for (double lifetime : {0.0, -5.0}) {
        // With lifetime 0 the window starts and ends at the same moment, and the excluded end wins
        // over the included start.
        auto a = ledger.issue(request(), "mac-a", "mac-b", kIssued, lifetime);
        EXPECT_EQ(consume(a, kIssued), D::expired) << lifetime;
    }
}

TEST_F(LedgerTest, ClockSkewBetweenNodes) {
    // The worker's clock behind the coordinator's, or 300 s or more past issuedAt.
    EXPECT_EQ(consume(approval, kIssued - 2), D::expired);
    EXPECT_EQ(consume(approval, kIssued + 300.5), D::expired);
}

TEST(LedgerConcurrency, ExactlyOneOfManyConsumersIsAllowed) {
    // Repeated because a race may not show itself in a single round.
    for (int round = 0; round < 20; ++round) {
        CapabilityApprovalLedger ledger;
        const auto approval = ledger.issue(request(), "mac-a", "mac-b", kIssued, 300);
        constexpr int kThreads = 16;
        std::atomic<int> allowed{0};
        std::atomic<int> consumed{0};
        // Holds the threads back until all have been started; without it the early ones could
        // finish before the last begin, and the calls would hardly overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                const auto decision = ledger.consume(approval, request(), "mac-a", "mac-b", kIssued + 1);
                if (decision == D::allowed) ++allowed;
                if (decision == D::alreadyConsumed) ++consumed;
            });
        }
        go = true;
        // The threads use this round's locals by reference, so they must end before the round
        // does.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(allowed.load(), 1);
        // The 15 losers must all hear alreadyConsumed; another answer would leave this count
        // short.
        EXPECT_EQ(consumed.load(), kThreads - 1);
    }
}

}  // namespace
}  // namespace harbinode
