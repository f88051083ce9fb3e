/*
 * Converts app delivery requests, receipts and simulator messages to and from JSON, and compares
 * them. Each toJson has a fromJson that reads the same keys, so a key changed on one side must be
 * changed on the other. The DateForm argument is handed down to every date, nested ones included,
 * and has to be the same for writing and reading. Delivery states travel as the texts of rawValue,
 * which also drive the reverse lookup.
 */
#include "HarbinodeCore/Fleet/AppDeliveryModels.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

namespace harbinode {

namespace {

// The reverse lookup searches this list. A new state left out of it could be written to JSON but
// not read back.
constexpr AppDeliveryState kAllDeliveryStates[] = {AppDeliveryState::proposed,    AppDeliveryState::approved,
                                                   AppDeliveryState::transferred, AppDeliveryState::building,
                                                   AppDeliveryState::launched,    AppDeliveryState::failed};

}  // namespace

// These texts are the JSON form of a state, so changing one makes data written earlier unreadable
// for that state.
std::string_view rawValue(AppDeliveryState state) {
    switch (state) {
    case AppDeliveryState::proposed: return "proposed";
    case AppDeliveryState::approved: return "approved";
    case AppDeliveryState::transferred: return "transferred";
    case AppDeliveryState::building: return "building";
    case AppDeliveryState::launched: return "launched";
    case AppDeliveryState::failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which is then written as a failure.
    return "failed";
}

std::optional<AppDeliveryState> appDeliveryStateFromRaw(std::string_view raw) {
    for (auto state : kAllDeliveryStates) {
        // Comparing against rawValue keeps a single table of texts for both directions. The match
        // is exact: "launched" is found, "Launched" gives nullopt.
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

Json toJson(AppDeliveryState state) { return std::string(rawValue(state)); }

AppDeliveryState appDeliveryStateFromJson(const Json& value) {
    return decodeRawValue(value, "state", "AppDeliveryState", appDeliveryStateFromRaw);
}

// --- AppDeliveryRequest ----------------------------------------------------------------------

Json AppDeliveryRequest::toJson(DateForm dates) const {
    Json object = Json::object();
    object["id"] = id.upperString();
    object["idempotencyKey"] = idempotencyKey;
    object["appName"] = appName;
    object["bundleID"] = bundleID;
    object["sourceCheckout"] = sourceCheckout;
    object["sourceCommit"] = sourceCommit;
    object["targetMacID"] = targetMacID;
    // An unset value leaves the key out altogether instead of writing null.
    if (simulatorUDID) object["simulatorUDID"] = *simulatorUDID;
    object["requiresOwnerApproval"] = requiresOwnerApproval;
    object["createdAt"] = encodeDate(createdAt, dates);
    return object;
}

AppDeliveryRequest AppDeliveryRequest::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "AppDeliveryRequest");
    // The values are matched to fields by position, not by name. Six strings stand in a row here,
    // so swapping two of them, or reordering those fields in the struct, would still compile and
    // silently mix up the data. Braced initialisers run in written order, so id is read first when
    // several keys are bad.
    return AppDeliveryRequest{requireUuid(json, "id"),
                              requireString(json, "idempotencyKey"),
                              requireString(json, "appName"),
                              requireString(json, "bundleID"),
                              requireString(json, "sourceCheckout"),
                              requireString(json, "sourceCommit"),
                              requireString(json, "targetMacID"),
                              optionalString(json, "simulatorUDID"),
                              requireBool(json, "requiresOwnerApproval"),
                              requireDate(json, "createdAt", dates)};
}

bool AppDeliveryRequest::operator==(const AppDeliveryRequest& other) const {
    // Compares field by field, with texts going through sameText and the other values through ==.
    // A new field has to be added here by hand, or two requests that differ only in it would count
    // as equal.
    return id == other.id && sameText(idempotencyKey, other.idempotencyKey) && sameText(appName, other.appName) &&
           sameText(bundleID, other.bundleID) && sameText(sourceCheckout, other.sourceCheckout) &&
           sameText(sourceCommit, other.sourceCommit) && sameText(targetMacID, other.targetMacID) &&
           sameOptionalText(simulatorUDID, other.simulatorUDID) &&
           requiresOwnerApproval == other.requiresOwnerApproval && createdAt == other.createdAt;
}

// --- SimulatorMessage ------------------------------------------------------------------------

Json SimulatorMessage::toJson(DateForm dates) const {
    Json object = Json::object();
    object["id"] = id.upperString();
    object["senderMacID"] = senderMacID;
    object["receiverMacID"] = receiverMacID;
    object["channel"] = channel;
    object["body"] = body;
    object["createdAt"] = encodeDate(createdAt, dates);
    return object;
}

SimulatorMessage SimulatorMessage::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "SimulatorMessage");
    // Filled by position as well: exchanging sender and receiver would compile without complaint.
    return SimulatorMessage{requireUuid(json, "id"),           requireString(json, "senderMacID"),
                            requireString(json, "receiverMacID"), requireString(json, "channel"),
                            requireString(json, "body"),          requireDate(json, "createdAt", dates)};
}

bool SimulatorMessage::operator==(const SimulatorMessage& other) const {
    // The id alone does not decide: two messages with the same id but different bodies are
    // unequal.
    return id == other.id && sameText(senderMacID, other.senderMacID) &&
           sameText(receiverMacID, other.receiverMacID) && sameText(channel, other.channel) &&
           sameText(body, other.body) && createdAt == other.createdAt;
}

// --- AppDeliveryReceipt ----------------------------------------------------------------------

Json AppDeliveryReceipt::toJson(DateForm dates) const {
    Json object = Json::object();
    object["id"] = id.upperString();
    object["requestID"] = requestID.upperString();
    object["appName"] = appName;
    object["bundleID"] = bundleID;
    object["targetMacID"] = targetMacID;
    if (simulatorUDID) object["simulatorUDID"] = *simulatorUDID;
    // The qualification is needed because the member toJson hides the free function of that name
    // inside this class.
    object["state"] = harbinode::toJson(state);
    if (buildOutputSummary) object["buildOutputSummary"] = *buildOutputSummary;
    // The nested message gets the same date form as the receipt, since fromJson reads both with
    // one form.
    if (simulatorMessage) object["simulatorMessage"] = simulatorMessage->toJson(dates);
    object["createdAt"] = encodeDate(createdAt, dates);
    return object;
}

AppDeliveryReceipt AppDeliveryReceipt::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "AppDeliveryReceipt");
    // std::nullopt holds the place of simulatorMessage, which is filled in below once the rest has
    // been read. Leaving it out would shift the date into the wrong position.
    AppDeliveryReceipt receipt{requireUuid(json, "id"),
                               requireUuid(json, "requestID"),
                               requireString(json, "appName"),
                               requireString(json, "bundleID"),
                               requireString(json, "targetMacID"),
                               optionalString(json, "simulatorUDID"),
                               appDeliveryStateFromJson(requireKey(json, "state")),
                               optionalString(json, "buildOutputSummary"),
                               std::nullopt,
                               requireDate(json, "createdAt", dates)};
    // A receipt without a message keeps the empty optional. A message that is present is decoded
    // in full, so an error thrown for one of its keys fails the whole receipt.
    if (const Json* message = optionalValue(json, "simulatorMessage")) {
        receipt.simulatorMessage = SimulatorMessage::fromJson(*message, dates);
    }
    return receipt;
}

bool AppDeliveryReceipt::operator==(const AppDeliveryReceipt& other) const {
    // The optional messages compare equal when both are empty, unequal when just one is, and
    // otherwise by SimulatorMessage's own operator.
    return id == other.id && requestID == other.requestID && sameText(appName, other.appName) &&
           sameText(bundleID, other.bundleID) && sameText(targetMacID, other.targetMacID) &&
           sameOptionalText(simulatorUDID, other.simulatorUDID) && state == other.state &&
           sameOptionalText(buildOutputSummary, other.buildOutputSummary) &&
           simulatorMessage == other.simulatorMessage && createdAt == other.createdAt;
}

}  // namespace harbinode
