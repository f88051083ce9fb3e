#pragma once
// A job that an outside coding agent asks the owner to run, made from the loose named arguments of the agent's
// tool call.
#include "HarbinodeCore/Inbox/RequestPlan.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// Why an agent's arguments were refused; the description is shown to the agent word for word.
class AgentJobRejection : public std::exception {
public:
    enum class Kind { unknownArgument, notInCatalog, invalid, missingProject };

    static AgentJobRejection unknownArgument(std::string name) { return {Kind::unknownArgument, std::move(name)}; }
    static AgentJobRejection notInCatalog(std::string value) { return {Kind::notInCatalog, std::move(value)}; }
    static AgentJobRejection invalid(std::string message) { return {Kind::invalid, std::move(message)}; }
    static AgentJobRejection missingProject() { return {Kind::missingProject, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }  // name, value or message; empty otherwise
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const AgentJobRejection& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    AgentJobRejection(Kind kind, std::string payload);
    Kind kind_;
    std::string payload_;
    std::string description_;
};

inline constexpr const char* kObservePanesTakesNoProject = "observe-panes takes no project";
inline constexpr const char* kProjectMustBeAbsolute = "project must be an absolute folder path";
inline constexpr const char* kMacMustBeShort = "mac must be a short Mac name";

class AgentJobRequest {
public:
    enum class Action { buildTest, observePanes };

    static const std::vector<Action>& allActions();
    static std::string_view rawValue(Action action);
    static std::optional<Action> actionFromRaw(std::string_view raw);  // exact, case-sensitive

    // The argument names an agent may pass; who asks is passed apart.
    static const std::set<std::string>& argumentNames();

    static constexpr std::size_t kMaximumProjectLength = 1024;  // characters
    static constexpr std::size_t kMaximumMacLength = 80;
    static constexpr std::size_t kMaximumReasonLength = 200;
    static constexpr std::size_t kMaximumAgentLength = 60;

    // The fields as given, unchecked; agents' requests go through parse.
    AgentJobRequest(Uuid id, Action action, std::optional<std::string> project, std::optional<std::string> mac,
                    std::string agent, std::optional<std::string> reason, Timestamp requestedAt);

    // Checks names, action, project and machine in that order (the first failure is thrown), tidies the reason
    // and the agent's name, and gives the request a fresh id and `now` as its time. Characters are user-perceived
    // characters; nothing is trimmed.
    static AgentJobRequest parse(const std::map<std::string, std::string>& arguments, std::string_view agent,
                                 Timestamp now);

    const Uuid& id() const { return id_; }
    Action action() const { return action_; }
    const std::optional<std::string>& project() const { return project_; }
    const std::optional<std::string>& mac() const { return mac_; }
    const std::string& agent() const { return agent_; }
    const std::optional<std::string>& reason() const { return reason_; }
    Timestamp requestedAt() const { return requestedAt_; }

    // The project folder as a path; absent without a project.
    std::optional<std::string> projectPath() const;
    // The request as a plan made by its agent; the project is named by its folder's last component.
    RequestPlan plan() const;
    // The plan resolved against the paired machines, with the request's own folder as the one known project.
    RequestPlan::Resolution resolve(const std::vector<Node>& macs) const;

    // "id" upper-case; optional keys left out when absent; the carrier chooses the date form.
    Json toJson(DateForm dates) const;
    // Either case of id; any action outside the list fails. Throws JsonDecodeError.
    static AgentJobRequest fromJson(const Json& value, DateForm dates);

    bool operator==(const AgentJobRequest&) const = default;

private:
    Uuid id_;
    Action action_;
    std::optional<std::string> project_;
    std::optional<std::string> mac_;
    std::string agent_;
    std::optional<std::string> reason_;
    Timestamp requestedAt_;
};

}  // namespace harbinode
