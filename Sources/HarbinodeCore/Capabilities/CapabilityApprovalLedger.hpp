#pragma once
// Approval tickets, spent once: the worker's record of which owner approvals it has seen, used or revoked.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace harbinode {

// Raw values equal the case names.
enum class CapabilityApprovalDecision {
    allowed,
    requestMismatch,
    targetMismatch,
    expired,
    revoked,
    alreadyConsumed,
    unknown,
};

std::string_view rawValue(CapabilityApprovalDecision decision);
std::optional<CapabilityApprovalDecision> capabilityApprovalDecisionFromRaw(std::string_view raw);
Json toJson(CapabilityApprovalDecision decision);
CapabilityApprovalDecision capabilityApprovalDecisionFromJson(const Json& json);

// Approval tickets with one-use consumption and revocation, in memory only.
// Operations run one at a time; share the ledger by reference. Nothing here throws
// (except allocation failure).
class CapabilityApprovalLedger {
public:
    CapabilityApprovalLedger() = default;
    CapabilityApprovalLedger(const CapabilityApprovalLedger&) = delete;
    CapabilityApprovalLedger& operator=(const CapabilityApprovalLedger&) = delete;

    // Stores the ticket under its id, replacing any earlier one; consumed/revoked marks stay.
    void registerApproval(const CapabilityApproval& approval);

    // A new approval with a fresh v4 id, expiresAt = issuedAt + lifetime, already registered.
    CapabilityApproval issue(const CapabilityRequest& request, const std::string& sourceMacID,
                             const std::string& targetMacID, Timestamp issuedAt, double lifetime);

    // Checks in order: unknown, targetMismatch, requestMismatch, expired, revoked,
    // alreadyConsumed; otherwise allowed. Changes nothing.
    CapabilityApprovalDecision validate(const CapabilityApproval& approval, const CapabilityRequest& request,
                                        std::string_view sourceMacID, std::string_view targetMacID,
                                        Timestamp now) const;
    // Same checks; an allowed answer marks the id consumed in the same operation.
    CapabilityApprovalDecision consume(const CapabilityApproval& approval, const CapabilityRequest& request,
                                       std::string_view sourceMacID, std::string_view targetMacID, Timestamp now);

    // Recorded whether or not a ticket with this id exists.
    void revoke(const Uuid& id);

private:
    CapabilityApprovalDecision check(const CapabilityApproval& approval, const CapabilityRequest& request,
                                     std::string_view sourceMacID, std::string_view targetMacID,
                                     Timestamp now) const;  // caller holds mutex_

    mutable std::mutex mutex_;
    std::unordered_map<Uuid, CapabilityApproval> tickets_;
    std::unordered_set<Uuid> consumed_;
    std::unordered_set<Uuid> revoked_;
};

}  // namespace harbinode

