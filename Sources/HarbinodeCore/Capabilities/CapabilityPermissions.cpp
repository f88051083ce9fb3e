#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace harbinode {

namespace {

constexpr std::array<std::string_view, 5> kAccessLevelRaw = {"read", "propose", "write", "execute", "administrator"};
constexpr std::array<std::string_view, 7> kDecisionRaw = {"allowed", "requestMismatch", "targetMismatch", "expired",
                                                          "revoked", "alreadyConsumed", "unknown"};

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
    if (wholeSeconds > std::numeric_limits<std::int64_t>::max() - kOffset) return std::nullopt;
    std::int64_t seconds = wholeSeconds + kOffset;  // floor of the interval since 1970
    if (seconds < 0 && whole != t) seconds += 1;    // toward zero
    return seconds;
}

}  // namespace

// --- AccessLevel ------------------------------------------------------------------------

std::string_view rawValue(AccessLevel level) { return kAccessLevelRaw.at(static_cast<std::size_t>(level)); }

std::optional<AccessLevel> accessLevelFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kAccessLevelRaw.size(); ++i)
        if (kAccessLevelRaw[i] == raw) return static_cast<AccessLevel>(i);
    return std::nullopt;
}

Json toJson(AccessLevel level) { return Json(std::string(rawValue(level))); }

AccessLevel accessLevelFromJson(const Json& json) {
    std::string raw = stringValue(json, "AccessLevel");
    if (auto level = accessLevelFromRaw(raw)) return *level;
    throw JsonDecodeError("Cannot initialize AccessLevel from invalid String value " + raw);
}

// --- ResourceScope ----------------------------------------------------------------------

ResourceScope ResourceScope::machine(std::string identifier) { return ResourceScope(Kind::machine, std::move(identifier)); }
ResourceScope ResourceScope::tmux(std::string session) { return ResourceScope(Kind::tmux, std::move(session)); }
ResourceScope ResourceScope::repository(std::string path) { return ResourceScope(Kind::repository, std::move(path)); }
ResourceScope ResourceScope::application(std::string bundleID) {
    return ResourceScope(Kind::application, std::move(bundleID));
}
ResourceScope ResourceScope::system() { return ResourceScope(Kind::system, {}); }

bool ResourceScope::matches(const ResourceScope& request) const {
    if (kind_ != request.kind_) return false;
    if (kind_ == Kind::system) return true;
    // The wildcard lives only on the grant side, and only for tmux sessions.
    if (kind_ == Kind::tmux && text_ == "*") return true;
    return sameText(text_, request.text_);
}

Json ResourceScope::toJson() const {
    auto payload = [this](const char* key) {
        Json object = Json::object();
        object[key] = text_;
        return object;
    };
    switch (kind_) {
        case Kind::machine: return encodeOneKey("machine", payload("_0"));
        case Kind::tmux: return encodeOneKey("tmux", payload("session"));
        case Kind::repository: return encodeOneKey("repository", payload("_0"));
        case Kind::application: return encodeOneKey("application", payload("bundleID"));
        case Kind::system: break;
    }
    return encodeOneKey("system");
}

ResourceScope ResourceScope::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"machine", "tmux", "repository", "application", "system"});
    const Json& payload = *found.payload;
    if (found.name == "machine") return machine(requireString(payload, "_0"));
    if (found.name == "tmux") return tmux(requireString(payload, "session"));
    if (found.name == "repository") return repository(requireString(payload, "_0"));
    if (found.name == "application") return application(requireString(payload, "bundleID"));
    return system();
}

bool ResourceScope::operator==(const ResourceScope& other) const {
    return kind_ == other.kind_ && sameText(text_, other.text_);
}

// --- Grants and requests ----------------------------------------------------------------

Json CapabilityGrant::toJson() const {
    Json json = Json::object();
    json["capability"] = capability;
    json["maximumAccess"] = harbinode::toJson(maximumAccess);
    json["scope"] = scope.toJson();
    json["ownerApprovalRequired"] = ownerApprovalRequired;
    return json;
}

CapabilityGrant CapabilityGrant::fromJson(const Json& json) {
    const Json& object = requireObject(json, "CapabilityGrant");
    return CapabilityGrant{requireString(object, "capability"),
                           accessLevelFromJson(requireKey(object, "maximumAccess")),
                           ResourceScope::fromJson(requireKey(object, "scope")),
                           requireBool(object, "ownerApprovalRequired")};
}

bool CapabilityGrant::operator==(const CapabilityGrant& other) const {
    return sameText(capability, other.capability) && maximumAccess == other.maximumAccess && scope == other.scope &&
           ownerApprovalRequired == other.ownerApprovalRequired;
}

Json CapabilityRequest::toJson() const {
    Json json = Json::object();
    json["capability"] = capability;
    json["requestedAccess"] = harbinode::toJson(requestedAccess);
    json["scope"] = scope.toJson();
    json["ownerApproved"] = ownerApproved;
    json["operation"] = operation;
    return json;
}

CapabilityRequest CapabilityRequest::fromJson(const Json& json) {
    const Json& object = requireObject(json, "CapabilityRequest");
    return CapabilityRequest{requireString(object, "capability"),
                             accessLevelFromJson(requireKey(object, "requestedAccess")),
                             ResourceScope::fromJson(requireKey(object, "scope")), requireBool(object, "ownerApproved"),
                             requireString(object, "operation")};
}

bool CapabilityRequest::operator==(const CapabilityRequest& other) const {
    return sameText(capability, other.capability) && requestedAccess == other.requestedAccess &&
           scope == other.scope && ownerApproved == other.ownerApproved && sameText(operation, other.operation);
}

// --- PermissionDecision and the evaluator -----------------------------------------------

Json PermissionDecision::toJson() const {
    switch (kind_) {
        case Kind::allowed: return encodeOneKey("allowed");
        case Kind::approvalRequired: return encodeOneKey("approvalRequired");
        case Kind::denied: break;
    }
    Json payload = Json::object();
    payload["_0"] = reason_;
    return encodeOneKey("denied", std::move(payload));
}

PermissionDecision PermissionDecision::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"allowed", "approvalRequired", "denied"});
    if (found.name == "allowed") return allowed();
    if (found.name == "approvalRequired") return approvalRequired();
    return denied(requireString(*found.payload, "_0"));
}

bool PermissionDecision::operator==(const PermissionDecision& other) const {
    return kind_ == other.kind_ && sameText(reason_, other.reason_);
}

std::vector<CapabilityGrant> CapabilityPermissionEvaluator::shippedGrants() {
    return {CapabilityGrant{"tmux", AccessLevel::execute, ResourceScope::tmux("*"), true}};
}

PermissionDecision CapabilityPermissionEvaluator::evaluate(const CapabilityRequest& request) const {
    for (const auto& grant : grants_) {
        if (!sameText(grant.capability, request.capability) || !grant.scope.matches(request.scope)) continue;
        // The first matching grant decides, even when it then refuses.
        if (grant.maximumAccess < request.requestedAccess) return PermissionDecision::denied(kAccessExceedsGrantDenial);
        if (grant.ownerApprovalRequired && !request.ownerApproved) return PermissionDecision::approvalRequired();
        return PermissionDecision::allowed();
    }
    return PermissionDecision::denied(kNoGrantDenial);
}

// --- Approvals --------------------------------------------------------------------------

const char* CapabilityApprovalError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidPublicKey: return "The owner approval key is not a raw Ed25519 public key of 32 bytes.";
        case Kind::unrepresentableTime: return "The approval's times cannot be signed as whole seconds since 1970.";
    }
    return "Invalid capability approval.";
}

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

std::optional<Bytes> CapabilityApproval::canonicalData() const {
    const auto expires = secondsSince1970(expiresAt);
    const auto issued = secondsSince1970(issuedAt);
    if (!expires || !issued) return std::nullopt;
    Json payload = Json::object();
    payload["expiresAtSeconds"] = *expires;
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

bool CapabilityApproval::operator==(const CapabilityApproval& other) const {
    return id == other.id && sameText(requestDigest, other.requestDigest) && sameText(sourceMacID, other.sourceMacID) &&
           sameText(targetMacID, other.targetMacID) && issuedAt == other.issuedAt && expiresAt == other.expiresAt;
}

Json SignedCapabilityApproval::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["approval"] = approval.toJson(dateForm);
    json["signerPublicKey"] = base64Encode(signerPublicKey);
    json["signature"] = base64Encode(signature);
    return json;
}

SignedCapabilityApproval SignedCapabilityApproval::fromJson(const Json& json, DateForm dateForm) {
    const Json& object = requireObject(json, "SignedCapabilityApproval");
    return SignedCapabilityApproval{CapabilityApproval::fromJson(requireKey(object, "approval"), dateForm),
                                    requireBase64(object, "signerPublicKey"), requireBase64(object, "signature")};
}

bool SignedCapabilityApproval::operator==(const SignedCapabilityApproval& other) const {
    return approval == other.approval && signerPublicKey == other.signerPublicKey && signature == other.signature;
}

SignedCapabilityApproval CapabilityApprovalSigner::sign(const CapabilityApproval& approval) const {
    const auto bytes = approval.canonicalData();
    if (!bytes) throw CapabilityApprovalError(CapabilityApprovalError::Kind::unrepresentableTime);
    Bytes signatureBytes = key_.sign(*bytes);
    return SignedCapabilityApproval{approval, key_.publicKey(), std::move(signatureBytes)};
}

Bytes CapabilityApprovalSigner::signature(const Bytes& data) const { return key_.sign(data); }

CapabilityApprovalVerifier::CapabilityApprovalVerifier(Bytes publicKeyRepresentation)
    : publicKey_(std::move(publicKeyRepresentation)) {
    if (publicKey_.size() != 32 || !ed25519IsValidPublicKey(publicKey_))
        throw CapabilityApprovalError(CapabilityApprovalError::Kind::invalidPublicKey);
}

bool CapabilityApprovalVerifier::verify(const SignedCapabilityApproval& signedApproval) const {
    // Another key is refused even when its signature is valid for that key.
    if (signedApproval.signerPublicKey != publicKey_) return false;
    try {
        const auto bytes = signedApproval.approval.canonicalData();
        if (!bytes) return false;
        return ed25519Verify(publicKey_, *bytes, signedApproval.signature);
    } catch (...) {
        return false;
    }
}

// --- Ledger -----------------------------------------------------------------------------

std::string_view rawValue(CapabilityApprovalDecision decision) {
    return kDecisionRaw.at(static_cast<std::size_t>(decision));
}

std::optional<CapabilityApprovalDecision> capabilityApprovalDecisionFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kDecisionRaw.size(); ++i)
        if (kDecisionRaw[i] == raw) return static_cast<CapabilityApprovalDecision>(i);
    return std::nullopt;
}

Json toJson(CapabilityApprovalDecision decision) { return Json(std::string(rawValue(decision))); }

CapabilityApprovalDecision capabilityApprovalDecisionFromJson(const Json& json) {
    std::string raw = stringValue(json, "CapabilityApprovalDecision");
    if (auto decision = capabilityApprovalDecisionFromRaw(raw)) return *decision;
    throw JsonDecodeError("Cannot initialize CapabilityApprovalDecision from invalid String value " + raw);
}

void CapabilityApprovalLedger::registerApproval(const CapabilityApproval& approval) {
    std::lock_guard lock(mutex_);
    tickets_.insert_or_assign(approval.id, approval);
}

CapabilityApproval CapabilityApprovalLedger::issue(const CapabilityRequest& request, const std::string& sourceMacID,
                                                   const std::string& targetMacID, Timestamp issuedAt,
                                                   double lifetime) {
    CapabilityApproval approval{Uuid::random(), CapabilityApproval::digest(request), sourceMacID, targetMacID, issuedAt,
                                issuedAt + lifetime};
    registerApproval(approval);
    return approval;
}

CapabilityApprovalDecision CapabilityApprovalLedger::check(const CapabilityApproval& approval,
                                                           const CapabilityRequest& request,
                                                           std::string_view sourceMacID, std::string_view targetMacID,
                                                           Timestamp now) const {
    const auto found = tickets_.find(approval.id);
    if (found == tickets_.end() || !(found->second == approval)) return CapabilityApprovalDecision::unknown;
    const CapabilityApproval& ticket = found->second;
    // A wrong source answers targetMismatch too: there is no separate answer for it.
    if (!sameText(ticket.sourceMacID, sourceMacID) || !sameText(ticket.targetMacID, targetMacID))
        return CapabilityApprovalDecision::targetMismatch;
    if (!sameText(CapabilityApproval::digest(request), ticket.requestDigest))
        return CapabilityApprovalDecision::requestMismatch;
    // Written so that a NaN anywhere counts as outside the window.
    if (!(now >= ticket.issuedAt && now < ticket.expiresAt)) return CapabilityApprovalDecision::expired;
    if (revoked_.count(ticket.id) != 0) return CapabilityApprovalDecision::revoked;
    if (consumed_.count(ticket.id) != 0) return CapabilityApprovalDecision::alreadyConsumed;
    return CapabilityApprovalDecision::allowed;
}

CapabilityApprovalDecision CapabilityApprovalLedger::validate(const CapabilityApproval& approval,
                                                              const CapabilityRequest& request,
                                                              std::string_view sourceMacID,
                                                              std::string_view targetMacID, Timestamp now) const {
    std::lock_guard lock(mutex_);
    return check(approval, request, sourceMacID, targetMacID, now);
}

CapabilityApprovalDecision CapabilityApprovalLedger::consume(const CapabilityApproval& approval,
                                                             const CapabilityRequest& request,
                                                             std::string_view sourceMacID,
                                                             std::string_view targetMacID, Timestamp now) {
    std::lock_guard lock(mutex_);
    const auto decision = check(approval, request, sourceMacID, targetMacID, now);
    if (decision == CapabilityApprovalDecision::allowed) consumed_.insert(approval.id);
    return decision;
}

void CapabilityApprovalLedger::revoke(const Uuid& id) {
    std::lock_guard lock(mutex_);
    revoked_.insert(id);
}

}  // namespace harbinode
