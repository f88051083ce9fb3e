#pragma once
// The sixteen tmux operations, the validated command, its states; the renderer into tmux
// argument lists; the observations read back from tmux and their parsers; and the envelope
// and acknowledgement that carry one command to a worker and its answer back.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Records/TalkbackSignal.hpp"
#include "HarbinodeCore/Worker/ToolLaunchPlan.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// ---------------------------------------------------------------------------------------
// Command states: "proposed", "approved", "dispatched", "accepted", "completed", "blocked", "failed".
enum class TmuxCommandState { proposed, approved, dispatched, accepted, completed, blocked, failed };

std::string_view rawValue(TmuxCommandState state);
std::optional<TmuxCommandState> tmuxCommandStateFromRaw(std::string_view raw);  // exact match
Json toJson(TmuxCommandState state);
TmuxCommandState tmuxCommandStateFromJson(const Json& json);  // JsonDecodeError for other texts

// ---------------------------------------------------------------------------------------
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

    Kind kind_;
    std::optional<TmuxCaptureLineLimit> lines_;
    std::string first_;
    std::string second_;
    bool enabled_ = false;
    std::optional<ToolLaunchPlan> plan_;
};

// ---------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------
// Renderer: one argument list per tmux run, without the executable; no shell involved.
struct TmuxInvocation {
    std::vector<std::string> arguments;
    bool operator==(const TmuxInvocation& other) const = default;
};

// The pane identity format (F1) and the pane listing format (F2); "\t" is one tab.
inline constexpr const char* kTmuxPaneIdentityFormat =
    "session=#{session_name}\twindow=#{window_name}\tindex=#{pane_index}\tid=#{pane_id}";
inline constexpr const char* kTmuxPaneListingFormat =
    "session=#{session_name}\twindow=#{window_name}\tindex=#{pane_index}\tid=#{pane_id}"
    "\tactive=#{pane_active}\tdead=#{pane_dead}\tpath=#{pane_current_path}\tcommand=#{pane_current_command}";

class TmuxCommandRenderer {
public:
    // Targets match exactly, never by tmux's prefix or pattern rules, so "bu" cannot reach "build".
    // A pane: "%<id>" when it has an id, otherwise "=S:=W" or "=S:=W.I".
    static std::string paneTarget(const TmuxPane& pane);
    // A session for list-panes -s, new-window, set-option: "=S:" (the colon makes tmux read a session).
    static std::string sessionTarget(const TmuxSessionID& session);
    // has-session reads only a session: "=S".
    static std::string hasSessionTarget(const TmuxSessionID& session);
    // One shell word: a leading "~" or "~/" stays bare, the rest is single-quoted.
    static std::string shellWord(std::string_view path);
    // The line typed into the pane for the shell-typing operations and send; absent for the others.
    static std::optional<std::string> typedLine(const TmuxOperation& operation);

    // Zero, one or two runs, in order. Never fails.
    static std::vector<TmuxInvocation> invocations(const TmuxCommand& command);
    // "display-message", "-p", "-t", T, "#{pane_current_command}"; always present.
    static std::optional<TmuxInvocation> readinessInvocation(const TmuxPane& pane);
    // "display-message", "-p", "-t", T, F1: what tmux resolves the pane target to.
    static TmuxInvocation identityInvocation(const TmuxPane& pane);
};

class TmuxPaneReadiness {
public:
    enum class Kind { ready, busy };
    static TmuxPaneReadiness ready() { return TmuxPaneReadiness(Kind::ready, {}); }
    static TmuxPaneReadiness busy(std::string command) { return TmuxPaneReadiness(Kind::busy, std::move(command)); }

    Kind kind() const { return kind_; }
    const std::string& command() const { return command_; }  // empty when ready
    bool operator==(const TmuxPaneReadiness& other) const = default;

private:
    TmuxPaneReadiness(Kind kind, std::string command) : kind_(kind), command_(std::move(command)) {}
    Kind kind_;
    std::string command_;
};

class TmuxPaneLeasePolicy {
public:
    static std::vector<std::string> defaultReadyShellCommands() { return {"sh", "bash", "zsh", "fish"}; }

    explicit TmuxPaneLeasePolicy(std::vector<std::string> readyShellCommands = defaultReadyShellCommands())
        : readyShellCommands_(std::move(readyShellCommands)) {}

    const std::vector<std::string>& readyShellCommands() const { return readyShellCommands_; }
    // Exact, case-sensitive membership; no trimming.
    bool isReadyShell(std::string_view command) const;
    TmuxPaneReadiness readiness(std::string_view currentCommand, const TmuxOperation& operation) const;
    // The same decision with the default ready shells.
    static TmuxPaneReadiness defaultReadiness(std::string_view currentCommand, const TmuxOperation& operation);

private:
    std::vector<std::string> readyShellCommands_;
};

// ---------------------------------------------------------------------------------------
// Observations: what a reading command brings back.
struct TmuxPaneSnapshot {
    TmuxPane pane;  // index and id always filled by the parser
    TmuxPaneID id;
    bool isActive = false;
    bool isDead = false;
    std::string currentDirectory;
    std::string currentCommand;

    Json toJson() const;
    static TmuxPaneSnapshot fromJson(const Json& json);
    bool operator==(const TmuxPaneSnapshot& other) const;
};

class TmuxPaneTopology {
public:
    // Sorted by window name, then pane index (absent first); stable.
    explicit TmuxPaneTopology(std::vector<TmuxPaneSnapshot> panes);

    const std::vector<TmuxPaneSnapshot>& panes() const { return panes_; }

    Json toJson() const;
    static TmuxPaneTopology fromJson(const Json& json);  // keeps the array order
    bool operator==(const TmuxPaneTopology& other) const = default;

private:
    struct Unsorted {};
    TmuxPaneTopology(Unsorted, std::vector<TmuxPaneSnapshot> panes) : panes_(std::move(panes)) {}
    std::vector<TmuxPaneSnapshot> panes_;
};

inline constexpr std::size_t kPaneOutputMaximumLines = 200;
inline constexpr std::size_t kPaneOutputMaximumBytes = 65536;
inline constexpr const char* kPaneOutputBoundMessage = "Pane output exceeds the bounded observation contract.";

struct TmuxPaneOutput {
    TmuxPane pane;
    std::vector<std::string> lines;  // oldest first, no terminators
    bool wasTruncated = false;

    Json toJson() const;
    // Fails (JsonDecodeError, kPaneOutputBoundMessage) past 200 lines or 65536 bytes of lines.
    static TmuxPaneOutput fromJson(const Json& json);
    bool operator==(const TmuxPaneOutput& other) const;
};

class TmuxObservation {
public:
    enum class Kind { paneTopology, paneOutput };

    static TmuxObservation paneTopology(TmuxPaneTopology topology);
    static TmuxObservation paneOutput(TmuxPaneOutput output);

    Kind kind() const { return kind_; }
    const std::optional<TmuxPaneTopology>& topology() const { return topology_; }
    const std::optional<TmuxPaneOutput>& output() const { return output_; }

    Json toJson() const;  // {"paneTopology":{"_0":...}} or {"paneOutput":{"_0":...}}
    static TmuxObservation fromJson(const Json& json);
    bool operator==(const TmuxObservation& other) const = default;

private:
    explicit TmuxObservation(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<TmuxPaneTopology> topology_;
    std::optional<TmuxPaneOutput> output_;
};

struct TmuxSessionSnapshot {
    TmuxSessionID session;
    std::int64_t windows = 0;
    bool attached = false;

    Json toJson() const;
    static TmuxSessionSnapshot fromJson(const Json& json);
    bool operator==(const TmuxSessionSnapshot& other) const = default;
};

class TmuxTopology {
public:
    explicit TmuxTopology(std::vector<TmuxSessionSnapshot> sessions);  // sorted by name; stable

    const std::vector<TmuxSessionSnapshot>& sessions() const { return sessions_; }

    Json toJson() const;
    static TmuxTopology fromJson(const Json& json);  // keeps the array order
    bool operator==(const TmuxTopology& other) const = default;

private:
    struct Unsorted {};
    TmuxTopology(Unsorted, std::vector<TmuxSessionSnapshot> sessions) : sessions_(std::move(sessions)) {}
    std::vector<TmuxSessionSnapshot> sessions_;
};

class TmuxObservationParser {
public:
    // The F2 listing; any bad line, or no pane at all, throws RemotePaneError.
    static TmuxPaneTopology parsePanes(std::string_view output);
    // Exactly one non-empty F1 line; throws RemotePaneError.
    static TmuxPane parsePaneIdentity(std::string_view output);
    // Equal panes: same session and window, index and id both absent or both equal.
    static bool matches(const TmuxPane& observed, const TmuxPane& requested);
    // One trailing line feed dropped, split at line feeds, the last `limit` lines kept. Never fails.
    static TmuxPaneOutput parsePaneOutput(std::string_view output, const TmuxPane& pane, TmuxCaptureLineLimit limit,
                                          bool wasTruncated);
};

class TmuxTopologyParser {
public:
    // "session=<name> windows=<n> attached=<n>" lines; malformed ones skipped. Never fails.
    static TmuxTopology parseSessions(std::string_view output);
};

// ---------------------------------------------------------------------------------------
// Envelope and acknowledgement. Dates follow the channel: numbers in SSH frames, ISO-8601 on
// the development HTTP path. UUIDs are written upper-case and read in either case.
struct TmuxCommandEnvelope {
    Uuid id;
    std::string idempotencyKey;
    std::string sourceMacID;
    std::string targetMacID;
    TmuxCommand command;
    TmuxCommandState state = TmuxCommandState::proposed;
    bool requiresOwnerApproval = true;
    std::optional<CapabilityApproval> approval;
    std::optional<SignedCapabilityApproval> signedApproval;
    Timestamp createdAt = 0;

    Json toJson(DateForm dateForm) const;
    static TmuxCommandEnvelope fromJson(const Json& json, DateForm dateForm);
    bool operator==(const TmuxCommandEnvelope& other) const;
};

struct TmuxCommandAcknowledgement {
    Uuid envelopeID;
    TmuxCommandState state = TmuxCommandState::failed;
    std::optional<TalkbackSignal> signal;
    std::string message;
    std::optional<TmuxObservation> observation;
    Timestamp createdAt = 0;

    Json toJson(DateForm dateForm) const;
    static TmuxCommandAcknowledgement fromJson(const Json& json, DateForm dateForm);
    bool operator==(const TmuxCommandAcknowledgement& other) const;
};

// The access level a command asks for: read, write or execute by operation; a launch plan's own level.
AccessLevel requestedAccess(const TmuxOperation& operation);
// The request the owner approves and the worker rebuilds: capability "tmux", the operation's
// access level, the pane's session, and the kebab-case operation name (never its payload).
CapabilityRequest tmuxCapabilityRequest(const TmuxCommand& command, bool ownerApproved);

}  // namespace harbinode
