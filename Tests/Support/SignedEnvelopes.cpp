#include "Support/SignedEnvelopes.hpp"

#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

namespace harbinode::testing {

TmuxCommandEnvelope approvedEnvelope(const TmuxCommand& command, const std::string& sourceMacID,
                                     const std::string& targetMacID, const Ed25519PrivateKey& owner) {
    CapabilityApprovalLedger ledger;
    Timestamp now = nowTimestamp();
    auto approval = ledger.issue(tmuxCapabilityRequest(command, true), sourceMacID, targetMacID, now, 300);
    TmuxCommandEnvelope envelope{.id = Uuid::random(),
                                 .idempotencyKey = "app-" + Uuid::random().upperString(),
                                 .sourceMacID = sourceMacID,
                                 .targetMacID = targetMacID,
                                 .command = command,
                                 .state = TmuxCommandState::approved,
                                 .requiresOwnerApproval = true,
                                 .approval = approval,
                                 .signedApproval = std::nullopt,
                                 .createdAt = now};
    envelope.signedApproval = CapabilityApprovalSigner(owner).sign(approval);
    return envelope;
}

TmuxCommand paneCommand(const std::string& session, const std::string& window, TmuxOperation operation) {
    return TmuxCommand(TmuxPane(TmuxSessionID(session), TmuxWindowID(window), std::nullopt, std::nullopt),
                       std::move(operation));
}

}  // namespace harbinode::testing
