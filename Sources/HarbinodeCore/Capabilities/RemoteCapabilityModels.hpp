#pragma once
// Transport-independent records of one remote-capability exchange: identifiers, target identity,
// authority, availability, request, response, receipt, failure kinds and an in-memory registry.
// Limits count UTF-8 bytes. The validating constructors check; reading JSON never does.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// The one error of these records: a fixed text per case, which does not say which field failed.
class RemoteCapabilityModelError : public std::exception {
public:
    enum class Kind { invalidValue, duplicateCapability, unsupportedCapability };

    explicit RemoteCapabilityModelError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;  // a fixed text per case

    bool operator==(const RemoteCapabilityModelError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// Text tables (request parameters, response payload): unordered, compared as tables.
using RemoteTextTable = std::map<std::string, std::string>;

// Name of one capability: at most 96 bytes, ^[a-z][a-z0-9]*(\.[a-z0-9]+){0,5}$.
class RemoteCapabilityID {
public:
    static constexpr std::size_t kMaximumBytes = 96;

    explicit RemoteCapabilityID(std::string rawValue);  // throws RemoteCapabilityModelError(invalidValue)
    static RemoteCapabilityID make(std::string rawValue) { return RemoteCapabilityID(std::move(rawValue)); }

    const std::string& rawValue() const { return rawValue_; }
    const std::string& description() const { return rawValue_; }

    Json toJson() const;                                // {"rawValue": text}
    static RemoteCapabilityID fromJson(const Json& json);  // no rule applied

    bool operator==(const RemoteCapabilityID& other) const;

private:
    struct Unchecked {};
    RemoteCapabilityID(Unchecked, std::string rawValue) : rawValue_(std::move(rawValue)) {}
    std::string rawValue_;
};

// Who the remote target is. Each field: at most 80 bytes, ^[A-Za-z0-9][A-Za-z0-9_.-]*$.
class RemoteTargetIdentity {
public:
    static constexpr std::size_t kMaximumFieldBytes = 80;

    RemoteTargetIdentity(std::string id, std::string productID, std::string protocolVersion);  // throws
    static RemoteTargetIdentity make(std::string id, std::string productID, std::string protocolVersion) {
        return RemoteTargetIdentity(std::move(id), std::move(productID), std::move(protocolVersion));
    }

    const std::string& id() const { return id_; }
    const std::string& productID() const { return productID_; }
    const std::string& protocolVersion() const { return protocolVersion_; }

    Json toJson() const;
    static RemoteTargetIdentity fromJson(const Json& json);  // no rule applied

    bool operator==(const RemoteTargetIdentity& other) const;

private:
    struct Unchecked {};
    RemoteTargetIdentity(Unchecked, std::string id, std::string productID, std::string protocolVersion)
        : id_(std::move(id)), productID_(std::move(productID)), protocolVersion_(std::move(protocolVersion)) {}
    std::string id_;
    std::string productID_;
    std::string protocolVersion_;
};

// Under what authority a request runs: none, or an owner-approval ticket.
class RemoteExecutionAuthority {
public:
    enum class Case { none, ownerApproved };
    static constexpr std::size_t kMaximumTicketBytes = 160;

    // Absent ticket: none. A present ticket must be at most 160 bytes and match
    // ^[A-Za-z0-9][A-Za-z0-9_.:-]*$; otherwise throws RemoteCapabilityModelError(invalidValue).
    static RemoteExecutionAuthority make(const std::optional<std::string>& ownerApprovedTicket);

    // The cases formed directly; nothing is checked.
    static RemoteExecutionAuthority none() { return RemoteExecutionAuthority(Case::none, {}); }
    static RemoteExecutionAuthority ownerApproved(std::string ticket) {
        return RemoteExecutionAuthority(Case::ownerApproved, std::move(ticket));
    }

    Case kind() const { return case_; }
    // The ticket of ownerApproved; absent for none.
    std::optional<std::string> ticket() const;

    Json toJson() const;  // {"none": {}} or {"ownerApproved": {"ticket": text}}
    static RemoteExecutionAuthority fromJson(const Json& json);

    bool operator==(const RemoteExecutionAuthority& other) const;

private:
    RemoteExecutionAuthority(Case c, std::string ticket) : case_(c), ticket_(std::move(ticket)) {}
    Case case_;
    std::string ticket_;
};

// Whether a capability can be reached over the transport.
class RemoteTransportAvailability {
public:
    enum class Case { available, unavailable };
    static constexpr std::size_t kMaximumReasonBytes = 240;

    // available with no reason, or unavailable with a reason of 1 to 240 bytes; anything else throws.
    static RemoteTransportAvailability make(bool available, const std::optional<std::string>& reason);

    // The cases formed directly; nothing is checked.
    static RemoteTransportAvailability available() { return RemoteTransportAvailability(Case::available, {}); }
    static RemoteTransportAvailability unavailable(std::string reason) {
        return RemoteTransportAvailability(Case::unavailable, std::move(reason));
    }

    Case kind() const { return case_; }
    bool isAvailable() const { return case_ == Case::available; }
    // The reason of unavailable; absent for available.
    std::optional<std::string> reason() const;

    Json toJson() const;  // {"available": {}} or {"unavailable": {"reason": text}}
    static RemoteTransportAvailability fromJson(const Json& json);

    bool operator==(const RemoteTransportAvailability& other) const;

private:
    RemoteTransportAvailability(Case c, std::string reason) : case_(c), reason_(std::move(reason)) {}
    Case case_;
    std::string reason_;
};

// The sixteen ways an exchange can fail; two of them carry a line of detail.
class RemoteCapabilityFailure {
public:
    enum class Kind {
        targetUnavailable,
        authenticationUnavailable,
        hostIdentityMismatch,
        protocolVersionMismatch,
        malformedFrame,
        frameTooLarge,
        unsupportedCapability,
        approvalRequired,
        approvalExpired,
        approvalMismatched,
        approvalConsumed,
        idempotencyCollision,
        deadlineExceeded,
        remoteHandlerFailure,
        verificationFailure,
        manualModeRequired,
    };
    static constexpr std::size_t kMaximumDetailBytes = 240;

    // Formed directly, nothing checked; the detail is kept only by the two cases that carry one.
    explicit RemoteCapabilityFailure(Kind kind, std::string detail = {});

    // Validated: detail of 1 to 240 bytes without a line feed; otherwise throws invalidValue.
    static RemoteCapabilityFailure remoteHandlerFailure(std::string detail);
    static RemoteCapabilityFailure verificationFailure(std::string detail);

    Kind kind() const { return kind_; }
    bool hasDetail() const { return kind_ == Kind::remoteHandlerFailure || kind_ == Kind::verificationFailure; }
    // The detail of the two detailed cases; absent for the others.
    std::optional<std::string> detail() const;

    static std::string_view caseName(Kind kind);  // the JSON key, e.g. "targetUnavailable"

    Json toJson() const;
    static RemoteCapabilityFailure fromJson(const Json& json);

    bool operator==(const RemoteCapabilityFailure& other) const;

private:
    Kind kind_;
    std::string detail_;
};

// Asks a target to carry out one capability under an authority with text parameters.
class RemoteCapabilityRequest {
public:
    static constexpr std::size_t kMaximumParameters = 32;
    static constexpr std::size_t kMaximumNameBytes = 64;
    static constexpr std::size_t kMaximumValueBytes = 512;

    // At most 32 parameters; names at most 64 bytes matching ^[A-Za-z][A-Za-z0-9_.-]*$;
    // values at most 512 bytes. Throws RemoteCapabilityModelError(invalidValue).
    RemoteCapabilityRequest(Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                            RemoteExecutionAuthority authority, RemoteTextTable parameters, Timestamp createdAt);

    const Uuid& requestID() const { return requestID_; }
    const RemoteCapabilityID& capabilityID() const { return capabilityID_; }
    const RemoteTargetIdentity& target() const { return target_; }
    const RemoteExecutionAuthority& authority() const { return authority_; }
    const RemoteTextTable& parameters() const { return parameters_; }
    Timestamp createdAt() const { return createdAt_; }

    Json toJson(DateForm dates) const;
    static RemoteCapabilityRequest fromJson(const Json& json, DateForm dates);  // no rule applied

    bool operator==(const RemoteCapabilityRequest& other) const;

private:
    struct Unchecked {};
    RemoteCapabilityRequest(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                            RemoteExecutionAuthority authority, RemoteTextTable parameters, Timestamp createdAt);
    Uuid requestID_;
    RemoteCapabilityID capabilityID_;
    RemoteTargetIdentity target_;
    RemoteExecutionAuthority authority_;
    RemoteTextTable parameters_;
    Timestamp createdAt_;
};

// Answers a request with text results, or with a failure and no results.
class RemoteCapabilityResponse {
public:
    static constexpr std::size_t kMaximumEntries = 32;
    static constexpr std::size_t kMaximumNameBytes = 64;
    static constexpr std::size_t kMaximumValueBytes = 1024;

    // At most 32 entries; names at most 64 bytes (no pattern); values at most 1024 bytes;
    // a failure only with an empty payload. Throws RemoteCapabilityModelError(invalidValue).
    RemoteCapabilityResponse(Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                             RemoteTextTable payload, std::optional<RemoteCapabilityFailure> failure);

    const Uuid& requestID() const { return requestID_; }
    const RemoteCapabilityID& capabilityID() const { return capabilityID_; }
    const RemoteTargetIdentity& target() const { return target_; }
    const RemoteTextTable& payload() const { return payload_; }
    const std::optional<RemoteCapabilityFailure>& failure() const { return failure_; }
    bool succeeded() const { return !failure_.has_value(); }  // computed, never written

    Json toJson() const;  // "failure" left out when absent
    static RemoteCapabilityResponse fromJson(const Json& json);  // no rule applied

    bool operator==(const RemoteCapabilityResponse& other) const;

private:
    struct Unchecked {};
    RemoteCapabilityResponse(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                             RemoteTextTable payload, std::optional<RemoteCapabilityFailure> failure);
    Uuid requestID_;
    RemoteCapabilityID capabilityID_;
    RemoteTargetIdentity target_;
    RemoteTextTable payload_;
    std::optional<RemoteCapabilityFailure> failure_;
};

// When the work ran, whether it succeeded, and optionally a digest of its evidence.
class RemoteCapabilityReceipt {
public:
    static constexpr std::size_t kMaximumDigestBytes = 128;

    // completedAt not before startedAt; failure present exactly when success is false;
    // a digest at most 128 bytes matching ^[A-Za-z0-9_-]+$. Throws RemoteCapabilityModelError(invalidValue).
    RemoteCapabilityReceipt(Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                            Timestamp startedAt, Timestamp completedAt, bool success,
                            std::optional<RemoteCapabilityFailure> failure, std::optional<std::string> evidenceDigest);

    const Uuid& requestID() const { return requestID_; }
    const RemoteCapabilityID& capabilityID() const { return capabilityID_; }
    const RemoteTargetIdentity& target() const { return target_; }
    Timestamp startedAt() const { return startedAt_; }
    Timestamp completedAt() const { return completedAt_; }
    bool success() const { return success_; }
    const std::optional<RemoteCapabilityFailure>& failure() const { return failure_; }
    const std::optional<std::string>& evidenceDigest() const { return evidenceDigest_; }

    Json toJson(DateForm dates) const;  // "failure" and "evidenceDigest" left out when absent
    static RemoteCapabilityReceipt fromJson(const Json& json, DateForm dates);  // no rule applied

    bool operator==(const RemoteCapabilityReceipt& other) const;

private:
    struct Unchecked {};
    RemoteCapabilityReceipt(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID, RemoteTargetIdentity target,
                            Timestamp startedAt, Timestamp completedAt, bool success,
                            std::optional<RemoteCapabilityFailure> failure, std::optional<std::string> evidenceDigest);
    Uuid requestID_;
    RemoteCapabilityID capabilityID_;
    RemoteTargetIdentity target_;
    Timestamp startedAt_;
    Timestamp completedAt_;
    bool success_;
    std::optional<RemoteCapabilityFailure> failure_;
    std::optional<std::string> evidenceDigest_;
};

// An in-memory table of capabilities and their availability, for code that runs without a transport.
// A plain value: copies are independent. Look-ups scan from the first entry.
class FakeRemoteCapabilityRegistry {
public:
    struct Entry {
        RemoteCapabilityID capabilityID;
        RemoteTransportAvailability availability;

        Json toJson() const;
        static Entry fromJson(const Json& json);
        bool operator==(const Entry& other) const = default;
    };

    FakeRemoteCapabilityRegistry() = default;
    // Throws RemoteCapabilityModelError(duplicateCapability) at the first repeated identifier.
    explicit FakeRemoteCapabilityRegistry(std::vector<Entry> entries);

    // Appends, or throws duplicateCapability and leaves the registry unchanged.
    void registerEntry(Entry entry);

    // The first entry's availability for the identifier; absent when it is not registered.
    std::optional<RemoteTransportAvailability> availability(const RemoteCapabilityID& capabilityID) const;
    bool contains(const RemoteCapabilityID& capabilityID) const;

    const std::vector<Entry>& entries() const { return entries_; }

    Json toJson() const;  // {"entries": [...]}
    // Repeated identifiers are read as they are; look-ups then answer from the first.
    static FakeRemoteCapabilityRegistry fromJson(const Json& json);

    bool operator==(const FakeRemoteCapabilityRegistry& other) const = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace harbinode

template <>
struct std::hash<harbinode::RemoteCapabilityID> {
    std::size_t operator()(const harbinode::RemoteCapabilityID& v) const noexcept;
};
template <>
struct std::hash<harbinode::RemoteTargetIdentity> {
    std::size_t operator()(const harbinode::RemoteTargetIdentity& v) const noexcept;
};
template <>
struct std::hash<harbinode::RemoteCapabilityModelError> {
    std::size_t operator()(const harbinode::RemoteCapabilityModelError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.kind()));
    }
};
