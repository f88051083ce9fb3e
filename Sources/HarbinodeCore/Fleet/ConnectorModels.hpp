#pragma once
// Connectors: add-ons fetched from the web that give a node a capability. A manifest says what
// one is and where it comes from; the owner's policy decides whether it may run.
#include "HarbinodeCore/Fleet/TextSet.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class ConnectorCapability { machineStatus, screenObservation, screenControl, simulatorControl, terminalControl };
enum class ConnectorPermission { screenRecording, accessibility, network, filesystem, execute };
// No order between levels: admission only asks whether a risk is low.
enum class ConnectorRisk { low, elevated, high };

std::string_view rawValue(ConnectorCapability capability);
std::string_view rawValue(ConnectorPermission permission);
std::string_view rawValue(ConnectorRisk risk);
// Exact, case-sensitive matches of the raw values.
std::optional<ConnectorCapability> connectorCapabilityFromRaw(std::string_view raw);
std::optional<ConnectorPermission> connectorPermissionFromRaw(std::string_view raw);
std::optional<ConnectorRisk> connectorRiskFromRaw(std::string_view raw);
const std::vector<ConnectorCapability>& allConnectorCapabilities();  // in declaration order
const std::vector<ConnectorPermission>& allConnectorPermissions();    // in declaration order
Json toJson(ConnectorCapability capability);
Json toJson(ConnectorPermission permission);
Json toJson(ConnectorRisk risk);
// JsonDecodeError on any other string.
ConnectorCapability connectorCapabilityFromJson(const Json& value);
ConnectorPermission connectorPermissionFromJson(const Json& value);
ConnectorRisk connectorRiskFromJson(const Json& value);

class ConnectorManifestError : public std::exception {
public:
    enum class Kind { invalidIdentifier, untrustedSource };

    explicit ConnectorManifestError(Kind kind) noexcept : kind_(kind) {}
    static ConnectorManifestError invalidIdentifier() noexcept { return ConnectorManifestError(Kind::invalidIdentifier); }
    static ConnectorManifestError untrustedSource() noexcept { return ConnectorManifestError(Kind::untrustedSource); }

    Kind kind() const noexcept { return kind_; }
    // "Connector identifier is invalid." / "Connector source must be an HTTPS URL."
    const char* what() const noexcept override;
    std::string description() const { return what(); }

    bool operator==(const ConnectorManifestError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class ConnectorManifest {
public:
    // Checks, first failure decides: the id is not empty and holds only letters, numbers, "-"
    // and "_" (invalidIdentifier); the source has the scheme "https" in any case and a host
    // (untrustedSource). Name and version are free text.
    ConnectorManifest(std::string id, std::string name, std::string version, std::string source,
                      std::set<ConnectorCapability> capabilities, std::set<ConnectorPermission> permissions,
                      ConnectorRisk risk);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    const std::string& source() const { return source_; }  // the URL text as given
    const std::optional<std::string>& sourceHost() const { return sourceHost_; }
    const std::set<ConnectorCapability>& capabilities() const { return capabilities_; }
    const std::set<ConnectorPermission>& permissions() const { return permissions_; }
    ConnectorRisk risk() const { return risk_; }

    Json toJson() const;  // the seven fields; capabilities and permissions as arrays of raw values
    // All seven keys required, unknown keys ignored; the same checks as construction, with the
    // same errors (ConnectorManifestError), after the types are read (JsonDecodeError).
    static ConnectorManifest fromJson(const Json& json);

    bool operator==(const ConnectorManifest& other) const;

private:
    std::string id_;
    std::string name_;
    std::string version_;
    std::string source_;
    std::optional<std::string> sourceHost_;
    std::set<ConnectorCapability> capabilities_;
    std::set<ConnectorPermission> permissions_;
    ConnectorRisk risk_;
};

class ConnectorAdmissionDecision {
public:
    enum class Kind { denied, allowedReadOnly, approvalRequired };

    static ConnectorAdmissionDecision denied(std::string reason) {
        return ConnectorAdmissionDecision(Kind::denied, std::move(reason));
    }
    static ConnectorAdmissionDecision allowedReadOnly() { return ConnectorAdmissionDecision(Kind::allowedReadOnly, {}); }
    static ConnectorAdmissionDecision approvalRequired() {
        return ConnectorAdmissionDecision(Kind::approvalRequired, {});
    }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // empty unless denied

    bool operator==(const ConnectorAdmissionDecision& other) const;

private:
    ConnectorAdmissionDecision(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

inline constexpr const char* kConnectorNotInCatalogReason = "Connector is not in the owner-approved catalog.";
inline constexpr const char* kConnectorHostNotAllowlistedReason = "Connector source host is not allowlisted.";

class ConnectorPolicy {
public:
    // Identifiers are kept as given; hosts are lower-cased.
    ConnectorPolicy(TextSet allowlistedIDs, const TextSet& allowlistedSourceHosts);

    const TextSet& allowlistedIDs() const { return allowlistedIDs_; }
    const TextSet& allowlistedSourceHosts() const { return allowlistedSourceHosts_; }

    // In order: an id outside the catalog (case-sensitive) is denied, then a source host outside
    // the allowlist; a requested mutation, a risk other than low or any permission needs approval;
    // otherwise read-only use is allowed. Capabilities play no part.
    ConnectorAdmissionDecision evaluate(const ConnectorManifest& manifest, bool requestedMutation) const;

private:
    TextSet allowlistedIDs_;
    TextSet allowlistedSourceHosts_;
};

}  // namespace harbinode
