#include "HarbinodeCore/Records/ReceiptSpeech.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <cstddef>

namespace harbinode {

namespace {

constexpr std::size_t kSpokenMessageLimit = 120;

// True when the last user-perceived character is exactly ".", "!" or "?" (not, say, "?" joined
// with a prepended mark into one character).
bool endsWithSentencePunctuation(const std::string& text) {
    if (text.empty()) return false;
    const char last = text.back();
    if (last != '.' && last != '!' && last != '?') return false;
    const std::string_view head(text.data(), text.size() - 1);
    return graphemeCount(text) == graphemeCount(head) + 1;
}

// English agreement of the counted noun: 1 job, 2 jobs.
std::string jobCount(std::size_t count) { return std::to_string(count) + (count == 1 ? " job" : " jobs"); }

}  // namespace

std::string spokenResult(const JobReceipt& receipt) {
    if (receipt.succeeded()) return receipt.title() + " passed.";
    const std::string message = trimWhitespaceAndNewlines(receipt.message());
    // A carriage return and line feed pair counts as a line break too: it holds a line feed.
    if (!message.empty() && graphemeCount(message) <= kSpokenMessageLimit && message.find('\n') == std::string::npos) {
        return receipt.title() + " failed. " + message + (endsWithSentencePunctuation(message) ? "" : ".");
    }
    return receipt.title() + " failed. Open the receipt for details.";
}

std::string ReceiptRoundup::spoken(const std::vector<JobReceipt>& receipts, Timestamp now, double window) {
    struct Group {
        std::string name;  // as spelt by the first receipt of the group
        std::size_t total = 0;
        std::size_t passed = 0;
    };
    std::vector<Group> groups;
    for (const auto& receipt : receipts) {
        const Timestamp finishedAt = receipt.finishedAt();
        if (!(finishedAt <= now && now - finishedAt <= window)) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return canonicallyEqual(g.name, receipt.targetMacName());
        });
        if (group == groups.end()) {
            groups.push_back(Group{receipt.targetMacName()});
            group = std::prev(groups.end());
        }
        ++group->total;
        if (receipt.succeeded()) ++group->passed;
    }
    if (groups.empty()) return "No jobs ran in the last 24 hours.";

    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return canonicalLess(a.name, b.name); });

    std::string text = "In the last 24 hours,";
    for (const auto& group : groups) {
        text += " " + group.name + " ran " + jobCount(group.total);
        if (group.total == 1) {
            text += group.passed == 1 ? ", which passed." : ", which failed.";
        } else if (group.passed == group.total) {
            text += ", all passed.";
        } else if (group.passed == 0) {
            text += ", all failed.";
        } else {
            text += ": " + std::to_string(group.passed) + " passed and " + std::to_string(group.total - group.passed) +
                    " failed.";
        }
    }
    return text;
}

}  // namespace harbinode
