/*
 * Turns job receipts into JSON and back, and signs and checks them. Signing and both checks meet
 * in canonicalData, which rebuilds the signed bytes from the receipt's fields through toJson
 * instead of storing them. A change to the keys, the date form or the omission of absent fields
 * therefore stops earlier signatures from verifying. SignedJobReceipt carries a receipt with its
 * key and signature, and CapabilityApprovalVerifier adds the question of whose key it is.
 */
#include "HarbinodeCore/Records/JobReceipt.hpp"

#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <cstdio>
#include <utility>

namespace harbinode {

JobReceipt::JobReceipt(Uuid id, std::string title, std::string sourceMacID, std::string targetMacName,
                       std::optional<std::string> commit, bool succeeded, std::string message,
                       std::vector<std::string> detail, Timestamp finishedAt, std::optional<Uuid> agentRequestID,
                       std::optional<Uuid> standingRuleID)
    : id_(id),
      title_(std::move(title)),
      sourceMacID_(std::move(sourceMacID)),
      targetMacName_(std::move(targetMacName)),
      commit_(std::move(commit)),
      succeeded_(succeeded),
      message_(std::move(message)),
      detail_(std::move(detail)),
      finishedAt_(finishedAt),
      agentRequestID_(agentRequestID),
      standingRuleID_(standingRuleID) {}

// The date form is fixed here, whatever form the carrier uses. Since ISO-8601 drops the fraction,
// receipts finished at 10.2 s and 10.9 s of the same minute, otherwise alike, give the same bytes
// although operator== tells them apart.
Bytes JobReceipt::canonicalData() const { return bytesOf(writeJson(toJson(DateForm::iso8601), kCanonicalRaw)); }

JobReceipt JobReceipt::answering(std::optional<Uuid> agentRequestID) const {
    JobReceipt copy = *this;
    // The request ID is part of the canonical bytes, so a signature made before this change does
    // not cover the copy; answer first, then sign.
    copy.agentRequestID_ = agentRequestID;
    return copy;
}

Json JobReceipt::toJson(DateForm dates) const {
    Json json = Json::object();
    json["id"] = id_.upperString();
    json["title"] = title_;
    json["sourceMacID"] = sourceMacID_;
    json["targetMacName"] = targetMacName_;
    // An absent optional leaves no key at all, not a null, and the signed bytes follow suit.
    if (commit_) json["commit"] = *commit_;
    json["succeeded"] = succeeded_;
    json["message"] = message_;
    json["detail"] = detail_;
    json["finishedAt"] = encodeDate(finishedAt_, dates);
    if (agentRequestID_) json["agentRequestID"] = agentRequestID_->upperString();
    if (standingRuleID_) json["standingRuleID"] = standingRuleID_->upperString();
    return json;
}

JobReceipt JobReceipt::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "JobReceipt");
    std::vector<std::string> detail;
    for (const Json& line : requireArray(object, "detail")) detail.push_back(stringValue(line, "detail"));
    // C++ leaves the order of these argument reads open, so with several bad fields it is not
    // fixed which one the JsonDecodeError reports.
    return JobReceipt(requireUuid(object, "id"), requireString(object, "title"), requireString(object, "sourceMacID"),
                      requireString(object, "targetMacName"), optionalString(object, "commit"),
                      requireBool(object, "succeeded"), requireString(object, "message"), std::move(detail),
                      requireDate(object, "finishedAt", dates), optionalUuid(object, "agentRequestID"),
                      optionalUuid(object, "standingRuleID"));
}

SignedJobReceipt::SignedJobReceipt(JobReceipt receipt, const CapabilityApprovalSigner& signer)
    : receipt_(std::move(receipt)), signerPublicKey_(signer.publicKeyRepresentation()) {
    // Reads the member, not the parameter, which was moved from in the initializer list.
    signature_ = signer.signature(receipt_.canonicalData());
}

SignedJobReceipt::SignedJobReceipt(JobReceipt receipt, Bytes signerPublicKey, Bytes signature)
    : receipt_(std::move(receipt)), signerPublicKey_(std::move(signerPublicKey)), signature_(std::move(signature)) {}

bool SignedJobReceipt::isValid() const {
    // A malformed key makes the receipt invalid before any signature check is tried.
    if (!ed25519IsValidPublicKey(signerPublicKey_)) return false;
    return ed25519Verify(signerPublicKey_, receipt_.canonicalData(), signature_);
}

std::string SignedJobReceipt::signerFingerprint() const {
    const Bytes digest = sha256(signerPublicKey_);
    std::string text;
    // Six bytes give 12 hex digits and 5 colons, 17 characters, such as "0a:1b:2c:3d:4e:5f".
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) text += ':';
        text += hexLower(Bytes{digest[i]});
    }
    return text;
}

Json SignedJobReceipt::toJson(DateForm dates) const {
    return signedRecordJson("receipt", receipt_.toJson(dates), signerPublicKey_, signature_);
}

SignedJobReceipt SignedJobReceipt::fromJson(const Json& value, DateForm dates) {
    return signedRecordFromJson<SignedJobReceipt, JobReceipt>(value, "SignedJobReceipt", "receipt", dates);
}

// The owner-key check of a receipt: the carried key must be the pinned one, and the signature valid over
// the receipt's canonical bytes recomputed now.
bool CapabilityApprovalVerifier::verify(const SignedJobReceipt& receipt) const {
    // A receipt correctly signed with another key passes isValid but stops here.
    if (receipt.signerPublicKey() != publicKeyRepresentation()) return false;
    return ed25519Verify(publicKeyRepresentation(), receipt.receipt().canonicalData(), receipt.signature());
}

}  // namespace harbinode
