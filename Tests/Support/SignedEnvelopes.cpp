/*
 * Builds tmux commands aimed at a pane and wraps them in envelopes approved with the owner's key,
 * stamped with the current time.
 */
#include "Support/SignedEnvelopes.hpp"

#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

namespace harbinode::testing {

TmuxCommandEnvelope approvedEnvelope(const TmuxCommand& command, const std::string& sourceMacID,
                                     const std::string& targetMacID, const Ed25519PrivateKey& owner) {
    // The capability request is derived from the same command that the envelope carries.
    TmuxCommandEnvelope envelope =
        issueApprovedEnvelope(command, tmuxCapabilityRequest(command, true), sourceMacID, targetMacID,
                              CapabilityApprovalSigner(owner), "app-", nowTimestamp());
    // The unsigned ticket travels too.
    envelope.approval = envelope.signedApproval->approval;
    return envelope;
}

// Session and window alone name the pane; its other two fields stay unset.
TmuxCommand paneCommand(const std::string& session, const std::string& window, TmuxOperation operation) {
    return TmuxCommand(TmuxPane(TmuxSessionID(session), TmuxWindowID(window), std::nullopt, std::nullopt),
                       std::move(operation));
}

}  // namespace harbinode::testing
