#pragma once
// How busy one Mac is: heat, power, load, heavy builds and free disk, as JSON and as one spoken sentence.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class Clock;
class SystemLoad;

class NodeLoadReport {
public:
    enum class Heat { nominal, fair, serious, critical };

    NodeLoadReport(Heat heat, bool onBattery, std::optional<int> batteryPercent, double loadAverage, int cpuCount,
                  int heavyBuilds, std::int64_t freeDiskBytes, Timestamp collectedAt)
        : heat(heat), onBattery(onBattery), batteryPercent(batteryPercent), loadAverage(loadAverage),
          cpuCount(cpuCount), heavyBuilds(heavyBuilds), freeDiskBytes(freeDiskBytes), collectedAt(collectedAt) {}

    // Measures the machine behind `system` at the clock's time; never fails (every measurement that cannot be
    // made takes its neutral value).
    static NodeLoadReport collect(SystemLoad& system, const Clock& clock);

    // Lines of a process listing that name a heavy build ("/(xcodebuild|swift-build|swift-test|cargo) ").
    static int countHeavyBuilds(std::string_view listing);
    // The platform's thermal state 0...3; any other value reads as fair.
    static Heat heatFromThermalState(int state);

    double loadPerCore() const { return cpuCount > 0 ? loadAverage / cpuCount : loadAverage; }
    std::string spokenSummary(std::string_view nodeName) const;

    // ISO-8601 dates; batteryPercent left out when absent. Decoding requires every other key.
    Json toJson() const;
    static NodeLoadReport fromJson(const Json& json);

    bool operator==(const NodeLoadReport&) const = default;

    Heat heat;
    bool onBattery;
    std::optional<int> batteryPercent;
    double loadAverage;
    int cpuCount;
    int heavyBuilds;
    std::int64_t freeDiskBytes;
    Timestamp collectedAt;
};

std::string_view rawValue(NodeLoadReport::Heat heat);
std::optional<NodeLoadReport::Heat> heatFromRawValue(std::string_view text);

}  // namespace harbinode
