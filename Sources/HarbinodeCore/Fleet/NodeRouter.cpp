/*
 * Picks a node for a job in one pass over the candidates. One without a report is only a fallback,
 * one that breaks a limit is dropped by problem(), and the rest compete on score(). A measured
 * node that qualifies therefore beats an unmeasured one wherever it stands in the list. Reason
 * lines gather in candidate order, and the line for the chosen node is then put in front of them.
 */
#include "HarbinodeCore/Fleet/NodeRouter.hpp"

#include "HarbinodeCore/Fleet/ByteCountFormatter.hpp"

#include <charconv>
#include <cmath>

namespace harbinode {

namespace {

// "%.1f" with "." as the decimal point whatever the process's locale.
std::string oneDecimal(double value) {
    // The largest double has 309 digits before the point; a sign, the point and one decimal make
    // 312 characters, so 400 are enough.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (error != std::errc()) return "nan";
    return std::string(buffer, end);
}

std::string heatWord(NodeLoadReport::Heat heat) {
    switch (heat) {
        case NodeLoadReport::Heat::nominal: return "cool";
        case NodeLoadReport::Heat::fair: return "fair";
        case NodeLoadReport::Heat::serious: return "serious";
        case NodeLoadReport::Heat::critical: return "critical";
    }
    return "fair";
}

}  // namespace

// Limits are tested in a fixed order and the first hit returns, so a hot node that is also short
// of disk reports only its heat. Fair heat passes here and costs points in score() instead.
std::optional<std::string> NodeRouter::problem(const NodeLoadReport& report, const RoutingRules& rules) {
    if (report.heat == NodeLoadReport::Heat::serious || report.heat == NodeLoadReport::Heat::critical) {
        return "running hot (" + std::string(rawValue(report.heat)) + ")";
    }
    // Reaching this limit is enough, while the limits below must be crossed: with the defaults, 2
    // heavy builds disqualify but a load of exactly 2.0 does not.
    if (report.heavyBuilds >= rules.maximumHeavyBuilds) {
        return std::to_string(report.heavyBuilds) + " heavy builds already running (limit " +
               std::to_string(rules.maximumHeavyBuilds) + ")";
    }
    if (report.freeDiskBytes < rules.minimumFreeDiskBytes) {
        return "only " + ByteCountFormatter::string(report.freeDiskBytes) + " free";
    }
    // A node on battery whose charge is unknown passes this test.
    if (report.onBattery && report.batteryPercent && *report.batteryPercent < rules.minimumBatteryPercent) {
        return "on battery at " + std::to_string(*report.batteryPercent) + "%";
    }
    // A load that is not a number compares false and does not fire.
    if (report.loadPerCore() > rules.maximumLoadPerCore) {
        return "very busy (load " + oneDecimal(report.loadPerCore()) + " per core)";
    }
    return std::nullopt;
}

std::string NodeRouter::summary(const NodeLoadReport& report) {
    std::string power = "plugged in";
    if (report.onBattery) {
        power = "on battery ";
        if (report.batteryPercent) power += std::to_string(*report.batteryPercent) + "%";
    }
    return "load " + oneDecimal(report.loadPerCore()) + " per core, " + std::to_string(report.heavyBuilds) +
           " builds running, " + heatWord(report.heat) + ", " + power + ", " +
           ByteCountFormatter::string(report.freeDiskBytes) + " free";
}

double NodeRouter::score(const NodeLoadReport& report) {
    // One heavy build, load 1.0, fair heat and battery power give 0.5 + 1.0 + 0.5 + 0.75 = 2.75,
    // so a cool, plugged-in node with no builds and load 2.0 wins with 2.0.
    double score = 0.5 * report.heavyBuilds + report.loadPerCore();
    score += report.heat == NodeLoadReport::Heat::fair ? 0.5 : 0.0;
    score += report.onBattery ? 0.75 : 0.0;
    return score;
}

RoutingDecision NodeRouter::choose(const std::vector<RoutingCandidate>& candidates, const RoutingRules& rules) {
    std::vector<std::string> reasons;
    // Both pointers refer into candidates, so they hold for this call only; the returned decision
    // carries a copy of the node.
    const Node* firstUnmeasured = nullptr;
    const RoutingCandidate* best = nullptr;
    double bestScore = 0;
    for (const RoutingCandidate& candidate : candidates) {
        if (!candidate.report) {
            reasons.push_back(candidate.node.displayName() + ": no load report (older worker or unreachable)");
            if (!firstUnmeasured) firstUnmeasured = &candidate.node;
            continue;
        }
        if (auto text = problem(*candidate.report, rules)) {
            reasons.push_back(candidate.node.displayName() + ": skipped, " + *text);
            continue;
        }
        const double candidateScore = score(*candidate.report);
        // Strictly better only, so a tie keeps the earlier candidate.
        if (!best || bestScore > candidateScore) {
            best = &candidate;
            bestScore = candidateScore;
        }
    }
    if (best) {
        reasons.insert(reasons.begin(), best->node.displayName() + ": chosen, " + summary(*best->report));
        return {best->node, std::move(reasons)};
    }
    if (firstUnmeasured) {
        reasons.insert(reasons.begin(),
                       firstUnmeasured->displayName() + ": chosen without a load report; no measured Mac qualified");
        return {*firstUnmeasured, std::move(reasons)};
    }
    if (reasons.empty()) reasons.push_back("No Macs are paired.");
    return {std::nullopt, std::move(reasons)};
}

}  // namespace harbinode
