/*
 * Builds the wording of three notices, compares notices, and maps their kinds to and from strings.
 * Each factory settles kind, title, body and thread, then goes through the private constructor, so
 * code outside the class cannot make up a wording of its own. Receipt texts go in unchanged.
 */
#include "HarbinodeCore/Records/JobNotice.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

std::string_view JobNotice::rawValue(Kind kind) {
    switch (kind) {
    case Kind::approvalNeeded: return "approval-needed";
    case Kind::finished: return "finished";
    case Kind::workerConnected: return "worker-connected";
    }
    return "finished";
}

std::optional<JobNotice::Kind> JobNotice::kindFromRaw(std::string_view raw) {
    // Searching through rawValue keeps both directions in step, but a new kind must also join this
    // list to be found. The match is exact: "Finished" gives nullopt.
    for (auto kind : {Kind::approvalNeeded, Kind::finished, Kind::workerConnected}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

JobNotice JobNotice::approvalNeeded(const std::string& title, const std::string& summary, const std::string& nodeName) {
    return JobNotice(Kind::approvalNeeded, "Approve on " + nodeName + "?", title + "\n" + summary, "approvals");
}

JobNotice JobNotice::finished(const JobReceipt& receipt) {
    // " \u00B7 " is space, middle dot, space.
    std::string title = std::string(receipt.succeeded() ? "Passed" : "Failed") + " \u00B7 " + receipt.targetMacName();
    // A failed job on "Studio" gives "Failed · Studio".
    return JobNotice(Kind::finished, std::move(title), receipt.title() + "\n" + receipt.message(), "receipts");
}

JobNotice JobNotice::workerConnected(Timestamp) {
    return JobNotice(Kind::workerConnected, "A paired Mac connected",
                     "It is sending a job it is allowed to send. Receipts stay on that Mac.", "jobs");
}

bool JobNotice::operator==(const JobNotice& other) const {
    return kind_ == other.kind_ && canonicallyEqual(title_, other.title_) && canonicallyEqual(body_, other.body_) &&
           canonicallyEqual(thread_, other.thread_);
}

}  // namespace harbinode
