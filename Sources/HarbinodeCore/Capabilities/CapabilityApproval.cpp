/*
 * Defines which bytes stand for an approval, and signs and verifies them. A request is reduced to
 * a digest, the digest goes into an approval with the two Mac ids and the times, and
 * canonicalData() turns that approval into the bytes to sign. The signer and the verifier both
 * build these bytes from the fields, never from the JSON that carried them, so the two sides agree
 * only while canonicalData() gives the same output on each. The toJson and fromJson pairs are for
 * transport and use a different layout.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace harbinode {

namespace {

// Whole seconds since 1970, truncated toward zero; absent when not finite or out of int64 range.
std::optional<std::int64_t> secondsSince1970(Timestamp t) {
    if (!std::isfinite(t)) return std::nullopt;
    // Worked out in integers: adding the epoch offset in floating point can round a fraction
    // just below a whole second up into the next one, and then an approval whose ISO-8601 form
    // dropped that fraction in transit would no longer verify.
    const double whole = std::floor(t);  // exact
    // -2^63 is exact as a double; 2^63 is the first value past the range. Checked before
    // converting, since an out-of-range conversion is undefined.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    const auto wholeSeconds = static_cast<std::int64_t>(whole);
    constexpr auto kOffset = static_cast<std::int64_t>(kUnixEpochOffset);
    // Compared by subtraction because the sum itself could overflow, which is undefined for signed
    // integers.
    if (wholeSeconds > std::numeric_limits<std::int64_t>::max() - kOffset) return std::nullopt;
    std::int64_t seconds = wholeSeconds + kOffset;  // floor of the interval since 1970
    // Floor and truncation differ only for fractions before 1970. An instant 1.5 seconds before
    // 1970 has floor -2 and becomes -1; one 0.5 seconds before has floor -1 and becomes 0. An
    // exact -2 has no fraction and stays -2.
    if (seconds < 0 && whole != t) seconds += 1;    // toward zero
    return seconds;
}

}  // namespace

// Returns string literals, so nothing is allocated and the pointer outlives the exception object.
// The last return covers a kind_ outside the enum.
const char* CapabilityApprovalError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidPublicKey: return "The owner approval key is not a raw Ed25519 public key of 32 bytes.";
        case Kind::unrepresentableTime: return "The approval's times cannot be signed as whole seconds since 1970.";
    }
    return "Invalid capability approval.";
}

// The key names, the nested forms and the writer's options are all part of the digest. Changing
// one of them gives the same request another digest, and approvals issued before the change then
// answer requestMismatch in the ledger.
std::string CapabilityApproval::digestPayload(const CapabilityRequest& request) {
    Json payload = Json::object();
    payload["capability"] = request.capability;
    payload["operation"] = request.operation;
    payload["requestedAccess"] = harbinode::toJson(request.requestedAccess);
    payload["scope"] = request.scope.toJson();
    return writeJson(payload, kCanonicalEscaped);
}

std::string CapabilityApproval::digest(const CapabilityRequest& request) {
    return hexLower(sha256(digestPayload(request)));
}

// One time that cannot be converted makes the whole result absent, so no approval is signed with a
// missing time. Fractions are dropped: issue times of 10.2 and 10.9 give the same signed bytes.
std::optional<Bytes> CapabilityApproval::canonicalData() const {
    const auto expires = secondsSince1970(expiresAt);
    const auto issued = secondsSince1970(issuedAt);
    if (!expires || !issued) return std::nullopt;
    Json payload = Json::object();
    payload["expiresAtSeconds"] = *expires;
    // Lower case here but upper case in toJson(). The two forms are not interchangeable, since a
    // change of case changes the signed bytes.
    payload["id"] = id.lowerString();
    payload["issuedAtSeconds"] = *issued;
    payload["requestDigest"] = requestDigest;
    payload["sourceMacID"] = sourceMacID;
    payload["targetMacID"] = targetMacID;
    return bytesOf(writeJson(payload, kCanonicalEscaped));
}

Json CapabilityApproval::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["id"] = id.upperString();
    json["requestDigest"] = requestDigest;
    json["sourceMacID"] = sourceMacID;
    json["targetMacID"] = targetMacID;
    json["issuedAt"] = encodeDate(issuedAt, dateForm);
    json["expiresAt"] = encodeDate(expiresAt, dateForm);
    return json;
}

CapabilityApproval CapabilityApproval::fromJson(const Json& json, DateForm dateForm) {
    const Json& object = requireObject(json, "CapabilityApproval");
    CapabilityApproval approval;
    approval.id = requireUuid(object, "id");
    approval.requestDigest = requireString(object, "requestDigest");
    approval.sourceMacID = requireString(object, "sourceMacID");
    approval.targetMacID = requireString(object, "targetMacID");
    approval.issuedAt = requireDate(object, "issuedAt", dateForm);
    approval.expiresAt = requireDate(object, "expiresAt", dateForm);
    return approval;
}

// Times are compared exactly, so two approvals can differ here and still share canonical bytes, as
// with 10.2 and 10.9. A NaN time makes an approval unequal even to itself. The ledger uses this
// comparison to recognise its tickets.
bool CapabilityApproval::operator==(const CapabilityApproval& other) const {
    return id == other.id && sameText(requestDigest, other.requestDigest) && sameText(sourceMacID, other.sourceMacID) &&
           sameText(targetMacID, other.targetMacID) && issuedAt == other.issuedAt && expiresAt == other.expiresAt;
}

Json signedRecordJson(const std::string& recordKey, Json record, const Bytes& signerPublicKey, const Bytes& signature) {
    Json json = Json::object();
    json[recordKey] = std::move(record);
    json["signerPublicKey"] = base64Encode(signerPublicKey);
    json["signature"] = base64Encode(signature);
    return json;
}

Json SignedCapabilityApproval::toJson(DateForm dateForm) const {
    return signedRecordJson("approval", approval.toJson(dateForm), signerPublicKey, signature);
}

SignedCapabilityApproval SignedCapabilityApproval::fromJson(const Json& json, DateForm dateForm) {
    return signedRecordFromJson<SignedCapabilityApproval, CapabilityApproval>(json, "SignedCapabilityApproval",
                                                                              "approval", dateForm);
}

bool SignedCapabilityApproval::operator==(const SignedCapabilityApproval& other) const {
    return approval == other.approval && signerPublicKey == other.signerPublicKey && signature == other.signature;
}

// The canonical bytes are built first, so an unrepresentable time throws before the key is used.
// The returned record keeps the approval as given, with its fractions, although the signature
// covers whole seconds only.
SignedCapabilityApproval CapabilityApprovalSigner::sign(const CapabilityApproval& approval) const {
    const auto bytes = approval.canonicalData();
    if (!bytes) throw CapabilityApprovalError(CapabilityApprovalError::Kind::unrepresentableTime);
    Bytes signatureBytes = key_.sign(*bytes);
    return SignedCapabilityApproval{approval, key_.publicKey(), std::move(signatureBytes)};
}

Bytes CapabilityApprovalSigner::signature(const Bytes& data) const { return key_.sign(data); }

CapabilityApprovalVerifier::CapabilityApprovalVerifier(Bytes publicKeyRepresentation)
    : publicKey_(std::move(publicKeyRepresentation)) {
    // Checks the member, because the parameter has already been moved from. The length is tested
    // first, so the key check is reached only with 32 bytes.
    if (publicKey_.size() != 32 || !ed25519IsValidPublicKey(publicKey_))
        throw CapabilityApprovalError(CapabilityApprovalError::Kind::invalidPublicKey);
}

bool CapabilityApprovalVerifier::verify(const SignedCapabilityApproval& signedApproval) const {
    // Another key is refused even when its signature is valid for that key.
    if (signedApproval.signerPublicKey != publicKey_) return false;
    try {
        // Rebuilt from the received fields, so a changed id, digest, Mac id or whole second gives
        // other bytes and the signature no longer matches.
        const auto bytes = signedApproval.approval.canonicalData();
        if (!bytes) return false;
        return ed25519Verify(publicKey_, *bytes, signedApproval.signature);
    } catch (...) {
        // An exception while rebuilding or checking counts as not verified, which keeps the
        // promise that this function does not throw.
        return false;
    }
}

}  // namespace harbinode
