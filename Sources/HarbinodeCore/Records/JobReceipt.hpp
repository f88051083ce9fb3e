#pragma once
// What a finished job leaves behind, and the owner-signed form of it.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <optional>
#include <string>
#include <vector>

namespace harbinode {

class CapabilityApprovalSigner;

// No field is validated.
class JobReceipt {
public:
    JobReceipt(Uuid id, std::string title, std::string sourceMacID, std::string targetMacName,
               std::optional<std::string> commit, bool succeeded, std::string message, std::vector<std::string> detail,
               Timestamp finishedAt, std::optional<Uuid> agentRequestID, std::optional<Uuid> standingRuleID);

    const Uuid& id() const { return id_; }
    const std::string& title() const { return title_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    const std::string& targetMacName() const { return targetMacName_; }
    const std::optional<std::string>& commit() const { return commit_; }
    bool succeeded() const { return succeeded_; }
    const std::string& message() const { return message_; }
    const std::vector<std::string>& detail() const { return detail_; }
    Timestamp finishedAt() const { return finishedAt_; }
    const std::optional<Uuid>& agentRequestID() const { return agentRequestID_; }
    const std::optional<Uuid>& standingRuleID() const { return standingRuleID_; }

    // The signed bytes: compact, sorted keys, "/" unescaped, finishedAt as ISO-8601 (fraction dropped).
    Bytes canonicalData() const;

    // A copy answering another agent request (absent clears it); everything else is kept.
    JobReceipt answering(std::optional<Uuid> agentRequestID) const;

    // Keys in field order; the carrier chooses the date form and any sorting.
    Json toJson(DateForm dates) const;
    static JobReceipt fromJson(const Json& value, DateForm dates);  // throws JsonDecodeError

    bool operator==(const JobReceipt&) const = default;

private:
    Uuid id_;
    std::string title_;
    std::string sourceMacID_;
    std::string targetMacName_;
    std::optional<std::string> commit_;
    bool succeeded_;
    std::string message_;
    std::vector<std::string> detail_;
    Timestamp finishedAt_;
    std::optional<Uuid> agentRequestID_;
    std::optional<Uuid> standingRuleID_;
};

class SignedJobReceipt {
public:
    // Signs the receipt's canonical bytes; the signer's error passes through unchanged.
    SignedJobReceipt(JobReceipt receipt, const CapabilityApprovalSigner& signer);
    // As carried (decoded or built elsewhere); nothing is checked.
    SignedJobReceipt(JobReceipt receipt, Bytes signerPublicKey, Bytes signature);

    const JobReceipt& receipt() const { return receipt_; }
    const Bytes& signerPublicKey() const { return signerPublicKey_; }
    const Bytes& signature() const { return signature_; }

    // Untouched since the holder of the carried key signed it (says nothing about whose key that is).
    bool isValid() const;
    // First 6 bytes of SHA-256 of the carried key, "xx:xx:xx:xx:xx:xx".
    std::string signerFingerprint() const;

    Json toJson(DateForm dates) const;
    static SignedJobReceipt fromJson(const Json& value, DateForm dates);  // throws JsonDecodeError

    bool operator==(const SignedJobReceipt&) const = default;

private:
    JobReceipt receipt_;
    Bytes signerPublicKey_;
    Bytes signature_;
};

}  // namespace harbinode
