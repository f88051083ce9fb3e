/*
 * Tests how a handoff plan is derived from two machines, a task and a list of proposals, and how
 * it is stored. Building a plan collects the tools the task requires, takes away those on the
 * target, and works out a state from what is left and from the proposals' policies. Reading a plan
 * from JSON does not repeat that work: the stored state and missing tools are kept as they are.
 * The small builders at the top fill in the fields that do not matter, so the tables can vary the
 * tools and policies alone.
 */
#include "HarbinodeCore/Fleet/HandoffModels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

MachineProfile machine(const char* id, TextSet tools) {
    return MachineProfile{id, std::string("Node ") + id, "arm64", "26.0", std::move(tools)};
}

// Makes one requirement per tool set, numbered from "req-1". Each has the blocked policy, yet the
// table below expects ready and needs-approval plans too, so a requirement's own policy must not
// decide the plan's state.
TaskProfile task(std::vector<TextSet> toolsPerRequirement) {
    TaskProfile profile{"build", "Build", "Build the app", {}};
    int n = 0;
    for (auto& tools : toolsPerRequirement) {
        profile.requirements.push_back(
            CapabilityRequirement{"req-" + std::to_string(++n), "Requirement", std::move(tools), ApprovalPolicy::blocked});
    }
    return profile;
}

// Only the policy varies. The target tool is always tmux, whatever the row's task is missing.
ActionProposal proposal(ApprovalPolicy policy) {
    return ActionProposal{"p", "install", "tmux", "missing on target", policy};
}

TEST(HandoffEnumerations, RawValuesAreExact) {
    const std::pair<ApprovalPolicy, const char*> policies[] = {
        {ApprovalPolicy::automaticReadOnly, "automatic-read-only"},
        {ApprovalPolicy::ownerRequired, "owner-required"},
        {ApprovalPolicy::blocked, "blocked"},
    };
    for (const auto& [policy, raw] : policies) {
        EXPECT_EQ(rawValue(policy), raw);
        EXPECT_EQ(approvalPolicyFromRaw(raw), policy);
    }
    const std::pair<HandoffState, const char*> states[] = {
        {HandoffState::inspecting, "inspecting"},   {HandoffState::ready, "ready"},
        {HandoffState::needsApproval, "needs-approval"}, {HandoffState::blocked, "blocked"},
        {HandoffState::transferred, "transferred"},
    };
    for (const auto& [state, raw] : states) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(handoffStateFromRaw(raw), state);
    }
    // Near misses in case or separator, and empty text, are not recognised. The raw lookup reports
    // that with an empty optional, the JSON reader by throwing.
    for (const char* other : {"Owner-Required", "owner_required", "ownerRequired", ""}) {
        EXPECT_FALSE(approvalPolicyFromRaw(other)) << other;
        EXPECT_THROW(approvalPolicyFromJson(Json(other)), JsonDecodeError) << other;
    }
    for (const char* other : {"Ready", "needs_approval", "needsApproval", ""}) {
        EXPECT_FALSE(handoffStateFromRaw(other)) << other;
        EXPECT_THROW(handoffStateFromJson(Json(other)), JsonDecodeError) << other;
    }
}

TEST(HandoffPlan, WorksOutMissingToolsAndState) {
    struct Case {
        const char* name;
        std::vector<TextSet> required;
        TextSet sourceTools;
        TextSet targetTools;
        std::vector<ActionProposal> proposals;
        TextSet missing;
        HandoffState state;
    };
    const auto owner = proposal(ApprovalPolicy::ownerRequired);
    const auto automatic = proposal(ApprovalPolicy::automaticReadOnly);
    const auto blocked = proposal(ApprovalPolicy::blocked);
    // With nothing missing the plan is ready, even if a proposal is blocked. With something
    // missing, one blocked proposal makes the plan blocked; otherwise it needs approval, even when
    // there are no proposals at all. Tools on the source never count for the target: swift on the
    // source alone is still missing. Names are case-sensitive, but the precomposed e-acute and the
    // letter e followed by a combining accent are the same name.
    const std::vector<Case> cases = {
        {"no requirements", {}, {}, {}, {blocked}, {}, HandoffState::ready},
        {"tmux missing, no proposals", {{"git", "tmux"}}, {}, {"git"}, {}, {"tmux"}, HandoffState::needsApproval},
        {"tmux missing, harmless proposals", {{"git", "tmux"}}, {}, {"git"}, {automatic, owner}, {"tmux"},
         HandoffState::needsApproval},
        {"tmux missing, one blocked proposal", {{"git", "tmux"}}, {}, {"git"}, {owner, blocked}, {"tmux"},
         HandoffState::blocked},
        {"everything present despite a blocked proposal", {{"git", "tmux"}}, {}, {"git", "tmux", "swift"}, {blocked},
         {}, HandoffState::ready},
        {"only the source has it", {{"swift"}}, {"swift"}, {}, {}, {"swift"}, HandoffState::needsApproval},
        {"case differs", {{"Git"}}, {}, {"git"}, {}, {"Git"}, HandoffState::needsApproval},
        {"two requirements share a tool", {{"git", "swift"}, {"swift"}}, {}, {"git"}, {}, {"swift"},
         HandoffState::needsApproval},
        {"canonically equal names match", {{"caf\xC3\xA9"}}, {}, {"cafe\xCC\x81"}, {}, {}, HandoffState::ready},
    };
    for (const auto& c : cases) {
        const HandoffPlan plan(machine("a", c.sourceTools), machine("b", c.targetTools), task(c.required), c.proposals);
        EXPECT_EQ(plan.missingTools(), c.missing) << c.name;
        EXPECT_EQ(plan.state(), c.state) << c.name;
        EXPECT_EQ(plan.proposals(), c.proposals) << c.name;
    }
    // The requirements' tools are merged as a set, so swift, named by both, appears once.
    EXPECT_EQ(task({{"git", "swift"}, {"swift", "tmux"}}).requiredTools(), (TextSet{"git", "swift", "tmux"}));
}

TEST(HandoffPlan, JsonRoundTripKeepsTheStoredState) {
    // The task needs git and tmux, and the target has only git, so the plan has one missing tool
    // and no blocked proposal. It therefore starts out as needs-approval, which the stored state
    // below then contradicts.
    const HandoffPlan plan(machine("a", {"git", "swift"}), machine("b", {"git"}), task({{"git", "tmux"}}),
                           {proposal(ApprovalPolicy::ownerRequired), proposal(ApprovalPolicy::automaticReadOnly)});
    const Json json = plan.toJson();
    EXPECT_EQ(writeJson(json["task"], {false, false, false}),
              R"({"id":"build","displayName":"Build","purpose":"Build the app","requirements":[)"
              R"({"id":"req-1","displayName":"Requirement","requiredTools":["git","tmux"],"policy":"blocked"}]})");
    EXPECT_EQ(writeJson(json["proposals"][0], {false, false, false}),
              R"({"id":"p","action":"install","targetTool":"tmux","reason":"missing on target","policy":"owner-required"})");
    EXPECT_EQ(HandoffPlan::fromJson(parseJson(writeJson(json))), plan);

    // A stored plan is read as it stands, and repeated set entries collapse.
    auto stored = json;
    // Neither value could come from building this plan: x and y are not in the task, and
    // transferred is not what the constructor would derive. Seeing them after the read proves that
    // nothing was recalculated.
    stored["state"] = "transferred";
    stored["missingTools"] = Json::array({"x", "x", "y"});
    stored["target"]["availableTools"] = Json::array({"git", "git"});
    stored["unknown"] = 1;
    const HandoffPlan read = HandoffPlan::fromJson(stored);
    EXPECT_EQ(read.state(), HandoffState::transferred);
    EXPECT_EQ(read.missingTools(), (TextSet{"y", "x"}));
    EXPECT_EQ(read.target().availableTools.size(), 1u);

    // Each path names one key to remove, at the top level or one level down, so nested objects are
    // covered as well as the plan itself.
    const std::vector<std::vector<std::string>> requiredPaths = {
        {"source"}, {"target"}, {"task"}, {"missingTools"}, {"proposals"}, {"state"},
        {"source", "osVersion"}, {"target", "availableTools"}, {"task", "purpose"}, {"task", "requirements"},
    };
    for (const auto& path : requiredPaths) {
        auto missing = json;
        Json* parent = &missing;
        // Stops one step before the end, leaving parent at the object that holds the last key. For
        // {"source", "osVersion"} it moves once, to source; for a single name it stays at the
        // root.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
        parent->erase(path.back());
        EXPECT_THROW(HandoffPlan::fromJson(missing), JsonDecodeError) << path.back();
    }
    // A bad value deep inside a list fails the whole plan, so a proposal is not lost without
    // notice.
    auto badPolicy = json;
    badPolicy["proposals"][0]["policy"] = "owner_required";
    EXPECT_THROW(HandoffPlan::fromJson(badPolicy), JsonDecodeError);
    // A bare string is not accepted as a list of one tool.
    auto badTools = json;
    badTools["target"]["availableTools"] = "git";
    EXPECT_THROW(HandoffPlan::fromJson(badTools), JsonDecodeError);
    // One entry that is not a string spoils the list, even though the entry before it is valid.
    auto badTool = json;
    badTool["target"]["availableTools"] = Json::array({"git", 3});
    EXPECT_THROW(HandoffPlan::fromJson(badTool), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
