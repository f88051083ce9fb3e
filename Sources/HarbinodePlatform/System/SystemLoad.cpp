/*
 * Measures the machine's load from sysfs files, system calls and a run of ps. The sysfs readers
 * return an absent value for a file that is missing or unreadable, and the thermal and battery
 * code builds on that to skip what a machine does not offer. Nothing is cached, so each call
 * measures anew. A separate function finds the home folder from the environment or the password
 * file.
 */
#include "HarbinodePlatform/System/SystemLoad.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace harbinode {

namespace {

namespace fs = std::filesystem;

// Returns the first line without trailing spaces or carriage returns. An empty file gives no
// value, while a file holding just a newline gives an empty string.
std::optional<std::string> readLine(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<long long> readNumber(const fs::path& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    return parseDecimalInteger(*line);
}

// Entries of a folder in name order; empty when it cannot be listed.
std::vector<fs::path> entries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // rfind from position 0 tests only the start of the name; an empty prefix matches every
        // entry.
        if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
    }
    // Directory order is unspecified, so sorting keeps the "first" battery the same between calls.
    // The order is textual: thermal_zone10 comes before thermal_zone2.
    std::sort(found.begin(), found.end());
    return found;
}

// One zone: critical at or above a hot or critical trip point, serious at or above its lowest passive trip
// point, fair within 10 degrees below it, nominal otherwise or without trip points.
int zoneState(const fs::path& zone) {
    auto temperature = readNumber(zone / "temp");
    if (!temperature) return 0;
    std::optional<long long> passive;
    std::optional<long long> severe;
    // Trip points are numbered from 0, so the first missing type file ends the list; 64 bounds the
    // loop.
    for (int index = 0; index < 64; ++index) {
        auto type = readLine(zone / ("trip_point_" + std::to_string(index) + "_type"));
        if (!type) break;
        auto trip = readNumber(zone / ("trip_point_" + std::to_string(index) + "_temp"));
        // A trip point that is unreadable, zero or negative is ignored; otherwise it would make
        // nearly any temperature look severe.
        if (!trip || *trip <= 0) continue;
        if (*type == "passive") passive = passive ? std::min(*passive, *trip) : *trip;
        if (*type == "hot" || *type == "critical") severe = severe ? std::min(*severe, *trip) : *trip;
    }
    // Values are thousandths of a degree, tested from the most severe down. With passive 85000 and
    // critical 100000, 100000 gives 3, 90000 gives 2, 75000 gives 1 and 74999 gives 0.
    if (severe && *temperature >= *severe) return 3;
    if (passive && *temperature >= *passive) return 2;
    if (passive && *temperature >= *passive - 10000) return 1;
    return 0;
}

}  // namespace

LinuxSystemLoad::LinuxSystemLoad(ProcessRunner& runner, std::string homeFolder, std::string sysRoot)
    : runner_(runner), home_(std::move(homeFolder)), sysRoot_(std::move(sysRoot)) {}

int LinuxSystemLoad::thermalState() {
    int state = 0;
    for (const auto& zone : entries(fs::path(sysRoot_) / "class" / "thermal", "thermal_zone")) {
        // The worst zone decides; no zones at all gives 0.
        state = std::max(state, zoneState(zone));
    }
    return state;
}

std::optional<double> LinuxSystemLoad::loadAverage() {
    double samples[3] = {0, 0, 0};
    if (::getloadavg(samples, 3) < 1) return std::nullopt;
    return samples[0];
}

int LinuxSystemLoad::activeProcessorCount() {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 0;
}

std::optional<std::int64_t> LinuxSystemLoad::availableDiskBytes() {
    if (home_.empty()) return std::nullopt;
    struct statvfs info {};
    if (::statvfs(home_.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes. Both are widened before multiplying: 2000000
    // blocks of 4096 bytes are 8192000000, more than 32 bits hold.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// The first battery of the machine itself (a device's own battery, such as a mouse's, has scope "Device").
PowerSourceState LinuxSystemLoad::powerSource() {
    for (const auto& supply : entries(fs::path(sysRoot_) / "class" / "power_supply", "")) {
        // An absent value equals no string, so a supply without a type is skipped, while one
        // without a scope passes the next test.
        if (readLine(supply / "type") != std::optional<std::string>("Battery")) continue;
        if (readLine(supply / "scope") == std::optional<std::string>("Device")) continue;
        PowerSourceState state;
        state.onBattery = readLine(supply / "status") == std::optional<std::string>("Discharging");
        // Batteries report either energy or charge. Both numbers must come from the same kind, as
        // the units differ. The division rounds down: 45500000 of 60000000 gives 75.
        for (const char* kind : {"energy", "charge"}) {
            auto current = readNumber(supply / (std::string(kind) + "_now"));
            auto maximum = readNumber(supply / (std::string(kind) + "_full"));
            if (current && maximum && *maximum > 0) {
                state.batteryPercent = static_cast<int>(*current * 100 / *maximum);
                break;
            }
        }
        // The battery's own percentage is the fallback, taken only within 0 to 100.
        if (!state.batteryPercent) {
            auto capacity = readNumber(supply / "capacity");
            if (capacity && *capacity >= 0 && *capacity <= 100) state.batteryPercent = static_cast<int>(*capacity);
        }
        return state;
    }
    // No battery: not on battery, and no percentage.
    return {};
}

std::optional<std::string> LinuxSystemLoad::processListing() {
    ProcessRequest request;
    request.executable = "/bin/ps";
    request.arguments = {"-Ao", "command="};
    request.stderrMode = StderrMode::null;
    request.outputLimit = std::size_t(64) << 20;
    request.timeout = std::chrono::milliseconds(20000);
    ProcessResult result = runner_.run(request);
    // Only a failed start yields no value; the exit status is not looked at.
    if (!result.launched) return std::nullopt;
    return result.output;
}

std::string homeFolderWithoutNameService(const std::string& passwordFile) {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // name:password:uid:gid:comment:home:shell
    const std::string uid = std::to_string(::getuid());
    std::ifstream file(passwordFile);
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        // The last field has no colon after it, so the loop leaves it.
        // "u:x:1000:1000::/home/u:/bin/sh" gives 7 fields, the empty comment included, and
        // fields[5] is "/home/u".
        fields.push_back(line.substr(start));
        if (fields.size() == 7 && fields[2] == uid) return fields[5];
    }
    return {};
}

}  // namespace harbinode
