/*
 * Checks how one machine is picked from a list of candidates, each a node with or without a load
 * report. problem tests a report against the RoutingRules and gives a refusal text or nothing;
 * among the reports that pass, choose takes the lowest score and explains itself with the text of
 * summary. A candidate without a report is used only when no measured one passes. Nothing is kept
 * between calls here: each test builds its own reports and compares whole texts, so the wording is
 * part of what callers get.
 */
#include "HarbinodeCore/Fleet/NodeRouter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace harbinode {
namespace {

using Heat = NodeLoadReport::Heat;

// Idle, cool, plugged in, 100 GB free, 4 cores.
NodeLoadReport calm() { return NodeLoadReport(Heat::nominal, false, std::nullopt, 0.4, 4, 0, 100'000'000'000, 0); }

// Uses one core, so the load average is also the load per core, and dividing by the core count
// cannot shift an edge value such as 2.0.
NodeLoadReport withLoadPerCore(double perCore) {
    NodeLoadReport report = calm();
    report.cpuCount = 1;
    report.loadAverage = perCore;
    return report;
}

// One name fills several fields, so a test can build an equal node again from the name and compare
// whole nodes.
Node node(const std::string& name) { return Node(name, name, "me@" + name, WorkRole::builder, {"tmux"}); }

// An empty report stands for a machine that gave none, which is not the same as a report of zero
// load.
RoutingCandidate measured(const std::string& name, NodeLoadReport report) { return {node(name), std::move(report)}; }
RoutingCandidate unmeasured(const std::string& name) { return {node(name), std::nullopt}; }

TEST(NodeRouter, ProblemsInOrderWithLimitsExactlyAtTheEdges) {
    struct Case {
        const char* name;
        NodeLoadReport report;
        std::optional<std::string> expected;
    };
    // Each case starts from a fresh calm report and changes a few fields, so a refusal can come
    // from those fields alone.
    auto make = [](auto change) {
        NodeLoadReport report = calm();
        change(report);
        return report;
    };
    // Load, charge and disk still qualify exactly at their limits, while builds are refused from
    // the limit on, so 2 fails. Load is compared before it is rounded for the text: 2.04 exceeds
    // 2.0 yet prints as 2.0. Sizes are cut, not rounded, so 9'999'999'999 bytes print as 9.99 GB.
    // A load that is not a number passes because comparisons with it are false. The last two cases
    // fix the order: heat is named before disk, builds before battery.
    const Case cases[] = {
        {"calm", calm(), std::nullopt},
        {"fair heat qualifies", make([](auto& r) { r.heat = Heat::fair; }), std::nullopt},
        {"serious", make([](auto& r) { r.heat = Heat::serious; }), "running hot (serious)"},
        {"critical", make([](auto& r) { r.heat = Heat::critical; }), "running hot (critical)"},
        {"one build", make([](auto& r) { r.heavyBuilds = 1; }), std::nullopt},
        {"two builds", make([](auto& r) { r.heavyBuilds = 2; }), "2 heavy builds already running (limit 2)"},
        {"disk exactly at the limit", make([](auto& r) { r.freeDiskBytes = 10'000'000'000; }), std::nullopt},
        {"disk one byte short", make([](auto& r) { r.freeDiskBytes = 9'999'999'999; }), "only 9.99 GB free"},
        {"no disk", make([](auto& r) { r.freeDiskBytes = 0; }), "only 0 bytes free"},
        {"battery at 30", make([](auto& r) { r.onBattery = true; r.batteryPercent = 30; }), std::nullopt},
        {"battery at 29", make([](auto& r) { r.onBattery = true; r.batteryPercent = 29; }), "on battery at 29%"},
        {"battery unknown", make([](auto& r) { r.onBattery = true; }), std::nullopt},
        {"low charge while plugged in", make([](auto& r) { r.batteryPercent = 5; }), std::nullopt},
        {"load exactly 2.0", withLoadPerCore(2.0), std::nullopt},
        {"load 2.04", withLoadPerCore(2.04), "very busy (load 2.0 per core)"},
        {"load 2.06", withLoadPerCore(2.06), "very busy (load 2.1 per core)"},
        {"load not a number", withLoadPerCore(std::nan("")), std::nullopt},
        {"hot and low on disk", make([](auto& r) { r.heat = Heat::serious; r.freeDiskBytes = 1; }),
         "running hot (serious)"},
        {"builds and low battery", make([](auto& r) { r.heavyBuilds = 3; r.onBattery = true; r.batteryPercent = 1; }),
         "3 heavy builds already running (limit 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NodeRouter::problem(c.report, RoutingRules()), c.expected);
    }
}

TEST(NodeRouter, RulesAreSettable) {
    RoutingRules rules;
    // The braces fill the fields in declaration order, so moving a field in RoutingRules changes
    // what this line compares.
    EXPECT_EQ(rules, (RoutingRules{2, 10'000'000'000, 30, 2.0}));
    // Four builds stay under the raised limit of 5, so the check goes on to the load: 0.4 over 4
    // cores is 0.1, above 0.05.
    rules.maximumHeavyBuilds = 5;
    rules.maximumLoadPerCore = 0.05;
    NodeLoadReport report = calm();
    report.heavyBuilds = 4;
    EXPECT_EQ(NodeRouter::problem(report, rules), "very busy (load 0.1 per core)");
}

TEST(NodeRouter, SummaryDescribesTheChosenReport) {
    // 1.68 over 4 cores is 0.42, shown as 0.4. The disk size is cut to 123.45 GB, where rounding
    // would give 123.46.
    NodeLoadReport plugged(Heat::nominal, false, std::nullopt, 1.68, 4, 0, 123'456'789'012, 0);
    EXPECT_EQ(NodeRouter::summary(plugged), "load 0.4 per core, 0 builds running, cool, plugged in, 123.45 GB free");

    // 3.0 over 2 cores gives 1.5. Whole gigabytes carry no decimals, and "builds" stays plural for
    // 1.
    NodeLoadReport battery(Heat::fair, true, 80, 3.0, 2, 1, 50'000'000'000, 0);
    EXPECT_EQ(NodeRouter::summary(battery), "load 1.5 per core, 1 builds running, fair, on battery 80%, 50 GB free");

    battery.batteryPercent.reset();
    EXPECT_EQ(NodeRouter::summary(battery), "load 1.5 per core, 1 builds running, fair, on battery , 50 GB free");
}

TEST(NodeRouter, ScoreExampleLowerWins) {
    // Fair heat, battery power and one build raise the laptop from 0.5 to 2.25, so the desktop
    // wins at 1.2 although its load is higher. With none of these, the desktop's score is its bare
    // load per core.
    const NodeLoadReport laptop(Heat::fair, true, 90, 0.5, 1, 1, 100'000'000'000, 0);
    const NodeLoadReport desktop(Heat::nominal, false, std::nullopt, 1.2, 1, 0, 100'000'000'000, 0);
    EXPECT_DOUBLE_EQ(NodeRouter::score(laptop), 2.25);
    EXPECT_DOUBLE_EQ(NodeRouter::score(desktop), 1.2);

    const RoutingDecision decision = NodeRouter::choose({measured("Laptop", laptop), measured("Desktop", desktop)});
    EXPECT_EQ(decision.chosen, node("Desktop"));
    // The laptop qualified but lost, and such a candidate gets no reason line.
    EXPECT_EQ(decision.reasons,
              std::vector<std::string>{"Desktop: chosen, load 1.2 per core, 0 builds running, cool, plugged in, 100 GB free"});
}

TEST(NodeRouter, ChoicesAndReasons) {
    NodeLoadReport hot = calm();
    hot.heat = Heat::critical;
    NodeLoadReport busier = calm();
    // 2.0 over 4 cores is 0.5, within the limit, so this report loses to calm() by score and not
    // by a refusal.
    busier.loadAverage = 2.0;

    struct Case {
        const char* name;
        std::vector<RoutingCandidate> candidates;
        std::optional<std::string> chosen;
        std::vector<std::string> reasons;
    };
    const std::string calmSummary = "load 0.1 per core, 0 builds running, cool, plugged in, 100 GB free";
    // The line for the chosen node comes first; refused and unmeasured candidates follow in list
    // order. An equal score does not replace an earlier choice. A node chosen without a report has
    // two lines, one for the choice and one for the missing report. When every candidate is
    // refused, nothing is chosen, not even the least bad.
    const Case cases[] = {
        {"no candidates", {}, std::nullopt, {"No Macs are paired."}},
        {"tie keeps the earlier", {measured("First", calm()), measured("Second", calm())}, "First",
         {"First: chosen, " + calmSummary}},
        {"a later better one replaces", {measured("Busier", busier), measured("Calm", calm())}, "Calm",
         {"Calm: chosen, " + calmSummary}},
        {"measured beats unmeasured wherever it stands",
         {unmeasured("Quiet"), measured("Hot", hot), measured("Calm", calm()), unmeasured("Late")}, "Calm",
         {"Calm: chosen, " + calmSummary, "Quiet: no load report (older worker or unreachable)",
          "Hot: skipped, running hot (critical)", "Late: no load report (older worker or unreachable)"}},
        {"all unmeasured", {unmeasured("A"), unmeasured("B")}, "A",
         {"A: chosen without a load report; no measured Mac qualified",
          "A: no load report (older worker or unreachable)", "B: no load report (older worker or unreachable)"}},
        {"skipped and unmeasured", {measured("Hot", hot), unmeasured("Old")}, "Old",
         {"Old: chosen without a load report; no measured Mac qualified", "Hot: skipped, running hot (critical)",
          "Old: no load report (older worker or unreachable)"}},
        {"all passed over", {measured("Hot", hot), measured("Hotter", hot)}, std::nullopt,
         {"Hot: skipped, running hot (critical)", "Hotter: skipped, running hot (critical)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutingDecision decision = NodeRouter::choose(c.candidates);
        EXPECT_EQ(decision.chosen ? std::optional(decision.chosen->displayName()) : std::nullopt, c.chosen);
        EXPECT_EQ(decision.reasons, c.reasons);
    }
}

TEST(NodeRouter, DecisionCarriesTheWholeNode) {
    Node chosen = node("Studio");
    // Set after construction, so a router that rebuilt the node from its name instead of passing
    // it on would lose this value.
    chosen.setRelayPairID("pair-1");
    const RoutingDecision decision = NodeRouter::choose({{chosen, calm()}});
    EXPECT_EQ(decision, (RoutingDecision{chosen, {"Studio: chosen, load 0.1 per core, 0 builds running, cool, plugged in, 100 GB free"}}));
}

}  // namespace
}  // namespace harbinode
