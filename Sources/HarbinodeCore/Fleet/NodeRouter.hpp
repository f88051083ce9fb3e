#pragma once
// Chooses the node that takes a job from the nodes' load reports, with one reason line for the choice
// and for every node passed over. Pure: no state, no input or output.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

// The limits a measured node must keep to qualify.
struct RoutingRules {
    int maximumHeavyBuilds = 2;                       // this many or more: skipped
    std::int64_t minimumFreeDiskBytes = 10'000'000'000;  // fewer: skipped
    int minimumBatteryPercent = 30;                   // on battery with a known charge below: skipped
    double maximumLoadPerCore = 2.0;                  // above: skipped

    bool operator==(const RoutingRules&) const = default;
};

struct RoutingCandidate {
    Node node;
    std::optional<NodeLoadReport> report;  // absent: the node did not answer
};

struct RoutingDecision {
    std::optional<Node> chosen;
    std::vector<std::string> reasons;

    bool operator==(const RoutingDecision&) const = default;
};

class NodeRouter {
public:
    // The candidates' order matters: ties keep the earlier one, and without a qualified measured node the
    // first unmeasured one is chosen.
    static RoutingDecision choose(const std::vector<RoutingCandidate>& candidates, const RoutingRules& rules = {});

    // The first limit the report breaks, as a short text, or absent when it qualifies.
    static std::optional<std::string> problem(const NodeLoadReport& report, const RoutingRules& rules);
    // One line about a chosen node's report.
    static std::string summary(const NodeLoadReport& report);
    // Lower is better.
    static double score(const NodeLoadReport& report);
};

}  // namespace harbinode
