/*
 * Converts a machine's manifest and its tool observations to and from JSON, and maps an
 * architecture to its Apple Intelligence status text. Optional values are left out of the JSON
 * when unset, and reading accepts their absence.
 */
#include "HarbinodeCore/Fleet/MachineManifest.hpp"

namespace harbinode {

Json ToolObservation::toJson() const {
    Json json = Json::object();
    json["name"] = name;
    json["available"] = available;
    // Tests for presence, not content: an empty path that is set is still written.
    if (path) json["path"] = *path;
    if (version) json["version"] = *version;
    return json;
}

ToolObservation ToolObservation::fromJson(const Json& json) {
    requireObject(json, "ToolObservation");
    return ToolObservation{requireString(json, "name"), requireBool(json, "available"), optionalString(json, "path"),
                           optionalString(json, "version")};
}

// The match is exact, so "ARM64" or an empty text falls through to the unknown result.
std::string MachineManifest::appleIntelligenceFor(const std::string& architecture) {
    if (architecture == "arm64") return "hardware-supported-needs-settings";
    if (architecture == "x86_64") return "hardware-unsupported-use-codex-ssh";
    return "unknown-use-codex-ssh";
}

Json MachineManifest::toJson(DateForm dates) const {
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion;
    json["host"] = host;
    json["os"] = os;
    json["architecture"] = architecture;
    json["appleIntelligence"] = appleIntelligence;
    // A known value of 0 bytes is still written; only an unset one drops the key.
    if (diskAvailableBytes) json["diskAvailableBytes"] = *diskAvailableBytes;
    Json toolList = Json::array();
    for (const ToolObservation& tool : tools) toolList.push_back(tool.toJson());
    json["tools"] = std::move(toolList);
    json["generatedAt"] = encodeDate(generatedAt, dates);
    return json;
}

MachineManifest MachineManifest::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "MachineManifest");
    std::vector<ToolObservation> tools;
    // The tools are read before the other keys, so a bad tool entry is reported ahead of, say, a
    // missing host. The Apple Intelligence text is then taken from its own key, not derived here
    // from the architecture.
    for (const Json& element : requireArray(json, "tools")) tools.push_back(ToolObservation::fromJson(element));
    return MachineManifest(requireString(json, "schemaVersion"), requireString(json, "host"), requireString(json, "os"),
                           requireString(json, "architecture"), optionalInt64(json, "diskAvailableBytes"),
                           std::move(tools), requireString(json, "appleIntelligence"),
                           requireDate(json, "generatedAt", dates));
}

}  // namespace harbinode
