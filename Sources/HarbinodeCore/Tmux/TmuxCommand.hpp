#pragma once
// The sixteen tmux operations, the validated command that pairs one with a pane, the states a command
// passes through, and the capability request the owner approves for it.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// Command states: "proposed", "approved", "dispatched", "accepted", "completed", "blocked", "failed".
enum class TmuxCommandState { proposed, approved, dispatched, accepted, completed, blocked, failed };

std::string_view rawValue(TmuxCommandState state);
std::optional<TmuxCommandState> tmuxCommandStateFromRaw(std::string_view raw);  // exact match
Json toJson(TmuxCommandState state);
TmuxCommandState tmuxCommandStateFromJson(const Json& json);  // JsonDecodeError for other texts

// One of sixteen operations. JSON: {"<case>": {payload}}, launchTool's plan under "_0".
// Payload texts are checked by TmuxCommand, not here.
class TmuxOperation {
public:
    enum class Kind {
        snapshot,
        observePanes,
        capturePane,
        ensureSession,
        newWindow,
        newPane,
        send,
        interrupt,
        attach,
        printWorkingDirectory,
        changeDirectory,
        listDirectory,
        findFiles,
        focus,
        mouseMode,
        launchTool,
    };

    static TmuxOperation snapshot() { return TmuxOperation(Kind::snapshot); }
    static TmuxOperation observePanes() { return TmuxOperation(Kind::observePanes); }
    static TmuxOperation capturePane(TmuxCaptureLineLimit lines);
    static TmuxOperation ensureSession() { return TmuxOperation(Kind::ensureSession); }
    static TmuxOperation newWindow() { return TmuxOperation(Kind::newWindow); }
    static TmuxOperation newPane() { return TmuxOperation(Kind::newPane); }
    static TmuxOperation send(std::string text);
    static TmuxOperation interrupt() { return TmuxOperation(Kind::interrupt); }
    static TmuxOperation attach() { return TmuxOperation(Kind::attach); }
    static TmuxOperation printWorkingDirectory() { return TmuxOperation(Kind::printWorkingDirectory); }
    static TmuxOperation changeDirectory(std::string path);
    static TmuxOperation listDirectory(std::string path);
    static TmuxOperation findFiles(std::string root, std::string pattern);
    static TmuxOperation focus(std::string client);
    static TmuxOperation mouseMode(bool enabled);
    static TmuxOperation launchTool(ToolLaunchPlan plan);

    Kind kind() const { return kind_; }
    // Payload access; each is meaningful only for its cases (empty / absent otherwise).
    const std::optional<TmuxCaptureLineLimit>& lines() const { return lines_; }  // capturePane
    const std::string& text() const { return first_; }                           // send
    const std::string& path() const { return first_; }                           // changeDirectory, listDirectory
    const std::string& root() const { return first_; }                           // findFiles
    const std::string& pattern() const { return second_; }                       // findFiles
    const std::string& client() const { return first_; }                         // focus
    bool enabled() const { return enabled_; }                                    // mouseMode
    const std::optional<ToolLaunchPlan>& plan() const { return plan_; }          // launchTool

    // The kebab-case name bound into the capability request ("observe-panes", "launch-tool").
    std::string_view capabilityOperation() const;
    // The case name as the JSON key ("observePanes").
    std::string_view caseName() const;
    bool requiresText() const { return kind_ == Kind::send; }
    // The five operations that type a command line into a shell.
    bool requiresReadyShell() const;
    // "accepted" for send and the five shell-typing operations, "completed" otherwise.
    TmuxCommandState dispatchAcknowledgementState() const;

    Json toJson() const;
    static TmuxOperation fromJson(const Json& json);

    bool operator==(const TmuxOperation& other) const;

private:
    explicit TmuxOperation(Kind kind) : kind_(kind) {}
    // The cases whose payload is one or two texts.
    static TmuxOperation withTexts(Kind kind, std::string first, std::string second = {});

    Kind kind_;
    std::optional<TmuxCaptureLineLimit> lines_;
    std::string first_;
    std::string second_;
    bool enabled_ = false;
    std::optional<ToolLaunchPlan> plan_;
};

// A pane and one operation, valid by construction: typed text is one visible line, paths
// and patterns hold no shell syntax and no control character, a path never starts with "-",
// and a focus client is a terminal device. Throws RemotePaneError(invalidRequest).
class TmuxCommand {
public:
    static constexpr std::size_t kMaximumTextLength = 400;
    static constexpr std::size_t kMaximumPathLength = 400;
    static constexpr std::size_t kMaximumPatternLength = 120;
    // Terminal client devices on this platform.
    static constexpr const char* kFocusClientPattern = "^/dev/pts/[0-9]+$";

    TmuxCommand(TmuxPane pane, TmuxOperation operation);
    static TmuxCommand make(TmuxPane pane, TmuxOperation operation) {
        return TmuxCommand(std::move(pane), std::move(operation));
    }

    const TmuxPane& pane() const { return pane_; }
    const TmuxOperation& operation() const { return operation_; }

    Json toJson() const;  // {"pane": ..., "operation": ...}
    // Every construction rule applies again (RemotePaneError); reader errors pass through.
    static TmuxCommand fromJson(const Json& json);

    bool operator==(const TmuxCommand& other) const = default;

private:
    TmuxPane pane_;
    TmuxOperation operation_;
};

// The access level a command asks for: read, write or execute by operation; a launch plan's own level.
AccessLevel requestedAccess(const TmuxOperation& operation);
// The request the owner approves and the worker rebuilds: capability "tmux", the operation's
// access level, the pane's session, and the kebab-case operation name (never its payload).
CapabilityRequest tmuxCapabilityRequest(const TmuxCommand& command, bool ownerApproved);

}  // namespace harbinode
