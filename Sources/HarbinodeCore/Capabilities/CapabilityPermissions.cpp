/*
 * Decides whether a capability request may go ahead, and converts the values involved to and from
 * JSON. The evaluator walks its grants in order, asks each grant's scope whether it covers the
 * request's scope, and turns the first match into allowed, approval required or denied. Matching
 * runs one way, from grant to request, while equality treats a wildcard as plain text. The
 * decoders check structure and types but apply no permission rule, so a decoded request still has
 * to pass through evaluate.
 */
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

#include <array>

namespace harbinode {

namespace {

// One table serves both directions, so the encoded and decoded names stay in step. A new level
// needs a row here and a deliberate place in the enum, because evaluate compares levels with <.
const RawValueTable<AccessLevel> kAccessLevelRaw = {
    {AccessLevel::read, "read"},
    {AccessLevel::propose, "propose"},
    {AccessLevel::write, "write"},
    {AccessLevel::execute, "execute"},
    {AccessLevel::administrator, "administrator"},
};

}  // namespace

// --- AccessLevel ------------------------------------------------------------------------

std::string_view rawValue(AccessLevel level) { return kAccessLevelRaw.raw(level); }

std::optional<AccessLevel> accessLevelFromRaw(std::string_view raw) {
    return kAccessLevelRaw.find(raw);
}

Json toJson(AccessLevel level) { return Json(std::string(rawValue(level))); }

// Unknown text becomes a decode error instead of falling back to some default level.
AccessLevel accessLevelFromJson(const Json& json) {
    return decodeRawValue(json, "AccessLevel", "AccessLevel", accessLevelFromRaw);
}

// --- ResourceScope ----------------------------------------------------------------------

ResourceScope ResourceScope::machine(std::string identifier) { return ResourceScope(Kind::machine, std::move(identifier)); }
ResourceScope ResourceScope::tmux(std::string session) { return ResourceScope(Kind::tmux, std::move(session)); }
ResourceScope ResourceScope::repository(std::string path) { return ResourceScope(Kind::repository, std::move(path)); }
ResourceScope ResourceScope::application(std::string bundleID) {
    return ResourceScope(Kind::application, std::move(bundleID));
}
ResourceScope ResourceScope::system() { return ResourceScope(Kind::system, {}); }

// Call this on the grant's scope and pass the request's, not the reverse. A grant of tmux "*"
// covers a request for tmux "main", but a grant of tmux "main" does not cover a request for tmux
// "*", since the request's star is compared as ordinary text.
bool ResourceScope::matches(const ResourceScope& request) const {
    if (kind_ != request.kind_) return false;
    // System scopes carry no payload, so equal kinds already settle the match.
    if (kind_ == Kind::system) return true;
    // The wildcard lives only on the grant side, and only for tmux sessions.
    if (kind_ == Kind::tmux && text_ == "*") return true;
    return sameText(text_, request.text_);
}

Json ResourceScope::toJson() const {
    // Builds the inner object; the key differs by kind, "_0" for machine and repository and a
    // named key for tmux and application. fromJson reads the same keys, so change both together.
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
        // System leaves the switch and is encoded below without a payload, which also gives the
        // function a return on every path.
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
    // Reached when none of the four names above matched, so it relies on decodeOneKey admitting
    // only the names in the list. A new kind needs its own branch before this line, or it would
    // decode as system.
    return system();
}

// Strict equality with no wildcard rule: tmux "*" and tmux "main" are different scopes here
// although the first matches the second.
bool ResourceScope::operator==(const ResourceScope& other) const {
    return kind_ == other.kind_ && sameText(text_, other.text_);
}

// --- Grants and requests ----------------------------------------------------------------

Json CapabilityGrant::toJson() const {
    Json json = Json::object();
    json["capability"] = capability;
    // The qualification is needed because the member toJson hides the free function of that name
    // inside this class.
    json["maximumAccess"] = harbinode::toJson(maximumAccess);
    json["scope"] = scope.toJson();
    json["ownerApprovalRequired"] = ownerApprovalRequired;
    return json;
}

CapabilityGrant CapabilityGrant::fromJson(const Json& json) {
    const Json& object = requireObject(json, "CapabilityGrant");
    // The initialisers must follow the field order of the struct. They run left to right, so when
    // several keys are bad the first one listed decides which error is thrown.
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

// Approval state and operation count too, so the same action before and after owner approval
// compares as two different requests.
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
    // Only a denial carries text, and its reason is required; the other two outcomes are built
    // with an empty one.
    return denied(requireString(*found.payload, "_0"));
}

bool PermissionDecision::operator==(const PermissionDecision& other) const {
    return kind_ == other.kind_ && sameText(reason_, other.reason_);
}

std::vector<CapabilityGrant> CapabilityPermissionEvaluator::shippedGrants() {
    return {CapabilityGrant{"tmux", AccessLevel::execute, ResourceScope::tmux("*"), true}};
}

// With the shipped grant, tmux execute on session "main" gives approvalRequired while
// ownerApproved is false and allowed once it is true. An administrator request on that session is
// denied. Because the first match ends the loop, a narrow grant placed before a broader one hides
// it, so the order of the grants matters.
PermissionDecision CapabilityPermissionEvaluator::evaluate(const CapabilityRequest& request) const {
    for (const auto& grant : grants_) {
        if (!sameText(grant.capability, request.capability) || !grant.scope.matches(request.scope)) continue;
        // The first matching grant decides, even when it then refuses.
        if (grant.maximumAccess < request.requestedAccess) return PermissionDecision::denied(kAccessExceedsGrantDenial);
        // Tested after the access ceiling, so owner approval can satisfy a grant but cannot raise
        // its maximum access.
        if (grant.ownerApprovalRequired && !request.ownerApproved) return PermissionDecision::approvalRequired();
        return PermissionDecision::allowed();
    }
    // An empty grant list also ends here, so the default is refusal.
    return PermissionDecision::denied(kNoGrantDenial);
}

}  // namespace harbinode
