/*
 * Applies the rules for worker identifiers and key length when records are built in code, and
 * converts the records to and from JSON. The public constructors check and throw, while the
 * fromJson methods use private constructors that skip those rules. Missing keys, wrong JSON types
 * and undecodable key text still fail on reading.
 */
#include "HarbinodeCore/Worker/WorkerIdentityModels.hpp"

#include "HarbinodePlatform/Values/AsciiCharacterSet.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

bool WorkerID::isValid(std::string_view text) {
    static constexpr AsciiCharacterSet kLetterOrDigit("A-Za-z0-9");
    static constexpr AsciiCharacterSet kNameCharacters("A-Za-z0-9_.-");
    // The limit covers the characters after the first, hence 1 + 80 = 81 at most.
    return isAsciiName(text, kLetterOrDigit, kNameCharacters, 80);
}

WorkerID::WorkerID(std::string rawValue) : rawValue_(std::move(rawValue)) {
    // Checks the member, since the parameter has already been moved from.
    if (!isValid(rawValue_)) throw RemotePaneError::invalidRequest();
}

Json WorkerID::toJson() const {
    Json object = Json::object();
    object["rawValue"] = rawValue_;
    return object;
}

WorkerID WorkerID::fromJson(const Json& json) {
    requireObject(json, "WorkerID");
    // Skips isValid, so an identifier that the public constructor would refuse is still read;
    // isValid can be called on the result where the rule matters.
    return WorkerID(Unchecked{}, requireString(json, "rawValue"));
}

WorkerIdentityProvisionRequest::WorkerIdentityProvisionRequest(WorkerID workerID, Bytes publicKey, bool ownerApproved)
    : WorkerIdentityProvisionRequest(Unchecked{}, std::move(workerID), std::move(publicKey), ownerApproved) {
    // The delegated constructor has stored the key by now, so its size is read from the member. A
    // key of 31 or 33 bytes throws, and no request comes into being.
    if (publicKey_.size() != kPublicKeyBytes) throw RemotePaneError::invalidRequest();
}

Json WorkerIdentityProvisionRequest::toJson() const {
    Json object = Json::object();
    object["workerID"] = workerID_.toJson();
    object["publicKey"] = base64Encode(publicKey_);
    object["ownerApproved"] = ownerApproved_;
    return object;
}

WorkerIdentityProvisionRequest WorkerIdentityProvisionRequest::fromJson(const Json& json) {
    requireObject(json, "WorkerIdentityProvisionRequest");
    WorkerID workerID = WorkerID::fromJson(requireKey(json, "workerID"));
    auto publicKey = base64Decode(requireString(json, "publicKey"));
    // Only the encoding is judged here: base64 text of a 31-byte key decodes and is accepted.
    if (!publicKey) throw JsonDecodeError("Encountered Data is not valid Base64.");
    return WorkerIdentityProvisionRequest(Unchecked{}, std::move(workerID), std::move(*publicKey),
                                          requireBool(json, "ownerApproved"));
}

Json WorkerIdentityProvisionReceipt::toJson() const {
    Json object = Json::object();
    object["workerID"] = workerID_.toJson();
    object["installed"] = installed_;
    object["restarted"] = restarted_;
    object["message"] = message_;
    return object;
}

WorkerIdentityProvisionReceipt WorkerIdentityProvisionReceipt::fromJson(const Json& json) {
    requireObject(json, "WorkerIdentityProvisionReceipt");
    return WorkerIdentityProvisionReceipt(WorkerID::fromJson(requireKey(json, "workerID")),
                                          requireBool(json, "installed"), requireBool(json, "restarted"),
                                          requireString(json, "message"));
}

}  // namespace harbinode
