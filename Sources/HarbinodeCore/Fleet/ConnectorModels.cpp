/*
 * Describes connectors and decides whether one may be used. A manifest checks its identifier and
 * source when constructed, also when read from JSON, and keeps the host it found in the source.
 * The policy then tests the identifier and that host against its two lists, and only a manifest
 * that passes both is sorted into needing approval or being allowed read-only. Static tables hold
 * the text of each enum value and serve both writing and reading.
 */
#include "HarbinodeCore/Fleet/ConnectorModels.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/URLParser.hpp"

#include <utility>

namespace harbinode {

namespace {

// The table is built on the first call and lives until the program ends, so the reference stays
// valid and other static objects can use it during start-up. The text here is the stored form:
// changing an entry makes earlier JSON with the old text unreadable.
const RawValueTable<ConnectorCapability>& capabilityTable() {
    static const RawValueTable<ConnectorCapability> table = {
        {ConnectorCapability::machineStatus, "machine-status"},
        {ConnectorCapability::screenObservation, "screen-observation"},
        {ConnectorCapability::screenControl, "screen-control"},
        {ConnectorCapability::simulatorControl, "simulator-control"},
        {ConnectorCapability::terminalControl, "terminal-control"},
    };
    return table;
}

const RawValueTable<ConnectorPermission>& permissionTable() {
    static const RawValueTable<ConnectorPermission> table = {
        {ConnectorPermission::screenRecording, "screen-recording"},
        {ConnectorPermission::accessibility, "accessibility"},
        {ConnectorPermission::network, "network"},
        {ConnectorPermission::filesystem, "filesystem"},
        {ConnectorPermission::execute, "execute"},
    };
    return table;
}

const RawValueTable<ConnectorRisk>& riskTable() {
    static const RawValueTable<ConnectorRisk> table = {
        {ConnectorRisk::low, "low"},
        {ConnectorRisk::elevated, "elevated"},
        {ConnectorRisk::high, "high"},
    };
    return table;
}

// Whether a URL text is an https source with a host; the host as written when it is.
std::optional<std::string> trustedSourceHost(const std::string& source) {
    const auto parts = parseURL(source);
    // The scheme is compared without regard to case, so "HTTPS" passes too. The host only has to
    // be present here; whether it is an accepted one is decided later by ConnectorPolicy.
    if (!parts || lowercased(parts->scheme) != "https" || !parts->host) return std::nullopt;
    return parts->host;
}

}  // namespace

std::string_view rawValue(ConnectorCapability capability) { return capabilityTable().raw(capability); }
std::string_view rawValue(ConnectorPermission permission) { return permissionTable().raw(permission); }
std::string_view rawValue(ConnectorRisk risk) { return riskTable().raw(risk); }

std::optional<ConnectorCapability> connectorCapabilityFromRaw(std::string_view raw) {
    return capabilityTable().find(raw);
}
std::optional<ConnectorPermission> connectorPermissionFromRaw(std::string_view raw) {
    return permissionTable().find(raw);
}
std::optional<ConnectorRisk> connectorRiskFromRaw(std::string_view raw) { return riskTable().find(raw); }

const std::vector<ConnectorCapability>& allConnectorCapabilities() {
    // Held in a static because the function returns a reference, which needs a vector that
    // outlives the call.
    static const std::vector<ConnectorCapability> all = capabilityTable().all();
    return all;
}

const std::vector<ConnectorPermission>& allConnectorPermissions() {
    static const std::vector<ConnectorPermission> all = permissionTable().all();
    return all;
}

Json toJson(ConnectorCapability capability) { return std::string(rawValue(capability)); }
Json toJson(ConnectorPermission permission) { return std::string(rawValue(permission)); }
Json toJson(ConnectorRisk risk) { return std::string(rawValue(risk)); }

ConnectorCapability connectorCapabilityFromJson(const Json& value) {
    // Called once per array element, so one unknown capability refuses the whole manifest instead
    // of being dropped.
    return decodeRawValue(value, "capabilities", "ConnectorCapability", connectorCapabilityFromRaw);
}
ConnectorPermission connectorPermissionFromJson(const Json& value) {
    return decodeRawValue(value, "permissions", "ConnectorPermission", connectorPermissionFromRaw);
}
ConnectorRisk connectorRiskFromJson(const Json& value) {
    return decodeRawValue(value, "risk", "ConnectorRisk", connectorRiskFromRaw);
}

// Returns string literals, so the pointer stays valid after the error object is gone and nothing
// is allocated in a noexcept function.
const char* ConnectorManifestError::what() const noexcept {
    switch (kind_) {
    case Kind::invalidIdentifier: return "Connector identifier is invalid.";
    case Kind::untrustedSource: return "Connector source must be an HTTPS URL.";
    }
    return "Connector identifier is invalid.";
}

ConnectorManifest::ConnectorManifest(std::string id, std::string name, std::string version, std::string source,
                                     std::set<ConnectorCapability> capabilities,
                                     std::set<ConnectorPermission> permissions, ConnectorRisk risk)
    : id_(std::move(id)),
      name_(std::move(name)),
      version_(std::move(version)),
      source_(std::move(source)),
      capabilities_(std::move(capabilities)),
      permissions_(std::move(permissions)),
      risk_(risk) {
    // The checks read the members because the parameters have been moved from. The identifier is
    // tested first, so when both it and the source are bad, invalidIdentifier is what the caller
    // sees.
    if (id_.empty() || !isLettersNumbersOr(id_, "-_")) throw ConnectorManifestError::invalidIdentifier();
    // Worked out once and stored, so the policy does not parse the URL again. A manifest whose
    // constructor finished has a host.
    sourceHost_ = trustedSourceHost(source_);
    if (!sourceHost_) throw ConnectorManifestError::untrustedSource();
}

Json ConnectorManifest::toJson() const {
    Json object = Json::object();
    object["id"] = id_;
    object["name"] = name_;
    object["version"] = version_;
    object["source"] = source_;
    Json capabilities = Json::array();
    // A std::set iterates in the order of the enum values, so the output does not depend on the
    // order in which capabilities were given. The same holds for permissions below.
    for (auto capability : capabilities_) capabilities.push_back(harbinode::toJson(capability));
    object["capabilities"] = std::move(capabilities);
    Json permissions = Json::array();
    for (auto permission : permissions_) permissions.push_back(harbinode::toJson(permission));
    object["permissions"] = std::move(permissions);
    object["risk"] = harbinode::toJson(risk_);
    // The host is left out of the object; reading derives it again from "source".
    return object;
}

ConnectorManifest ConnectorManifest::fromJson(const Json& json) {
    requireObject(json, "ConnectorManifest");
    std::string id = requireString(json, "id");
    std::string name = requireString(json, "name");
    std::string version = requireString(json, "version");
    std::string source = requireString(json, "source");
    // An empty text is a decoding error, raised before the constructor could report it as a
    // ConnectorManifestError.
    if (source.empty()) throw JsonDecodeError("Invalid URL string.");
    std::set<ConnectorCapability> capabilities;
    for (const auto& element : requireArray(json, "capabilities")) {
        // Inserting into a set merges duplicates: "network" listed twice under permissions becomes
        // one entry, and writing the manifest back gives it once.
        capabilities.insert(connectorCapabilityFromJson(element));
    }
    std::set<ConnectorPermission> permissions;
    for (const auto& element : requireArray(json, "permissions")) {
        permissions.insert(connectorPermissionFromJson(element));
    }
    const ConnectorRisk risk = connectorRiskFromJson(requireKey(json, "risk"));
    // The identifier and source rules run only now, after all keys have been decoded, so an
    // unknown risk is reported ahead of a bad identifier.
    return ConnectorManifest(std::move(id), std::move(name), std::move(version), std::move(source),
                             std::move(capabilities), std::move(permissions), risk);
}

bool ConnectorManifest::operator==(const ConnectorManifest& other) const {
    // The source is compared as plain text, so two URLs that differ only in the case of the host
    // make unequal manifests, although the policy treats their hosts alike.
    return sameText(id_, other.id_) && sameText(name_, other.name_) && sameText(version_, other.version_) &&
           source_ == other.source_ && capabilities_ == other.capabilities_ && permissions_ == other.permissions_ &&
           risk_ == other.risk_;
}

bool ConnectorAdmissionDecision::operator==(const ConnectorAdmissionDecision& other) const {
    if (kind_ != other.kind_) return false;
    // The reason counts only between two denials; the other kinds are equal as soon as the kind
    // matches.
    return kind_ != Kind::denied || sameText(reason_, other.reason_);
}

ConnectorPolicy::ConnectorPolicy(TextSet allowlistedIDs, const TextSet& allowlistedSourceHosts)
    : allowlistedIDs_(std::move(allowlistedIDs)) {
    // Hosts are lower-cased here and again in evaluate, and both are needed: a list entry
    // "Example.COM" then matches a manifest host "example.com" and the reverse. Identifiers are
    // kept as given.
    for (const auto& host : allowlistedSourceHosts.values()) allowlistedSourceHosts_.insert(lowercased(host));
}

// The order of the tests decides the answer: an unlisted identifier is reported even when the host
// is unlisted too, and neither denial can be turned into a request for approval by the later test.
ConnectorAdmissionDecision ConnectorPolicy::evaluate(const ConnectorManifest& manifest, bool requestedMutation) const {
    if (!allowlistedIDs_.contains(manifest.id())) return ConnectorAdmissionDecision::denied(kConnectorNotInCatalogReason);
    const auto& host = manifest.sourceHost();
    // The presence test must come first, because the host is an optional that is dereferenced
    // right after.
    if (!host || !allowlistedSourceHosts_.contains(lowercased(*host))) {
        return ConnectorAdmissionDecision::denied(kConnectorHostNotAllowlistedReason);
    }
    // One of the three conditions is enough. A low-risk manifest without permissions is allowed
    // read-only when no mutation is requested; the same manifest with the network permission, or
    // with a mutation requested, needs approval.
    if (requestedMutation || manifest.risk() != ConnectorRisk::low || !manifest.permissions().empty()) {
        return ConnectorAdmissionDecision::approvalRequired();
    }
    return ConnectorAdmissionDecision::allowedReadOnly();
}

}  // namespace harbinode
