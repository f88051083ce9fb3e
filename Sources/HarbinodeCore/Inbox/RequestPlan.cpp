#include "HarbinodeCore/Inbox/RequestPlan.hpp"

#include "HarbinodePlatform/TextRules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace harbinode {

namespace {

constexpr std::array<std::pair<RequestPlan::Action, std::string_view>, 4> kActions{{
    {RequestPlan::Action::buildTest, "build-test"},
    {RequestPlan::Action::observePanes, "observe-panes"},
    {RequestPlan::Action::status, "status"},
    {RequestPlan::Action::unknown, "unknown"},
}};

struct WordTable {
    RequestPlan::Action action;
    std::vector<std::string_view> words;
};

// In order: the first table that shares a word wins.
const std::vector<WordTable>& wordTables() {
    static const std::vector<WordTable> tables{
        {RequestPlan::Action::buildTest, {"test", "tests", "build", "builds", "compile", "check"}},
        {RequestPlan::Action::observePanes, {"pane", "panes", "terminal", "terminals", "tmux", "look", "see", "show"}},
        {RequestPlan::Action::status,
         {"status", "how", "doing", "busy", "hot", "battery", "space", "disk", "health", "healthy"}},
    };
    return tables;
}

// Both sides lower-cased and composed alike, so "É" typed either way is found.
std::string folded(std::string_view text) { return nfc(lowercased(text)); }

bool containsFolded(const std::string& foldedText, std::string_view name) {
    return foldedText.find(folded(name)) != std::string::npos;
}

std::optional<std::string> firstNameIn(const std::string& foldedText, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // An empty name is in every text; it cannot have been written in the request.
        if (!name.empty() && containsFolded(foldedText, name)) return name;
    }
    return std::nullopt;
}

}  // namespace

const std::vector<RequestPlan::Action>& RequestPlan::allActions() {
    static const std::vector<Action> all{Action::buildTest, Action::observePanes, Action::status, Action::unknown};
    return all;
}

std::string_view RequestPlan::rawValue(Action action) {
    for (const auto& [c, raw] : kActions)
        if (c == action) return raw;
    return {};
}

std::optional<RequestPlan::Action> RequestPlan::actionFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kActions)
        if (r == raw) return c;
    return std::nullopt;
}

std::vector<std::string> requestWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const std::string& character : graphemes(lowercased(text))) {
        const char32_t first = firstScalar(character).value_or(U' ');
        if (isAlphabetic(first) || isNumeric(first)) {
            current += character;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

RequestPlan RequestPlan::fromKeywords(std::string_view text, const std::vector<std::string>& macNames,
                                      const std::vector<std::string>& projectNames) {
    const std::vector<std::string> listed = requestWords(text);
    const std::set<std::string, std::less<>> words(listed.begin(), listed.end());

    RequestPlan plan;
    plan.action = Action::unknown;
    for (const WordTable& table : wordTables()) {
        const bool shared = std::any_of(table.words.begin(), table.words.end(),
                                        [&](std::string_view word) { return words.count(word) != 0; });
        if (shared) {
            plan.action = table.action;
            break;
        }
    }
    const std::string foldedText = folded(text);
    plan.mac = firstNameIn(foldedText, macNames);
    plan.project = firstNameIn(foldedText, projectNames);
    plan.plannedBy = "keywords";
    return plan;
}

RequestPlan RequestPlan::grounded(std::string_view text) const {
    const std::string foldedText = folded(text);
    RequestPlan copy = *this;
    if (copy.project && !containsFolded(foldedText, *copy.project)) copy.project.reset();
    if (copy.mac && !containsFolded(foldedText, *copy.mac)) copy.mac.reset();
    return copy;
}

Json RequestPlan::toJson() const {
    Json json = Json::object();
    json["action"] = std::string(rawValue(action));
    if (project) json["project"] = *project;
    if (mac) json["mac"] = *mac;
    json["plannedBy"] = plannedBy;
    return json;
}

RequestPlan RequestPlan::fromJson(const Json& value) {
    const Json& object = requireObject(value, "RequestPlan");
    const std::string raw = requireString(object, "action");
    const auto action = actionFromRaw(raw);
    if (!action) throw JsonDecodeError("Cannot initialize Action from invalid String value " + raw);
    RequestPlan plan;
    plan.action = *action;
    plan.project = optionalString(object, "project");
    plan.mac = optionalString(object, "mac");
    plan.plannedBy = requireString(object, "plannedBy");
    return plan;
}

}  // namespace harbinode
