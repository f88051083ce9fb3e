/*
 * Builds plans for handing a task from one machine to another, and moves the plans and their parts
 * to and from JSON. A new plan pools the tools of the task's requirements, keeps those the target
 * lacks, and derives its state from that set and the proposals. A plan read from JSON skips this
 * work and keeps the stored result. Nested records are written and read through their own toJson
 * and fromJson, so an error thrown deep inside ends the whole read. Enums travel as strings, with
 * rawValue as the one table behind both directions.
 */
#include "HarbinodeCore/Fleet/HandoffModels.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// The lookup from text walks this list, so an enumerator left out here could still be written by
// rawValue but would not be read back.
constexpr ApprovalPolicy kAllPolicies[] = {ApprovalPolicy::automaticReadOnly, ApprovalPolicy::ownerRequired,
                                           ApprovalPolicy::blocked};
constexpr HandoffState kAllHandoffStates[] = {HandoffState::inspecting, HandoffState::ready,
                                              HandoffState::needsApproval, HandoffState::blocked,
                                              HandoffState::transferred};

template <typename Element>
Json arrayOf(const std::vector<Element>& elements) {
    // Starting from an explicit array means an empty vector is written as [] and the key still
    // holds an array.
    Json array = Json::array();
    for (const auto& element : elements) array.push_back(element.toJson());
    return array;
}

// Keeps the order of the stored array. An error thrown by one element's fromJson leaves the
// function, so no partial list is returned.
template <typename Element>
std::vector<Element> readArray(const Json& object, std::string_view key) {
    std::vector<Element> elements;
    for (const auto& element : requireArray(object, key)) elements.push_back(Element::fromJson(element));
    return elements;
}

}  // namespace

std::string_view rawValue(ApprovalPolicy policy) {
    switch (policy) {
    case ApprovalPolicy::automaticReadOnly: return "automatic-read-only";
    case ApprovalPolicy::ownerRequired: return "owner-required";
    case ApprovalPolicy::blocked: return "blocked";
    }
    // Reached only when a number outside the enumerators was cast to the type; such a value is
    // written as blocked rather than as a policy that permits something.
    return "blocked";
}

std::string_view rawValue(HandoffState state) {
    switch (state) {
    case HandoffState::inspecting: return "inspecting";
    case HandoffState::ready: return "ready";
    case HandoffState::needsApproval: return "needs-approval";
    case HandoffState::blocked: return "blocked";
    case HandoffState::transferred: return "transferred";
    }
    return "blocked";
}

// Compares with rawValue instead of holding a second table, so the strings accepted here cannot
// drift from those written. For example "owner-required" gives ownerRequired, while
// "Owner-Required" gives nullopt.
std::optional<ApprovalPolicy> approvalPolicyFromRaw(std::string_view raw) {
    for (auto policy : kAllPolicies) {
        if (rawValue(policy) == raw) return policy;
    }
    return std::nullopt;
}

std::optional<HandoffState> handoffStateFromRaw(std::string_view raw) {
    for (auto state : kAllHandoffStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

Json toJson(ApprovalPolicy policy) { return std::string(rawValue(policy)); }
Json toJson(HandoffState state) { return std::string(rawValue(state)); }

// The accepted strings come from approvalPolicyFromRaw, so a new policy needs its entries in
// rawValue and kAllPolicies but no change here.
ApprovalPolicy approvalPolicyFromJson(const Json& value) {
    return decodeRawValue(value, "policy", "ApprovalPolicy", approvalPolicyFromRaw);
}

HandoffState handoffStateFromJson(const Json& value) {
    return decodeRawValue(value, "state", "HandoffState", handoffStateFromRaw);
}

// --- MachineProfile --------------------------------------------------------------------------

Json MachineProfile::toJson() const {
    Json object = Json::object();
    object["id"] = id;
    object["displayName"] = displayName;
    object["architecture"] = architecture;
    object["osVersion"] = osVersion;
    object["availableTools"] = availableTools.toJson();
    return object;
}

MachineProfile MachineProfile::fromJson(const Json& json) {
    requireObject(json, "MachineProfile");
    // A braced list is evaluated from left to right, so when several keys are bad the first in
    // this order decides the error. The order must also match the declaration order of the
    // struct's fields.
    return MachineProfile{requireString(json, "id"), requireString(json, "displayName"),
                          requireString(json, "architecture"), requireString(json, "osVersion"),
                          TextSet::read(json, "availableTools")};
}

bool MachineProfile::operator==(const MachineProfile& other) const {
    return sameText(id, other.id) && sameText(displayName, other.displayName) &&
           sameText(architecture, other.architecture) && sameText(osVersion, other.osVersion) &&
           availableTools == other.availableTools;
}

// --- CapabilityRequirement -------------------------------------------------------------------

Json CapabilityRequirement::toJson() const {
    Json object = Json::object();
    object["id"] = id;
    object["displayName"] = displayName;
    object["requiredTools"] = requiredTools.toJson();
    // The qualification is needed: inside this class the member toJson hides the free functions of
    // the same name, and it takes no argument.
    object["policy"] = harbinode::toJson(policy);
    return object;
}

CapabilityRequirement CapabilityRequirement::fromJson(const Json& json) {
    requireObject(json, "CapabilityRequirement");
    return CapabilityRequirement{requireString(json, "id"), requireString(json, "displayName"),
                                 TextSet::read(json, "requiredTools"),
                                 approvalPolicyFromJson(requireKey(json, "policy"))};
}

bool CapabilityRequirement::operator==(const CapabilityRequirement& other) const {
    return sameText(id, other.id) && sameText(displayName, other.displayName) &&
           requiredTools == other.requiredTools && policy == other.policy;
}

// --- TaskProfile -----------------------------------------------------------------------------

TextSet TaskProfile::requiredTools() const {
    // Starts empty, so a task without requirements needs no tools. Requirements for {git, node}
    // and {node, swift} give the three tools git, node and swift. The requirements' policies have
    // no influence on the result.
    TextSet tools;
    for (const auto& requirement : requirements) {
        for (const auto& tool : requirement.requiredTools.values()) tools.insert(tool);
    }
    return tools;
}

Json TaskProfile::toJson() const {
    Json object = Json::object();
    object["id"] = id;
    object["displayName"] = displayName;
    object["purpose"] = purpose;
    object["requirements"] = arrayOf(requirements);
    return object;
}

TaskProfile TaskProfile::fromJson(const Json& json) {
    requireObject(json, "TaskProfile");
    return TaskProfile{requireString(json, "id"), requireString(json, "displayName"), requireString(json, "purpose"),
                       readArray<CapabilityRequirement>(json, "requirements")};
}

// Requirements are compared as a sequence: two tasks with the same requirements in a different
// order are not equal.
bool TaskProfile::operator==(const TaskProfile& other) const {
    return sameText(id, other.id) && sameText(displayName, other.displayName) && sameText(purpose, other.purpose) &&
           requirements == other.requirements;
}

// --- ActionProposal --------------------------------------------------------------------------

Json ActionProposal::toJson() const {
    Json object = Json::object();
    object["id"] = id;
    object["action"] = action;
    object["targetTool"] = targetTool;
    object["reason"] = reason;
    object["policy"] = harbinode::toJson(policy);
    return object;
}

ActionProposal ActionProposal::fromJson(const Json& json) {
    requireObject(json, "ActionProposal");
    return ActionProposal{requireString(json, "id"), requireString(json, "action"), requireString(json, "targetTool"),
                          requireString(json, "reason"), approvalPolicyFromJson(requireKey(json, "policy"))};
}

bool ActionProposal::operator==(const ActionProposal& other) const {
    return sameText(id, other.id) && sameText(action, other.action) && sameText(targetTool, other.targetTool) &&
           sameText(reason, other.reason) && policy == other.policy;
}

// --- HandoffPlan -----------------------------------------------------------------------------

HandoffPlan::HandoffPlan(MachineProfile source, MachineProfile target, TaskProfile task,
                         std::vector<ActionProposal> proposals)
    : source_(std::move(source)), target_(std::move(target)), task_(std::move(task)), proposals_(std::move(proposals)) {
    // Works on the members because the parameters have already been moved from by the time the
    // body runs.
    for (const auto& tool : task_.requiredTools().values()) {
        if (!target_.availableTools.contains(tool)) missingTools_.insert(tool);
    }
    const bool anyBlocked = std::any_of(proposals_.begin(), proposals_.end(),
                                        [](const ActionProposal& p) { return p.policy == ApprovalPolicy::blocked; });
    // The missing tools are tested first, so a blocked proposal matters only when something is
    // missing. If the task needs git and node and the target has git, node is missing: one blocked
    // proposal makes the plan blocked, and without one, or with no proposals at all, it needs
    // approval. If the target has both tools, the plan is ready even with a blocked proposal.
    if (missingTools_.empty()) state_ = HandoffState::ready;
    else if (anyBlocked) state_ = HandoffState::blocked;
    else state_ = HandoffState::needsApproval;
}

// The empty AsRead tag selects this constructor, which derives nothing. It lets a plan carry
// inspecting or transferred, states the other constructor never produces.
HandoffPlan::HandoffPlan(AsRead, MachineProfile source, MachineProfile target, TaskProfile task,
                         TextSet missingTools, std::vector<ActionProposal> proposals, HandoffState state)
    : source_(std::move(source)),
      target_(std::move(target)),
      task_(std::move(task)),
      missingTools_(std::move(missingTools)),
      proposals_(std::move(proposals)),
      state_(state) {}

// Missing tools and state are written although they were derived, because fromJson takes them from
// here instead of computing them.
Json HandoffPlan::toJson() const {
    Json object = Json::object();
    object["source"] = source_.toJson();
    object["target"] = target_.toJson();
    object["task"] = task_.toJson();
    object["missingTools"] = missingTools_.toJson();
    object["proposals"] = arrayOf(proposals_);
    object["state"] = harbinode::toJson(state_);
    return object;
}

HandoffPlan HandoffPlan::fromJson(const Json& json) {
    requireObject(json, "HandoffPlan");
    // Unlike a braced list, these constructor arguments have no fixed order of evaluation, so with
    // several bad keys it is not settled which one is reported.
    return HandoffPlan(AsRead{}, MachineProfile::fromJson(requireKey(json, "source")),
                       MachineProfile::fromJson(requireKey(json, "target")),
                       TaskProfile::fromJson(requireKey(json, "task")), TextSet::read(json, "missingTools"),
                       readArray<ActionProposal>(json, "proposals"), handoffStateFromJson(requireKey(json, "state")));
}

}  // namespace harbinode
