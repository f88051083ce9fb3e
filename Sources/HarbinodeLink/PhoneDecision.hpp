#pragma once
// A paired phone's signed answer to the one approval that waits. The phone signs a plain text line, the
// decision text: the 28-byte prefix, the approval id as it is, "|", "true" or "false", "|", and the decision
// time as whole seconds since 1970 (the fraction dropped toward zero). On the link a decision is one compact
// JSON line with the keys "approvalID", "approve", "decidedAt" (a number of seconds since 2001) and
// "signature" (standard base64 with padding), all required.
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <string>
#include <string_view>

namespace harbinode {

class PhoneDecision {
public:
    // Marks the signed bytes as a phone decision of this system; shared with the phone app, never sent.
    static constexpr std::string_view kPrefix = "HARBINODE-PHONE-DECISION-v1:";
    static_assert(kPrefix.size() == 28);

    // The phone's side: rounds `moment` down to a whole second since 1970, keeps that as decidedAt and signs
    // the decision text with `key`. Throws CryptoError when signing fails.
    PhoneDecision(std::string approvalID, bool approve, Timestamp moment, const Ed25519PrivateKey& key);

    // The decision text for these values.
    static Bytes message(std::string_view approvalID, bool approve, Timestamp decidedAt);

    // The coordinator's check, in this order: the approval id equals `expectedApprovalID`; decidedAt lies
    // within `window` seconds of `now` either way (the bounds included); `phoneKey` is 32 bytes; the
    // signature verifies over the text recomputed from this decision's own fields. False at the first miss;
    // never throws.
    bool isValid(std::string_view expectedApprovalID, const Bytes& phoneKey, Timestamp now, double window) const;

    const std::string& approvalID() const { return approvalID_; }
    bool approve() const { return approve_; }
    Timestamp decidedAt() const { return decidedAt_; }
    const Bytes& signature() const { return signature_; }

    Json toJson() const;
    // Throws JsonDecodeError: a missing key, a date that is not a number, a signature that is not base64.
    static PhoneDecision fromJson(const Json& json);

    bool operator==(const PhoneDecision&) const = default;

private:
    PhoneDecision(std::string approvalID, bool approve, Timestamp decidedAt, Bytes signature);

    std::string approvalID_;
    bool approve_;
    Timestamp decidedAt_;
    Bytes signature_;
};

}  // namespace harbinode
