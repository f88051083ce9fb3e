// Linux load measurements: thermal zones, power supplies (from a fake /sys) and the real ps.
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::ScratchFolder;
using testing::writeWholeFile;

// Builds a fake /sys from small files in a scratch folder and gives out a load reader that looks
// there. Tests put in the files they need first and then ask for the measurement.
class SysTree {
public:
    // Makes the parent folders as needed, so a test can name an attribute by its full relative
    // path. The newline is added because attribute files in sysfs normally end with one, and the
    // reader has to cope with it.
    void put(const std::string& relative, const std::string& value) {
        std::string path = scratch.file(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeWholeFile(path, value + "\n");
    }
    // A zone at `temperature` millidegrees with the trip points given as type/temperature pairs.
    void zone(int index, long temperature, const std::vector<std::pair<std::string, long>>& trips) {
        // Trip points are numbered from 0 in the order given, each as a pair of files. zone(0,
        // 70000, {{"passive", 80000}}) writes 70000 to thermal_zone0/temp, "passive" to
        // trip_point_0_type and 80000 to trip_point_0_temp.
        std::string base = "class/thermal/thermal_zone" + std::to_string(index) + "/";
        put(base + "temp", std::to_string(temperature));
        for (std::size_t i = 0; i < trips.size(); ++i) {
            put(base + "trip_point_" + std::to_string(i) + "_type", trips[i].first);
            put(base + "trip_point_" + std::to_string(i) + "_temp", std::to_string(trips[i].second));
        }
    }
    LinuxSystemLoad load() { return LinuxSystemLoad(runner, scratch.path(), scratch.path()); }

    ScratchFolder scratch;
    SystemProcessRunner runner;
};

TEST(SystemLoadTest, ThermalStateFromZonesAndTripPoints) {
    struct Case {
        const char* label;
        long temperature;
        std::vector<std::pair<std::string, long>> trips;
        int state;
    };
    // The rows fix the scale: 0 is normal, 1 starts 10 degrees below the lowest passive point, 2
    // at that point, 3 at a hot or critical one. The edges count as reached: 70000 against a
    // passive point of 80000 is exactly 10000 below and gives 1. Without trip points even 95000
    // stays at 0.
    const std::vector<Case> cases = {
        {"no trip points", 95000, {}, 0},
        {"well below passive", 60000, {{"passive", 80000}, {"critical", 100000}}, 0},
        {"within 10 degrees of passive", 70000, {{"passive", 80000}, {"critical", 100000}}, 1},
        {"at the lowest passive point", 75000, {{"passive", 80000}, {"passive", 75000}}, 2},
        {"at a hot point", 90000, {{"passive", 80000}, {"hot", 90000}}, 3},
        {"at critical without passive", 100000, {{"active", 50000}, {"critical", 100000}}, 3},
        {"active points alone do not count", 60000, {{"active", 50000}}, 0},
    };
    for (const auto& c : cases) {
        // A new tree for each row: trip point files left from a longer list would otherwise still
        // be read for a shorter one.
        SysTree tree;
        tree.zone(0, c.temperature, c.trips);
        EXPECT_EQ(tree.load().thermalState(), c.state) << c.label;
    }
    // A machine without any thermal zone counts as normal.
    SysTree none;
    EXPECT_EQ(none.load().thermalState(), 0);
    // The first zone alone would give 0 and the second, 5 degrees past its passive point, gives 2.
    // The highest state wins, not the first or the average.
    SysTree worst;
    worst.zone(0, 30000, {{"passive", 80000}});
    worst.zone(1, 85000, {{"passive", 80000}});
    EXPECT_EQ(worst.load().thermalState(), 2);
}

TEST(SystemLoadTest, PowerSourceFromTheMachinesBattery) {
    {
        SysTree tree;
        tree.put("class/power_supply/AC/type", "Mains");
        auto power = tree.load().powerSource();
        EXPECT_FALSE(power.onBattery);
        // Without a battery the percentage is absent, which is different from an empty battery at
        // 0.
        EXPECT_EQ(power.batteryPercent, std::nullopt);
    }
    {
        SysTree tree;
        tree.put("class/power_supply/BAT0/type", "Battery");
        tree.put("class/power_supply/BAT0/status", "Discharging");
        // The percentage comes from the two energy values: 45 of 60 is 75. There is no capacity
        // file here to fall back on.
        tree.put("class/power_supply/BAT0/energy_now", "45");
        tree.put("class/power_supply/BAT0/energy_full", "60");
        auto power = tree.load().powerSource();
        EXPECT_TRUE(power.onBattery);
        EXPECT_EQ(power.batteryPercent, 75);
    }
    {
        // A mouse's battery is not the machine's; a full capacity of 0 gives the capacity file instead.
        SysTree tree;
        tree.put("class/power_supply/hidpp_battery_0/type", "Battery");
        // The scope marks this battery as a peripheral's. It is discharging, so if it were
        // counted, onBattery would be true below.
        tree.put("class/power_supply/hidpp_battery_0/scope", "Device");
        tree.put("class/power_supply/hidpp_battery_0/status", "Discharging");
        tree.put("class/power_supply/BAT1/type", "Battery");
        tree.put("class/power_supply/BAT1/status", "Charging");
        tree.put("class/power_supply/BAT1/charge_now", "10");
        // Dividing 10 by this 0 is not possible, so the 33 from the capacity file is the expected
        // answer.
        tree.put("class/power_supply/BAT1/charge_full", "0");
        tree.put("class/power_supply/BAT1/capacity", "33");
        auto power = tree.load().powerSource();
        EXPECT_FALSE(power.onBattery);
        EXPECT_EQ(power.batteryPercent, 33);
    }
}

// These values differ from machine to machine, so only their presence and sign are checked. An
// absent disk size becomes 0 and fails the comparison.
TEST(SystemLoadTest, RealMeasurements) {
    SysTree tree;
    auto load = tree.load();
    EXPECT_GT(load.activeProcessorCount(), 0);
    EXPECT_TRUE(load.loadAverage().has_value());
    EXPECT_GT(load.availableDiskBytes().value_or(0), 0);
    auto listing = load.processListing();
    // Has to stop the test on failure, because the listing is dereferenced next.
    ASSERT_TRUE(listing.has_value());
    // This test's own program is one of the processes listed.
    EXPECT_NE(listing->find(program_invocation_short_name), std::string::npos);
}

TEST(HomeFolder, WithoutTheNameServiceComesFromHOMEOrThePasswordFileItself) {
    const char* saved = std::getenv("HOME");
    // Copied at once, because setenv and unsetenv below may invalidate the pointer from getenv.
    // Afterwards the pointer only tells whether HOME was set.
    const std::string savedHome = saved ? saved : "";
    const std::string uid = std::to_string(::getuid());
    const std::string other = std::to_string(::getuid() + 1);
    ScratchFolder folder;
    const std::string passwd = folder.file("passwd");
    // Two lines come before the right one to catch a careless reader: one belongs to another user
    // id, the other has this user's id but only five of the seven fields. The comma and space in
    // the name field must not split it, since only colons separate fields.
    writeWholeFile(passwd, "# not an entry\n"
                           "other:x:" + other + ":100::/home/other:/bin/sh\n"
                           "short:x:" + uid + ":100:/home/short\n"
                           "me:x:" + uid + ":100:Me, Myself:/home/me:/bin/bash\n");
    struct Case {
        const char* name;
        std::optional<std::string> home;  // absent: unset
        std::string file;
        std::string expected;
    };
    // HOME comes first if it is not empty, then the file, and if neither helps the result is an
    // empty string.
    for (const Case& c : std::vector<Case>{
             {"HOME wins", "/home/set", passwd, "/home/set"},
             {"no HOME: this user's entry, whole entries only", std::nullopt, passwd, "/home/me"},
             {"an empty HOME counts as none", "", passwd, "/home/me"},
             {"no file", std::nullopt, folder.file("missing"), ""},
         }) {
        SCOPED_TRACE(c.name);
        // Every row sets or clears HOME itself, so nothing carries over from the row before.
        if (c.home) ::setenv("HOME", c.home->c_str(), 1); else ::unsetenv("HOME");
        EXPECT_EQ(homeFolderWithoutNameService(c.file), c.expected);
    }
    // For this machine's own accounts it agrees with the name service.
    ::unsetenv("HOME");
    // With HOME cleared, neither function can take its answer from there.
    EXPECT_EQ(homeFolderWithoutNameService(), currentHomeFolder());
    // Two empty answers would also be equal, so the comparison above needs this check.
    EXPECT_FALSE(currentHomeFolder().empty());
    // Puts HOME back for later tests; if it was not set at first, it is already cleared.
    if (saved) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace harbinode
