#pragma once
// Asking a worker to perform a named capability over SSH, and authenticating that connection:
// capability identifiers, request and receipt records, SSH credentials with two providers,
// and a host-key validator that compares against pinned fingerprints.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace harbinode {

// ^[a-z][a-z0-9.-]+$: a lower-case letter, then at least one more of a-z 0-9 . -
class NodeCapabilityID {
public:
    explicit NodeCapabilityID(std::string rawValue);  // throws RemotePaneError
    static NodeCapabilityID make(std::string rawValue) { return NodeCapabilityID(std::move(rawValue)); }
    static bool isValid(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }
    const std::string& description() const { return rawValue_; }

    Json toJson() const;                             // {"rawValue": text}
    static NodeCapabilityID fromJson(const Json& json);  // no rule applied

    bool operator==(const NodeCapabilityID& other) const { return sameText(rawValue_, other.rawValue_); }

private:
    struct Unchecked {};
    NodeCapabilityID(Unchecked, std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

using NodeCapabilityArguments = std::map<std::string, std::string>;

class NodeCapabilityRequest {
public:
    // The capability text must follow the NodeCapabilityID rule (throws RemotePaneError).
    NodeCapabilityRequest(NodeEndpoint target, std::string capability, NodeCapabilityArguments arguments,
                         bool requiresOwnerApproval);
    // Cannot fail.
    NodeCapabilityRequest(NodeEndpoint target, const NodeCapabilityID& capability, NodeCapabilityArguments arguments,
                         bool requiresOwnerApproval);

    const NodeEndpoint& target() const { return target_; }
    const std::string& capability() const { return capability_; }
    const NodeCapabilityArguments& arguments() const { return arguments_; }
    bool requiresOwnerApproval() const { return requiresOwnerApproval_; }

    Json toJson() const;
    static NodeCapabilityRequest fromJson(const Json& json);  // no rule, neither capability nor target

    bool operator==(const NodeCapabilityRequest& other) const;

private:
    struct Unchecked {};
    NodeCapabilityRequest(Unchecked, NodeEndpoint target, std::string capability, NodeCapabilityArguments arguments,
                         bool requiresOwnerApproval);
    NodeEndpoint target_;
    std::string capability_;
    NodeCapabilityArguments arguments_;
    bool requiresOwnerApproval_;
};

class NodeCapabilityReceipt {
public:
    NodeCapabilityReceipt(Uuid requestID, std::string capability, bool succeeded, std::string output,
                         Timestamp completedAt);

    const Uuid& requestID() const { return requestID_; }
    const std::string& capability() const { return capability_; }
    bool succeeded() const { return succeeded_; }
    const std::string& output() const { return output_; }
    Timestamp completedAt() const { return completedAt_; }

    Json toJson(DateForm dates) const;
    static NodeCapabilityReceipt fromJson(const Json& json, DateForm dates);

    bool operator==(const NodeCapabilityReceipt& other) const;

private:
    Uuid requestID_;
    std::string capability_;
    bool succeeded_;
    std::string output_;
    Timestamp completedAt_;
};

// How to authenticate: a reference to a keychain identity (never the secret itself), or the
// tailnet's own identity. No equality and no JSON form.
class SSHCredential {
public:
    enum class Kind { keychainReference, tailscaleIdentity };

    static SSHCredential keychainReference(std::string reference) {
        return SSHCredential(Kind::keychainReference, std::move(reference));
    }
    static SSHCredential tailscaleIdentity() { return SSHCredential(Kind::tailscaleIdentity, {}); }

    Kind kind() const { return kind_; }
    // The reference text of keychainReference; empty for tailscaleIdentity.
    const std::string& reference() const { return reference_; }

private:
    SSHCredential(Kind kind, std::string reference) : kind_(kind), reference_(std::move(reference)) {}
    Kind kind_;
    std::string reference_;
};

// A generic-password item by service and account; no rule applies to either text.
struct SSHKeychainReference {
    std::string service;
    std::string account;

    Json toJson() const;
    static SSHKeychainReference fromJson(const Json& json);
    bool operator==(const SSHKeychainReference& other) const {
        return sameText(service, other.service) && sameText(account, other.account);
    }
};

class KeychainCredentialError : public std::exception {
public:
    enum class Kind { unavailable, missing, invalidReference };

    explicit KeychainCredentialError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    std::string description() const { return what(); }

    bool operator==(const KeychainCredentialError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Carries one capability request to a worker and answers with its receipt.
class NodeCapabilityTransport {
public:
    virtual ~NodeCapabilityTransport() = default;
    virtual NodeCapabilityReceipt perform(const NodeCapabilityRequest& request) = 0;
};

class SSHCredentialProvider {
public:
    virtual ~SSHCredentialProvider() = default;
    virtual SSHCredential credential(const NodeEndpoint& endpoint) const = 0;
};

class SSHHostKeyValidator {
public:
    virtual ~SSHHostKeyValidator() = default;
    // Returns when the key is accepted; throws to reject.
    virtual void validate(const std::string& hostKeyFingerprint, const NodeEndpoint& endpoint) const = 0;
};

// Asks the secret store whether the referenced item exists; its secret is never read into the credential.
class SecretStoreCredentialProvider final : public SSHCredentialProvider {
public:
    SecretStoreCredentialProvider(SSHKeychainReference reference, std::shared_ptr<SecretStore> store);

    const SSHKeychainReference& reference() const { return reference_; }

    // keychainReference "service/account@endpoint"; throws KeychainCredentialError
    // (missing when the item is not found, unavailable for any other status).
    SSHCredential credential(const NodeEndpoint& endpoint) const override;

private:
    SSHKeychainReference reference_;
    std::shared_ptr<SecretStore> store_;
};

class TailscaleSSHCredentialProvider final : public SSHCredentialProvider {
public:
    SSHCredential credential(const NodeEndpoint&) const override { return SSHCredential::tailscaleIdentity(); }
};

// Endpoint text (a NodeEndpoint's value) to the expected host-key fingerprint.
class PinnedSSHHostKeyValidator final : public SSHHostKeyValidator {
public:
    explicit PinnedSSHHostKeyValidator(std::map<std::string, std::string> fingerprintsByEndpoint)
        : fingerprintsByEndpoint_(std::move(fingerprintsByEndpoint)) {}

    const std::map<std::string, std::string>& fingerprintsByEndpoint() const { return fingerprintsByEndpoint_; }

    // Exact comparison, no case folding or trimming. An endpoint without a pin fails exactly like a
    // wrong fingerprint: KeychainCredentialError(invalidReference).
    void validate(const std::string& hostKeyFingerprint, const NodeEndpoint& endpoint) const override;

private:
    std::map<std::string, std::string> fingerprintsByEndpoint_;
};

}  // namespace harbinode

template <>
struct std::hash<harbinode::NodeCapabilityID> {
    std::size_t operator()(const harbinode::NodeCapabilityID& v) const noexcept {
        return harbinode::canonicalTextHash(v.rawValue());
    }
};
template <>
struct std::hash<harbinode::SSHKeychainReference> {
    std::size_t operator()(const harbinode::SSHKeychainReference& v) const noexcept {
        return harbinode::canonicalTextHash(v.service) * 31 + harbinode::canonicalTextHash(v.account);
    }
};
template <>
struct std::hash<harbinode::KeychainCredentialError> {
    std::size_t operator()(const harbinode::KeychainCredentialError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.kind()));
    }
};
