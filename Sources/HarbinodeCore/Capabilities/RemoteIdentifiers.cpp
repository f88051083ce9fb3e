/*
 * Checks the names and numbers that point to a tmux pane or an SSH destination, and converts them
 * to and from JSON. The public constructors throw RemotePaneError on bad input, while JSON reading
 * takes names and endpoints as they are and sends numbers through the checking constructors.
 * Stored names can therefore hold non-ASCII text, so equality and hashing share helpers that treat
 * canonically equivalent spellings as one text. A pane joins these parts and takes its JSON and
 * its hash from theirs.
 */
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"

#include "HarbinodeCore/Capabilities/HandoffCommands.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and the bytes of a non-ASCII
// character fail.
bool isSafeNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

std::string requireValueText(const Json& json, std::string_view what) {
    const Json& object = requireObject(json, what);
    return requireString(object, "value");
}

Json valueObject(const std::string& value) {
    Json json = Json::object();
    json["value"] = value;
    return json;
}

}  // namespace

// The text is a static literal, so the pointer stays valid after the exception is gone.
const char* RemotePaneError::what() const noexcept { return kRemotePaneInvalidRequestDescription; }

bool isSafeTmuxName(std::string_view text) {
    // all_of is true for an empty range, so emptiness needs its own test.
    return !text.empty() && std::all_of(text.begin(), text.end(), isSafeNameCharacter);
}

std::size_t canonicalTextHash(std::string_view text) {
    // Canonically equal texts must hash alike, so non-ASCII text is hashed in its NFC form.
    if (isAscii(text)) return std::hash<std::string_view>{}(text);
    try {
        // The standard gives string and string_view equal hashes for equal text. The Kelvin sign
        // U+212A, whose NFC form is "K", thus hashes like plain "K" from the ASCII path.
        return std::hash<std::string>{}(nfc(text));
    } catch (...) {
        // The std::hash specialisations that call this are noexcept, so an exception escaping here
        // would end the program.
        return text.size();
    }
}

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Both sides must be ASCII to settle it here: "K" and U+212A differ in bytes, yet are
    // canonically equal.
    if (isAscii(a) && isAscii(b)) return false;
    return canonicallyEqual(a, b);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // The check above leaves both present or both absent, so b holds a value whenever a does.
    return !a || sameText(*a, *b);
}

bool sameTextTable(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& entryOfA : a) {
        const std::string& name = entryOfA.first;
        // The map orders names by bytes, so this finds only the identical spelling; the linear
        // scan below is the slower fallback.
        auto it = b.find(name);
        if (it == b.end()) {
            // A canonically equal name may be spelt in another normalisation form.
            it = std::find_if(b.begin(), b.end(), [&](const auto& entry) { return sameText(entry.first, name); });
            if (it == b.end()) return false;
        }
        if (!sameText(it->second, entryOfA.second)) return false;
    }
    return true;
}

// --- TmuxSessionID / TmuxWindowID -------------------------------------------------------

TmuxSessionID::TmuxSessionID(std::string value) : value_(std::move(value)) {
    // Tests the member, because the parameter has already been moved from.
    if (!isSafeTmuxName(value_)) throw RemotePaneError::invalidRequest();
}

Json TmuxSessionID::toJson() const { return valueObject(value_); }

TmuxSessionID TmuxSessionID::fromJson(const Json& json) {
    // The Unchecked tag picks the private constructor, so an empty or non-ASCII name is kept
    // rather than refused.
    return TmuxSessionID(Unchecked{}, requireValueText(json, "TmuxSessionID"));
}

bool TmuxSessionID::operator==(const TmuxSessionID& other) const { return sameText(value_, other.value_); }

TmuxWindowID::TmuxWindowID(std::string value) : value_(std::move(value)) {
    if (!isSafeTmuxName(value_)) throw RemotePaneError::invalidRequest();
}

Json TmuxWindowID::toJson() const { return valueObject(value_); }

TmuxWindowID TmuxWindowID::fromJson(const Json& json) {
    return TmuxWindowID(Unchecked{}, requireValueText(json, "TmuxWindowID"));
}

bool TmuxWindowID::operator==(const TmuxWindowID& other) const { return sameText(value_, other.value_); }

// --- Numeric identifiers ----------------------------------------------------------------

TmuxPaneIndex::TmuxPaneIndex(std::int64_t value) : value_(value) {
    if (value_ < 0) throw RemotePaneError::invalidRequest();
}

std::string TmuxPaneIndex::description() const { return std::to_string(value_); }

Json TmuxPaneIndex::toJson() const { return Json(value_); }

// Goes through the public constructor, so -1 in JSON throws just as it does in code.
TmuxPaneIndex TmuxPaneIndex::fromJson(const Json& json) { return TmuxPaneIndex(int64Value(json, "index")); }

TmuxPaneID::TmuxPaneID(std::int64_t value) : value_(value) {
    if (value_ < 0) throw RemotePaneError::invalidRequest();
}

std::string TmuxPaneID::description() const {
    // Appended, not "%" + a temporary: GCC 12 misreads that insertion as an overlapping copy.
    std::string text = "%";
    text += std::to_string(value_);
    return text;
}

Json TmuxPaneID::toJson() const { return Json(value_); }

TmuxPaneID TmuxPaneID::fromJson(const Json& json) { return TmuxPaneID(int64Value(json, "id")); }

TmuxCaptureLineLimit::TmuxCaptureLineLimit(std::int64_t value) : value_(value) {
    // Both ends are allowed: 1 and 200 pass, 0 and 201 throw.
    if (value_ < kMinimum || value_ > kMaximum) throw RemotePaneError::invalidRequest();
}

Json TmuxCaptureLineLimit::toJson() const { return Json(value_); }

TmuxCaptureLineLimit TmuxCaptureLineLimit::fromJson(const Json& json) {
    return TmuxCaptureLineLimit(int64Value(json, "lines"));
}

// --- NodeEndpoint ------------------------------------------------------------------------

NodeEndpoint::NodeEndpoint(std::string value) : value_(std::move(value)) {
    // The command set is built only for the checks it makes on the target, then discarded. A
    // refusal is turned into this module's own error; exceptions of other types pass through
    // unchanged.
    try {
        (void)HandoffCommandSet::forTarget(value_, SSHAuthenticationMode::keychainOpenSSH);
    } catch (const HandoffCommandError&) {
        throw RemotePaneError::invalidRequest();
    }
}

Json NodeEndpoint::toJson() const { return valueObject(value_); }

NodeEndpoint NodeEndpoint::fromJson(const Json& json) {
    return NodeEndpoint(Unchecked{}, requireValueText(json, "MacEndpoint"));
}

bool NodeEndpoint::operator==(const NodeEndpoint& other) const { return sameText(value_, other.value_); }

// --- TmuxPane ---------------------------------------------------------------------------

Json TmuxPane::toJson() const {
    Json json = Json::object();
    json["session"] = session_.toJson();
    json["window"] = window_.toJson();
    if (index_) json["index"] = index_->toJson();
    if (id_) json["id"] = id_->toJson();
    return json;
}

TmuxPane TmuxPane::fromJson(const Json& json) {
    const Json& object = requireObject(json, "TmuxPane");
    // Session and window go through requireKey, unlike index and id, which may be missing.
    auto session = TmuxSessionID::fromJson(requireKey(object, "session"));
    auto window = TmuxWindowID::fromJson(requireKey(object, "window"));
    std::optional<TmuxPaneIndex> index;
    if (const Json* value = optionalValue(object, "index")) index = TmuxPaneIndex::fromJson(*value);
    std::optional<TmuxPaneID> id;
    if (const Json* value = optionalValue(object, "id")) id = TmuxPaneID::fromJson(*value);
    return TmuxPane(std::move(session), std::move(window), index, id);
}

}  // namespace harbinode

std::size_t std::hash<harbinode::TmuxPane>::operator()(const harbinode::TmuxPane& p) const noexcept {
    std::size_t h = std::hash<harbinode::TmuxSessionID>{}(p.session());
    // Each step depends on the hash so far, so the order of the calls matters: an index of 3
    // without an id and an id of 3 without an index take different paths.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<harbinode::TmuxWindowID>{}(p.window()));
    // Adding 1 keeps a present zero apart from an absent value. Where the integer hash is the
    // identity, index 0 mixes in 1 and no index mixes in 0.
    mix(p.index() ? std::hash<harbinode::TmuxPaneIndex>{}(*p.index()) + 1 : 0);
    mix(p.id() ? std::hash<harbinode::TmuxPaneID>{}(*p.id()) + 1 : 0);
    return h;
}
