/*
 * Describes tmux operations, converts them to and from JSON, and checks them when they are bound
 * to a pane. An operation is a kind plus the few payload fields that kind uses, and the factories
 * here store their arguments unchecked. The TmuxCommand constructor then applies the rules for
 * text, paths, patterns and focus clients, and decoding a command ends in that same constructor. A
 * finished command can be turned into a capability request that states the access it needs. The
 * name tables are indexed by enumerator value, so their order matters.
 */
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <array>

namespace harbinode {
namespace {

// ---------------------------------------------------------------------------------------
// States

constexpr std::array<std::string_view, 7> kStateRawValues = {
    "proposed", "approved", "dispatched", "accepted", "completed", "blocked", "failed",
};

// ---------------------------------------------------------------------------------------
// Operations

struct OperationNames {
    // Lets fromJson get from a name back to its kind; namesOf goes by position instead and does
    // not look at this field.
    TmuxOperation::Kind kind;
    std::string_view caseName;
    // Goes into the capability request, while caseName is the name used in JSON. The two differ
    // for kinds of several words, as with newPane and new-pane.
    std::string_view capabilityOperation;
};

// Each row must sit at the index of its own kind, because namesOf indexes by enumerator value; two
// swapped rows would write each operation under the other's name. The size is fixed, so leaving
// out a row still compiles and leaves an entry with empty names at the end.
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

const OperationNames& namesOf(TmuxOperation::Kind kind) {
    return kOperationNames[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------
// Command rules

// Characters a shell would read as syntax; paths and patterns never hold them.
constexpr std::string_view kForbiddenShellCharacters = ";&|<>`$(){}[]\\\"'";

bool holdsForbiddenShellCharacter(std::string_view text) {
    return text.find_first_of(kForbiddenShellCharacters) != std::string_view::npos;
}

// Typed text is one visible line: no control character at all (a tab or Ctrl-C would change
// what the shell does), which also rules out line feeds, carriage returns and NUL.
bool passesTextRule(std::string_view text) {
    if (text.empty()) return false;
    if (containsControlCharacter(text)) return false;
    // Counts graphemes, not bytes, so a letter with a combining accent takes one place. A text of
    // exactly the maximum length still passes.
    return graphemeCount(text) <= TmuxCommand::kMaximumTextLength;
}

// Paths and find roots reach the shell as one word; one that starts with "-" would be an option.
bool passesPathRule(std::string_view path) {
    // Has to come before the last test, since front() on an empty view is undefined.
    if (path.empty()) return false;
    if (graphemeCount(path) > TmuxCommand::kMaximumPathLength) return false;
    if (containsControlCharacter(path)) return false;
    // This refuses $HOME/src because of the dollar sign, while ~/src passes.
    if (holdsForbiddenShellCharacter(path)) return false;
    return path.front() != '-';
}

bool passesPatternRule(std::string_view pattern) {
    if (pattern.empty()) return false;
    if (graphemeCount(pattern) > TmuxCommand::kMaximumPatternLength) return false;
    if (containsControlCharacter(pattern)) return false;
    // The wildcards * and ? are not in the forbidden set, so *.txt passes; a bracket set such as
    // [ab]* is refused.
    return !holdsForbiddenShellCharacter(pattern);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TmuxCommandState

std::string_view rawValue(TmuxCommandState state) { return kStateRawValues[static_cast<std::size_t>(state)]; }

// The index of the matching text is cast back to the enumerator, the reverse of rawValue, so both
// depend on the table following the order of the enum. The match is exact, including case.
std::optional<TmuxCommandState> tmuxCommandStateFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kStateRawValues.size(); ++i) {
        if (kStateRawValues[i] == raw) return static_cast<TmuxCommandState>(i);
    }
    return std::nullopt;
}

Json toJson(TmuxCommandState state) { return std::string(rawValue(state)); }

TmuxCommandState tmuxCommandStateFromJson(const Json& json) {
    return decodeRawValue(json, "state", "TmuxCommandState", tmuxCommandStateFromRaw);
}

// ---------------------------------------------------------------------------------------
// TmuxOperation

TmuxOperation TmuxOperation::capturePane(TmuxCaptureLineLimit lines) {
    TmuxOperation operation(Kind::capturePane);
    // Set together with the kind, because toJson dereferences lines_ for this kind.
    operation.lines_ = lines;
    return operation;
}

// Shared by the kinds that carry text. What the two slots mean depends on the kind: findFiles
// keeps its root in the first and its pattern in the second, and the others use only the first.
TmuxOperation TmuxOperation::withTexts(Kind kind, std::string first, std::string second) {
    TmuxOperation operation(kind);
    operation.first_ = std::move(first);
    operation.second_ = std::move(second);
    return operation;
}

TmuxOperation TmuxOperation::send(std::string text) { return withTexts(Kind::send, std::move(text)); }

TmuxOperation TmuxOperation::changeDirectory(std::string path) {
    return withTexts(Kind::changeDirectory, std::move(path));
}

TmuxOperation TmuxOperation::listDirectory(std::string path) { return withTexts(Kind::listDirectory, std::move(path)); }

TmuxOperation TmuxOperation::findFiles(std::string root, std::string pattern) {
    return withTexts(Kind::findFiles, std::move(root), std::move(pattern));
}

TmuxOperation TmuxOperation::focus(std::string client) { return withTexts(Kind::focus, std::move(client)); }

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

bool TmuxOperation::requiresReadyShell() const {
    switch (kind_) {
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::launchTool:
        return true;
    // A kind that is not listed counts as needing no ready shell, so a new kind that types into
    // the shell must be added above.
    default:
        return false;
    }
}

// Sending text and the five ready-shell kinds are acknowledged as accepted, not completed. So
// listDirectory gives accepted, while newWindow and interrupt give completed.
TmuxCommandState TmuxOperation::dispatchAcknowledgementState() const {
    return (kind_ == Kind::send || requiresReadyShell()) ? TmuxCommandState::accepted : TmuxCommandState::completed;
}

// Fills a payload object with the fields of the current kind and wraps it under the case name.
// Kinds with nothing to carry are written with an empty payload.
Json TmuxOperation::toJson() const {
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
        // The plan is read back under this same key in fromJson, so the two must change together.
        payload["_0"] = plan_->toJson();
        break;
    default:
        break;
    }
    return encodeOneKey(caseName(), std::move(payload));
}

TmuxOperation TmuxOperation::fromJson(const Json& json) {
    std::vector<std::string_view> cases;
    // The accepted names come from the table, so a new row is recognised here without further
    // change.
    for (const auto& names : kOperationNames) cases.push_back(names.caseName);
    const OneKeyCase found = decodeOneKey(json, cases);
    const Json& payload = *found.payload;
    // The result is used without a test against end(), which relies on the decoded name being one
    // of the cases passed in.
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
        // Read into a local first because the evaluation order of call arguments is not fixed;
        // this way the root is always decoded before the pattern.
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
        // Kinds without data ignore whatever the payload holds. A new kind that carries data needs
        // its own case above, or its fields would be dropped silently.
        return TmuxOperation(named->kind);
    }
}

// Once the kinds match, only the fields that kind uses are compared; kinds without data are then
// equal.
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
        // The access depends on the plan, not on the kind, so two tool launches can ask for
        // different levels.
        return operation.plan()->requestedAccess();
    // Covers sending text, interrupt, attach, focus and the directory and file-finding kinds, even
    // those that only list something. A new kind also asks for execute until it is listed above.
    default:
        return AccessLevel::execute;
    }
}

CapabilityRequest tmuxCapabilityRequest(const TmuxCommand& command, bool ownerApproved) {
    CapabilityRequest request;
    request.capability = "tmux";
    request.requestedAccess = requestedAccess(command.operation());
    // The scope names the session and not the pane, so commands to two panes of one session ask
    // for the same scope.
    request.scope = ResourceScope::tmux(command.pane().session().value());
    // Passed on as the caller states it; approval is not decided here.
    request.ownerApproved = ownerApproved;
    request.operation = std::string(command.operation().capabilityOperation());
    return request;
}

// ---------------------------------------------------------------------------------------
// TmuxCommand

TmuxCommand::TmuxCommand(TmuxPane pane, TmuxOperation operation)
    : pane_(std::move(pane)), operation_(std::move(operation)) {
    using Kind = TmuxOperation::Kind;
    // Checks the stored operation, as the parameter has already been moved from. Kinds that fall
    // to the default get no check here.
    switch (operation_.kind()) {
    case Kind::send:
        if (!passesTextRule(operation_.text())) refuse();
        break;
    case Kind::changeDirectory:
    case Kind::listDirectory:
        if (!passesPathRule(operation_.path())) refuse();
        break;
    case Kind::findFiles:
        // Root and pattern follow different rules: root ~/src with pattern *.cpp is accepted,
        // while a root of -name is refused for its leading dash.
        if (!passesPathRule(operation_.root())) refuse();
        if (!passesPatternRule(operation_.pattern())) refuse();
        break;
    case Kind::focus:
        // The whole client text has to match, so a valid client with anything before or after it
        // is refused.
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

TmuxCommand TmuxCommand::fromJson(const Json& json) {
    requireObject(json, "TmuxCommand");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    TmuxOperation operation = TmuxOperation::fromJson(requireKey(json, "operation"));
    // The rules run here, after both parts have decoded: a send whose text holds a tab decodes as
    // an operation but is refused as a command.
    return TmuxCommand(std::move(pane), std::move(operation));
}

}  // namespace harbinode
