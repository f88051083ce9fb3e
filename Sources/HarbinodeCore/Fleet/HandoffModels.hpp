#pragma once
// Handing a task from one node to another: what each has, what the task needs, the proposed
// actions, and the plan with the tools the target lacks.
#include "HarbinodeCore/Fleet/TextSet.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class ApprovalPolicy { automaticReadOnly, ownerRequired, blocked };
enum class HandoffState { inspecting, ready, needsApproval, blocked, transferred };

std::string_view rawValue(ApprovalPolicy policy);  // "automatic-read-only", "owner-required", "blocked"
std::string_view rawValue(HandoffState state);     // "inspecting", "ready", "needs-approval", ...
std::optional<ApprovalPolicy> approvalPolicyFromRaw(std::string_view raw);  // exact, case-sensitive
std::optional<HandoffState> handoffStateFromRaw(std::string_view raw);
Json toJson(ApprovalPolicy policy);
Json toJson(HandoffState state);
ApprovalPolicy approvalPolicyFromJson(const Json& value);  // JsonDecodeError on any other string
HandoffState handoffStateFromJson(const Json& value);

// Every key is required on reading; sets are arrays whose repeated texts collapse.

struct MachineProfile {
    std::string id;
    std::string displayName;
    std::string architecture;  // free text
    std::string osVersion;
    TextSet availableTools;

    Json toJson() const;
    static MachineProfile fromJson(const Json& json);
    bool operator==(const MachineProfile& other) const;
};

struct CapabilityRequirement {
    std::string id;
    std::string displayName;
    TextSet requiredTools;
    ApprovalPolicy policy = ApprovalPolicy::ownerRequired;

    Json toJson() const;
    static CapabilityRequirement fromJson(const Json& json);
    bool operator==(const CapabilityRequirement& other) const;
};

struct TaskProfile {
    std::string id;
    std::string displayName;
    std::string purpose;
    std::vector<CapabilityRequirement> requirements;

    // The union of every requirement's tools; derived, never written.
    TextSet requiredTools() const;

    Json toJson() const;
    static TaskProfile fromJson(const Json& json);
    bool operator==(const TaskProfile& other) const;
};

struct ActionProposal {
    std::string id;
    std::string action;
    std::string targetTool;
    std::string reason;
    ApprovalPolicy policy = ApprovalPolicy::ownerRequired;

    Json toJson() const;
    static ActionProposal fromJson(const Json& json);
    bool operator==(const ActionProposal& other) const;
};

class HandoffPlan {
public:
    // Missing tools: the task's required tools the target lacks (exact, case-sensitive; the
    // source's tools do not count). State: ready with nothing missing, else blocked when any
    // proposal is blocked, else needs-approval.
    HandoffPlan(MachineProfile source, MachineProfile target, TaskProfile task, std::vector<ActionProposal> proposals);

    const MachineProfile& source() const { return source_; }
    const MachineProfile& target() const { return target_; }
    const TaskProfile& task() const { return task_; }
    const TextSet& missingTools() const { return missingTools_; }
    const std::vector<ActionProposal>& proposals() const { return proposals_; }
    HandoffState state() const { return state_; }

    Json toJson() const;
    // Read as stored: missing tools and state are not worked out again.
    static HandoffPlan fromJson(const Json& json);

    bool operator==(const HandoffPlan& other) const = default;

private:
    struct AsRead {};
    HandoffPlan(AsRead, MachineProfile source, MachineProfile target, TaskProfile task, TextSet missingTools,
                std::vector<ActionProposal> proposals, HandoffState state);
    MachineProfile source_;
    MachineProfile target_;
    TaskProfile task_;
    TextSet missingTools_;
    std::vector<ActionProposal> proposals_;
    HandoffState state_;
};

}  // namespace harbinode
