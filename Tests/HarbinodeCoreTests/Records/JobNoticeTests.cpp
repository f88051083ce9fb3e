/*
 * Pins the exact wording of the notices built by JobNotice's factory functions, along with the raw
 * strings of their kinds and their equality rules. The wording is compared byte for byte as
 * std::string, while two notices are compared under canonical equivalence, so a change may pass
 * one check and fail the other.
 */
#include "HarbinodeCore/Records/JobNotice.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// The id is random on each call, which does no harm because the expected notice texts hold no id.
// Of the receipt's fields, the title, node name, message and outcome show up in the texts.
JobReceipt finishedReceipt(bool succeeded, std::string nodeName) {
    return JobReceipt(Uuid::random(), "Build and test", "mac-a", std::move(nodeName), std::string("abc123"), succeeded,
                      "12 tests passed", {"detail line"}, 800000000, std::nullopt, std::nullopt);
}

TEST(JobNotice, KindRawValues) {
    using K = JobNotice::Kind;
    const std::vector<std::pair<K, std::string>> cases = {
        {K::approvalNeeded, "approval-needed"}, {K::finished, "finished"}, {K::workerConnected, "worker-connected"}};
    for (const auto& [kind, raw] : cases) {
        EXPECT_EQ(JobNotice::rawValue(kind), raw);
        EXPECT_EQ(JobNotice::kindFromRaw(raw), kind);
    }
    // Lookup is exact: neither the enumerator's own spelling nor a different case is accepted, and
    // an unknown string gives an empty optional instead of an exception.
    EXPECT_FALSE(JobNotice::kindFromRaw("approvalNeeded"));
    EXPECT_FALSE(JobNotice::kindFromRaw("Finished"));
}

TEST(JobNotice, ExactTexts) {
    struct Case {
        std::string label;
        JobNotice notice;
        JobNotice::Kind kind;
        std::string title;
        std::string body;
        std::string thread;
    };
    // Empty parts are not tidied away. An empty summary leaves the line break after the title,
    // giving "Build\n", and an empty Mac name leaves the space before the question mark. The bytes
    // C2 B7 are the UTF-8 form of the middle dot.
    const std::vector<Case> cases = {
        {"approval", JobNotice::approvalNeeded("Build and test", "Runs swift test on main", "Studio"),
         JobNotice::Kind::approvalNeeded, "Approve on Studio?", "Build and test\nRuns swift test on main", "approvals"},
        {"approval with empty summary", JobNotice::approvalNeeded("Build", "", "Studio"), JobNotice::Kind::approvalNeeded,
         "Approve on Studio?", "Build\n", "approvals"},
        {"approval with empty Mac name", JobNotice::approvalNeeded("Build", "s", ""), JobNotice::Kind::approvalNeeded,
         "Approve on ?", "Build\ns", "approvals"},
        {"passed", JobNotice::finished(finishedReceipt(true, "Mini")), JobNotice::Kind::finished,
         "Passed \xC2\xB7 Mini", "Build and test\n12 tests passed", "receipts"},
        {"failed", JobNotice::finished(finishedReceipt(false, "Mac B")), JobNotice::Kind::finished,
         "Failed \xC2\xB7 Mac B", "Build and test\n12 tests passed", "receipts"},
        {"worker connected", JobNotice::workerConnected(0), JobNotice::Kind::workerConnected, "A paired Mac connected",
         "It is sending a job it is allowed to send. Receipts stay on that Mac.", "jobs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.notice.kind(), c.kind) << c.label;
        EXPECT_EQ(c.notice.title(), c.title) << c.label;
        EXPECT_EQ(c.notice.body(), c.body) << c.label;
        EXPECT_EQ(c.notice.thread(), c.thread) << c.label;
    }
}

TEST(JobNotice, WorkerConnectedIgnoresTheTime) {
    // The argument leaves no trace in the notice, so connections at different times compare equal.
    EXPECT_EQ(JobNotice::workerConnected(0), JobNotice::workerConnected(800000000.5));
    // The third argument appears in the title alone, so this shows that the title takes part in
    // equality.
    EXPECT_NE(JobNotice::approvalNeeded("a", "b", "c"), JobNotice::approvalNeeded("a", "b", "d"));
    // Texts compare under canonical equivalence.
    EXPECT_EQ(JobNotice::approvalNeeded("Caf\u00e9", "b", "\u00c5"), JobNotice::approvalNeeded("Cafe\u0301", "b", "A\u030a"));
    // Canonical equivalence does not drop accents: the plain e remains a different letter.
    EXPECT_NE(JobNotice::approvalNeeded("Caf\u00e9", "b", "c"), JobNotice::approvalNeeded("Cafe", "b", "c"));
}

}  // namespace
}  // namespace harbinode
