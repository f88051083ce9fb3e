/*
 * Turns command envelopes and their acknowledgements into JSON and back, compares them, and builds
 * the approved envelope that carries one command out. Each writer and its reader share the same
 * keys, and both must be given the same date form, because the form is passed down by the caller
 * and is not recorded as a field. Optional parts are left out of the JSON when absent and come
 * back as absent. Reading goes through local values first, so a failure anywhere leaves no
 * half-filled object.
 */
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"

#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"

namespace harbinode {

Json TmuxCommandEnvelope::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["id"] = id.upperString();
    json["idempotencyKey"] = idempotencyKey;
    json["sourceMacID"] = sourceMacID;
    json["targetMacID"] = targetMacID;
    json["command"] = command.toJson();
    // The namespace qualifier is needed: inside this member function a plain toJson would find the
    // member and hide the free function for states.
    json["state"] = harbinode::toJson(state);
    json["requiresOwnerApproval"] = requiresOwnerApproval;
    // An absent approval writes no key at all, not a null. An envelope from issueApprovedEnvelope
    // therefore has "signedApproval" but no "approval".
    if (approval) json["approval"] = approval->toJson(dateForm);
    if (signedApproval) json["signedApproval"] = signedApproval->toJson(dateForm);
    json["createdAt"] = encodeDate(createdAt, dateForm);
    return json;
}

TmuxCommandEnvelope TmuxCommandEnvelope::fromJson(const Json& json, DateForm dateForm) {
    requireObject(json, "TmuxCommandEnvelope");
    const Uuid id = requireUuid(json, "id");
    std::string idempotencyKey = requireString(json, "idempotencyKey");
    std::string sourceMacID = requireString(json, "sourceMacID");
    std::string targetMacID = requireString(json, "targetMacID");
    // This rebuilds the command through its constructor rules, so a well-formed JSON text with a
    // forbidden path or text still fails here, with RemotePaneError instead of a decode error.
    TmuxCommand command = TmuxCommand::fromJson(requireKey(json, "command"));
    const TmuxCommandState state = tmuxCommandStateFromJson(requireKey(json, "state"));
    const bool requiresOwnerApproval = requireBool(json, "requiresOwnerApproval");
    std::optional<CapabilityApproval> approval;
    if (const Json* value = optionalValue(json, "approval")) approval = CapabilityApproval::fromJson(*value, dateForm);
    std::optional<SignedCapabilityApproval> signedApproval;
    if (const Json* value = optionalValue(json, "signedApproval")) {
        signedApproval = SignedCapabilityApproval::fromJson(*value, dateForm);
    }
    const Timestamp createdAt = requireDate(json, "createdAt", dateForm);
    // The values are matched to fields by position, in the order the struct declares them. Source
    // and target are both strings, so swapping them would still compile.
    return TmuxCommandEnvelope{id,
                               std::move(idempotencyKey),
                               std::move(sourceMacID),
                               std::move(targetMacID),
                               std::move(command),
                               state,
                               requiresOwnerApproval,
                               std::move(approval),
                               std::move(signedApproval),
                               createdAt};
}

// Written out because texts are compared with sameText and not with the string's own equality. A
// field added to the struct must be added here too, or envelopes that differ only in it would
// count as equal.
bool TmuxCommandEnvelope::operator==(const TmuxCommandEnvelope& other) const {
    return id == other.id && sameText(idempotencyKey, other.idempotencyKey) &&
           sameText(sourceMacID, other.sourceMacID) && sameText(targetMacID, other.targetMacID) &&
           command == other.command && state == other.state && requiresOwnerApproval == other.requiresOwnerApproval &&
           approval == other.approval && signedApproval == other.signedApproval && createdAt == other.createdAt;
}

Json TmuxCommandAcknowledgement::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["envelopeID"] = envelopeID.upperString();
    json["state"] = harbinode::toJson(state);
    if (signal) json["signal"] = talkbackSignalToJson(*signal);
    json["message"] = message;
    // Like the signal, the observation is written only when there is one; state and message are
    // always present.
    if (observation) json["observation"] = observation->toJson();
    json["createdAt"] = encodeDate(createdAt, dateForm);
    return json;
}

TmuxCommandAcknowledgement TmuxCommandAcknowledgement::fromJson(const Json& json, DateForm dateForm) {
    requireObject(json, "TmuxCommandAcknowledgement");
    const Uuid envelopeID = requireUuid(json, "envelopeID");
    const TmuxCommandState state = tmuxCommandStateFromJson(requireKey(json, "state"));
    // Stays empty when the key yields no value, so an acknowledgement without a signal is still
    // accepted.
    std::optional<TalkbackSignal> signal;
    if (const Json* value = optionalValue(json, "signal")) signal = talkbackSignalFromJson(*value);
    std::string message = requireString(json, "message");
    std::optional<TmuxObservation> observation;
    if (const Json* value = optionalValue(json, "observation")) observation = TmuxObservation::fromJson(*value);
    const Timestamp createdAt = requireDate(json, "createdAt", dateForm);
    return TmuxCommandAcknowledgement{envelopeID, state, signal, std::move(message), std::move(observation), createdAt};
}

// Follows the same pattern as the envelope: the message goes through sameText, and a new field has
// to be listed by hand.
bool TmuxCommandAcknowledgement::operator==(const TmuxCommandAcknowledgement& other) const {
    return envelopeID == other.envelopeID && state == other.state && signal == other.signal &&
           sameText(message, other.message) && observation == other.observation && createdAt == other.createdAt;
}

// The request is used as given and is not derived from the command here. The caller must pass the
// one that belongs to this command, as tmuxCapabilityRequest builds it, since the worker rebuilds
// the request for itself.
TmuxCommandEnvelope issueApprovedEnvelope(const TmuxCommand& command, const CapabilityRequest& request,
                                          const std::string& sourceMacID, const std::string& targetMacID,
                                          const CapabilityApprovalSigner& owner, std::string_view keyPrefix,
                                          Timestamp issuedAt) {
    CapabilityApprovalLedger ledger;
    const CapabilityApproval approval =
        ledger.issue(request, sourceMacID, targetMacID, issuedAt, kEnvelopeApprovalLifetime);
    // The id and the idempotency key come from two separate random UUIDs, so neither can be worked
    // out from the other. The approval travels only in its signed form, which is why the plain
    // slot is empty. Both the approval and createdAt start at issuedAt, so the approval ends 300
    // seconds after the envelope's own date.
    return TmuxCommandEnvelope{Uuid::random(),
                               std::string(keyPrefix) + Uuid::random().upperString(),
                               sourceMacID,
                               targetMacID,
                               command,
                               TmuxCommandState::approved,
                               true,
                               std::nullopt,
                               owner.sign(approval),
                               issuedAt};
}

}  // namespace harbinode
