/*
 * Converts the three pairing messages to and from JSON and holds the name rules with their error
 * texts. Reading settles only that the fields are there and have the right type; the name rules
 * are separate calls for the receiver to make before using a message. The hello's canonical form
 * is built from its JSON form, so changing a field or key in toJson() also changes the bytes
 * behind the check number.
 */
#include "HarbinodeLink/PairingHello.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

// A present value goes through requireBase64, so malformed text is an error and does not pass as
// an absent key.
std::optional<Bytes> optionalBase64(const Json& object, std::string_view key) {
    if (optionalValue(object, key) == nullptr) return std::nullopt;
    return requireBase64(object, key);
}

Json stringArray(const std::vector<std::string>& values) {
    // Starting from an explicit array makes an empty list, as in a declined answer, come out as
    // [].
    Json array = Json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

}  // namespace

PairingHello::PairingHello(RelayRole role, std::string macID, std::string displayName, Bytes agreementKey,
                           std::string sshPublicKey, std::optional<Bytes> approvalPublicKey,
                           std::optional<std::string> username, std::optional<std::string> agentPath)
    : role(relayRoleRawValue(role)),
      macID(std::move(macID)),
      displayName(std::move(displayName)),
      agreementKey(std::move(agreementKey)),
      sshPublicKey(std::move(sshPublicKey)),
      approvalPublicKey(std::move(approvalPublicKey)),
      username(std::move(username)),
      agentPath(std::move(agentPath)) {}

Json PairingHello::toJson() const {
    Json json = Json::object();
    json["role"] = role;
    json["macID"] = macID;
    json["displayName"] = displayName;
    json["agreementKey"] = base64Encode(agreementKey);
    json["sshPublicKey"] = sshPublicKey;
    // An absent field must leave no key at all: a null here would enter the canonical form and
    // change the check number.
    if (approvalPublicKey) json["approvalPublicKey"] = base64Encode(*approvalPublicKey);
    if (username) json["username"] = *username;
    if (agentPath) json["agentPath"] = *agentPath;
    return json;
}

PairingHello PairingHello::fromJson(const Json& json) {
    requireObject(json, "PairingHello");
    PairingHello hello(RelayRole::coordinator, requireString(json, "macID"), requireString(json, "displayName"),
                       requireBase64(json, "agreementKey"), requireString(json, "sshPublicKey"),
                       optionalBase64(json, "approvalPublicKey"), optionalString(json, "username"),
                       optionalString(json, "agentPath"));
    // The constructor takes only a RelayRole, so the received text is put in afterwards. It is
    // kept exactly as sent because canonicalForm() writes it out again; with another text the two
    // sides would hash different hellos.
    hello.role = requireString(json, "role");
    return hello;
}

std::string PairingHello::canonicalForm() const {
    // toJson holds exactly the present fields; the writer puts the keys in byte order.
    return writeJson(toJson(), kCanonicalEscaped);
}

bool PairingHello::hasPlainNames() const {
    return !containsControlCharacter(macID) && !containsControlCharacter(displayName) &&
           !(username && containsControlCharacter(*username));
}

Json PairingOffer::toJson() const {
    Json json = Json::object();
    json["pairID"] = pairID;
    json["capabilities"] = stringArray(capabilities);
    return json;
}

PairingOffer PairingOffer::fromJson(const Json& json) {
    requireObject(json, "PairingOffer");
    return PairingOffer{requireString(json, "pairID"), requireStringArray(json, "capabilities")};
}

Json PairingAnswer::toJson() const {
    Json json = Json::object();
    json["accepted"] = accepted;
    json["capabilities"] = stringArray(capabilities);
    return json;
}

PairingAnswer PairingAnswer::fromJson(const Json& json) {
    requireObject(json, "PairingAnswer");
    // The list is required even when accepted is false, so a decline has to carry the key, usually
    // with an empty array.
    return PairingAnswer{requireBool(json, "accepted"), requireStringArray(json, "capabilities")};
}

bool isCapabilityName(std::string_view name) {
    if (name.empty() || containsControlCharacter(name)) return false;
    // White space is judged per Unicode scalar, not per byte, so a space that takes several UTF-8
    // bytes is tested as one character.
    for (const char32_t c : unicodeScalars(name)) {
        if (isWhitespaceOrNewline(c)) return false;
    }
    return true;
}

const char* PairingMessageError::what() const noexcept {
    switch (kind_) {
    // This kind leaves the switch for the final return, which also gives the function a text on
    // every path.
    case Kind::helloNames: break;
    case Kind::capabilityName:
        return "The other side named a capability that is empty or holds white space or a control character.";
    case Kind::notOffered: return "The other side allowed a capability it was not asked for.";
    }
    return "The other side's name, Mac id or user name holds a control character.";
}

}  // namespace harbinode
