/*
 * Converts a worker's status report to and from JSON and keeps its parts comparable. Values built
 * in code go through the public constructors, which check the version and sort the capabilities;
 * values read from JSON go through private tagged constructors that skip both steps. Decoding a
 * receipt works from the outside in, and an error in a nested part ends the whole read, so no
 * partial receipt comes back.
 */
#include "HarbinodeCore/Fleet/NodeStatusModels.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

bool WorkerVersion::isValid(std::string_view text) { return !text.empty() && isLettersNumbersOr(text, ".-_"); }

// The check reads value_ and not the parameter, which has already been moved from.
WorkerVersion::WorkerVersion(std::string value) : value_(std::move(value)) {
    if (!isValid(value_)) throw RemotePaneError::invalidRequest();
}

Json WorkerVersion::toJson() const {
    Json object = Json::object();
    object["value"] = value_;
    return object;
}

// The tag selects the constructor without the check, so a stored version that breaks the rule
// still loads; isValid() can be asked afterwards.
WorkerVersion WorkerVersion::fromJson(const Json& json) {
    requireObject(json, "WorkerVersion");
    return WorkerVersion(Unchecked{}, requireString(json, "value"));
}

namespace {

// capabilityStateFromRaw searches only this list, so a new state must be added here as well as to
// rawValue, or its text would be written but not recognised on reading.
constexpr CapabilityState kAllCapabilityStates[] = {CapabilityState::ready, CapabilityState::unavailable,
                                                    CapabilityState::degraded, CapabilityState::unknown};

}  // namespace

std::string_view rawValue(CapabilityState state) {
    switch (state) {
    case CapabilityState::ready: return "ready";
    case CapabilityState::unavailable: return "unavailable";
    case CapabilityState::degraded: return "degraded";
    case CapabilityState::unknown: return "unknown";
    }
    return "unknown";
}

// Compares against rawValue's own output, so the spellings are kept in one place for both
// directions.
std::optional<CapabilityState> capabilityStateFromRaw(std::string_view raw) {
    for (auto state : kAllCapabilityStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

Json toJson(CapabilityState state) { return std::string(rawValue(state)); }

CapabilityState capabilityStateFromJson(const Json& value) {
    return decodeRawValue(value, "state", "CapabilityState", capabilityStateFromRaw);
}

Json CapabilityObservation::toJson() const {
    Json object = Json::object();
    object["id"] = id.toJson();
    // The qualification is needed: inside this struct the member toJson hides the free function of
    // the same name.
    object["state"] = harbinode::toJson(state);
    if (version) object["version"] = *version;
    return object;
}

CapabilityObservation CapabilityObservation::fromJson(const Json& json) {
    requireObject(json, "CapabilityObservation");
    return CapabilityObservation{NodeCapabilityID::fromJson(requireKey(json, "id")),
                                 capabilityStateFromJson(requireKey(json, "state")), optionalString(json, "version")};
}

bool CapabilityObservation::operator==(const CapabilityObservation& other) const {
    // Once presence is known to match, testing one version below is enough to dereference both.
    if (!(id == other.id) || state != other.state || version.has_value() != other.version.has_value()) return false;
    return !version || sameText(*version, *other.version);
}

NodeStatusReceipt::NodeStatusReceipt(WorkerVersion workerVersion, NodeArchitecture architecture,
                                     std::vector<CapabilityObservation> capabilities)
    : workerVersion_(std::move(workerVersion)), architecture_(architecture), capabilities_(std::move(capabilities)) {
    // The defaulted equality compares the lists position by position, so sorting lets two receipts
    // built from the same distinct ids in different orders compare equal.
    std::stable_sort(capabilities_.begin(), capabilities_.end(),
                     [](const CapabilityObservation& a, const CapabilityObservation& b) {
                         return canonicalLess(a.id.rawValue(), b.id.rawValue());
                     });
}

Json NodeStatusReceipt::toJson() const {
    Json object = Json::object();
    object["workerVersion"] = workerVersion_.toJson();
    object["architecture"] = harbinode::toJson(architecture_);
    Json capabilities = Json::array();
    for (const auto& observation : capabilities_) capabilities.push_back(observation.toJson());
    object["capabilities"] = std::move(capabilities);
    return object;
}

NodeStatusReceipt NodeStatusReceipt::fromJson(const Json& json) {
    requireObject(json, "NodeStatusReceipt");
    std::vector<CapabilityObservation> capabilities;
    for (const auto& element : requireArray(json, "capabilities")) {
        capabilities.push_back(CapabilityObservation::fromJson(element));
    }
    // Keeps the stored order, so a receipt read from an unsorted list can differ under == from one
    // built with the same observations.
    return NodeStatusReceipt(AsRead{}, WorkerVersion::fromJson(requireKey(json, "workerVersion")),
                             nodeArchitectureFromJson(requireKey(json, "architecture")), std::move(capabilities));
}

}  // namespace harbinode
