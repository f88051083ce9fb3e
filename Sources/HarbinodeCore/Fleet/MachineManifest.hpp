#pragma once
// The tool inventory of one machine: name, system, architecture, free disk and each catalog tool.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

struct ToolObservation {
    std::string name;  // the catalog entry's command
    bool available = false;
    std::optional<std::string> path;
    std::optional<std::string> version;  // first line the version command printed

    Json toJson() const;  // path and version left out when absent
    static ToolObservation fromJson(const Json& json);

    bool operator==(const ToolObservation&) const = default;
};

inline constexpr const char* kManifestSchemaVersion = "harbinode.manifest.v1";

class MachineManifest {
public:
    MachineManifest(std::string schemaVersion, std::string host, std::string os, std::string architecture,
                    std::optional<std::int64_t> diskAvailableBytes, std::vector<ToolObservation> tools,
                    std::string appleIntelligence, Timestamp generatedAt)
        : schemaVersion(std::move(schemaVersion)), host(std::move(host)), os(std::move(os)),
          architecture(std::move(architecture)), appleIntelligence(std::move(appleIntelligence)),
          diskAvailableBytes(diskAvailableBytes), tools(std::move(tools)), generatedAt(generatedAt) {}

    // "hardware-supported-needs-settings" for arm64, "hardware-unsupported-use-codex-ssh" for x86_64,
    // "unknown-use-codex-ssh" otherwise.
    static std::string appleIntelligenceFor(const std::string& architecture);

    // diskAvailableBytes left out when absent. The schema version is not checked on reading.
    Json toJson(DateForm dates) const;
    static MachineManifest fromJson(const Json& json, DateForm dates);

    bool operator==(const MachineManifest&) const = default;

    std::string schemaVersion;
    std::string host;
    std::string os;
    std::string architecture;
    std::string appleIntelligence;
    std::optional<std::int64_t> diskAvailableBytes;
    std::vector<ToolObservation> tools;
    Timestamp generatedAt;
};

}  // namespace harbinode
