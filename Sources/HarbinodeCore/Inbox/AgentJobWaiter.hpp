#pragma once
// The agent's side of the inbox: waiting for the owner's answer with a deadline (withdrawing the request when
// it passes), and judging an answer into a verdict that does not trust the file blindly.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace harbinode {

inline constexpr const char* kUntrustedNotAnOutcome =
    "The answer file is not a Harbinode outcome, so it does not count as approval.";
inline constexpr const char* kUntrustedNoKey =
    "No owner approval key is pinned, so the receipt cannot be checked. Open the Harbinode app once.";
inline constexpr const char* kUntrustedForeignKey =
    "The receipt is not signed by the owner's approval key. Treat this job as not approved.";
inline constexpr const char* kUntrustedOtherRequest =
    "The receipt is genuine but answers a different request. Treat this job as not approved.";

// What an agent may conclude about its request.
class AgentJobVerdict {
public:
    enum class Kind { approved, declined, rejected, untrusted, withdrawn };

    static AgentJobVerdict approved(SignedJobReceipt receipt) { return AgentJobVerdict(std::move(receipt)); }
    static AgentJobVerdict declined(std::string text) { return AgentJobVerdict(Kind::declined, std::move(text)); }
    static AgentJobVerdict rejected(std::string text) { return AgentJobVerdict(Kind::rejected, std::move(text)); }
    static AgentJobVerdict untrusted(std::string text) { return AgentJobVerdict(Kind::untrusted, std::move(text)); }
    static AgentJobVerdict withdrawn() { return AgentJobVerdict(Kind::withdrawn, {}); }

    Kind kind() const { return kind_; }
    const std::optional<SignedJobReceipt>& receipt() const { return receipt_; }  // approved only
    const std::string& text() const { return text_; }                            // declined, rejected, untrusted

    bool operator==(const AgentJobVerdict&) const = default;

private:
    explicit AgentJobVerdict(SignedJobReceipt receipt) : kind_(Kind::approved), receipt_(std::move(receipt)) {}
    AgentJobVerdict(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::optional<SignedJobReceipt> receipt_;
    std::string text_;
};

using VerifierSource = std::function<std::optional<CapabilityApprovalVerifier>()>;

class AgentJobWaiter {
public:
    // Deadlines are kept on the clock's time since boot, which goes on counting while the machine sleeps.
    AgentJobWaiter(AgentJobInbox inbox, Clock& clock);

    const AgentJobInbox& inbox() const { return inbox_; }

    // Looks for the answer until the deadline (now + timeout), sleeping `poll` between looks; a timeout
    // of zero or less makes no look. At the deadline the request is withdrawn; when that write loses to another
    // answer, that answer is returned. Never fails: without any answer the result is withdrawn.
    AgentJobOutcome waitForOutcome(const Uuid& id, std::chrono::nanoseconds timeout,
                                   std::chrono::nanoseconds poll) const;

    // Absent while no answer file can be read. A finished answer is approved only when the pinned key is the
    // receipt's own key, signed its recomputed canonical bytes, and the receipt names this request.
    std::optional<AgentJobVerdict> verdict(const Uuid& id,
                                           const std::optional<CapabilityApprovalVerifier>& verifier) const;

    // As waitForOutcome, judging each look; the verifier is asked for afresh before every look, so a key
    // published while the agent waits is taken up. The first verdict found is returned, untrusted included.
    AgentJobVerdict waitForVerdict(const Uuid& id, std::chrono::nanoseconds timeout, std::chrono::nanoseconds poll,
                                   const VerifierSource& verifier) const;

private:
    std::chrono::nanoseconds deadlineAfter(std::chrono::nanoseconds timeout) const;
    bool withdraw(const Uuid& id) const;

    AgentJobInbox inbox_;
    Clock& clock_;
};

// The published receipt key as a verifier: the file's text, trimmed, decoded from base64 to a valid 32-byte
// key. Absent when the file is missing, unreadable or malformed.
std::optional<CapabilityApprovalVerifier> receiptVerifierFromFile(const std::string& path);

}  // namespace harbinode
