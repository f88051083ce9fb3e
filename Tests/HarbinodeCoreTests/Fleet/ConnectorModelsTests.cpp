/*
 * Tests connector manifests from construction through policy admission to JSON and back. A
 * manifest checks its identifier and source when it is built and throws ConnectorManifestError if
 * either fails, so a policy is handed only manifests that passed. The policy then compares the
 * manifest with its own catalog ids and host list and answers denied, approval required or
 * read-only. Reading from JSON must apply the same construction checks, while a missing key or an
 * unknown raw value gives a JsonDecodeError instead.
 */
#include "HarbinodeCore/Fleet/ConnectorModels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harbinode {
namespace {

// The defaults describe a manifest that the policy test below admits as read-only. Each table row
// overrides just the arguments it is about, so a different decision can be traced to that change.
ConnectorManifest manifest(std::string id = "screen-reader", std::string source = "https://connectors.example.com/a",
                           std::set<ConnectorPermission> permissions = {}, ConnectorRisk risk = ConnectorRisk::low) {
    return ConnectorManifest(std::move(id), "Screen reader", "1.0", std::move(source),
                             {ConnectorCapability::screenObservation}, std::move(permissions), risk);
}

// Turns the throwing constructor into a value the table can compare: nullopt means the manifest
// was accepted. Only ConnectorManifestError is caught, so an exception of another type escapes and
// fails the test.
std::optional<ConnectorManifestError::Kind> manifestError(const std::string& id, const std::string& source) {
    try {
        manifest(id, source);
        return std::nullopt;
    } catch (const ConnectorManifestError& e) {
        return e.kind();
    }
}

constexpr auto kInvalidIdentifier = ConnectorManifestError::Kind::invalidIdentifier;
constexpr auto kUntrustedSource = ConnectorManifestError::Kind::untrustedSource;

TEST(ConnectorEnumerations, RawValuesAndCaseLists) {
    std::vector<std::string> capabilities, permissions;
    for (auto c : allConnectorCapabilities()) capabilities.emplace_back(rawValue(c));
    for (auto p : allConnectorPermissions()) permissions.emplace_back(rawValue(p));
    // The order is compared as well as the spelling, so moving an entry in the case lists breaks
    // this test even when the raw values stay the same.
    EXPECT_EQ(capabilities, (std::vector<std::string>{"machine-status", "screen-observation", "screen-control",
                                                      "simulator-control", "terminal-control"}));
    EXPECT_EQ(permissions,
              (std::vector<std::string>{"screen-recording", "accessibility", "network", "filesystem", "execute"}));
    // Each raw value must lead back to the value it came from, which also means that no two values
    // share a spelling.
    for (auto c : allConnectorCapabilities()) EXPECT_EQ(connectorCapabilityFromRaw(rawValue(c)), c);
    for (auto p : allConnectorPermissions()) EXPECT_EQ(connectorPermissionFromRaw(rawValue(p)), p);
    for (auto r : {ConnectorRisk::low, ConnectorRisk::elevated, ConnectorRisk::high}) {
        EXPECT_EQ(connectorRiskFromRaw(rawValue(r)), r);
    }
    // Lookup is exact: a different case or the camel-case enumerator name gives an empty optional,
    // not the nearest match.
    EXPECT_FALSE(connectorCapabilityFromRaw("Machine-Status"));
    EXPECT_FALSE(connectorCapabilityFromRaw("machineStatus"));
    EXPECT_FALSE(connectorPermissionFromRaw("Network"));
    EXPECT_FALSE(connectorRiskFromRaw("LOW"));
}

TEST(ConnectorManifest, ChecksTheIdentifierThenTheSource) {
    struct Case {
        const char* id;
        const char* source;
        std::optional<ConnectorManifestError::Kind> expected;
    };
    // Identifiers may hold letters (non-ASCII ones too), digits, hyphen and underscore, and may be
    // digits only; empty text, spaces, dots and slashes are refused. In the "bad id" row both
    // fields are wrong, and the identifier error shows which check runs first. A source needs the
    // https scheme and a host, so "https:/example.com/c" with its single slash fails.
    const Case cases[] = {
        {"screen-reader_2", "https://example.com/c", std::nullopt},
        {"12345", "https://example.com/c", std::nullopt},
        {"\xC3\xA9t\xC3\xA9", "https://example.com/c", std::nullopt},  // accented letters
        {"\xE6\x97\xA5\xE6\x9C\xAC", "https://example.com/c", std::nullopt},
        {"", "https://example.com/c", kInvalidIdentifier},
        {"screen reader", "https://example.com/c", kInvalidIdentifier},
        {"screen.reader", "https://example.com/c", kInvalidIdentifier},
        {"screen/reader", "https://example.com/c", kInvalidIdentifier},
        {"bad id", "http://example.com/c", kInvalidIdentifier},        // the identifier is checked first
        {"ok", "HTTPS://example.com/c", std::nullopt},                   // scheme compared lower-cased
        {"ok", "hTTpS://EXAMPLE.com", std::nullopt},
        {"ok", "http://example.com/c", kUntrustedSource},
        {"ok", "ftp://example.com/c", kUntrustedSource},
        {"ok", "https:///c", kUntrustedSource},                        // no host
        {"ok", "https:/example.com/c", kUntrustedSource},
        {"ok", "example.com/c", kUntrustedSource},                     // no scheme
        {"ok", "https//example.com", kUntrustedSource},
        {"ok", "", kUntrustedSource},
    };
    for (const auto& c : cases) EXPECT_EQ(manifestError(c.id, c.source), c.expected) << c.id << " " << c.source;
    EXPECT_STREQ(ConnectorManifestError::invalidIdentifier().what(), "Connector identifier is invalid.");
    EXPECT_STREQ(ConnectorManifestError::untrustedSource().what(), "Connector source must be an HTTPS URL.");
}

TEST(ConnectorPolicy, AdmitsInTheFixedOrder) {
    // The host is given in mixed case on purpose, because hosts are matched without regard to
    // case. The catalog ids are matched exactly: "Status" is in the catalog, "status" is not.
    const ConnectorPolicy policy({"screen-reader", "Status"}, {"Connectors.Example.COM"});
    const auto denyCatalog = ConnectorAdmissionDecision::denied(kConnectorNotInCatalogReason);
    const auto denyHost = ConnectorAdmissionDecision::denied(kConnectorHostNotAllowlistedReason);
    const auto approval = ConnectorAdmissionDecision::approvalRequired();
    const auto readOnly = ConnectorAdmissionDecision::allowedReadOnly();
    struct Case {
        const char* name;
        ConnectorManifest manifest;
        bool mutation;
        ConnectorAdmissionDecision expected;
    };
    // The rows fix the order of the checks: catalog, then host, then the reasons for approval.
    // With id "other" on an unlisted host and a mutation requested, all three would apply, and the
    // catalog denial wins. With a known id on that host the host denial wins over approval. Any
    // one of a mutation, a permission or a risk above low is enough to need approval, and a
    // subdomain of a listed host does not count as that host.
    const Case cases[] = {
        {"low risk, no permissions", manifest(), false, readOnly},
        {"mutation requested", manifest(), true, approval},
        {"one permission", manifest("screen-reader", "https://connectors.example.com/a", {ConnectorPermission::network}),
         false, approval},
        {"elevated risk", manifest("screen-reader", "https://connectors.example.com/a", {}, ConnectorRisk::elevated),
         false, approval},
        {"high risk", manifest("screen-reader", "https://connectors.example.com/a", {}, ConnectorRisk::high), false,
         approval},
        {"host in upper case", manifest("screen-reader", "https://CONNECTORS.example.com/a"), false, readOnly},
        {"id case differs", manifest("status", "https://connectors.example.com/a"), false, denyCatalog},
        {"same id case", manifest("Status", "https://connectors.example.com/a"), false, readOnly},
        {"id unknown on an allowlisted host", manifest("other"), false, denyCatalog},
        {"unknown id and unknown host", manifest("other", "https://evil.example.net/a"), true, denyCatalog},
        {"host not allowlisted", manifest("screen-reader", "https://evil.example.net/a"), true, denyHost},
        {"subdomain of the host", manifest("screen-reader", "https://a.connectors.example.com/x"), false, denyHost},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.evaluate(c.manifest, c.mutation), c.expected) << c.name;

    // The policy keeps the host lower-cased, so a caller that searches this set directly must
    // lower-case its own text first.
    EXPECT_TRUE(policy.allowlistedSourceHosts().contains("connectors.example.com"));
    EXPECT_FALSE(policy.allowlistedSourceHosts().contains("Connectors.Example.COM"));
    // The two denials have to differ by their reason; if they compared equal, the table above
    // could not tell which check had refused the manifest.
    EXPECT_FALSE(denyCatalog == denyHost);
}

TEST(ConnectorManifest, JsonRoundTripAndTheSameChecksOnReading) {
    // The capabilities are given in the opposite order to the one expected in the JSON below. The
    // empty version and the upper-case scheme are both legal and must be written out unchanged.
    const ConnectorManifest written("terminal", "Terminal", "", "HTTPS://example.com/t?x=1",
                                    {ConnectorCapability::terminalControl, ConnectorCapability::machineStatus},
                                    {ConnectorPermission::execute}, ConnectorRisk::high);
    const Json json = written.toJson();
    EXPECT_EQ(writeJson(json, {false, false, false}),
              R"({"id":"terminal","name":"Terminal","version":"","source":"HTTPS://example.com/t?x=1",)"
              R"("capabilities":["machine-status","terminal-control"],"permissions":["execute"],"risk":"high"})");
    EXPECT_EQ(ConnectorManifest::fromJson(parseJson(writeJson(json))), written);

    // Arrays in any order, repeats collapsed, unknown keys ignored.
    auto reordered = json;
    // Reversed order and a repeated entry must still compare equal to the original, because
    // capabilities are held as a set.
    reordered["capabilities"] = Json::array({"terminal-control", "machine-status", "terminal-control"});
    reordered["extra"] = true;
    EXPECT_EQ(ConnectorManifest::fromJson(reordered), written);

    auto http = json;
    http["source"] = "http://example.com/t";
    try {
        ConnectorManifest::fromJson(http);
        ADD_FAILURE() << "an http source was read";
    } catch (const ConnectorManifestError& e) {
        EXPECT_EQ(e.kind(), kUntrustedSource);
    }
    // This copy is taken from the http variant, so its id and its source are both invalid. Getting
    // the identifier error shows that reading keeps the constructor's order of checks.
    auto badID = http;
    badID["id"] = "a b";
    try {
        ConnectorManifest::fromJson(badID);
        ADD_FAILURE() << "an invalid identifier was read";
    } catch (const ConnectorManifestError& e) {
        EXPECT_EQ(e.kind(), kInvalidIdentifier);
    }

    // Every key is required, even where its value may be empty: a version of "" was read back
    // above, but leaving the key out is an error.
    for (const char* key : {"id", "name", "version", "source", "capabilities", "permissions", "risk"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(ConnectorManifest::fromJson(missing), JsonDecodeError) << key;
    }
    // One unknown raw value fails the whole read. Dropping it quietly would yield a manifest that
    // declares less than its JSON says.
    auto unknownCapability = json;
    unknownCapability["capabilities"] = Json::array({"Terminal-Control"});
    EXPECT_THROW(ConnectorManifest::fromJson(unknownCapability), JsonDecodeError);
    auto unknownRisk = json;
    unknownRisk["risk"] = "medium";
    EXPECT_THROW(ConnectorManifest::fromJson(unknownRisk), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
