#pragma once
// What one request asks for (typed by the owner, planned by a model, or filed by an outside agent), and how it
// is resolved against the paired machines and the known project folders.
#include "HarbinodePlatform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

struct RequestPlan {
    enum class Action { buildTest, observePanes, status, unknown };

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

    // "project" and "mac" are left out when absent.
    Json toJson() const;
    static RequestPlan fromJson(const Json& value);  // throws JsonDecodeError

    bool operator==(const RequestPlan&) const = default;
};

// The words of a text as the keyword planner sees them: lower-cased, split at non-letters and non-numbers,
// empty pieces dropped, in order (duplicates kept).
std::vector<std::string> requestWords(std::string_view text);

}  // namespace harbinode
