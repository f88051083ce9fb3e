/*
 * Measures how loaded a machine is and renders the result as JSON or as a sentence to be spoken.
 * collect takes the readings from SystemLoad, reduces the process listing to a count of heavy
 * builds, and stamps the report with the clock. The report is a plain value from then on:
 * spokenSummary and toJson read its fields without measuring again, and fromJson rebuilds one from
 * its JSON.
 */
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"

#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"

#include <cmath>

namespace harbinode {

namespace {

constexpr std::string_view kHeavyBuildTools[] = {"xcodebuild", "swift-build", "swift-test", "cargo"};

bool isHeavyBuildLine(std::string_view line) {
    // Checked first, so a line with this text is not counted even if it also names a build tool.
    if (line.find("handset-op") != std::string_view::npos) return false;
    for (std::string_view tool : kHeavyBuildTools) {
        // The slash and the space pin the tool to the end of a path that is followed by arguments.
        // "/usr/bin/cargo build" matches; "cargo build" and "/usr/bin/cargo-fmt x" do not.
        std::string needle = "/";
        needle += tool;
        needle += ' ';
        if (line.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string_view rawValue(NodeLoadReport::Heat heat) {
    switch (heat) {
        case NodeLoadReport::Heat::nominal: return "nominal";
        case NodeLoadReport::Heat::fair: return "fair";
        case NodeLoadReport::Heat::serious: return "serious";
        case NodeLoadReport::Heat::critical: return "critical";
    }
    // Reached just for a value outside the enum; it agrees with the default in
    // heatFromThermalState.
    return "fair";
}

std::optional<NodeLoadReport::Heat> heatFromRawValue(std::string_view text) {
    for (auto heat : {NodeLoadReport::Heat::nominal, NodeLoadReport::Heat::fair, NodeLoadReport::Heat::serious,
                      NodeLoadReport::Heat::critical}) {
        if (rawValue(heat) == text) return heat;
    }
    return std::nullopt;
}

NodeLoadReport::Heat NodeLoadReport::heatFromThermalState(int state) {
    switch (state) {
        case 0: return Heat::nominal;
        case 1: return Heat::fair;
        case 2: return Heat::serious;
        case 3: return Heat::critical;
        default: return Heat::fair;
    }
}

int NodeLoadReport::countHeavyBuilds(std::string_view listing) {
    int count = 0;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        // A last line without a line break still counts. start then moves past the end of the
        // listing, which stops the loop.
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = listing.substr(start, end - start);
        if (!line.empty() && isHeavyBuildLine(line)) ++count;
        start = end + 1;
    }
    return count;
}

NodeLoadReport NodeLoadReport::collect(SystemLoad& system, const Clock& clock) {
    Heat heat = heatFromThermalState(system.thermalState());
    // A missing reading becomes zero, so in the report it looks the same as a measured zero. The
    // same holds for the free disk and for the build count when there is no listing.
    double loadAverage = system.loadAverage().value_or(0.0);
    std::int64_t freeDisk = system.availableDiskBytes().value_or(0);
    PowerSourceState power = system.powerSource();
    int cpuCount = system.activeProcessorCount();
    auto listing = system.processListing();
    int heavyBuilds = listing ? countHeavyBuilds(*listing) : 0;
    return NodeLoadReport(heat, power.onBattery, power.batteryPercent, loadAverage, cpuCount, heavyBuilds, freeDisk,
                         clock.now());
}

std::string NodeLoadReport::spokenSummary(std::string_view nodeName) const {
    std::string heatText;
    switch (heat) {
        case Heat::nominal: heatText = "cool"; break;
        case Heat::fair: heatText = "warm"; break;
        case Heat::serious: heatText = "hot"; break;
        case Heat::critical: heatText = "very hot"; break;
    }
    std::string power = "plugged in";
    if (onBattery) {
        power = "on battery";
        if (batteryPercent) power += " at " + std::to_string(*batteryPercent) + " percent";
    }
    std::string activity;
    // Running builds take precedence over the load figure, so a machine with one build is never
    // called idle.
    if (heavyBuilds >= 1) {
        activity = "running " + std::to_string(heavyBuilds) + " build" + (heavyBuilds == 1 ? "" : "s");
    } else {
        // A load of 4.0 on 8 cores gives 0.5, hence "a little busy". With a core count of zero or
        // less, the load itself is compared.
        double perCore = loadPerCore();
        if (perCore < 0.3) activity = "idle";
        else if (perCore < 0.8) activity = "a little busy";
        else activity = "busy";  // NaN lands here too
    }
    // Decimal gigabytes, rounded to the nearest whole number: 123,600,000,000 bytes are spoken as
    // 124.
    double gigabytes = std::round(static_cast<double>(freeDiskBytes) / 1'000'000'000.0);
    std::string gigabytesText = std::to_string(static_cast<long long>(gigabytes));
    return std::string(nodeName) + " is " + heatText + ", " + power + ", " + activity + ", with " + gigabytesText +
           " gigabytes free.";
}

Json NodeLoadReport::toJson() const {
    Json json = Json::object();
    json["heat"] = std::string(rawValue(heat));
    json["onBattery"] = onBattery;
    if (batteryPercent) json["batteryPercent"] = *batteryPercent;
    json["loadAverage"] = loadAverage;
    json["cpuCount"] = cpuCount;
    json["heavyBuilds"] = heavyBuilds;
    json["freeDiskBytes"] = freeDiskBytes;
    // The date form drops fractions of a second, so a report read back equals the original only if
    // collectedAt was a whole second.
    json["collectedAt"] = encodeDate(collectedAt, DateForm::iso8601);
    return json;
}

NodeLoadReport NodeLoadReport::fromJson(const Json& json) {
    requireObject(json, "MacLoadReport");
    std::string heatText = requireString(json, "heat");
    auto heat = heatFromRawValue(heatText);
    if (!heat) throw JsonDecodeError("heat: unknown value \"" + heatText + "\"");
    // Integers are read as 64 bits and checked before narrowing, so 2147483648 is an error that
    // names its key and does not wrap to a negative number.
    auto toInt = [](std::int64_t value, const char* key) {
        if (value < INT32_MIN || value > INT32_MAX) throw JsonDecodeError(std::string(key) + ": number out of range");
        return static_cast<int>(value);
    };
    std::optional<int> percent;
    if (auto value = optionalInt64(json, "batteryPercent")) percent = toInt(*value, "batteryPercent");
    return NodeLoadReport(*heat, requireBool(json, "onBattery"), percent, requireDouble(json, "loadAverage"),
                         toInt(requireInt64(json, "cpuCount"), "cpuCount"),
                         toInt(requireInt64(json, "heavyBuilds"), "heavyBuilds"), requireInt64(json, "freeDiskBytes"),
                         requireDate(json, "collectedAt", DateForm::iso8601));
}

}  // namespace harbinode
