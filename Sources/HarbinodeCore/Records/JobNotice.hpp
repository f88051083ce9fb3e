#pragma once
// The wording of the three notifications the system shows the owner; showing them is the app's business.
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class JobNotice {
public:
    enum class Kind { approvalNeeded, finished, workerConnected };

    static std::string_view rawValue(Kind kind);  // "approval-needed", "finished", "worker-connected"
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    // "Approve on <mac>?", body "<title>\n<summary>", thread "approvals". Texts used as given.
    static JobNotice approvalNeeded(const std::string& title, const std::string& summary, const std::string& nodeName);
    // "Passed · <mac>" or "Failed · <mac>", body "<title>\n<message>", thread "receipts".
    static JobNotice finished(const JobReceipt& receipt);
    // Always the same notice; the time is not used.
    static JobNotice workerConnected(Timestamp at);

    Kind kind() const { return kind_; }
    const std::string& title() const { return title_; }
    const std::string& body() const { return body_; }
    const std::string& thread() const { return thread_; }

    // Texts compare under canonical equivalence.
    bool operator==(const JobNotice& other) const;

private:
    JobNotice(Kind kind, std::string title, std::string body, std::string thread)
        : kind_(kind), title_(std::move(title)), body_(std::move(body)), thread_(std::move(thread)) {}
    Kind kind_;
    std::string title_;
    std::string body_;
    std::string thread_;
};

}  // namespace harbinode
