/*
 * Turns the model's state into short lines of text for machines, times and overall status. A
 * function with several cases returns at the first one that holds, so the order of its tests is
 * the order of importance. Nothing here keeps state or reads a clock: the caller passes `now`, and
 * the same input gives the same text. Machine lines share one wording for the disk, and node
 * totals and times share one plural rule.
 */
#include "HarbinodeApp/Views/StatusTexts.hpp"

#include "HarbinodeCore/Fleet/ByteCountFormatter.hpp"

#include <algorithm>
#include <cmath>

namespace harbinode::StatusTexts {

namespace {

// Only 1 and -1 stay singular, so 0 gives "0 hours"; the unit must form its plural with a plain
// "s".
std::string counted(long long count, const std::string& unit) {
    return std::to_string(count) + " " + unit + (count == 1 || count == -1 ? "" : "s");
}

std::string diskPart(const MachineManifest& manifest) {
    if (!manifest.diskAvailableBytes) return "disk unknown";
    return ByteCountFormatter::string(*manifest.diskAvailableBytes) + " free";
}

}  // namespace

std::string nodeCount(std::size_t pairedNodes) { return counted(static_cast<long long>(pairedNodes) + 1, "Mac"); }

std::string thisNodeDetail(const std::optional<MachineManifest>& manifest) {
    if (!manifest) return "reading\u2026";
    return manifest->architecture + kSeparator + manifest->os + kSeparator + diskPart(*manifest);
}

std::string nodeDetail(const Node& node, const std::map<std::string, MachineManifest>& manifests,
                       const std::map<std::string, std::string>& problems, Timestamp now) {
    // A problem wins even when a manifest is still held, so older readings never hide it.
    if (const auto problem = problems.find(node.id()); problem != problems.end()) return problem->second;
    if (const auto found = manifests.find(node.id()); found != manifests.end()) {
        const MachineManifest& manifest = found->second;
        // Counts only tools the manifest lists as not available; a tool it does not list adds
        // nothing.
        const auto missing = std::count_if(manifest.tools.begin(), manifest.tools.end(),
                                           [](const ToolObservation& tool) { return !tool.available; });
        return manifest.architecture + kSeparator + manifest.os + kSeparator + diskPart(manifest) + kSeparator +
               std::to_string(missing) + " tools missing";
    }
    if (!node.lastSeen()) return "not checked yet";
    return "last seen " + relativeTime(*node.lastSeen(), now);
}

std::string relativeTime(Timestamp then, Timestamp now) {
    const double seconds = now - then;
    const bool past = seconds >= 0;
    const double span = std::fabs(seconds);
    auto phrase = [past](long long count, const std::string& unit, const char* lastOne, const char* nextOne) {
        // The special words exist from days upward; a null one falls through to the counted form,
        // "1 hour ago".
        if (count == 1 && lastOne) return std::string(past ? lastOne : nextOne);
        return past ? counted(count, unit) + " ago" : "in " + counted(count, unit);
    };
    // Fixed lengths, not calendar ones: "yesterday" means 24 to 48 hours back whatever the date,
    // and 364 days give 364 / 30 = "12 months ago".
    constexpr double minute = 60, hour = 3600, day = 86400, week = 7 * day, month = 30 * day, year = 365 * day;
    if (span < minute) return "now";
    // The cast drops the fraction, so 119 seconds read "1 minute ago". The limit tested before
    // guarantees a count of at least 1.
    if (span < hour) return phrase(static_cast<long long>(span / minute), "minute", nullptr, nullptr);
    if (span < day) return phrase(static_cast<long long>(span / hour), "hour", nullptr, nullptr);
    if (span < week) return phrase(static_cast<long long>(span / day), "day", "yesterday", "tomorrow");
    if (span < month) return phrase(static_cast<long long>(span / week), "week", "last week", "next week");
    if (span < year) return phrase(static_cast<long long>(span / month), "month", "last month", "next month");
    return phrase(static_cast<long long>(span / year), "year", "last year", "next year");
}

std::string islandStatus(const MenuBarModel& model) {
    if (model.progress.get()) return *model.progress.get();
    if (model.pending.get()) return "Needs your approval" + std::string(kSeparator) + model.pending.get()->title;
    if (!model.loaded.get()) return "Harbinode" + std::string(kSeparator) + "loading\u2026";
    // The emptiness test has to come before front(), which needs at least one receipt.
    if (!model.receipts.get().empty()) {
        const JobReceipt& newest = model.receipts.get().front().receipt();
        return (newest.succeeded() ? "Passed" : "Failed") + std::string(kSeparator) + newest.title();
    }
    return "Harbinode" + std::string(kSeparator) + nodeCount(model.nodes.get().size());
}

}  // namespace harbinode::StatusTexts
