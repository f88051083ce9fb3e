/*
 * Converts events and pings to and from JSON, and posts events to a URL. A ping is first written
 * as JSON text, which becomes the payload string of an event, so it travels as JSON inside JSON.
 * send then passes the event through exchangeJSON and decodes the reply as another event. Roles
 * and kinds travel as the strings in the two tables, which serve both writing and reading.
 */
#include "HarbinodeCore/Records/MacEvent.hpp"

#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <array>

namespace harbinode {

namespace {

// A small two-way table between enum values and their wire strings, searched from the front. A
// value without an entry gives an empty view and an unknown string gives nullopt, so each new
// enumerator needs an entry, and N must grow with it.
template <class Enum, std::size_t N>
struct RawTable {
    std::array<std::pair<Enum, std::string_view>, N> entries;

    std::string_view raw(Enum value) const {
        for (const auto& [e, r] : entries) {
            if (e == value) return r;
        }
        return {};
    }
    std::optional<Enum> find(std::string_view raw) const {
        for (const auto& [e, r] : entries) {
            if (r == raw) return e;
        }
        return std::nullopt;
    }
};

constexpr RawTable<MacRole, 2> kRoles{{{{MacRole::coordinator, "coordinator"}, {MacRole::worker, "worker"}}}};

// These strings are the wire format: changing one makes events from a peer with the old spelling
// fail to decode.
constexpr RawTable<MacEventKind, 5> kKinds{{{
    {MacEventKind::ping, "ping"},
    {MacEventKind::helloFromMacA, "hello-from-mac-a"},
    {MacEventKind::workCompleted, "work-completed"},
    {MacEventKind::beepRequested, "beep-requested"},
    {MacEventKind::acknowledgement, "acknowledgement"},
}}};

}  // namespace

std::string_view rawValue(MacRole role) { return kRoles.raw(role); }
std::optional<MacRole> macRoleFromRaw(std::string_view raw) { return kRoles.find(raw); }
Json toJson(MacRole role) { return std::string(rawValue(role)); }
MacRole macRoleFromJson(const Json& value) {
    const std::string text = stringValue(value, "MacRole");
    const auto role = macRoleFromRaw(text);
    // Matching is exact, so "Worker" is refused just like an unrelated word.
    if (!role) throw JsonDecodeError("Cannot initialize MacRole from invalid String value " + text);
    return *role;
}

std::string_view rawValue(MacEventKind kind) { return kKinds.raw(kind); }
std::optional<MacEventKind> macEventKindFromRaw(std::string_view raw) { return kKinds.find(raw); }
Json toJson(MacEventKind kind) { return std::string(rawValue(kind)); }
MacEventKind macEventKindFromJson(const Json& value) {
    const std::string text = stringValue(value, "MacEventKind");
    const auto kind = macEventKindFromRaw(text);
    if (!kind) throw JsonDecodeError("Cannot initialize MacEventKind from invalid String value " + text);
    return *kind;
}

Json MacEvent::toJson(DateForm dates) const {
    Json json = Json::object();
    json["id"] = id.upperString();
    // The namespace prefix is needed: inside this member the plain name finds MacEvent::toJson,
    // which hides the free functions for the enums.
    json["sender"] = harbinode::toJson(sender);
    json["receiver"] = harbinode::toJson(receiver);
    json["kind"] = harbinode::toJson(kind);
    json["payload"] = payload;
    if (transferID) json["transferID"] = transferID->upperString();
    if (role) json["role"] = harbinode::toJson(*role);
    if (talkback) json["talkback"] = talkbackSignalToJson(*talkback);
    json["createdAt"] = encodeDate(createdAt, dates);
    return json;
}

// Fields are read from top to bottom and the first bad one throws, so the caller never receives a
// half-filled event.
MacEvent MacEvent::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "MacEvent");
    MacEvent event;
    event.id = requireUuid(object, "id");
    event.sender = macRoleFromJson(requireKey(object, "sender"));
    event.receiver = macRoleFromJson(requireKey(object, "receiver"));
    event.kind = macEventKindFromJson(requireKey(object, "kind"));
    event.payload = requireString(object, "payload");
    event.transferID = optionalUuid(object, "transferID");
    // The pointer is null when the key is missing or null, which leaves the field absent.
    if (const Json* role = optionalValue(object, "role")) event.role = macWorkRoleFromJson(*role);
    if (const Json* talkback = optionalValue(object, "talkback")) event.talkback = talkbackSignalFromJson(*talkback);
    event.createdAt = requireDate(object, "createdAt", dates);
    return event;
}

MacPing::MacPing(Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string_view reason)
    : nonce_(nonce), sourceMacID_(std::move(sourceMacID)), targetMacID_(std::move(targetMacID)) {
    // The trimmed text only decides whether the reason is blank. " hi " is stored with its spaces,
    // and a 200-character reason is cut to 160.
    if (trimWhitespaceAndNewlines(reason).empty()) {
        reason_ = kDefaultPingReason;
    } else {
        reason_ = graphemePrefix(reason, kMaximumPingReasonCharacters);
    }
}

Json MacPing::toJson() const {
    Json json = Json::object();
    json["nonce"] = nonce_.upperString();
    json["sourceMacID"] = sourceMacID_;
    json["targetMacID"] = targetMacID_;
    json["reason"] = reason_;
    return json;
}

MacPing MacPing::fromJson(const Json& value) {
    const Json& object = requireObject(value, "MacPing");
    const Uuid nonce = requireUuid(object, "nonce");
    std::string source = requireString(object, "sourceMacID");
    std::string target = requireString(object, "targetMacID");
    std::string reason = optionalString(object, "reason").value_or(kDefaultPingReason);
    // The Exact tag picks the private constructor, which neither replaces blanks nor cuts. A
    // received 200-character reason stays whole, so decoding does not alter what the sender wrote.
    return MacPing(Exact{}, nonce, std::move(source), std::move(target), std::move(reason));
}

MacEvent MacEventClient::send(const MacEvent& event, const std::string& url) const {
    // The receiver must answer with a complete event whose dates are ISO-8601 too; any other JSON
    // fails in fromJson even after a 2xx status.
    const Json reply = exchangeJSON(*http_, url, event.toJson(DateForm::iso8601),
                                    JSONExchangeOptions{timeout_, kMaximumJSONReplyBytes});
    return MacEvent::fromJson(reply, DateForm::iso8601);
}

MacEvent MacEventClient::ping(const MacPing& ping, const std::string& url) const {
    MacEvent event;
    // The event gets its own random ID, separate from the ping's nonce, which travels inside the
    // payload.
    event.id = Uuid::random();
    event.sender = MacRole::coordinator;
    event.receiver = MacRole::worker;
    event.kind = MacEventKind::ping;
    event.payload = repairUtf8(writeJson(ping.toJson(), kWireDefault));
    event.talkback = TalkbackSignal::completed;
    event.createdAt = nowTimestamp();
    return send(event, url);
}

}  // namespace harbinode
