/*
 * Keeps issued approvals in memory and decides whether one may be used for a given request, pair
 * of Macs and time. Approvals enter tickets_ through issue() or registerApproval(); validate() and
 * consume() run the same check(), and consume() also records the use. Revoked and consumed ids are
 * held in sets of their own beside the tickets, and mutex_ guards all three. No signature is
 * checked here.
 */
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

namespace harbinode {

namespace {

using Decision = CapabilityApprovalDecision;
// One table serves both directions, raw text and lookup, so a new decision needs its row here,
// with a text no other row uses.
const RawValueTable<Decision> kDecisionRaw = {
    {Decision::allowed, "allowed"},
    {Decision::requestMismatch, "requestMismatch"},
    {Decision::targetMismatch, "targetMismatch"},
    {Decision::expired, "expired"},
    {Decision::revoked, "revoked"},
    {Decision::alreadyConsumed, "alreadyConsumed"},
    {Decision::unknown, "unknown"},
};

}  // namespace

std::string_view rawValue(CapabilityApprovalDecision decision) {
    return kDecisionRaw.raw(decision);
}

std::optional<CapabilityApprovalDecision> capabilityApprovalDecisionFromRaw(std::string_view raw) {
    return kDecisionRaw.find(raw);
}

Json toJson(CapabilityApprovalDecision decision) { return Json(std::string(rawValue(decision))); }

CapabilityApprovalDecision capabilityApprovalDecisionFromJson(const Json& json) {
    return decodeRawValue(json, "CapabilityApprovalDecision", "CapabilityApprovalDecision", capabilityApprovalDecisionFromRaw);
}

void CapabilityApprovalLedger::registerApproval(const CapabilityApproval& approval) {
    std::lock_guard lock(mutex_);
    // Registering an id again replaces its ticket but leaves the revoked and consumed sets alone,
    // so an id already used stays used.
    tickets_.insert_or_assign(approval.id, approval);
}

// Takes no lock itself; registerApproval() does. With issuedAt 1000 and lifetime 300 the approval
// holds from 1000 up to, but not including, 1300. A lifetime of zero gives an empty window, so it
// answers expired at any time.
CapabilityApproval CapabilityApprovalLedger::issue(const CapabilityRequest& request, const std::string& sourceMacID,
                                                   const std::string& targetMacID, Timestamp issuedAt,
                                                   double lifetime) {
    CapabilityApproval approval{Uuid::random(), CapabilityApproval::digest(request), sourceMacID, targetMacID, issuedAt,
                                issuedAt + lifetime};
    registerApproval(approval);
    return approval;
}

// Takes no lock, so the caller must hold mutex_. The first failing test gives the answer: a ticket
// both expired and revoked reports expired.
CapabilityApprovalDecision CapabilityApprovalLedger::check(const CapabilityApproval& approval,
                                                           const CapabilityRequest& request,
                                                           std::string_view sourceMacID, std::string_view targetMacID,
                                                           Timestamp now) const {
    const auto found = tickets_.find(approval.id);
    // The whole approval is compared, not just its id, so a copy with one altered field is
    // unknown. One with a NaN time never equals its ticket and also ends here.
    if (found == tickets_.end() || !(found->second == approval)) return CapabilityApprovalDecision::unknown;
    const CapabilityApproval& ticket = found->second;
    // A wrong source answers targetMismatch too: there is no separate answer for it.
    if (!sameText(ticket.sourceMacID, sourceMacID) || !sameText(ticket.targetMacID, targetMacID))
        return CapabilityApprovalDecision::targetMismatch;
    // The digest is computed afresh from the request about to run, which ties the ticket to that
    // capability, operation, access and scope.
    if (!sameText(CapabilityApproval::digest(request), ticket.requestDigest))
        return CapabilityApprovalDecision::requestMismatch;
    // Written so that a NaN anywhere counts as outside the window.
    if (!(now >= ticket.issuedAt && now < ticket.expiresAt)) return CapabilityApprovalDecision::expired;
    if (revoked_.count(ticket.id) != 0) return CapabilityApprovalDecision::revoked;
    if (consumed_.count(ticket.id) != 0) return CapabilityApprovalDecision::alreadyConsumed;
    return CapabilityApprovalDecision::allowed;
}

// Changes nothing, so an allowed answer reserves nothing: another thread may consume or revoke the
// ticket right after the lock is released.
CapabilityApprovalDecision CapabilityApprovalLedger::validate(const CapabilityApproval& approval,
                                                              const CapabilityRequest& request,
                                                              std::string_view sourceMacID,
                                                              std::string_view targetMacID, Timestamp now) const {
    std::lock_guard lock(mutex_);
    return check(approval, request, sourceMacID, targetMacID, now);
}

CapabilityApprovalDecision CapabilityApprovalLedger::consume(const CapabilityApproval& approval,
                                                             const CapabilityRequest& request,
                                                             std::string_view sourceMacID,
                                                             std::string_view targetMacID, Timestamp now) {
    // Held across both the check and the insert. If two threads present the same approval, one
    // gets allowed and the other alreadyConsumed.
    std::lock_guard lock(mutex_);
    const auto decision = check(approval, request, sourceMacID, targetMacID, now);
    // A refused attempt does not use the ticket up: after targetMismatch it can still be consumed
    // by a matching call.
    if (decision == CapabilityApprovalDecision::allowed) consumed_.insert(approval.id);
    return decision;
}

void CapabilityApprovalLedger::revoke(const Uuid& id) {
    std::lock_guard lock(mutex_);
    // The id need not be registered. It stays in the set, so an approval registered under it later
    // is refused as well.
    revoked_.insert(id);
}

}  // namespace harbinode

