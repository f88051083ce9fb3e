#pragma once
// The envelope that carries one approved command to a worker and the acknowledgement that comes back.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/TalkbackSignal.hpp"
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"
#include "HarbinodeCore/Tmux/TmuxObservation.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// Envelope and acknowledgement. Dates follow the channel: numbers in SSH frames, ISO-8601 on
// the development HTTP path. UUIDs are written upper-case and read in either case.
struct TmuxCommandEnvelope {
    Uuid id;
    std::string idempotencyKey;
    std::string sourceMacID;
    std::string targetMacID;
    TmuxCommand command;
    TmuxCommandState state = TmuxCommandState::proposed;
    bool requiresOwnerApproval = true;
    std::optional<CapabilityApproval> approval;
    std::optional<SignedCapabilityApproval> signedApproval;
    Timestamp createdAt = 0;

    Json toJson(DateForm dateForm) const;
    static TmuxCommandEnvelope fromJson(const Json& json, DateForm dateForm);
    bool operator==(const TmuxCommandEnvelope& other) const;
};

struct TmuxCommandAcknowledgement {
    Uuid envelopeID;
    TmuxCommandState state = TmuxCommandState::failed;
    std::optional<TalkbackSignal> signal;
    std::string message;
    std::optional<TmuxObservation> observation;
    Timestamp createdAt = 0;

    Json toJson(DateForm dateForm) const;
    static TmuxCommandAcknowledgement fromJson(const Json& json, DateForm dateForm);
    bool operator==(const TmuxCommandAcknowledgement& other) const;
};

// How long the approval in a coordinator's envelope stays valid, in seconds.
inline constexpr double kEnvelopeApprovalLifetime = 300;

// What a coordinator sends for one command: an "approved" envelope made at `issuedAt`, carrying the owner's
// signed approval of `request` from `issuedAt` for kEnvelopeApprovalLifetime seconds. The approval is issued on a
// ledger of this call alone; the worker's own ledger is the one that spends it. The idempotency key is the prefix
// and a new upper-case UUID. Throws what signing throws (CapabilityApprovalError for an unrepresentable time).
TmuxCommandEnvelope issueApprovedEnvelope(const TmuxCommand& command, const CapabilityRequest& request,
                                          const std::string& sourceMacID, const std::string& targetMacID,
                                          const CapabilityApprovalSigner& owner, std::string_view keyPrefix,
                                          Timestamp issuedAt);

}  // namespace harbinode
