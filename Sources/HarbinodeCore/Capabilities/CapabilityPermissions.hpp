#pragma once
// What an action asks for, what a Mac allows, owner approvals bound to one request,
// their Ed25519 signatures, and the one-use approval ledger.
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace harbinode {

// ---------------------------------------------------------------------------------------
// Access levels, ordered by declaration: read < propose < write < execute < administrator.
enum class AccessLevel { read, propose, write, execute, administrator };

std::string_view rawValue(AccessLevel level);
// Exact, case-sensitive raw values only.
std::optional<AccessLevel> accessLevelFromRaw(std::string_view raw);
Json toJson(AccessLevel level);
AccessLevel accessLevelFromJson(const Json& json);  // JsonDecodeError on any other text

// ---------------------------------------------------------------------------------------
// What a capability acts on. One-key JSON: {"machine":{"_0":..}}, {"tmux":{"session":..}},
// {"repository":{"_0":..}}, {"application":{"bundleID":..}}, {"system":{}}.
class ResourceScope {
public:
    enum class Kind { machine, tmux, repository, application, system };

    static ResourceScope machine(std::string identifier);
    static ResourceScope tmux(std::string session);  // "*" in a grant: every session
    static ResourceScope repository(std::string path);
    static ResourceScope application(std::string bundleID);
    static ResourceScope system();

    Kind kind() const { return kind_; }
    // The payload text (identifier, session, path or bundle id); empty for system.
    const std::string& text() const { return text_; }

    // Grant-side rule: does this (grant) scope cover the request's scope?
    bool matches(const ResourceScope& request) const;

    Json toJson() const;
    static ResourceScope fromJson(const Json& json);

    bool operator==(const ResourceScope& other) const;

private:
    ResourceScope(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// ---------------------------------------------------------------------------------------
struct CapabilityGrant {
    std::string capability;
    AccessLevel maximumAccess = AccessLevel::read;
    ResourceScope scope = ResourceScope::system();
    bool ownerApprovalRequired = true;

    Json toJson() const;
    static CapabilityGrant fromJson(const Json& json);
    bool operator==(const CapabilityGrant& other) const;
};

struct CapabilityRequest {
    std::string capability;
    AccessLevel requestedAccess = AccessLevel::read;
    ResourceScope scope = ResourceScope::system();
    bool ownerApproved = false;
    std::string operation;  // not evaluated, but part of the approval digest

    Json toJson() const;
    static CapabilityRequest fromJson(const Json& json);
    bool operator==(const CapabilityRequest& other) const;
};

// ---------------------------------------------------------------------------------------
// One-key JSON: {"allowed":{}}, {"approvalRequired":{}}, {"denied":{"_0":reason}}.
class PermissionDecision {
public:
    enum class Kind { allowed, approvalRequired, denied };

    static PermissionDecision allowed() { return PermissionDecision(Kind::allowed, {}); }
    static PermissionDecision approvalRequired() { return PermissionDecision(Kind::approvalRequired, {}); }
    static PermissionDecision denied(std::string reason) { return PermissionDecision(Kind::denied, std::move(reason)); }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // empty unless denied

    Json toJson() const;
    static PermissionDecision fromJson(const Json& json);

    bool operator==(const PermissionDecision& other) const;

private:
    PermissionDecision(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

inline constexpr const char* kNoGrantDenial = "No grant exists for this capability and resource scope.";
inline constexpr const char* kAccessExceedsGrantDenial = "Requested access exceeds the capability grant.";

// First matching grant decides. Pure: no state, no clock, never fails.
class CapabilityPermissionEvaluator {
public:
    explicit CapabilityPermissionEvaluator(std::vector<CapabilityGrant> grants) : grants_(std::move(grants)) {}

    // The grant a worker ships with: "tmux" up to execute on every session, owner approval required.
    static std::vector<CapabilityGrant> shippedGrants();

    const std::vector<CapabilityGrant>& grants() const { return grants_; }
    PermissionDecision evaluate(const CapabilityRequest& request) const;

private:
    std::vector<CapabilityGrant> grants_;
};

// ---------------------------------------------------------------------------------------
class CapabilityApprovalError : public std::exception {
public:
    enum class Kind {
        invalidPublicKey,      // verifier key is not a raw 32-byte Ed25519 public key
        unrepresentableTime,   // approval times do not fit a 64-bit second count since 1970
    };
    explicit CapabilityApprovalError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// An owner approval of one request between one source and one target Mac,
// valid from issuedAt (inclusive) to expiresAt (exclusive).
struct CapabilityApproval {
    Uuid id;
    std::string requestDigest;  // digest(request): 64 lower-case hex characters
    std::string sourceMacID;
    std::string targetMacID;
    Timestamp issuedAt = 0;
    Timestamp expiresAt = 0;

    // SHA-256 over the compact, key-sorted, "\/"-escaped JSON of capability, operation,
    // requestedAccess and scope, as lower-case hex. The ownerApproved flag is not bound.
    static std::string digest(const CapabilityRequest& request);
    // The exact bytes that digest() hashes.
    static std::string digestPayload(const CapabilityRequest& request);

    // The signed bytes: compact, key-sorted JSON with the id in lower case and whole seconds
    // since 1970 (truncated toward zero). Absent when a time is not finite or does not fit
    // a signed 64-bit second count.
    std::optional<Bytes> canonicalData() const;

    // "id" upper-case UUID; dates in the carrying document's form.
    Json toJson(DateForm dateForm) const;
    static CapabilityApproval fromJson(const Json& json, DateForm dateForm);  // types only

    bool operator==(const CapabilityApproval& other) const;
};

struct SignedCapabilityApproval {
    CapabilityApproval approval;
    Bytes signerPublicKey;  // raw Ed25519, 32 bytes when made here
    Bytes signature;        // 64 bytes when made here

    // "signerPublicKey" and "signature" as standard base64.
    Json toJson(DateForm dateForm) const;
    static SignedCapabilityApproval fromJson(const Json& json, DateForm dateForm);  // lengths unchecked

    bool operator==(const SignedCapabilityApproval& other) const;
};

// The owner's signing key. Also signs job receipts and standing rules.
class CapabilityApprovalSigner {
public:
    explicit CapabilityApprovalSigner(Ed25519PrivateKey privateKey) : key_(std::move(privateKey)) {}

    Bytes privateKeyRepresentation() const { return key_.rawRepresentation(); }  // 32-byte seed
    Bytes publicKeyRepresentation() const { return key_.publicKey(); }           // 32 bytes

    // Throws CapabilityApprovalError(unrepresentableTime) for an approval without canonical
    // bytes; a failure of the signing primitive passes through (CryptoError).
    SignedCapabilityApproval sign(const CapabilityApproval& approval) const;
    // The bytes as given, nothing added: 64-byte Ed25519 signature.
    Bytes signature(const Bytes& data) const;

private:
    Ed25519PrivateKey key_;
};

class SignedJobReceipt;  // defined with job receipts

// The owner's public key as pinned on this Mac.
class CapabilityApprovalVerifier {
public:
    // Throws CapabilityApprovalError(invalidPublicKey) unless 32 bytes of a usable Ed25519 key.
    explicit CapabilityApprovalVerifier(Bytes publicKeyRepresentation);

    const Bytes& publicKey() const { return publicKey_; }
    const Bytes& publicKeyRepresentation() const { return publicKey_; }

    // Signer key must be the pinned key, and the signature valid over the recomputed
    // canonical bytes. Says nothing about time, request or single use. Never throws.
    bool verify(const SignedCapabilityApproval& signedApproval) const;
    // Receipt check; implemented with job receipts.
    bool verify(const SignedJobReceipt& receipt) const;

private:
    Bytes publicKey_;
};

// ---------------------------------------------------------------------------------------
// Raw values equal the case names.
enum class CapabilityApprovalDecision {
    allowed,
    requestMismatch,
    targetMismatch,
    expired,
    revoked,
    alreadyConsumed,
    unknown,
};

std::string_view rawValue(CapabilityApprovalDecision decision);
std::optional<CapabilityApprovalDecision> capabilityApprovalDecisionFromRaw(std::string_view raw);
Json toJson(CapabilityApprovalDecision decision);
CapabilityApprovalDecision capabilityApprovalDecisionFromJson(const Json& json);

// Approval tickets with one-use consumption and revocation, in memory only.
// Operations run one at a time; share the ledger by reference. Nothing here throws
// (except allocation failure).
class CapabilityApprovalLedger {
public:
    CapabilityApprovalLedger() = default;
    CapabilityApprovalLedger(const CapabilityApprovalLedger&) = delete;
    CapabilityApprovalLedger& operator=(const CapabilityApprovalLedger&) = delete;

    // Stores the ticket under its id, replacing any earlier one; consumed/revoked marks stay.
    void registerApproval(const CapabilityApproval& approval);

    // A new approval with a fresh v4 id, expiresAt = issuedAt + lifetime, already registered.
    CapabilityApproval issue(const CapabilityRequest& request, const std::string& sourceMacID,
                             const std::string& targetMacID, Timestamp issuedAt, double lifetime);

    // Checks in order: unknown, targetMismatch, requestMismatch, expired, revoked,
    // alreadyConsumed; otherwise allowed. Changes nothing.
    CapabilityApprovalDecision validate(const CapabilityApproval& approval, const CapabilityRequest& request,
                                        std::string_view sourceMacID, std::string_view targetMacID,
                                        Timestamp now) const;
    // Same checks; an allowed answer marks the id consumed in the same operation.
    CapabilityApprovalDecision consume(const CapabilityApproval& approval, const CapabilityRequest& request,
                                       std::string_view sourceMacID, std::string_view targetMacID, Timestamp now);

    // Recorded whether or not a ticket with this id exists.
    void revoke(const Uuid& id);

private:
    CapabilityApprovalDecision check(const CapabilityApproval& approval, const CapabilityRequest& request,
                                     std::string_view sourceMacID, std::string_view targetMacID,
                                     Timestamp now) const;  // caller holds mutex_

    mutable std::mutex mutex_;
    std::unordered_map<Uuid, CapabilityApproval> tickets_;
    std::unordered_set<Uuid> consumed_;
    std::unordered_set<Uuid> revoked_;
};

}  // namespace harbinode
