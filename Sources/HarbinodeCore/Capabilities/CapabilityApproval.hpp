#pragma once
// An owner approval bound to one request between two Macs, its Ed25519 signature, the owner's signing key
// and the pinned key that verifies it.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <exception>
#include <optional>
#include <string>

namespace harbinode {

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

// The JSON form every owner-signed record shares: the record under its own key, then "signerPublicKey" and
// "signature" as standard base64.
Json signedRecordJson(const std::string& recordKey, Json record, const Bytes& signerPublicKey, const Bytes& signature);
// Reads that form back into Signed{record, signerPublicKey, signature}; lengths unchecked.
template <class Signed, class Record>
Signed signedRecordFromJson(const Json& json, const char* typeName, const std::string& recordKey, DateForm dates) {
    const Json& object = requireObject(json, typeName);
    return Signed{Record::fromJson(requireKey(object, recordKey), dates), requireBase64(object, "signerPublicKey"),
                  requireBase64(object, "signature")};
}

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

}  // namespace harbinode
