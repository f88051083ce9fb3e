#pragma once
// Compares two machines' manifests: which of the source's tools the target has ready, misses, or has in
// another version.
#include "HarbinodeCore/Fleet/MachineManifest.hpp"

#include <string>
#include <vector>

namespace harbinode {

inline constexpr const char* kHandoffReceiptSchemaVersion = "harbinode.receipt.v1";

class HandoffReceipt {
public:
    // Lists keep the order of the source's tools. A name that a manifest repeats is judged once, at its
    // first place in the source, by the later observation on each side.
    HandoffReceipt(const MachineManifest& source, const MachineManifest& target, Timestamp generatedAt);

    bool ready() const { return missingTools.empty() && mismatchedTools.empty(); }

    // Every key present; the manifests nested in their own form with the same dates.
    Json toJson(DateForm dates) const;
    static HandoffReceipt fromJson(const Json& json, DateForm dates);

    bool operator==(const HandoffReceipt&) const = default;

    std::string schemaVersion;
    std::string sourceHost;
    std::string targetHost;
    std::vector<std::string> readyTools;
    std::vector<std::string> missingTools;
    std::vector<std::string> mismatchedTools;
    MachineManifest sourceManifest;
    MachineManifest targetManifest;
    Timestamp generatedAt;

private:
    HandoffReceipt(std::string schemaVersion, std::string sourceHost, std::string targetHost,
                   std::vector<std::string> readyTools, std::vector<std::string> missingTools,
                   std::vector<std::string> mismatchedTools, MachineManifest sourceManifest,
                   MachineManifest targetManifest, Timestamp generatedAt);
};

}  // namespace harbinode
