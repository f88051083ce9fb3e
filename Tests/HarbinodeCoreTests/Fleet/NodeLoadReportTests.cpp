// The load report: measurement fallbacks, heavy-build counting, JSON form and the spoken sentence.
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "Support/Fakes/ManualClock.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace harbinode {
namespace {

using Heat = NodeLoadReport::Heat;

// With no arguments this is a cool, plugged-in, idle machine with 123 gigabytes free, so each case
// names just what it changes. The collection time is fixed at 0.
NodeLoadReport report(Heat heat = Heat::nominal, bool onBattery = false, std::optional<int> percent = std::nullopt,
                     double load = 0.0, int cpus = 10, int heavy = 0, std::int64_t free = 123'456'789'012) {
    return NodeLoadReport(heat, onBattery, percent, load, cpus, heavy, free, 0);
}

TEST(NodeLoadReportTest, CountsHeavyBuildLines) {
    struct Case {
        const char* line;
        int count;
    };
    // A line counts when a slash comes directly before the tool name and a space directly after
    // it. That is why the bare "xcodebuild -scheme App", the path with no arguments and the
    // tab-separated line give 0. Matching is case-sensitive, and a line mentioning handset-op is
    // left out even though it otherwise qualifies.
    for (const Case& c : {Case{"/usr/bin/xcodebuild -scheme App", 1}, Case{"/Users/me/.cargo/bin/cargo build", 1},
                          Case{"/usr/bin/xcodebuild", 0}, Case{"/usr/bin/swift-build -c release", 1},
                          Case{"/usr/bin/swift-test --parallel", 1}, Case{"xcodebuild -scheme App", 0},
                          Case{"/usr/bin/cargo build handset-op", 0}, Case{"/usr/bin/Cargo build", 0},
                          Case{"/usr/bin/cargo\tbuild", 0}}) {
        EXPECT_EQ(NodeLoadReport::countHeavyBuilds(c.line), c.count) << c.line;
    }
    // Counting is per line: cargo and xcodebuild give 2, while the blank line, zsh and the
    // trailing newline add nothing.
    EXPECT_EQ(NodeLoadReport::countHeavyBuilds("/bin/cargo x\n\n/bin/xcodebuild y\n/bin/zsh\n"), 2);
}

TEST(NodeLoadReportTest, HeatFromThermalState) {
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(0), Heat::nominal);
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(1), Heat::fair);
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(2), Heat::serious);
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(3), Heat::critical);
    // Values outside 0 to 3 read as fair, so an unrecognised state claims neither a cool machine
    // nor a critical one.
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(7), Heat::fair);
    EXPECT_EQ(NodeLoadReport::heatFromThermalState(-1), Heat::fair);
}

TEST(NodeLoadReportTest, SpokenSummary) {
    struct Case {
        NodeLoadReport value;
        const char* sentence;
    };
    // NaN makes every ordered comparison false; the case using it fixes that such a load is spoken
    // as busy, not idle.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Load is judged per core: 3.0 over 10 is 0.3, a little busy, and 8.0 over 10 is 0.8, busy. A
    // running build replaces the load wording. Gigabytes are decimal and rounded to the nearest
    // whole number, so 1,500,000,000 bytes gives 2 and one byte less gives 1.
    const std::vector<Case> cases = {
        {report(), "Studio is cool, plugged in, idle, with 123 gigabytes free."},
        {report(Heat::fair, true, std::nullopt), "Studio is warm, on battery, idle, with 123 gigabytes free."},
        {report(Heat::serious, true, 80), "Studio is hot, on battery at 80 percent, idle, with 123 gigabytes free."},
        {report(Heat::critical, false, std::nullopt, 0, 10, 1), "Studio is very hot, plugged in, running 1 build, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 0, 10, 3), "Studio is cool, plugged in, running 3 builds, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 3.0, 10), "Studio is cool, plugged in, a little busy, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 8.0, 10), "Studio is cool, plugged in, busy, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, nan, 10), "Studio is cool, plugged in, busy, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 0.5, 0), "Studio is cool, plugged in, a little busy, with 123 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 0, 1, 0, 1'500'000'000), "Studio is cool, plugged in, idle, with 2 gigabytes free."},
        {report(Heat::nominal, false, std::nullopt, 0, 1, 0, 1'499'999'999), "Studio is cool, plugged in, idle, with 1 gigabytes free."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.spokenSummary("Studio"), c.sentence);
    // A core count of 0 is treated as 1, giving 2.0 / 1 = 2.0 instead of an infinite load.
    EXPECT_EQ(report(Heat::nominal, false, std::nullopt, 2.0, 0).loadPerCore(), 2.0);
}

TEST(NodeLoadReportTest, JsonFormAndStrictDecoding) {
    // Timestamps count seconds from 2001-01-01T00:00:00Z, so 788918400 is 9131 days of 86400
    // seconds.
    NodeLoadReport value(Heat::fair, true, 75, 1.5, 8, 2, 5'000'000'000, 788918400);  // 2026-01-01T00:00:00Z
    Json json = value.toJson();
    // Comparing the whole text fixes the key order, the compact spacing and the date being written
    // as text.
    EXPECT_EQ(writeJson(json, kWireDefault),
              R"({"heat":"fair","onBattery":true,"batteryPercent":75,"loadAverage":1.5,"cpuCount":8,)"
              R"("heavyBuilds":2,"freeDiskBytes":5000000000,"collectedAt":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(NodeLoadReport::fromJson(json), value);

    // A missing percentage leaves the key out altogether instead of writing null, and reads back
    // as absent.
    Json noBattery = report().toJson();
    EXPECT_FALSE(noBattery.contains("batteryPercent"));
    EXPECT_EQ(NodeLoadReport::fromJson(noBattery).batteryPercent, std::nullopt);

    // Works on a copy, so each bad object has exactly one defect and the good one stays intact.
    auto broken = [&](const std::function<void(Json&)>& change) {
        Json copy = json;
        change(copy);
        return copy;
    };
    // Decoding fills in no defaults: a missing key, a wrongly capitalised heat or a numeric date
    // each fails the whole report.
    for (const Json& bad : {broken([](Json& j) { j["heat"] = "Fair"; }), broken([](Json& j) { j.erase("cpuCount"); }),
                            broken([](Json& j) { j["collectedAt"] = 788918400; }),
                            broken([](Json& j) { j.erase("onBattery"); })}) {
        EXPECT_THROW(NodeLoadReport::fromJson(bad), JsonDecodeError) << writeJson(bad);
    }
}

// Stands in for the machine's measurements. An empty optional plays a measurement that could not
// be taken, and the fields are public so a test can change them between two collections.
class ScriptedLoad : public SystemLoad {
public:
    int thermal = 5;
    std::optional<double> load;
    std::optional<std::int64_t> disk;
    PowerSourceState power;
    std::optional<std::string> listing;
    int thermalState() override { return thermal; }
    std::optional<double> loadAverage() override { return load; }
    int activeProcessorCount() override { return 4; }
    std::optional<std::int64_t> availableDiskBytes() override { return disk; }
    PowerSourceState powerSource() override { return power; }
    std::optional<std::string> processListing() override { return listing; }
};

TEST(NodeLoadReportTest, CollectFallsBackToNeutralValues) {
    // Left untouched, the thermal state is 5, outside the known range, and load, disk and listing
    // are absent, so this first collection goes through the fallbacks.
    ScriptedLoad load;
    const harbinode::testing::ManualClock clock;
    auto value = NodeLoadReport::collect(load, clock);
    EXPECT_EQ(value.collectedAt, clock.now());
    EXPECT_EQ(value.heat, Heat::fair);
    EXPECT_EQ(value.loadAverage, 0.0);
    EXPECT_EQ(value.freeDiskBytes, 0);
    EXPECT_FALSE(value.onBattery);
    EXPECT_EQ(value.batteryPercent, std::nullopt);
    EXPECT_EQ(value.heavyBuilds, 0);
    EXPECT_EQ(value.cpuCount, 4);

    // With real readings nothing is replaced: state 2 becomes serious, and of the two listed
    // processes only cargo counts as a heavy build.
    load.thermal = 2;
    load.load = 3.25;
    load.disk = 42;
    load.power = {true, 75};
    load.listing = "/usr/bin/cargo build\n/usr/bin/vim\n";
    value = NodeLoadReport::collect(load, clock);
    EXPECT_EQ(value.heat, Heat::serious);
    EXPECT_EQ(value.loadAverage, 3.25);
    EXPECT_EQ(value.freeDiskBytes, 42);
    EXPECT_EQ(value.batteryPercent, 75);
    EXPECT_EQ(value.heavyBuilds, 1);
}

}  // namespace
}  // namespace harbinode
