/*
 * Pins the sentences meant for speech: one for a single receipt through spokenResult and a summary
 * of a time window through ReceiptRoundup. A failure message is spoken only when it is a short
 * single line after trimming; otherwise the listener is sent to the receipt. The summary filters
 * receipts by finish time, groups them by node name and gives each group its own sentence.
 */
#include "HarbinodeCore/Records/ReceiptSpeech.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// A fixed present moment, so window edges can be hit to the second without a real clock.
constexpr Timestamp kNow = 800000000;
constexpr double kDay = 86400;

// The defaults place a receipt on Mini and exactly at kNow, inside every window used here, so a
// test names just the fields it cares about.
JobReceipt receipt(bool succeeded, std::string message, std::string nodeName = "Mini", Timestamp finishedAt = kNow,
                   std::string title = "Build") {
    return JobReceipt(Uuid::random(), std::move(title), "mac-a", std::move(nodeName), std::nullopt, succeeded,
                      std::move(message), {}, finishedAt, std::nullopt, std::nullopt);
}

TEST(SpokenResult, Sentences) {
    // 119 letters plus the mark make exactly 120 characters, the longest message that is spoken;
    // the next line is one longer.
    const std::string line120 = std::string(119, 'x') + "!";
    const std::string line121 = std::string(120, 'x') + "!";
    // 120 user-perceived characters, each two code points (e + combining acute).
    std::string accented120;
    // Yields 240 code points but 120 characters, so a limit counted in code points or bytes would
    // wrongly reject it.
    for (int i = 0; i < 120; ++i) accented120 += "e\u0301";
    struct Case {
        std::string label;
        bool succeeded;
        std::string message;
        std::string expected;
    };
    // A passed job ignores its message, even one of two lines. A failed one gets a full stop
    // unless its last character is a whole ., ? or !. The ellipsis does not count, nor does a
    // question mark that shares its character with a combining or prepended mark, so those still
    // get the full stop. Line breaks are judged after trimming: "  Disk full \n" is one line,
    // "first\nsecond" is not.
    const std::vector<Case> cases = {
        {"passed", true, "anything\nat all", "Build passed."},
        {"120 characters ending in !", false, line120, "Build failed. " + line120},
        {"121 characters", false, line121, "Build failed. Open the receipt for details."},
        {"120 characters of 240 code points", false, accented120, "Build failed. " + accented120 + "."},
        {"white space only", false, " \t\n ", "Build failed. Open the receipt for details."},
        {"empty", false, "", "Build failed. Open the receipt for details."},
        {"two lines", false, "first\nsecond", "Build failed. Open the receipt for details."},
        {"carriage return and line feed", false, "first\r\nsecond", "Build failed. Open the receipt for details."},
        {"trimmed", false, "  Disk full \n", "Build failed. Disk full."},
        {"ends with .", false, "Disk full.", "Build failed. Disk full."},
        {"ends with ?", false, "Why?", "Build failed. Why?"},
        {"ends with \xE2\x80\xA6", false, "Timed out\u2026", "Build failed. Timed out\u2026."},
        {"ends with ? and a combining mark", false, "Why?\u0301", "Build failed. Why?\u0301."},
        {"? joined to a prepended mark", false, "Sum \u0600?", "Build failed. Sum \u0600?."},
        {"surrounding no-break spaces", false, "\u00a0Disk full\u2028", "Build failed. Disk full."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spokenResult(receipt(c.succeeded, c.message)), c.expected) << c.label;
    }
}

TEST(ReceiptRoundup, NothingInTheWindow) {
    EXPECT_EQ(ReceiptRoundup::spoken({}, kNow, kDay), "No jobs ran in the last 24 hours.");
    // One second before the window opens, then one second past the present: both lie outside.
    EXPECT_EQ(ReceiptRoundup::spoken({receipt(true, "", "Mini", kNow - kDay - 1)}, kNow, kDay),
              "No jobs ran in the last 24 hours.");
    EXPECT_EQ(ReceiptRoundup::spoken({receipt(true, "", "Mini", kNow + 1)}, kNow, kDay),
              "No jobs ran in the last 24 hours.");
}

TEST(ReceiptRoundup, WindowIsInclusiveAtBothEnds) {
    // The two receipts sit on the exact edges, kNow - kDay and kNow, and both are counted.
    EXPECT_EQ(ReceiptRoundup::spoken({receipt(true, "", "Mini", kNow - kDay), receipt(false, "", "Mini", kNow)}, kNow,
                                     kDay),
              "In the last 24 hours, Mini ran 2 jobs: 1 passed and 1 failed.");
    // The texts name 24 hours whatever the window.
    EXPECT_EQ(ReceiptRoundup::spoken({receipt(true, "", "Mini", kNow - 3600), receipt(true, "", "Mini", kNow - 3601)},
                                     kNow, 3600),
              "In the last 24 hours, Mini ran 1 job, which passed.");
}

TEST(ReceiptRoundup, SentencesPerNode) {
    struct Case {
        std::string label;
        std::vector<JobReceipt> receipts;
        std::string expected;
    };
    // Sentences are ordered by name and not by arrival: Studio comes first in the example's input
    // but Mini is spoken first. Code-point order puts capitals before small letters, so Beta
    // precedes alpha. Names that are canonically equal share a group, spoken here in the spelling
    // of the first receipt, while names differing in case stay apart.
    const std::vector<Case> cases = {
        {"example",
         {receipt(true, "", "Studio"), receipt(true, "", "Mini"), receipt(false, "", "Studio"),
          receipt(true, "", "Studio")},
         "In the last 24 hours, Mini ran 1 job, which passed. Studio ran 3 jobs: 2 passed and 1 failed."},
        {"one failed", {receipt(false, "", "Mini")}, "In the last 24 hours, Mini ran 1 job, which failed."},
        {"all passed", {receipt(true, "", "Mini"), receipt(true, "", "Mini")},
         "In the last 24 hours, Mini ran 2 jobs, all passed."},
        {"all failed", {receipt(false, "", "Mini"), receipt(false, "", "Mini"), receipt(false, "", "Mini")},
         "In the last 24 hours, Mini ran 3 jobs, all failed."},
        {"code-point order", {receipt(true, "", "alpha"), receipt(true, "", "Beta")},
         "In the last 24 hours, Beta ran 1 job, which passed. alpha ran 1 job, which passed."},
        {"canonically equal names form one group",
         {receipt(true, "", "Caf\u00e9"), receipt(false, "", "Cafe\u0301")},
         "In the last 24 hours, Caf\u00e9 ran 2 jobs: 1 passed and 1 failed."},
        {"names differing in case are separate", {receipt(true, "", "mini"), receipt(true, "", "Mini")},
         "In the last 24 hours, Mini ran 1 job, which passed. mini ran 1 job, which passed."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiptRoundup::spoken(c.receipts, kNow, kDay), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace harbinode
