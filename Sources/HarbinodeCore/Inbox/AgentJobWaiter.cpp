/*
 * Polls the inbox for an agent until an answer appears or the deadline passes, and turns an answer
 * file into a verdict. Both waits share one shape: fix the deadline, look, sleep, and at the end
 * try to store a withdrawal. Since an answer is stored only once, a withdrawal that fails may mean
 * another answer came first, so each wait then looks one last time.
 */
#include "HarbinodeCore/Inbox/AgentJobWaiter.hpp"

#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

// The clock is held by reference and must outlive the waiter.
AgentJobWaiter::AgentJobWaiter(AgentJobInbox inbox, Clock& clock) : inbox_(std::move(inbox)), clock_(clock) {}

std::chrono::nanoseconds AgentJobWaiter::deadlineAfter(std::chrono::nanoseconds timeout) const {
    const auto now = clock_.sinceBoot();
    // A timeout too large to add means no deadline within reach, not one in the past.
    if (timeout > std::chrono::nanoseconds::max() - now) return std::chrono::nanoseconds::max();
    return now + timeout;
}

bool AgentJobWaiter::withdraw(const Uuid& id) const {
    try {
        inbox_.answer(id, AgentJobOutcome::withdrawn());
        return true;
    } catch (const std::exception&) {
        return false;  // most often the owner's answer was linked first
    }
}

AgentJobOutcome AgentJobWaiter::waitForOutcome(const Uuid& id, std::chrono::nanoseconds timeout,
                                               std::chrono::nanoseconds poll) const {
    const auto deadline = deadlineAfter(timeout);
    // The last sleep may run past the deadline by up to one poll. An answer that lands during it
    // is missed by the loop, but it makes the withdrawal fail and is picked up by the final look.
    while (clock_.sinceBoot() < deadline) {
        // An answer file that does not decode counts as absent here, so the wait goes on;
        // waitForVerdict would end at once with untrusted.
        if (auto found = inbox_.outcome(id)) return std::move(*found);
        clock_.sleepFor(poll);
    }
    if (withdraw(id)) return AgentJobOutcome::withdrawn();
    if (auto found = inbox_.outcome(id)) return std::move(*found);
    return AgentJobOutcome::withdrawn();
}

std::optional<AgentJobVerdict> AgentJobWaiter::verdict(
    const Uuid& id, const std::optional<CapabilityApprovalVerifier>& verifier) const {
    // Works from the raw bytes, because outcome() gives the same absent result for a missing file
    // and for one that does not decode, and only the second is untrusted.
    const std::optional<std::string> contents = inbox_.outcomeBytes(id);
    if (!contents) return std::nullopt;

    std::optional<AgentJobOutcome> outcome;
    try {
        outcome = AgentJobOutcome::fromJson(parseJson(*contents));
    } catch (const std::exception&) {
        return AgentJobVerdict::untrusted(kUntrustedNotAnOutcome);
    }
    // Only a finished outcome can lead to approval, so the other kinds are passed on without any
    // signature check.
    switch (outcome->kind()) {
    case AgentJobOutcome::Kind::declined:
        return AgentJobVerdict::declined(outcome->text());
    case AgentJobOutcome::Kind::rejected:
        return AgentJobVerdict::rejected(outcome->text());
    case AgentJobOutcome::Kind::withdrawn:
        return AgentJobVerdict::withdrawn();
    case AgentJobOutcome::Kind::finished:
        break;
    }
    // A finished outcome is built only from a receipt, so the optional holds a value here.
    const SignedJobReceipt& receipt = *outcome->receipt();
    if (!verifier) return AgentJobVerdict::untrusted(kUntrustedNoKey);
    // The key is compared before the signature is checked, so a receipt validly signed by any other key fails.
    if (receipt.signerPublicKey() != verifier->publicKeyRepresentation())
        return AgentJobVerdict::untrusted(kUntrustedForeignKey);
    // The signed bytes are recomputed from the decoded receipt; the file's own spelling plays no part.
    if (!verifier->verify(receipt)) return AgentJobVerdict::untrusted(kUntrustedForeignKey);
    // A correctly signed receipt filed under another request's id stops here, as the id inside it
    // must equal the one asked about.
    if (receipt.receipt().agentRequestID() != id) return AgentJobVerdict::untrusted(kUntrustedOtherRequest);
    return AgentJobVerdict::approved(receipt);
}

AgentJobVerdict AgentJobWaiter::waitForVerdict(const Uuid& id, std::chrono::nanoseconds timeout,
                                               std::chrono::nanoseconds poll, const VerifierSource& verifier) const {
    const auto deadline = deadlineAfter(timeout);
    while (clock_.sinceBoot() < deadline) {
        if (auto found = verdict(id, verifier())) return std::move(*found);
        clock_.sleepFor(poll);
    }
    if (withdraw(id)) return AgentJobVerdict::withdrawn();
    if (auto found = verdict(id, verifier())) return std::move(*found);
    // Reached when the withdrawal could not be stored and no answer can be read either.
    return AgentJobVerdict::withdrawn();
}

std::optional<CapabilityApprovalVerifier> receiptVerifierFromFile(const std::string& path) {
    try {
        const auto contents = readSafeFileIfExists(path, kOneLineFileRule);
        if (!contents) return std::nullopt;
        const auto key = base64Decode(trimWhitespaceAndNewlines(*contents));
        // The length is checked on the decoded bytes, not on the text: 32 bytes take 44 characters
        // in padded base64.
        if (!key || key->size() != 32) return std::nullopt;
        return CapabilityApprovalVerifier(*key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace harbinode
