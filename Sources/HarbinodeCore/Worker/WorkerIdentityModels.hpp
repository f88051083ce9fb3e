/*
 * Defines the worker identifier, the request to install a key under it, and the receipt that
 * reports the outcome. Values are set at construction and exposed through const accessors, so a
 * record changes only by assignment as a whole. Each of the first two types has a checked public
 * constructor and an unchecked private one for decoding. Equality of identifiers carries over into
 * both records and must agree with the hash at the end.
 */
#pragma once
// Records of provisioning a worker's identity: installing a public key under a worker identifier.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace harbinode {

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,80}$: 1 to 81 ASCII characters.
class WorkerID {
public:
    explicit WorkerID(std::string rawValue);  // throws RemotePaneError
    static WorkerID make(std::string rawValue) { return WorkerID(std::move(rawValue)); }
    static bool isValid(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }
    // The same text as rawValue, with nothing added for display.
    const std::string& description() const { return rawValue_; }

    Json toJson() const;                      // {"rawValue": text}
    static WorkerID fromJson(const Json& json);  // no rule applied

    // Uses sameText, so the std::hash specialization below must give equal hashes for whatever
    // this treats as equal.
    bool operator==(const WorkerID& other) const { return sameText(rawValue_, other.rawValue_); }

private:
    // An empty tag that picks the constructor without checks. Being private, it keeps that way in
    // for members of the class.
    struct Unchecked {};
    WorkerID(Unchecked, std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

class WorkerIdentityProvisionRequest {
public:
    // The length the public constructor demands, counted in raw bytes and not in base64
    // characters.
    static constexpr std::size_t kPublicKeyBytes = 32;

    // Throws RemotePaneError unless the key is exactly 32 bytes.
    WorkerIdentityProvisionRequest(WorkerID workerID, Bytes publicKey, bool ownerApproved);

    const WorkerID& workerID() const { return workerID_; }
    const Bytes& publicKey() const { return publicKey_; }
    bool ownerApproved() const { return ownerApproved_; }

    Json toJson() const;  // "publicKey" in standard base64
    // Checks neither the identifier nor the key length; text that is not base64 fails.
    static WorkerIdentityProvisionRequest fromJson(const Json& json);

    // Compares member by member, so the identifiers are compared by WorkerID's own operator and
    // not as raw strings.
    bool operator==(const WorkerIdentityProvisionRequest& other) const = default;

private:
    // Separate from the tag of the same name in WorkerID; neither class can use the other's.
    struct Unchecked {};
    WorkerIdentityProvisionRequest(Unchecked, WorkerID workerID, Bytes publicKey, bool ownerApproved)
        : workerID_(std::move(workerID)), publicKey_(std::move(publicKey)), ownerApproved_(ownerApproved) {}
    WorkerID workerID_;
    Bytes publicKey_;
    bool ownerApproved_;
};

// Holds the outcome as reported. No rule links the two flags, so restarted may be true while
// installed is false.
class WorkerIdentityProvisionReceipt {
public:
    WorkerIdentityProvisionReceipt(WorkerID workerID, bool installed, bool restarted, std::string message)
        : workerID_(std::move(workerID)), installed_(installed), restarted_(restarted), message_(std::move(message)) {}

    const WorkerID& workerID() const { return workerID_; }
    bool installed() const { return installed_; }
    bool restarted() const { return restarted_; }
    const std::string& message() const { return message_; }

    Json toJson() const;
    static WorkerIdentityProvisionReceipt fromJson(const Json& json);

    // Written out because the message is compared with sameText; a defaulted operator would use
    // std::string equality for it.
    bool operator==(const WorkerIdentityProvisionReceipt& other) const {
        return workerID_ == other.workerID_ && installed_ == other.installed_ && restarted_ == other.restarted_ &&
               sameText(message_, other.message_);
    }

private:
    WorkerID workerID_;
    bool installed_;
    bool restarted_;
    std::string message_;
};

}  // namespace harbinode

// Lets WorkerID serve as a key in unordered containers. Equal keys must hash equally there, or a
// lookup could miss an entry that is present.
template <>
struct std::hash<harbinode::WorkerID> {
    std::size_t operator()(const harbinode::WorkerID& v) const noexcept {
        // Hashes through canonicalTextHash instead of std::hash on the string, to go with the
        // sameText equality. Change one only together with the other.
        return harbinode::canonicalTextHash(v.rawValue());
    }
};
