/*
 * Converts node events and pings to and from JSON, and carries them over HTTP. NodeEventClient
 * wraps a ping's JSON text in an event stamped by its clock, and send posts that event and decodes
 * the answer as an event. The enums pass through raw-value tables in both directions. JSON keys
 * and kind strings are shared with the receiver, so they are part of the protocol and not free to
 * rename.
 */
#include "HarbinodeCore/Records/NodeEvent.hpp"

#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

// Both directions of the role mapping read this table, so a new role needs its entry here before
// it can be written or decoded.
const RawValueTable<NodeRole> kNodeRoles{{NodeRole::coordinator, "coordinator"}, {NodeRole::worker, "worker"}};

const RawValueTable<NodeEventKind> kKinds{
    {NodeEventKind::ping, "ping"},
    {NodeEventKind::helloFromMacA, "hello-from-mac-a"},
    {NodeEventKind::workCompleted, "work-completed"},
    {NodeEventKind::beepRequested, "beep-requested"},
    {NodeEventKind::acknowledgement, "acknowledgement"},
};

}  // namespace

std::string_view rawValue(NodeRole role) { return kNodeRoles.raw(role); }
std::optional<NodeRole> nodeRoleFromRaw(std::string_view raw) { return kNodeRoles.find(raw); }
Json toJson(NodeRole role) { return std::string(rawValue(role)); }
// The names handed over are "MacRole", not the C++ type's name; NodeEvent and NodePing likewise
// decode under "MacEvent" and "MacPing".
NodeRole nodeRoleFromJson(const Json& value) { return decodeRawValue(value, "MacRole", "MacRole", nodeRoleFromRaw); }

std::string_view rawValue(NodeEventKind kind) { return kKinds.raw(kind); }
std::optional<NodeEventKind> nodeEventKindFromRaw(std::string_view raw) { return kKinds.find(raw); }
Json toJson(NodeEventKind kind) { return std::string(rawValue(kind)); }
NodeEventKind nodeEventKindFromJson(const Json& value) {
    return decodeRawValue(value, "MacEventKind", "MacEventKind", nodeEventKindFromRaw);
}

Json NodeEvent::toJson(DateForm dates) const {
    Json json = Json::object();
    json["id"] = id.upperString();
    // Qualified because the member toJson hides the free overloads inside this class.
    json["sender"] = harbinode::toJson(sender);
    json["receiver"] = harbinode::toJson(receiver);
    json["kind"] = harbinode::toJson(kind);
    json["payload"] = payload;
    // The three optional fields add a key only when set, so an event without them has six keys:
    // id, sender, receiver, kind, payload and createdAt.
    if (transferID) json["transferID"] = transferID->upperString();
    if (role) json["role"] = harbinode::toJson(*role);
    if (talkback) json["talkback"] = talkbackSignalToJson(*talkback);
    json["createdAt"] = encodeDate(createdAt, dates);
    return json;
}

NodeEvent NodeEvent::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "MacEvent");
    // Starts from the struct's defaults, but each required field below is overwritten or throws,
    // so a default never stands in for missing input.
    NodeEvent event;
    event.id = requireUuid(object, "id");
    event.sender = nodeRoleFromJson(requireKey(object, "sender"));
    event.receiver = nodeRoleFromJson(requireKey(object, "receiver"));
    event.kind = nodeEventKindFromJson(requireKey(object, "kind"));
    event.payload = requireString(object, "payload");
    event.transferID = optionalUuid(object, "transferID");
    if (const Json* role = optionalValue(object, "role")) event.role = workRoleFromJson(*role);
    if (const Json* talkback = optionalValue(object, "talkback")) event.talkback = talkbackSignalFromJson(*talkback);
    event.createdAt = requireDate(object, "createdAt", dates);
    return event;
}

NodePing::NodePing(Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string_view reason)
    : nonce_(nonce), sourceMacID_(std::move(sourceMacID)), targetMacID_(std::move(targetMacID)) {
    // A reason of only spaces or newlines counts as blank and gets the default. Otherwise the
    // untrimmed text is cut by graphemes, not bytes, so an accented letter or emoji is not split
    // at the limit.
    if (trimWhitespaceAndNewlines(reason).empty()) {
        reason_ = kDefaultPingReason;
    } else {
        reason_ = graphemePrefix(reason, kMaximumPingReasonCharacters);
    }
}

Json NodePing::toJson() const {
    Json json = Json::object();
    json["nonce"] = nonce_.upperString();
    json["sourceMacID"] = sourceMacID_;
    json["targetMacID"] = targetMacID_;
    json["reason"] = reason_;
    return json;
}

NodePing NodePing::fromJson(const Json& value) {
    const Json& object = requireObject(value, "MacPing");
    const Uuid nonce = requireUuid(object, "nonce");
    std::string source = requireString(object, "sourceMacID");
    std::string target = requireString(object, "targetMacID");
    // Only a missing or null reason takes the default here. An empty string that was sent stays
    // empty, unlike in the public constructor, because Exact stores the text as it is.
    std::string reason = optionalString(object, "reason").value_or(kDefaultPingReason);
    return NodePing(Exact{}, nonce, std::move(source), std::move(target), std::move(reason));
}

NodeEvent NodeEventClient::send(const NodeEvent& event, const std::string& url) const {
    // The client's timeout goes with each call, and the reply limit is 4 * 1024 * 1024 = 4194304
    // bytes.
    const Json reply = exchangeJSON(*http_, url, event.toJson(DateForm::iso8601),
                                    JSONExchangeOptions{timeout_, kMaximumJSONReplyBytes});
    return NodeEvent::fromJson(reply, DateForm::iso8601);
}

NodeEvent NodeEventClient::ping(const NodePing& ping, const std::string& url) const {
    NodeEvent event;
    event.id = Uuid::random();
    event.sender = NodeRole::coordinator;
    event.receiver = NodeRole::worker;
    event.kind = NodeEventKind::ping;
    // The payload is a string field, so the ping is serialized here and escaped again when the
    // whole event is written; a reader has to parse twice to reach the nonce.
    event.payload = repairUtf8(writeJson(ping.toJson(), kWireDefault));
    event.talkback = TalkbackSignal::completed;
    // Taking the time from the borrowed clock lets a caller fix createdAt; the event ID stays
    // random.
    event.createdAt = clock_->now();
    return send(event, url);
}

}  // namespace harbinode
