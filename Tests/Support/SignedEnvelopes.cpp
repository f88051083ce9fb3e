#include "Support/SignedEnvelopes.hpp"

#include "HarbinodeCore/CapabilityPermissions.hpp"
#include "HarbinodePlatform/Dates.hpp"
#include "HarbinodePlatform/Uuid.hpp"

namespace harbinode::testing {

TmuxCommandEnvelope approvedEnvelope(const TmuxCommand& command, const std::string& sourceMacID,
                                     const std::string& targetMacID, const Ed25519PrivateKey& owner) {
    CapabilityApprovalLedger ledger;
    Timestamp now = nowTimestamp();
    auto approval = ledger.issue(tmuxCapabilityRequest(command, true), sourceMacID, targetMacID, now, 300);
    TmuxCommandEnvelope envelope{Uuid::random(), "app-" + Uuid::random().upperString(), sourceMacID, targetMacID, command};
    envelope.state = TmuxCommandState::approved;
    envelope.requiresOwnerApproval = true;
    envelope.signedApproval = CapabilityApprovalSigner(owner).sign(approval);
    envelope.createdAt = now;
    return envelope;
}

TmuxCommand paneCommand(const std::string& session, const std::string& window, TmuxOperation operation) {
    return TmuxCommand(TmuxPane(TmuxSessionID(session), TmuxWindowID(window), std::nullopt, std::nullopt),
                       std::move(operation));
}

}  // namespace harbinode::testing
