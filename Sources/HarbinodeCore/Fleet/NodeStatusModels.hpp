#pragma once
// What a worker reports about itself: its software version, the state of each capability it
// offers, and a receipt bundling both with the node's architecture.
#include "HarbinodeCore/Capabilities/NodeCapabilityTransport.hpp"
#include "HarbinodeCore/Fleet/ArtifactPlanning.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// Not empty; every character a letter or number of any script, or ".", "-", "_". No length limit.
class WorkerVersion {
public:
    explicit WorkerVersion(std::string value);  // throws RemotePaneError
    static bool isValid(std::string_view text);

    const std::string& value() const { return value_; }
    const std::string& description() const { return value_; }

    Json toJson() const;                            // {"value": text}
    static WorkerVersion fromJson(const Json& json);  // taken as it is, rule not applied

    bool operator==(const WorkerVersion& other) const { return sameText(value_, other.value_); }

private:
    struct Unchecked {};
    WorkerVersion(Unchecked, std::string value) : value_(std::move(value)) {}
    std::string value_;
};

enum class CapabilityState { ready, unavailable, degraded, unknown };

std::string_view rawValue(CapabilityState state);
std::optional<CapabilityState> capabilityStateFromRaw(std::string_view raw);  // exact, case-sensitive
Json toJson(CapabilityState state);
CapabilityState capabilityStateFromJson(const Json& value);  // JsonDecodeError on any other string

struct CapabilityObservation {
    NodeCapabilityID id;
    CapabilityState state = CapabilityState::unknown;
    std::optional<std::string> version;  // of the tool behind it, when known

    Json toJson() const;  // "id", "state", and "version" only when present
    static CapabilityObservation fromJson(const Json& json);

    bool operator==(const CapabilityObservation& other) const;
};

class NodeStatusReceipt {
public:
    // Keeps the observations sorted by capability id; equal ids stay in their given order.
    NodeStatusReceipt(WorkerVersion workerVersion, NodeArchitecture architecture,
                      std::vector<CapabilityObservation> capabilities);

    const WorkerVersion& workerVersion() const { return workerVersion_; }
    NodeArchitecture architecture() const { return architecture_; }
    const std::vector<CapabilityObservation>& capabilities() const { return capabilities_; }

    Json toJson() const;  // "workerVersion", "architecture", "capabilities" (in the held order)
    // Taken as stored: the version is not checked and the capabilities are not sorted again.
    static NodeStatusReceipt fromJson(const Json& json);

    bool operator==(const NodeStatusReceipt&) const = default;

private:
    struct AsRead {};
    NodeStatusReceipt(AsRead, WorkerVersion workerVersion, NodeArchitecture architecture,
                      std::vector<CapabilityObservation> capabilities)
        : workerVersion_(std::move(workerVersion)), architecture_(architecture), capabilities_(std::move(capabilities)) {}
    WorkerVersion workerVersion_;
    NodeArchitecture architecture_;
    std::vector<CapabilityObservation> capabilities_;
};

}  // namespace harbinode

template <>
struct std::hash<harbinode::WorkerVersion> {
    std::size_t operator()(const harbinode::WorkerVersion& v) const noexcept {
        return harbinode::canonicalTextHash(v.value());
    }
};
