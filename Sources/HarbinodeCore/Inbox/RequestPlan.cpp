/*
 * Turns a request in plain words into a plan, and a plan into something that can be acted on. The
 * keyword planner picks an action from the words of the text and looks for listed names in a
 * folded copy of it; a plan from elsewhere can go through grounded, which drops names the text
 * does not contain. resolve then matches the plan's names against the paired machines and project
 * folders, and reports a problem as an unclear sentence instead of throwing. The JSON form carries
 * the same four fields.
 */
#include "HarbinodeCore/Inbox/RequestPlan.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace harbinode {

namespace {

// One table serves both directions, so rawValue and actionFromRaw cannot disagree. These strings
// are also what toJson writes: changing one means fromJson no longer accepts plans stored with the
// old spelling.
constexpr std::array<std::pair<RequestPlan::Action, std::string_view>, 4> kRequestPlanActions{{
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
    // Words here must be lower-case, since they are compared with the output of requestWords.
    // Table order settles mixed requests: "show disk status" shares "show" with the second table
    // and "disk" with the third, so it becomes observePanes.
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

// Only the name is folded here; the caller must pass text that is already folded. The search
// ignores word boundaries, so "app" is also found in "happy".
bool containsFolded(const std::string& foldedText, std::string_view name) {
    return foldedText.find(folded(name)) != std::string::npos;
}

// The order of the list decides, not the position in the text: with names {"Studio", "Mini"}, the
// text "mini or studio" gives "Studio", in its listed spelling.
std::optional<std::string> firstNameIn(const std::string& foldedText, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // An empty name is in every text; it cannot have been written in the request.
        if (!name.empty() && containsFolded(foldedText, name)) return name;
    }
    return std::nullopt;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

// Only the whole name counts, so "best" leaves the choice open while "best mac" is looked up as a
// machine's name.
bool meansAnyMachine(const std::string& name) {
    const std::string lower = lowercased(name);
    return lower == "best" || lower == "any" || lower == "free" || lower == "whichever";
}

}  // namespace

// The constructor is private, so a kind is chosen through these factories. Each fills only the
// fields of its own kind and leaves the others empty, which keeps the defaulted equality
// meaningful.
RequestPlan::Resolution RequestPlan::Resolution::buildTest(std::optional<std::string> project,
                                                           std::optional<std::string> projectName,
                                                           std::optional<Node> mac) {
    Resolution resolution(Kind::buildTest);
    resolution.project_ = std::move(project);
    resolution.projectName_ = std::move(projectName);
    resolution.mac_ = std::move(mac);
    return resolution;
}

RequestPlan::Resolution RequestPlan::Resolution::observePanes(std::optional<Node> mac) {
    Resolution resolution(Kind::observePanes);
    resolution.mac_ = std::move(mac);
    return resolution;
}

RequestPlan::Resolution RequestPlan::Resolution::status(std::optional<Node> mac) {
    Resolution resolution(Kind::status);
    resolution.mac_ = std::move(mac);
    return resolution;
}

RequestPlan::Resolution RequestPlan::Resolution::unclear(std::string text) {
    Resolution resolution(Kind::unclear);
    resolution.text_ = std::move(text);
    return resolution;
}

const std::vector<RequestPlan::Action>& RequestPlan::allActions() {
    static const std::vector<Action> all{Action::buildTest, Action::observePanes, Action::status, Action::unknown};
    return all;
}

std::string_view RequestPlan::rawValue(Action action) {
    for (const auto& [c, raw] : kRequestPlanActions)
        if (c == action) return raw;
    // Reached only by a value outside the table, which holds all four actions.
    return {};
}

std::optional<RequestPlan::Action> RequestPlan::actionFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kRequestPlanActions)
        if (r == raw) return c;
    return std::nullopt;
}

std::string lastPathComponent(std::string_view path) {
    // For "/a/b//" the loop drops two slashes and leaves end at 4; the last slash before that is
    // at 2, so the result is "b".
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // Nothing but slashes means the root; an empty path stays empty. Past this line end is at
    // least 1, so end - 1 cannot wrap around.
    if (end == 0) return path.empty() ? std::string() : std::string("/");
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(begin, end - begin));
}

std::vector<std::string> requestWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // Going by grapheme keeps a letter and its combining accents together; only the first scalar
    // is tested. "Build it, v2!" gives "build", "it", "v2".
    for (const std::string& character : graphemes(lowercased(text))) {
        const char32_t first = firstScalar(character).value_or(U' ');
        if (isAlphabetic(first) || isNumeric(first)) {
            current += character;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has no promised content, so it is cleared before the next word
            // is gathered.
            current.clear();
        }
    }
    // A word that runs to the end of the text has no separator after it to store it.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

RequestPlan RequestPlan::fromKeywords(std::string_view text, const std::vector<std::string>& macNames,
                                      const std::vector<std::string>& projectNames) {
    const std::vector<std::string> listed = requestWords(text);
    // The transparent comparison lets the tables' string views be looked up without building a
    // string for each.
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
    // Names are sought in the whole text and not in the word set, because requestWords would split
    // a name such as "my-app" into two words.
    const std::string foldedText = folded(text);
    plan.mac = firstNameIn(foldedText, macNames);
    plan.project = firstNameIn(foldedText, projectNames);
    plan.plannedBy = "keywords";
    return plan;
}

RequestPlan RequestPlan::grounded(std::string_view text) const {
    const std::string foldedText = folded(text);
    // The action and plannedBy are kept as they were; only the two names can be dropped.
    RequestPlan copy = *this;
    if (copy.project && !containsFolded(foldedText, *copy.project)) copy.project.reset();
    if (copy.mac && !containsFolded(foldedText, *copy.mac)) copy.mac.reset();
    return copy;
}

RequestPlan::Resolution RequestPlan::resolve(const std::vector<Node>& macs,
                                             const std::vector<std::string>& projects) const {
    // Stays empty when the plan names no machine, names an empty one, or uses a word such as
    // "any"; the resolution then carries no particular machine.
    std::optional<Node> chosen;
    if (mac && !mac->empty() && !meansAnyMachine(*mac)) {
        // Each machine is tried on both its names before the next one is looked at.
        for (const Node& node : macs) {
            if (sameIgnoringCase(node.displayName(), *mac) || sameIgnoringCase(node.id(), *mac)) {
                chosen = node;
                break;
            }
        }
        if (!chosen) return Resolution::unclear("No paired Mac is called " + *mac + ".");
    }
    switch (action) {
    case Action::observePanes:
        return Resolution::observePanes(std::move(chosen));
    case Action::status:
        return Resolution::status(std::move(chosen));
    case Action::unknown:
        return Resolution::unclear(
            "Harbinode can build and test a Swift package, look at a Mac's terminal panes, or tell you how a Mac is "
            "doing.");
    case Action::buildTest:
        break;
    }
    // The plan's own project name is passed on beside the folder, so a caller can tell a name that
    // matched nothing from no name at all. For "harbor", the folders "/src/Harbor" and
    // "/old/harbor/" both match and the first is taken.
    std::optional<std::string> folder;
    if (project) {
        for (const std::string& candidate : projects) {
            if (sameIgnoringCase(lastPathComponent(candidate), *project)) {
                folder = candidate;
                break;
            }
        }
    }
    return Resolution::buildTest(std::move(folder), project, std::move(chosen));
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
    const auto action = requireRawValue(object, "action", "Action", actionFromRaw);
    RequestPlan plan;
    plan.action = action;
    plan.project = optionalString(object, "project");
    plan.mac = optionalString(object, "mac");
    plan.plannedBy = requireString(object, "plannedBy");
    return plan;
}

}  // namespace harbinode
