#pragma once
// What one request asks for (typed by the owner, planned by a model, or filed by an outside agent), and how it
// is resolved against the paired machines and the known project folders.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

struct RequestPlan {
    enum class Action { buildTest, observePanes, status, unknown };

    // What a plan comes to against the paired machines and known project folders.
    class Resolution {
    public:
        enum class Kind { buildTest, observePanes, status, unclear };

        // The folder is absent when no known folder has the name; the name is absent when the plan named none.
        static Resolution buildTest(std::optional<std::string> project, std::optional<std::string> projectName,
                                    std::optional<Node> mac);
        static Resolution observePanes(std::optional<Node> mac);
        static Resolution status(std::optional<Node> mac);
        static Resolution unclear(std::string text);

        Kind kind() const { return kind_; }
        const std::optional<std::string>& project() const { return project_; }
        const std::optional<std::string>& projectName() const { return projectName_; }
        const std::optional<Node>& mac() const { return mac_; }  // absent: no particular machine
        const std::string& text() const { return text_; }        // unclear only

        bool operator==(const Resolution&) const = default;

    private:
        explicit Resolution(Kind kind) : kind_(kind) {}
        Kind kind_;
        std::optional<std::string> project_;
        std::optional<std::string> projectName_;
        std::optional<Node> mac_;
        std::string text_;
    };

    Action action = Action::unknown;
    std::optional<std::string> project;  // as written in the request
    std::optional<std::string> mac;      // as written in the request
    std::string plannedBy;               // "keywords", the model's name, or the asking agent

    static const std::vector<Action>& allActions();
    static std::string_view rawValue(Action action);
    // Exactly the four raw values, case-sensitive.
    static std::optional<Action> actionFromRaw(std::string_view raw);

    // Lower-cases the text and splits it at every character that is neither a letter nor a number; the first
    // word table (build-test, observe-panes, status) sharing a whole word decides the action. Machine and project
    // are the first listed names found anywhere in the text, case ignored, kept in their listed form.
    static RequestPlan fromKeywords(std::string_view text, const std::vector<std::string>& macNames,
                                    const std::vector<std::string>& projectNames);

    // A copy naming only the project and machine the text itself contains (case ignored).
    RequestPlan grounded(std::string_view text) const;

    // The machine first: a name that is none of "best", "any", "free", "whichever" must be a paired machine's
    // display name or id (case ignored, first machine in order), else the sentence says so whatever the action.
    // Then the action; build-test takes the first folder whose last component is the project (case ignored).
    // Never fails: every problem is an unclear sentence for the owner.
    Resolution resolve(const std::vector<Node>& macs, const std::vector<std::string>& projects) const;

    // "project" and "mac" are left out when absent.
    Json toJson() const;
    static RequestPlan fromJson(const Json& value);  // throws JsonDecodeError

    bool operator==(const RequestPlan&) const = default;
};

// The last component of a path as a file URL names it: trailing slashes ignored, "/" for the root.
std::string lastPathComponent(std::string_view path);

// The words of a text as the keyword planner sees them: lower-cased, split at non-letters and non-numbers,
// empty pieces dropped, in order (duplicates kept).
std::vector<std::string> requestWords(std::string_view text);

}  // namespace harbinode
