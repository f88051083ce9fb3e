#include "HarbinodeLink/PhoneDecision.hpp"

#include <cmath>
#include <cstdio>

namespace harbinode {

namespace {

// Whole seconds since 1970, the fraction dropped toward zero, in plain decimal. Printed from the double itself:
// a count too large for a 64-bit integer (only a forged line carries one) still has exact digits.
std::string wholeUnixSeconds(Timestamp decidedAt) {
    const double whole = std::trunc(unixSeconds(decidedAt));
    if (whole == 0) return "0";  // never "-0"
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", whole);
    return digits;
}

}  // namespace

PhoneDecision::PhoneDecision(std::string approvalID, bool approve, Timestamp decidedAt, Bytes signature)
    : approvalID_(std::move(approvalID)), approve_(approve), decidedAt_(decidedAt), signature_(std::move(signature)) {}

PhoneDecision::PhoneDecision(std::string approvalID, bool approve, Timestamp moment, const Ed25519PrivateKey& key)
    : approvalID_(std::move(approvalID)),
      approve_(approve),
      decidedAt_(timestampFromUnix(std::floor(unixSeconds(moment)))),
      signature_(key.sign(message(approvalID_, approve_, decidedAt_))) {}

Bytes PhoneDecision::message(std::string_view approvalID, bool approve, Timestamp decidedAt) {
    std::string text(kPrefix);
    text += approvalID;
    text += approve ? "|true|" : "|false|";
    text += wholeUnixSeconds(decidedAt);
    return bytesOf(text);
}

bool PhoneDecision::isValid(std::string_view expectedApprovalID, const Bytes& phoneKey, Timestamp now,
                            double window) const {
    if (approvalID_ != expectedApprovalID) return false;
    // Written so that a NaN anywhere fails.
    if (!(std::fabs(decidedAt_ - now) <= window)) return false;
    if (phoneKey.size() != 32) return false;
    try {
        return ed25519Verify(phoneKey, message(approvalID_, approve_, decidedAt_), signature_);
    } catch (...) {
        return false;
    }
}

Json PhoneDecision::toJson() const {
    Json json = Json::object();
    json["approvalID"] = approvalID_;
    json["approve"] = approve_;
    json["decidedAt"] = encodeDate(decidedAt_, DateForm::number);
    json["signature"] = base64Encode(signature_);
    return json;
}

PhoneDecision PhoneDecision::fromJson(const Json& json) {
    requireObject(json, "PhoneDecision");
    return PhoneDecision(requireString(json, "approvalID"), requireBool(json, "approve"),
                         requireDate(json, "decidedAt", DateForm::number), requireBase64(json, "signature"));
}

}  // namespace harbinode
