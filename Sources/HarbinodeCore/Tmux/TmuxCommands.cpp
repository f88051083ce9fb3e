/*
 * Describes what can be done to a tmux pane, checks it, turns it into tmux argument lists, and
 * reads tmux's replies back into typed values. A TmuxOperation is made by a factory or from JSON
 * without any check on its text; wrapping it in a TmuxCommand applies the text, path and pattern
 * rules, and the renderer's quoting depends on those rules having passed. The renderer then yields
 * invocations, and the parsers turn listing, identity and capture output into snapshots sorted for
 * display. Envelopes carry a command with its approvals, acknowledgements carry the resulting
 * state and observation, and both travel as JSON. Two tables indexed by enum value link kinds and
 * states to their wire names, so their order matters.
 */
#include "HarbinodeCore/Tmux/TmuxCommands.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

namespace harbinode {
namespace {

// One refusal for both broken command rules and tmux output that the strict parsers cannot read.
// The noreturn mark lets callers such as requireField use a value right after the check without an
// else branch.
[[noreturn]] void refuse() { throw RemotePaneError::invalidRequest(); }

// ---------------------------------------------------------------------------------------
// States

constexpr std::array<std::string_view, 7> kStateRawValues = {
    "proposed", "approved", "dispatched", "accepted", "completed", "blocked", "failed",
};

// ---------------------------------------------------------------------------------------
// Operations

struct OperationNames {
    // Not read by namesOf, which goes by position; fromJson uses it to get from a matched name
    // back to the kind.
    TmuxOperation::Kind kind;
    // The single key that toJson writes around the payload and fromJson looks up, so changing one
    // breaks stored or sent JSON.
    std::string_view caseName;
    // Hyphenated name that ends up in CapabilityRequest::operation; it differs from caseName
    // wherever the name has more than one word.
    std::string_view capabilityOperation;
};

// Rows must stand in the order of the Kind enumerators, because namesOf uses the kind's number as
// the row index. A new kind needs its row at the matching position and a larger array size.
constexpr std::array<OperationNames, 16> kOperationNames = {{
    {TmuxOperation::Kind::snapshot, "snapshot", "snapshot"},
    {TmuxOperation::Kind::observePanes, "observePanes", "observe-panes"},
    {TmuxOperation::Kind::capturePane, "capturePane", "capture-pane"},
    {TmuxOperation::Kind::ensureSession, "ensureSession", "ensure-session"},
    {TmuxOperation::Kind::newWindow, "newWindow", "new-window"},
    {TmuxOperation::Kind::newPane, "newPane", "new-pane"},
    {TmuxOperation::Kind::send, "send", "send"},
    {TmuxOperation::Kind::interrupt, "interrupt", "interrupt"},
    {TmuxOperation::Kind::attach, "attach", "attach"},
    {TmuxOperation::Kind::printWorkingDirectory, "printWorkingDirectory", "print-working-directory"},
    {TmuxOperation::Kind::changeDirectory, "changeDirectory", "change-directory"},
    {TmuxOperation::Kind::listDirectory, "listDirectory", "list-directory"},
    {TmuxOperation::Kind::findFiles, "findFiles", "find-files"},
    {TmuxOperation::Kind::focus, "focus", "focus"},
    {TmuxOperation::Kind::mouseMode, "mouseMode", "mouse-mode"},
    {TmuxOperation::Kind::launchTool, "launchTool", "launch-tool"},
}};

// Plain array indexing without a bounds check, so the kind must be one of the sixteen enumerators
// that have a row.
const OperationNames& namesOf(TmuxOperation::Kind kind) {
    return kOperationNames[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------
// Command rules

// Characters a shell would read as syntax; paths and patterns never hold them.
constexpr std::string_view kForbiddenShellCharacters = ";&|<>`$(){}[]\\\"'";

// A blank is not in the set, so "My Docs" passes; shellWord later puts it in quotes to keep it one
// word.
bool holdsForbiddenShellCharacter(std::string_view text) {
    return text.find_first_of(kForbiddenShellCharacters) != std::string_view::npos;
}

// Typed text is one visible line: no control character at all (a tab or Ctrl-C would change
// what the shell does), which also rules out line feeds, carriage returns and NUL.
bool passesTextRule(std::string_view text) {
    if (text.empty()) return false;
    if (containsControlCharacter(text)) return false;
    // Length is counted in graphemes rather than bytes, so an accented letter stored in two bytes
    // counts once. A text of exactly the maximum length passes.
    return graphemeCount(text) <= TmuxCommand::kMaximumTextLength;
}

// Paths and find roots reach the shell as one word; one that starts with "-" would be an option.
bool passesPathRule(std::string_view path) {
    // Has to come first, since front() in the last check is undefined on an empty view.
    if (path.empty()) return false;
    if (graphemeCount(path) > TmuxCommand::kMaximumPathLength) return false;
    if (containsControlCharacter(path)) return false;
    // Apostrophes are in this set, and shellWord relies on that: it wraps the path in apostrophes
    // without escaping anything inside.
    if (holdsForbiddenShellCharacter(path)) return false;
    return path.front() != '-';
}

// Unlike a path, a pattern may start with "-", because it is rendered in quotes as the argument of
// -name. The wildcards "*" and "?" pass, while bracket sets such as "[ab]" are refused as shell
// characters.
bool passesPatternRule(std::string_view pattern) {
    if (pattern.empty()) return false;
    if (graphemeCount(pattern) > TmuxCommand::kMaximumPatternLength) return false;
    if (containsControlCharacter(pattern)) return false;
    return !holdsForbiddenShellCharacter(pattern);
}

// ---------------------------------------------------------------------------------------
// Parsing helpers

// Decimal with an optional sign, nothing else; absent on anything else or overflow.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    // std::from_chars accepts a leading minus but not a plus, so the plus is taken off by hand.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this check "+-5" would lose its plus and then be read as -5.
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [pointer, error] = std::from_chars(text.data(), end, value, 10);
    // from_chars stops at the first character it cannot use, so "12a" converts to 12 but leaves
    // the pointer before "a" and is rejected here. A number too big for 64 bits sets the error
    // instead.
    if (error != std::errc() || pointer != end) return std::nullopt;
    return value;
}

// Splits at every newline character (LF, VT, FF, CR, NEL, LS, PS) and drops empty lines.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    // The views point into the given text, so the buffer behind it must outlive the returned list.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        // An empty stretch adds nothing. For "a\r\nb" the CR ends "a", the LF then finds start
        // equal to end, and the result is just "a" and "b".
        if (end > start) lines.push_back(text.substr(start, end - start));
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            breakLength = 1;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // NEL takes two bytes in UTF-8. The length test comes first so that a sequence cut off
            // at the end of the text is not read past its end.
            breakLength = 2;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // LS and PS differ in their third byte alone and take three bytes each; the whole
            // sequence must be skipped or its tail would start the next line.
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++i;
            continue;
        }
        flush(i);
        i += breakLength;
        start = i;
    }
    // The last line may have no newline after it, so what remains is added here.
    flush(text.size());
    return lines;
}

// Tab-separated "key=value" fields, split at the first "="; later keys replace earlier ones.
std::map<std::string, std::string, std::less<>> paneFieldMap(std::string_view line) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos
                                                                                          : tab - start);
        // Cutting at the first "=" keeps later ones in the value: "path=/tmp/a=b" gives the key
        // path and the value "/tmp/a=b". A field without "=" is skipped.
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            // An empty value is stored, unlike in sessionFieldMap. That matters for flags, where
            // "active=" must be found and then read as false.
            fields[std::string(field.substr(0, equals))] = std::string(field.substr(equals + 1));
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Blank-separated tokens, each cut once at "=" with empty pieces dropped ("a==b" gives a and =b).
std::map<std::string, std::string, std::less<>> sessionFieldMap(std::string_view line) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) blank = line.size();
        std::string_view token = line.substr(start, blank - start);
        // When no blank was left, this moves start past the end of the line and so ends the loop.
        start = blank + 1;
        // Leading "=" signs are dropped, so "=a=b" gives the key a and the value b. A token made
        // of nothing but "=" is skipped.
        const std::size_t first = token.find_first_not_of('=');
        if (first == std::string_view::npos) continue;
        token.remove_prefix(first);
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = token.substr(0, equals);
        const std::string_view value = token.substr(equals + 1);
        // A key with an empty value counts as absent, so parseSessions skips a line holding
        // "windows=" just as if the field were not there.
        if (value.empty()) continue;
        fields[std::string(key)] = std::string(value);
    }
    return fields;
}

// Returns a reference into the map, so the map must outlive its use. The transparent std::less<>
// comparator lets the lookup work on a string_view without building a string.
const std::string& requireField(const std::map<std::string, std::string, std::less<>>& fields,
                                std::string_view key) {
    const auto found = fields.find(key);
    if (found == fields.end()) refuse();
    return found->second;
}

// Refuses where parseInteger gives nothing as well as for negative numbers, so one bad count or
// index rejects the whole pane listing.
std::int64_t nonNegativeField(const std::string& value) {
    const auto number = parseInteger(value);
    if (!number || *number < 0) refuse();
    return *number;
}

// tmux writes pane ids with a percent sign: "%12" loses its first character and becomes 12, while
// a bare "12" is refused.
std::int64_t paneIDField(const std::string& value) {
    if (value.empty() || value.front() != '%') refuse();
    return nonNegativeField(value.substr(1));
}

// Empty text means false, "0" and "1" mean what they say, and anything else, such as "2" or "yes",
// is refused rather than guessed.
bool flagField(const std::string& value) {
    if (value.empty()) return false;
    const auto number = parseInteger(value);
    if (!number || (*number != 0 && *number != 1)) refuse();
    return *number == 1;
}

// All four fields are required, so a pane built here is given both an index and an id. parsePanes
// depends on this when it dereferences the pane's id.
TmuxPane paneFromFields(const std::map<std::string, std::string, std::less<>>& fields) {
    TmuxSessionID session(requireField(fields, "session"));
    TmuxWindowID window(requireField(fields, "window"));
    const std::int64_t index = nonNegativeField(requireField(fields, "index"));
    const std::int64_t id = paneIDField(requireField(fields, "id"));
    return TmuxPane(std::move(session), std::move(window), TmuxPaneIndex(index), TmuxPaneID(id));
}

// Lines are compared in order through sameText, the same comparison the other text fields use,
// instead of plain string equality.
bool sameLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TmuxCommandState

std::string_view rawValue(TmuxCommandState state) { return kStateRawValues[static_cast<std::size_t>(state)]; }

// The position in kStateRawValues is cast straight back to the enum, the reverse of rawValue, so
// the array and the enumerators must keep the same order. The match is exact, including letter
// case.
std::optional<TmuxCommandState> tmuxCommandStateFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kStateRawValues.size(); ++i) {
        if (kStateRawValues[i] == raw) return static_cast<TmuxCommandState>(i);
    }
    return std::nullopt;
}

// The view is copied into a string because the JSON value has to own its text.
Json toJson(TmuxCommandState state) { return std::string(rawValue(state)); }

// An unknown name becomes a decoding error that quotes it, where tmuxCommandStateFromRaw just
// returns nothing.
TmuxCommandState tmuxCommandStateFromJson(const Json& json) {
    const std::string raw = stringValue(json, "state");
    if (auto state = tmuxCommandStateFromRaw(raw)) return *state;
    throw JsonDecodeError("Cannot initialize TmuxCommandState from invalid String value " + raw);
}

// ---------------------------------------------------------------------------------------
// TmuxOperation

TmuxOperation TmuxOperation::capturePane(TmuxCaptureLineLimit lines) {
    // Each factory sets the one kind and the fields that go with it. toJson and the renderer
    // dereference the optional limit for this kind without asking whether it is there.
    TmuxOperation operation(Kind::capturePane);
    operation.lines_ = lines;
    return operation;
}

TmuxOperation TmuxOperation::send(std::string text) {
    TmuxOperation operation(Kind::send);
    // first_ is shared by several kinds: it holds the text here, the path, the find root or the
    // client elsewhere. It means nothing without looking at the kind. Text rules are not applied
    // until a TmuxCommand is built.
    operation.first_ = std::move(text);
    return operation;
}

TmuxOperation TmuxOperation::changeDirectory(std::string path) {
    TmuxOperation operation(Kind::changeDirectory);
    operation.first_ = std::move(path);
    return operation;
}

TmuxOperation TmuxOperation::listDirectory(std::string path) {
    TmuxOperation operation(Kind::listDirectory);
    operation.first_ = std::move(path);
    return operation;
}

TmuxOperation TmuxOperation::findFiles(std::string root, std::string pattern) {
    TmuxOperation operation(Kind::findFiles);
    operation.first_ = std::move(root);
    // The one kind that uses second_; root and pattern are kept apart because they face different
    // rules.
    operation.second_ = std::move(pattern);
    return operation;
}

TmuxOperation TmuxOperation::focus(std::string client) {
    TmuxOperation operation(Kind::focus);
    operation.first_ = std::move(client);
    return operation;
}

TmuxOperation TmuxOperation::mouseMode(bool enabled) {
    TmuxOperation operation(Kind::mouseMode);
    operation.enabled_ = enabled;
    return operation;
}

TmuxOperation TmuxOperation::launchTool(ToolLaunchPlan plan) {
    TmuxOperation operation(Kind::launchTool);
    operation.plan_ = std::move(plan);
    return operation;
}

std::string_view TmuxOperation::capabilityOperation() const { return namesOf(kind_).capabilityOperation; }

std::string_view TmuxOperation::caseName() const { return namesOf(kind_).caseName; }

// True for the kinds whose typed line is a shell command and would otherwise land as input in
// whatever program is running. Plain send is left out, as its text may be meant for such a
// program.
bool TmuxOperation::requiresReadyShell() const {
    switch (kind_) {
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::launchTool:
        return true;
    default:
        return false;
    }
}

// send-keys returns once the keys are delivered, not when the typed line has finished, so these
// kinds can report no more than accepted. The rest are acknowledged as completed.
TmuxCommandState TmuxOperation::dispatchAcknowledgementState() const {
    return (kind_ == Kind::send || requiresReadyShell()) ? TmuxCommandState::accepted : TmuxCommandState::completed;
}

Json TmuxOperation::toJson() const {
    // Starts as an empty object, so kinds without arguments still encode as their name with an
    // empty payload.
    Json payload = Json::object();
    switch (kind_) {
    case Kind::capturePane:
        payload["lines"] = lines_->toJson();
        break;
    case Kind::send:
        payload["text"] = first_;
        break;
    case Kind::changeDirectory:
    case Kind::listDirectory:
        payload["path"] = first_;
        break;
    case Kind::findFiles:
        payload["root"] = first_;
        payload["pattern"] = second_;
        break;
    case Kind::focus:
        payload["client"] = first_;
        break;
    case Kind::mouseMode:
        payload["enabled"] = enabled_;
        break;
    case Kind::launchTool:
        // The plan has no field name of its own, so it goes under "_0"; fromJson reads the same
        // key.
        payload["_0"] = plan_->toJson();
        break;
    default:
        break;
    }
    return encodeOneKey(caseName(), std::move(payload));
}

// Checks the shape of the JSON but not the rules for text, paths or patterns;
// TmuxCommand::fromJson gets those from the constructor it calls.
TmuxOperation TmuxOperation::fromJson(const Json& json) {
    std::vector<std::string_view> cases;
    // The accepted names come from the same table that toJson writes from, so the two directions
    // cannot drift apart.
    for (const auto& names : kOperationNames) cases.push_back(names.caseName);
    const OneKeyCase found = decodeOneKey(json, cases);
    const Json& payload = *found.payload;
    // The result is dereferenced without a check, which relies on decodeOneKey returning one of
    // the names it was given.
    const auto named = std::find_if(kOperationNames.begin(), kOperationNames.end(),
                                    [&](const OperationNames& names) { return names.caseName == found.name; });
    switch (named->kind) {
    case Kind::capturePane:
        return capturePane(TmuxCaptureLineLimit::fromJson(requireKey(payload, "lines")));
    case Kind::send:
        return send(requireString(payload, "text"));
    case Kind::changeDirectory:
        return changeDirectory(requireString(payload, "path"));
    case Kind::listDirectory:
        return listDirectory(requireString(payload, "path"));
    case Kind::findFiles: {
        // Read in its own statement because C++ does not fix the order in which arguments are
        // evaluated; this way a missing root is reported before a missing pattern.
        std::string root = requireString(payload, "root");
        return findFiles(std::move(root), requireString(payload, "pattern"));
    }
    case Kind::focus:
        return focus(requireString(payload, "client"));
    case Kind::mouseMode:
        return mouseMode(requireBool(payload, "enabled"));
    case Kind::launchTool:
        return launchTool(ToolLaunchPlan::fromJson(requireKey(payload, "_0")));
    default:
        // Reached by the kinds without arguments; whatever their payload holds is ignored.
        return TmuxOperation(named->kind);
    }
}

// Compares just the fields that belong to the kind. Kinds without arguments are equal as soon as
// the kinds match.
bool TmuxOperation::operator==(const TmuxOperation& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case Kind::capturePane:
        return lines_ == other.lines_;
    case Kind::send:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::focus:
        return sameText(first_, other.first_);
    case Kind::findFiles:
        return sameText(first_, other.first_) && sameText(second_, other.second_);
    case Kind::mouseMode:
        return enabled_ == other.enabled_;
    case Kind::launchTool:
        return plan_ == other.plan_;
    default:
        return true;
    }
}

// Reading panes needs read, changing the layout or the mouse option needs write, and the rest
// falls to execute. A newly added kind therefore gets execute until it is listed.
AccessLevel requestedAccess(const TmuxOperation& operation) {
    using Kind = TmuxOperation::Kind;
    switch (operation.kind()) {
    case Kind::snapshot:
    case Kind::observePanes:
    case Kind::capturePane:
        return AccessLevel::read;
    case Kind::ensureSession:
    case Kind::newWindow:
    case Kind::newPane:
    case Kind::mouseMode:
        return AccessLevel::write;
    case Kind::launchTool:
        // A launch has no fixed level; the plan itself says what it needs.
        return operation.plan()->requestedAccess();
    default:
        return AccessLevel::execute;
    }
}

CapabilityRequest tmuxCapabilityRequest(const TmuxCommand& command, bool ownerApproved) {
    CapabilityRequest request;
    request.capability = "tmux";
    request.requestedAccess = requestedAccess(command.operation());
    // The scope is the session, not the single pane, so requests for two panes of one session
    // carry the same scope.
    request.scope = ResourceScope::tmux(command.pane().session().value());
    request.ownerApproved = ownerApproved;
    request.operation = std::string(command.operation().capabilityOperation());
    return request;
}

// ---------------------------------------------------------------------------------------
// TmuxCommand

TmuxCommand::TmuxCommand(TmuxPane pane, TmuxOperation operation)
    : pane_(std::move(pane)), operation_(std::move(operation)) {
    using Kind = TmuxOperation::Kind;
    // The members are already moved in, so the checks read them there. A refusal throws out of the
    // constructor, which means no TmuxCommand object exists with a text, path, pattern or client
    // that failed its rule.
    switch (operation_.kind()) {
    case Kind::send:
        if (!passesTextRule(operation_.text())) refuse();
        break;
    case Kind::changeDirectory:
    case Kind::listDirectory:
        if (!passesPathRule(operation_.path())) refuse();
        break;
    case Kind::findFiles:
        if (!passesPathRule(operation_.root())) refuse();
        if (!passesPatternRule(operation_.pattern())) refuse();
        break;
    case Kind::focus:
        // The client must match the pattern from end to end; it is passed to switch-client as an
        // argument of its own.
        if (!matchesWholePattern(operation_.client(), kFocusClientPattern)) refuse();
        break;
    default:
        break;
    }
}

Json TmuxCommand::toJson() const {
    Json json = Json::object();
    json["pane"] = pane_.toJson();
    json["operation"] = operation_.toJson();
    return json;
}

// Ends in the public constructor, so a command received as JSON passes the same checks as one
// built in code.
TmuxCommand TmuxCommand::fromJson(const Json& json) {
    requireObject(json, "TmuxCommand");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    TmuxOperation operation = TmuxOperation::fromJson(requireKey(json, "operation"));
    return TmuxCommand(std::move(pane), std::move(operation));
}

// ---------------------------------------------------------------------------------------
// Renderer

std::string TmuxCommandRenderer::paneTarget(const TmuxPane& pane) {
    // The id wins when present, because tmux keeps a pane's id for the pane's lifetime, while
    // indexes shift when panes are added or closed.
    if (pane.id()) return pane.id()->description();
    // The "=" asks tmux for an exact name instead of a prefix match. Session "work" and window
    // "main" without an index give "=work:=main".
    std::string target = "=" + pane.session().value() + ":=" + pane.window().value();
    if (pane.index()) target += "." + pane.index()->description();
    return target;
}

// The closing colon marks the name as a session where a command would also accept a window or
// pane, so "work" becomes "=work:".
std::string TmuxCommandRenderer::sessionTarget(const TmuxSessionID& session) { return "=" + session.value() + ":"; }

std::string TmuxCommandRenderer::hasSessionTarget(const TmuxSessionID& session) { return "=" + session.value(); }

std::string TmuxCommandRenderer::shellWord(std::string_view path) {
    // Only the home-folder forms stay bare; the path rules keep apostrophes out of the rest.
    std::string_view bare;
    if (path == "~") {
        bare = path;
    } else if (path.starts_with("~/")) {
        // The shell expands "~" only outside quotes, so "~/My Docs" becomes ~/'My Docs' and still
        // finds the home folder. A form such as "~name" is quoted whole and stays literal.
        bare = path.substr(0, 2);
    }
    const std::string_view rest = path.substr(bare.size());
    std::string word(bare);
    // Skipped when nothing is left, so "~" and "~/" get no empty pair of quotes behind them.
    if (!rest.empty()) word += "'" + std::string(rest) + "'";
    return word;
}

// Returns the line without its Enter key, or nothing for kinds that are not typed into a pane. It
// must give a value for each kind that invocations sends as literal keys.
std::optional<std::string> TmuxCommandRenderer::typedLine(const TmuxOperation& operation) {
    using Kind = TmuxOperation::Kind;
    switch (operation.kind()) {
    case Kind::send:
        return operation.text();
    case Kind::printWorkingDirectory:
        return std::string("pwd");
    case Kind::changeDirectory:
        return "cd " + shellWord(operation.path());
    case Kind::listDirectory:
        return "ls -la " + shellWord(operation.path());
    case Kind::findFiles:
        return "find " + shellWord(operation.root()) + " -path '*/.build' -prune -o -name '" + operation.pattern() +
               "' -print";
    case Kind::launchTool:
        return operation.plan()->renderedCommand();
    default:
        return std::nullopt;
    }
}

// Each inner list is one tmux call with one argument per element, in the order the calls are to
// run. There is no default case, so a compiler can warn when a new kind is not handled.
std::vector<TmuxInvocation> TmuxCommandRenderer::invocations(const TmuxCommand& command) {
    using Kind = TmuxOperation::Kind;
    const TmuxOperation& operation = command.operation();
    const TmuxPane& pane = command.pane();
    const std::string& session = pane.session().value();
    const std::string& window = pane.window().value();
    const std::string T = paneTarget(pane);
    const std::string S = sessionTarget(pane.session());

    switch (operation.kind()) {
    case Kind::snapshot:
        // An empty list: this kind has no tmux call here.
        return {};
    case Kind::observePanes:
        return {{{"list-panes", "-s", "-t", S, "-F", kTmuxPaneListingFormat}}};
    case Kind::capturePane:
        // The identity query comes first, so its reply can show which pane the target resolves to
        // before the content is captured. A limit of 200 gives "-S -200", which starts 200 lines
        // back in the history and runs on through the visible screen. That can exceed 200 lines,
        // which is why parsePaneOutput trims.
        return {identityInvocation(pane),
                {{"capture-pane", "-p", "-t", T, "-S", "-" + std::to_string(operation.lines()->value())}}};
    case Kind::ensureSession:
        // has-session tells by its exit status whether the session exists, and new-session fails
        // on a name already in use, so the order matters. The new session takes the bare name,
        // since "=" belongs to target syntax only.
        return {{{"has-session", "-t", hasSessionTarget(pane.session())}},
                {{"new-session", "-d", "-s", session, "-n", window}}};
    case Kind::newWindow:
        return {{{"new-window", "-d", "-t", S, "-n", window}}};
    case Kind::newPane:
        return {{{"split-window", "-d", "-t", T}}};
    case Kind::interrupt:
        // Sent without -l, so tmux reads C-c as a key name and not as three characters.
        return {{{"send-keys", "-t", T, "C-c"}}};
    case Kind::attach:
        return {{{"attach", "-t", S}}};
    case Kind::focus:
        return {{{"switch-client", "-c", operation.client(), "-t", T}}};
    case Kind::mouseMode:
        return {{{"set-option", "-t", S, "mouse", operation.enabled() ? "on" : "off"}}};
    case Kind::send:
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::launchTool:
        // -l types the line literally, so a text such as "Enter" is not taken for a key, and "--"
        // keeps a text starting with "-" from being read as an option. The Enter key needs its own
        // call, because under -l "C-m" would be typed as characters. Dereferencing typedLine works
        // because it returns a value for all six kinds listed here.
        return {{{"send-keys", "-l", "-t", T, "--", *typedLine(operation)}}, {{"send-keys", "-t", T, "C-m"}}};
    }
    return {};
}

// Asks tmux for the name of the program in the foreground of the pane, the kind of text that
// readiness takes as currentCommand.
std::optional<TmuxInvocation> TmuxCommandRenderer::readinessInvocation(const TmuxPane& pane) {
    return TmuxInvocation{{"display-message", "-p", "-t", paneTarget(pane), "#{pane_current_command}"}};
}

// Uses the same target as the operation itself, so the reply describes the pane that the operation
// would reach.
TmuxInvocation TmuxCommandRenderer::identityInvocation(const TmuxPane& pane) {
    return TmuxInvocation{{"display-message", "-p", "-t", paneTarget(pane), kTmuxPaneIdentityFormat}};
}

// ---------------------------------------------------------------------------------------
// Lease policy

bool TmuxPaneLeasePolicy::isReadyShell(std::string_view command) const {
    // The whole name must match one entry. With an empty list no command counts as a shell, and
    // each operation that needs one is reported busy.
    return std::any_of(readyShellCommands_.begin(), readyShellCommands_.end(),
                       [&](const std::string& shell) { return sameText(shell, command); });
}

// The running program matters only to operations that need a shell. With "vim" in front and not
// listed as a shell, changeDirectory gives busy with "vim", while send is ready.
TmuxPaneReadiness TmuxPaneLeasePolicy::readiness(std::string_view currentCommand,
                                                 const TmuxOperation& operation) const {
    if (!operation.requiresReadyShell()) return TmuxPaneReadiness::ready();
    if (isReadyShell(currentCommand)) return TmuxPaneReadiness::ready();
    return TmuxPaneReadiness::busy(std::string(currentCommand));
}

TmuxPaneReadiness TmuxPaneLeasePolicy::defaultReadiness(std::string_view currentCommand,
                                                        const TmuxOperation& operation) {
    // Uses a default-constructed policy, so the answer follows that policy's own shell list.
    return TmuxPaneLeasePolicy().readiness(currentCommand, operation);
}

// ---------------------------------------------------------------------------------------
// Observations

Json TmuxPaneSnapshot::toJson() const {
    Json json = Json::object();
    json["pane"] = pane.toJson();
    json["id"] = id.toJson();
    json["isActive"] = isActive;
    json["isDead"] = isDead;
    json["currentDirectory"] = currentDirectory;
    json["currentCommand"] = currentCommand;
    return json;
}

// isActive, isDead and both texts are read with the require helpers, without the fallback that
// TmuxPaneOutput has for its truncation flag.
TmuxPaneSnapshot TmuxPaneSnapshot::fromJson(const Json& json) {
    requireObject(json, "TmuxPaneSnapshot");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    const TmuxPaneID id = TmuxPaneID::fromJson(requireKey(json, "id"));
    const bool isActive = requireBool(json, "isActive");
    const bool isDead = requireBool(json, "isDead");
    std::string directory = requireString(json, "currentDirectory");
    std::string command = requireString(json, "currentCommand");
    return TmuxPaneSnapshot{std::move(pane), id, isActive, isDead, std::move(directory), std::move(command)};
}

bool TmuxPaneSnapshot::operator==(const TmuxPaneSnapshot& other) const {
    return pane == other.pane && id == other.id && isActive == other.isActive && isDead == other.isDead &&
           sameText(currentDirectory, other.currentDirectory) && sameText(currentCommand, other.currentCommand);
}

TmuxPaneTopology::TmuxPaneTopology(std::vector<TmuxPaneSnapshot> panes) : panes_(std::move(panes)) {
    // Orders by window name and then by pane index. The sort is stable, so panes equal in both
    // keep the order they arrived in.
    std::stable_sort(panes_.begin(), panes_.end(), [](const TmuxPaneSnapshot& a, const TmuxPaneSnapshot& b) {
        const std::string& windowA = a.pane.window().value();
        const std::string& windowB = b.pane.window().value();
        if (canonicalLess(windowA, windowB)) return true;
        // With neither name less than the other the windows rank as equal, and the index decides.
        if (canonicalLess(windowB, windowA)) return false;
        // A pane without an index counts as -1 and so comes before index 0 of the same window;
        // parsed indexes are never negative.
        const std::int64_t indexA = a.pane.index() ? a.pane.index()->value() : -1;
        const std::int64_t indexB = b.pane.index() ? b.pane.index()->value() : -1;
        return indexA < indexB;
    });
}

Json TmuxPaneTopology::toJson() const {
    Json panes = Json::array();
    for (const auto& pane : panes_) panes.push_back(pane.toJson());
    Json json = Json::object();
    json["panes"] = std::move(panes);
    return json;
}

TmuxPaneTopology TmuxPaneTopology::fromJson(const Json& json) {
    requireObject(json, "TmuxPaneTopology");
    std::vector<TmuxPaneSnapshot> panes;
    for (const Json& element : requireArray(json, "panes")) panes.push_back(TmuxPaneSnapshot::fromJson(element));
    // The Unsorted tag selects a different constructor from the sorting one, the one meant to keep
    // the panes in the order of the JSON array.
    return TmuxPaneTopology(Unsorted{}, std::move(panes));
}

Json TmuxPaneOutput::toJson() const {
    Json json = Json::object();
    json["pane"] = pane.toJson();
    json["lines"] = lines;
    json["wasTruncated"] = wasTruncated;
    return json;
}

TmuxPaneOutput TmuxPaneOutput::fromJson(const Json& json) {
    requireObject(json, "TmuxPaneOutput");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    const Json& array = requireArray(json, "lines");
    // The count is checked before the strings are copied out, so an oversized array is rejected
    // early.
    if (array.size() > kPaneOutputMaximumLines) throw JsonDecodeError(kPaneOutputBoundMessage);
    std::vector<std::string> lines = requireStringArray(json, "lines");
    std::size_t bytes = 0;
    // Adds up the bytes of the lines alone, with no allowance for line breaks between them. Both
    // limits are inclusive.
    for (const auto& line : lines) bytes += line.size();
    if (bytes > kPaneOutputMaximumBytes) throw JsonDecodeError(kPaneOutputBoundMessage);
    // A missing flag is read as false, although toJson writes it each time.
    const bool wasTruncated = optionalBool(json, "wasTruncated").value_or(false);
    return TmuxPaneOutput{std::move(pane), std::move(lines), wasTruncated};
}

bool TmuxPaneOutput::operator==(const TmuxPaneOutput& other) const {
    return pane == other.pane && sameLines(lines, other.lines) && wasTruncated == other.wasTruncated;
}

TmuxObservation TmuxObservation::paneTopology(TmuxPaneTopology topology) {
    // The kind and the filled optional must agree, because toJson dereferences the one that the
    // kind names without a check.
    TmuxObservation observation(Kind::paneTopology);
    observation.topology_ = std::move(topology);
    return observation;
}

TmuxObservation TmuxObservation::paneOutput(TmuxPaneOutput output) {
    TmuxObservation observation(Kind::paneOutput);
    observation.output_ = std::move(output);
    return observation;
}

Json TmuxObservation::toJson() const {
    Json payload = Json::object();
    if (kind_ == Kind::paneTopology) {
        payload["_0"] = topology_->toJson();
        return encodeOneKey("paneTopology", std::move(payload));
    }
    payload["_0"] = output_->toJson();
    return encodeOneKey("paneOutput", std::move(payload));
}

TmuxObservation TmuxObservation::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"paneTopology", "paneOutput"});
    const Json& value = requireKey(*found.payload, "_0");
    if (found.name == "paneTopology") return paneTopology(TmuxPaneTopology::fromJson(value));
    // Needs no name test, as decodeOneKey was given just two names and the other one has been
    // handled.
    return paneOutput(TmuxPaneOutput::fromJson(value));
}

Json TmuxSessionSnapshot::toJson() const {
    Json json = Json::object();
    json["session"] = session.toJson();
    json["windows"] = windows;
    json["attached"] = attached;
    return json;
}

TmuxSessionSnapshot TmuxSessionSnapshot::fromJson(const Json& json) {
    requireObject(json, "TmuxSessionSnapshot");
    TmuxSessionID session = TmuxSessionID::fromJson(requireKey(json, "session"));
    const std::int64_t windows = requireInt64(json, "windows");
    const bool attached = requireBool(json, "attached");
    return TmuxSessionSnapshot{std::move(session), windows, attached};
}

// Sorted by session name with canonicalLess, the ordering also used for window names; sessions
// with equal names keep their input order.
TmuxTopology::TmuxTopology(std::vector<TmuxSessionSnapshot> sessions) : sessions_(std::move(sessions)) {
    std::stable_sort(sessions_.begin(), sessions_.end(), [](const TmuxSessionSnapshot& a, const TmuxSessionSnapshot& b) {
        return canonicalLess(a.session.value(), b.session.value());
    });
}

Json TmuxTopology::toJson() const {
    Json sessions = Json::array();
    for (const auto& session : sessions_) sessions.push_back(session.toJson());
    Json json = Json::object();
    json["sessions"] = std::move(sessions);
    return json;
}

TmuxTopology TmuxTopology::fromJson(const Json& json) {
    requireObject(json, "TmuxTopology");
    std::vector<TmuxSessionSnapshot> sessions;
    for (const Json& element : requireArray(json, "sessions")) sessions.push_back(TmuxSessionSnapshot::fromJson(element));
    // Keeps the order of the array, as TmuxPaneTopology::fromJson does, instead of sorting again.
    return TmuxTopology(Unsorted{}, std::move(sessions));
}

// ---------------------------------------------------------------------------------------
// Parsers

TmuxPaneTopology TmuxObservationParser::parsePanes(std::string_view output) {
    std::vector<TmuxPaneSnapshot> panes;
    for (const std::string_view line : nonEmptyLines(output)) {
        const auto fields = paneFieldMap(line);
        TmuxPane pane = paneFromFields(fields);
        const bool isActive = flagField(requireField(fields, "active"));
        const bool isDead = flagField(requireField(fields, "dead"));
        std::string directory = requireField(fields, "path");
        std::string command = requireField(fields, "command");
        // Copied out before the move below: a braced list is evaluated from left to right, so pane
        // would already be moved from by the time the id is needed.
        const TmuxPaneID id = *pane.id();
        panes.push_back(TmuxPaneSnapshot{std::move(pane), id, isActive, isDead, std::move(directory), std::move(command)});
    }
    // Output without a single pane line is refused instead of being reported as an empty topology.
    if (panes.empty()) refuse();
    return TmuxPaneTopology(std::move(panes));
}

TmuxPane TmuxObservationParser::parsePaneIdentity(std::string_view output) {
    const auto lines = nonEmptyLines(output);
    // The query names one pane, so no line or more than one means the reply cannot be tied to it,
    // and it is refused.
    if (lines.size() != 1) refuse();
    return paneFromFields(paneFieldMap(lines.front()));
}

// The observed pane normally comes from parsePaneIdentity and then has an index and an id. How it
// compares with a request lacking either is up to TmuxPane's operator==.
bool TmuxObservationParser::matches(const TmuxPane& observed, const TmuxPane& requested) {
    return observed == requested;
}

TmuxPaneOutput TmuxObservationParser::parsePaneOutput(std::string_view output, const TmuxPane& pane,
                                                      TmuxCaptureLineLimit limit, bool wasTruncated) {
    // Removes just the newline that ends the last line. More are kept, since they stand for blank
    // lines on the screen.
    if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = output.find('\n', start);
        if (feed == std::string_view::npos) {
            // Unlike nonEmptyLines this keeps blank lines and splits at LF alone: "a\n\nb\n" gives
            // "a", "" and "b". Empty output gives one empty line.
            lines.emplace_back(output.substr(start));
            break;
        }
        lines.emplace_back(output.substr(start, feed - start));
        start = feed + 1;
    }
    const auto keep = static_cast<std::size_t>(limit.value());
    // The newest lines are at the end, so the surplus goes from the front: five lines with a limit
    // of three lose the first two. The wasTruncated value comes from the caller and is not changed
    // by this trimming.
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
    return TmuxPaneOutput{pane, std::move(lines), wasTruncated};
}

// Lenient where parsePanes is strict: a line with a missing field, an unsuitable name or a bad
// number is skipped and the others still count. No usable line gives an empty topology, not an
// error.
TmuxTopology TmuxTopologyParser::parseSessions(std::string_view output) {
    std::vector<TmuxSessionSnapshot> sessions;
    for (const std::string_view line : nonEmptyLines(output)) {
        const auto fields = sessionFieldMap(line);
        const auto session = fields.find("session");
        const auto windows = fields.find("windows");
        const auto attached = fields.find("attached");
        if (session == fields.end() || windows == fields.end() || attached == fields.end()) continue;
        // Tested before the TmuxSessionID is built, so such a name leads to a skipped line at this
        // point.
        if (!isSafeTmuxName(session->second)) continue;
        const auto windowCount = parseInteger(windows->second);
        const auto attachedCount = parseInteger(attached->second);
        if (!windowCount || !attachedCount) continue;
        // tmux reports attached as a number of clients, so any count other than zero, for example
        // 2, means true.
        sessions.push_back(TmuxSessionSnapshot{TmuxSessionID(session->second), *windowCount, *attachedCount != 0});
    }
    return TmuxTopology(std::move(sessions));
}

// ---------------------------------------------------------------------------------------
// Envelope and acknowledgement

Json TmuxCommandEnvelope::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["id"] = id.upperString();
    json["idempotencyKey"] = idempotencyKey;
    json["sourceMacID"] = sourceMacID;
    json["targetMacID"] = targetMacID;
    json["command"] = command.toJson();
    // The namespace is spelled out because the member toJson hides the free function of the same
    // name.
    json["state"] = harbinode::toJson(state);
    json["requiresOwnerApproval"] = requiresOwnerApproval;
    // The approvals are left out when absent instead of being written as null; fromJson looks them
    // up as optional values.
    if (approval) json["approval"] = approval->toJson(dateForm);
    if (signedApproval) json["signedApproval"] = signedApproval->toJson(dateForm);
    json["createdAt"] = encodeDate(createdAt, dateForm);
    return json;
}

// The dateForm must be the one used for writing, and it is passed on to both approvals so that all
// dates in the envelope share one form. The command is checked again on the way in through
// TmuxCommand::fromJson.
TmuxCommandEnvelope TmuxCommandEnvelope::fromJson(const Json& json, DateForm dateForm) {
    requireObject(json, "TmuxCommandEnvelope");
    const Uuid id = requireUuid(json, "id");
    std::string idempotencyKey = requireString(json, "idempotencyKey");
    std::string sourceMacID = requireString(json, "sourceMacID");
    std::string targetMacID = requireString(json, "targetMacID");
    TmuxCommand command = TmuxCommand::fromJson(requireKey(json, "command"));
    const TmuxCommandState state = tmuxCommandStateFromJson(requireKey(json, "state"));
    const bool requiresOwnerApproval = requireBool(json, "requiresOwnerApproval");
    std::optional<CapabilityApproval> approval;
    if (const Json* value = optionalValue(json, "approval")) approval = CapabilityApproval::fromJson(*value, dateForm);
    std::optional<SignedCapabilityApproval> signedApproval;
    if (const Json* value = optionalValue(json, "signedApproval")) {
        signedApproval = SignedCapabilityApproval::fromJson(*value, dateForm);
    }
    const Timestamp createdAt = requireDate(json, "createdAt", dateForm);
    // Aggregate initialization goes by position, so this list must follow the order in which the
    // fields are declared. Two neighbouring strings swapped here would still compile.
    return TmuxCommandEnvelope{id,
                               std::move(idempotencyKey),
                               std::move(sourceMacID),
                               std::move(targetMacID),
                               std::move(command),
                               state,
                               requiresOwnerApproval,
                               std::move(approval),
                               std::move(signedApproval),
                               createdAt};
}

// Covers the whole envelope including state and approvals, so the same command in a later state is
// not equal to the earlier one.
bool TmuxCommandEnvelope::operator==(const TmuxCommandEnvelope& other) const {
    return id == other.id && sameText(idempotencyKey, other.idempotencyKey) &&
           sameText(sourceMacID, other.sourceMacID) && sameText(targetMacID, other.targetMacID) &&
           command == other.command && state == other.state && requiresOwnerApproval == other.requiresOwnerApproval &&
           approval == other.approval && signedApproval == other.signedApproval && createdAt == other.createdAt;
}

Json TmuxCommandAcknowledgement::toJson(DateForm dateForm) const {
    Json json = Json::object();
    json["envelopeID"] = envelopeID.upperString();
    json["state"] = harbinode::toJson(state);
    // Signal and observation are written only when present, so a plain acknowledgement has just
    // the id, state, message and date.
    if (signal) json["signal"] = talkbackSignalToJson(*signal);
    json["message"] = message;
    if (observation) json["observation"] = observation->toJson();
    json["createdAt"] = encodeDate(createdAt, dateForm);
    return json;
}

TmuxCommandAcknowledgement TmuxCommandAcknowledgement::fromJson(const Json& json, DateForm dateForm) {
    requireObject(json, "TmuxCommandAcknowledgement");
    const Uuid envelopeID = requireUuid(json, "envelopeID");
    const TmuxCommandState state = tmuxCommandStateFromJson(requireKey(json, "state"));
    std::optional<TalkbackSignal> signal;
    if (const Json* value = optionalValue(json, "signal")) signal = talkbackSignalFromJson(*value);
    std::string message = requireString(json, "message");
    std::optional<TmuxObservation> observation;
    // A present observation must decode fully, including the size limits on pane output; a bad one
    // fails the whole acknowledgement instead of being dropped.
    if (const Json* value = optionalValue(json, "observation")) observation = TmuxObservation::fromJson(*value);
    const Timestamp createdAt = requireDate(json, "createdAt", dateForm);
    return TmuxCommandAcknowledgement{envelopeID, state, signal, std::move(message), std::move(observation), createdAt};
}

// The message goes through sameText, while both optionals must be present or absent together to be
// equal.
bool TmuxCommandAcknowledgement::operator==(const TmuxCommandAcknowledgement& other) const {
    return envelopeID == other.envelopeID && state == other.state && signal == other.signal &&
           sameText(message, other.message) && observation == other.observation && createdAt == other.createdAt;
}

}  // namespace harbinode
