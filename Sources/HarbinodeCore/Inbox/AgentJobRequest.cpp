/*
 * Turns an agent's loose named arguments into a checked request, and converts requests to and from
 * JSON and into plans. Agent input goes through parse, which throws a rejection carrying its
 * finished text, or returns a request with a new id and the given time. fromJson is the way back
 * from stored JSON and applies none of parse's length, path or project rules. Both match the
 * action against one name table, which also supplies the spelling for JSON and for the refusal
 * text.
 */
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <array>
#include <utility>

namespace harbinode {

namespace {

// A new action needs more than a row here. allActions has its own list, parse demands a project
// for anything but observePanes, and plan turns anything but buildTest into observePanes.
constexpr std::array<std::pair<AgentJobRequest::Action, std::string_view>, 2> kAgentJobActions{{
    {AgentJobRequest::Action::buildTest, "build-test"},
    {AgentJobRequest::Action::observePanes, "observe-panes"},
}};

// Gives "build-test, observe-panes", in table order.
std::string allowedActionList() {
    std::string list;
    for (const auto& [action, raw] : kAgentJobActions) {
        if (!list.empty()) list += ", ";
        list += raw;
    }
    return list;
}

std::string describe(AgentJobRejection::Kind kind, const std::string& payload) {
    switch (kind) {
    case AgentJobRejection::Kind::unknownArgument:
        return "Harbinode does not accept the argument \"" + payload + "\".";
    case AgentJobRejection::Kind::notInCatalog:
        return "\"" + payload + "\" is not a Harbinode action. Allowed: " + allowedActionList() + ".";
    case AgentJobRejection::Kind::invalid:
        // The payload is already the whole sentence here, while the two cases above quote it
        // inside one.
        return payload;
    case AgentJobRejection::Kind::missingProject:
        return "build-test needs project: the absolute path of a local git checkout.";
    }
    return {};
}

// A character is a line break by its first scalar, so CR LF counts once.
bool isLineBreak(const std::string& character) {
    // An absent first scalar becomes 0, which is no break. The cases are LF, VT, FF, CR, NEL and
    // the Unicode line and paragraph separators.
    switch (firstScalar(character).value_or(0)) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// An empty value counts as not given: project "" passes for observe-panes, and for build-test it
// is reported as missing. The text is repaired here, so later length checks count the characters
// that will be kept.
std::optional<std::string> nonEmptyArgument(const std::map<std::string, std::string>& arguments,
                                            const std::string& name) {
    const auto found = arguments.find(name);
    if (found == arguments.end() || found->second.empty()) return std::nullopt;
    return repairUtf8(found->second);
}

// Judges the text only; the disk is not consulted. The first user-perceived character must be
// exactly "/", so a slash with a combining mark attached fails. 1024 characters pass, 1025 do not.
bool isAbsoluteFolderPath(const std::string& project) {
    const std::vector<std::string> characters = graphemes(project);
    if (characters.empty() || characters.front() != "/") return false;
    if (characters.size() > AgentJobRequest::kMaximumProjectLength) return false;
    // A NUL would end the path early in C file calls, which would then act on a shorter path than
    // the one shown.
    return project.find('\0') == std::string::npos;
}

// Line breaks are refused here, not folded as in the reason. 80 characters pass, 81 do not; an
// empty name does not get this far, as nonEmptyArgument turns it into absent.
bool isShortMacName(const std::string& mac) {
    const std::vector<std::string> characters = graphemes(mac);
    if (characters.size() > AgentJobRequest::kMaximumMacLength) return false;
    for (const std::string& character : characters)
        if (isLineBreak(character)) return false;
    return true;
}

// One line: the pieces between line breaks, empty ones dropped, joined by single spaces, then cut.
std::string oneLineReason(const std::string& reason) {
    // Starts with one empty piece so that back() is valid from the first character. "a", CR LF,
    // LF, "b" gives the pieces "a", "" and "b", and so "a b".
    std::vector<std::string> pieces{std::string()};
    for (const std::string& character : graphemes(reason)) {
        if (isLineBreak(character)) pieces.emplace_back();
        else pieces.back() += character;
    }
    std::string joined;
    for (const std::string& piece : pieces) {
        // Only pieces with no characters at all are dropped; one made of spaces is kept as it is.
        if (piece.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    // Cut after joining, so the joining spaces count towards the 200 characters.
    return graphemePrefix(joined, AgentJobRequest::kMaximumReasonLength);
}

}  // namespace

// The description is built from the members, since the payload parameter has been moved from by
// then. This relies on kind_ and payload_ being declared before description_.
AgentJobRejection::AgentJobRejection(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), description_(describe(kind_, payload_)) {}

const std::vector<AgentJobRequest::Action>& AgentJobRequest::allActions() {
    static const std::vector<Action> all{Action::buildTest, Action::observePanes};
    return all;
}

std::string_view AgentJobRequest::rawValue(Action action) {
    for (const auto& [c, raw] : kAgentJobActions)
        if (c == action) return raw;
    return {};
}

std::optional<AgentJobRequest::Action> AgentJobRequest::actionFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kAgentJobActions)
        if (r == raw) return c;
    return std::nullopt;
}

const std::set<std::string>& AgentJobRequest::argumentNames() {
    static const std::set<std::string> names{"action", "project", "mac", "reason"};
    return names;
}

AgentJobRequest::AgentJobRequest(Uuid id, Action action, std::optional<std::string> project,
                                 std::optional<std::string> mac, std::string agent, std::optional<std::string> reason,
                                 Timestamp requestedAt)
    : id_(id),
      action_(action),
      project_(std::move(project)),
      mac_(std::move(mac)),
      agent_(std::move(agent)),
      reason_(std::move(reason)),
      requestedAt_(requestedAt) {}

AgentJobRequest AgentJobRequest::parse(const std::map<std::string, std::string>& arguments, std::string_view agent,
                                       Timestamp now) {
    // Outside bytes are made valid UTF-8 where they are kept or shown.
    // The map iterates its names in ascending byte order, which is the order the first bad name is reported in.
    for (const auto& [name, value] : arguments)
        if (!argumentNames().count(name)) throw AgentJobRejection::unknownArgument(repairUtf8(name));

    const auto actionArgument = arguments.find("action");
    // A missing action becomes an empty string, which matches no table row, so it is refused as
    // not in the catalog, with empty quotes in the message.
    const std::string actionValue =
        actionArgument == arguments.end() ? std::string() : repairUtf8(actionArgument->second);
    const auto action = actionFromRaw(actionValue);
    if (!action) throw AgentJobRejection::notInCatalog(actionValue);

    const std::optional<std::string> project = nonEmptyArgument(arguments, "project");
    if (*action == Action::observePanes) {
        // A project given with observe-panes is refused, not silently ignored.
        if (project) throw AgentJobRejection::invalid(kObservePanesTakesNoProject);
    } else {
        if (!project) throw AgentJobRejection::missingProject();
        if (!isAbsoluteFolderPath(*project)) throw AgentJobRejection::invalid(kProjectMustBeAbsolute);
    }

    const std::optional<std::string> mac = nonEmptyArgument(arguments, "mac");
    if (mac && !isShortMacName(*mac)) throw AgentJobRejection::invalid(kMacMustBeShort);

    std::optional<std::string> reason;
    // Unlike project and mac, a reason that is given but empty, or holds only line breaks, is kept
    // as an empty string and not as absent, so toJson still writes the key.
    if (const auto given = arguments.find("reason"); given != arguments.end()) reason = oneLineReason(repairUtf8(given->second));

    // The agent's name is cut to 60 characters, never refused for its length, and its line breaks
    // are not folded. The bytes are repaired first, so the cut falls between whole characters.
    return AgentJobRequest(Uuid::random(), *action, project, mac, graphemePrefix(repairUtf8(agent), kMaximumAgentLength),
                           std::move(reason), now);
}

std::optional<std::string> AgentJobRequest::projectPath() const { return project_; }

RequestPlan AgentJobRequest::plan() const {
    RequestPlan plan;
    plan.action = action_ == Action::buildTest ? RequestPlan::Action::buildTest : RequestPlan::Action::observePanes;
    // For "/work/app" the plan names the project "app"; resolve supplies the full path beside it.
    if (project_) plan.project = lastPathComponent(*project_);
    plan.mac = mac_;
    plan.plannedBy = agent_;
    return plan;
}

RequestPlan::Resolution AgentJobRequest::resolve(const std::vector<Node>& macs) const {
    // Stays empty for a request without a project, so the plan is then resolved with no known
    // project.
    std::vector<std::string> projects;
    if (project_) projects.push_back(*project_);
    return plan().resolve(macs, projects);
}

// fromJson reads back these same keys, so a renamed or added key has to change in both.
Json AgentJobRequest::toJson(DateForm dates) const {
    Json json = Json::object();
    json["id"] = id_.upperString();
    json["action"] = std::string(rawValue(action_));
    if (project_) json["project"] = *project_;
    if (mac_) json["mac"] = *mac_;
    json["agent"] = agent_;
    if (reason_) json["reason"] = *reason_;
    json["requestedAt"] = encodeDate(requestedAt_, dates);
    return json;
}

AgentJobRequest AgentJobRequest::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "AgentJobRequest");
    // Decoded in its own statement, so a bad action is reported before faults in the other fields.
    // Those are read as constructor arguments, whose evaluation order C++ leaves open.
    const auto action = requireRawValue(object, "action", "Action", actionFromRaw);
    return AgentJobRequest(requireUuid(object, "id"), action, optionalString(object, "project"),
                           optionalString(object, "mac"), requireString(object, "agent"),
                           optionalString(object, "reason"), requireDate(object, "requestedAt", dates));
}

}  // namespace harbinode
