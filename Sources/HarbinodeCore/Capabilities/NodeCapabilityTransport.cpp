/*
 * Carries capability calls between nodes as values: an id, a request with its arguments, and a
 * receipt for the outcome, each with a JSON form. It also holds two checks around an SSH
 * connection: one confirms that a credential exists and returns a reference to it, the other
 * compares a host key fingerprint with the one pinned for the endpoint. Public construction from
 * text enforces the id pattern, while decoding goes through unchecked constructors and verifies
 * only structure and types. Both connection checks report failure by throwing
 * KeychainCredentialError.
 */
#include "HarbinodeCore/Capabilities/NodeCapabilityTransport.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

// --- NodeCapabilityID -----------------------------------------------------------------------

bool NodeCapabilityID::isValid(std::string_view text) { return matchesWholePattern(text, "^[a-z][a-z0-9.-]+$"); }

// The pattern needs at least two characters, a lowercase letter first: "tmux.send" is accepted,
// while "t", "Tmux" and "9p" throw.
NodeCapabilityID::NodeCapabilityID(std::string rawValue) : rawValue_(std::move(rawValue)) {
    if (!isValid(rawValue_)) throw RemotePaneError::invalidRequest();
}

// An id on its own is wrapped in an object, whereas a request writes its capability as a bare
// string. The two forms are not interchangeable when decoding.
Json NodeCapabilityID::toJson() const {
    Json object = Json::object();
    object["rawValue"] = rawValue_;
    return object;
}

NodeCapabilityID NodeCapabilityID::fromJson(const Json& json) {
    requireObject(json, "MacCapabilityID");
    // The pattern is not applied to decoded text; code that depends on it must call isValid
    // itself.
    return NodeCapabilityID(Unchecked{}, requireString(json, "rawValue"));
}

// --- NodeCapabilityRequest ------------------------------------------------------------------

NodeCapabilityRequest::NodeCapabilityRequest(NodeEndpoint target, std::string capability,
                                           NodeCapabilityArguments arguments, bool requiresOwnerApproval)
    : NodeCapabilityRequest(Unchecked{}, std::move(target), std::move(capability), std::move(arguments),
                           requiresOwnerApproval) {
    // The check reads the member because the parameter was moved into the delegated constructor.
    // Throwing here still destroys the finished members properly.
    if (!NodeCapabilityID::isValid(capability_)) throw RemotePaneError::invalidRequest();
}

NodeCapabilityRequest::NodeCapabilityRequest(NodeEndpoint target, const NodeCapabilityID& capability,
                                           NodeCapabilityArguments arguments, bool requiresOwnerApproval)
    : NodeCapabilityRequest(Unchecked{}, std::move(target), capability.rawValue(), std::move(arguments),
                           requiresOwnerApproval) {}

NodeCapabilityRequest::NodeCapabilityRequest(Unchecked, NodeEndpoint target, std::string capability,
                                           NodeCapabilityArguments arguments, bool requiresOwnerApproval)
    : target_(std::move(target)),
      capability_(std::move(capability)),
      arguments_(std::move(arguments)),
      requiresOwnerApproval_(requiresOwnerApproval) {}

Json NodeCapabilityRequest::toJson() const {
    Json object = Json::object();
    object["target"] = target_.toJson();
    object["capability"] = capability_;
    Json arguments = Json::object();
    // Starting from an explicit object makes a request without arguments encode as {} and not as
    // null, which fromJson's object check relies on.
    for (const auto& [name, value] : arguments_) arguments[name] = value;
    object["arguments"] = std::move(arguments);
    object["requiresOwnerApproval"] = requiresOwnerApproval_;
    return object;
}

NodeCapabilityRequest NodeCapabilityRequest::fromJson(const Json& json) {
    requireObject(json, "MacCapabilityRequest");
    const Json& argumentsJson = requireKey(json, "arguments");
    requireObject(argumentsJson, "arguments");
    NodeCapabilityArguments arguments;
    for (auto it = argumentsJson.begin(); it != argumentsJson.end(); ++it) {
        // Argument values must be strings. The key is passed along as the label for the value
        // being read, and one bad value fails the whole request.
        arguments[it.key()] = stringValue(it.value(), it.key());
    }
    // Decoding uses the unchecked constructor, so a capability name outside the pattern is kept as
    // received.
    return NodeCapabilityRequest(Unchecked{}, NodeEndpoint::fromJson(requireKey(json, "target")),
                                requireString(json, "capability"), std::move(arguments),
                                requireBool(json, "requiresOwnerApproval"));
}

// Argument tables go through sameTextTable so that they follow text comparison like the capability
// name, not plain byte equality.
bool NodeCapabilityRequest::operator==(const NodeCapabilityRequest& other) const {
    return target_ == other.target_ && sameText(capability_, other.capability_) &&
           sameTextTable(arguments_, other.arguments_) && requiresOwnerApproval_ == other.requiresOwnerApproval_;
}

// --- NodeCapabilityReceipt ------------------------------------------------------------------

NodeCapabilityReceipt::NodeCapabilityReceipt(Uuid requestID, std::string capability, bool succeeded, std::string output,
                                           Timestamp completedAt)
    : requestID_(requestID),
      capability_(std::move(capability)),
      succeeded_(succeeded),
      output_(std::move(output)),
      completedAt_(completedAt) {}

// The caller picks the date form, and the reader must pass the same one to fromJson, since the
// form itself is not written into the object.
Json NodeCapabilityReceipt::toJson(DateForm dates) const {
    Json object = Json::object();
    object["requestID"] = requestID_.upperString();
    object["capability"] = capability_;
    object["succeeded"] = succeeded_;
    object["output"] = output_;
    object["completedAt"] = encodeDate(completedAt_, dates);
    return object;
}

NodeCapabilityReceipt NodeCapabilityReceipt::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "MacCapabilityReceipt");
    return NodeCapabilityReceipt(requireUuid(json, "requestID"), requireString(json, "capability"), requireBool(json, "succeeded"),
                                requireString(json, "output"), requireDate(json, "completedAt", dates));
}

// The completion time is part of equality, so two receipts for one request that finished at
// different moments are not equal.
bool NodeCapabilityReceipt::operator==(const NodeCapabilityReceipt& other) const {
    return requestID_ == other.requestID_ && sameText(capability_, other.capability_) &&
           succeeded_ == other.succeeded_ && sameText(output_, other.output_) && completedAt_ == other.completedAt_;
}

// --- Keychain reference and errors ---------------------------------------------------------

Json SSHKeychainReference::toJson() const {
    Json object = Json::object();
    object["service"] = service;
    object["account"] = account;
    return object;
}

SSHKeychainReference SSHKeychainReference::fromJson(const Json& json) {
    requireObject(json, "SSHKeychainReference");
    return SSHKeychainReference{requireString(json, "service"), requireString(json, "account")};
}

const char* KeychainCredentialError::what() const noexcept {
    switch (kind_) {
    case Kind::unavailable: return "macOS Keychain is unavailable on this platform.";
    case Kind::missing: return "The approved SSH identity is not present in Keychain.";
    case Kind::invalidReference: return "The SSH Keychain reference is invalid.";
    }
    // Covers a value outside the enum, so what() always has text to return.
    return "The SSH Keychain reference is invalid.";
}

// --- Providers and the validator -----------------------------------------------------------

SecretStoreCredentialProvider::SecretStoreCredentialProvider(SSHKeychainReference reference,
                                                             std::shared_ptr<SecretStore> store)
    : reference_(std::move(reference)), store_(std::move(store)) {}

SSHCredential SecretStoreCredentialProvider::credential(const NodeEndpoint& endpoint) const {
    // A provider may be built with a null store; that is reported as an unavailable Keychain
    // before the pointer is used.
    if (!store_) throw KeychainCredentialError(KeychainCredentialError::Kind::unavailable);
    // Only whether the item exists matters; its bytes are dropped with the lookup.
    const SecretStatus status = store_->find(reference_.service, reference_.account).status;
    switch (status.kind) {
    case SecretStatus::Kind::success:
        return SSHCredential::keychainReference(reference_.service + "/" + reference_.account + "@" + endpoint.value());
    case SecretStatus::Kind::itemNotFound:
        throw KeychainCredentialError(KeychainCredentialError::Kind::missing);
    // Every other status lands here, so a failed lookup is not mistaken for a missing item.
    default:
        throw KeychainCredentialError(KeychainCredentialError::Kind::unavailable);
    }
}

// Returning normally means the key matched; any other result is an exception, so callers must not
// swallow it.
void PinnedSSHHostKeyValidator::validate(const std::string& hostKeyFingerprint, const NodeEndpoint& endpoint) const {
    // Texts compare under canonical equivalence, never folded or trimmed.
    auto it = fingerprintsByEndpoint_.find(endpoint.value());
    // The exact lookup misses an endpoint stored with different but equivalent bytes, so a linear
    // scan with sameText follows. It costs a pass over the table only after a miss.
    if (it == fingerprintsByEndpoint_.end()) {
        it = std::find_if(fingerprintsByEndpoint_.begin(), fingerprintsByEndpoint_.end(),
                          [&](const auto& entry) { return sameText(entry.first, endpoint.value()); });
    }
    // An endpoint with no pinned entry is refused just like a wrong fingerprint, and both give the
    // same error. An unknown host is therefore never accepted on first contact.
    if (it != fingerprintsByEndpoint_.end() && sameText(it->second, hostKeyFingerprint)) return;
    throw KeychainCredentialError(KeychainCredentialError::Kind::invalidReference);
}

}  // namespace harbinode
