#pragma once
// A command rendered into tmux runs: one argument list per run, without the executable and without a shell,
// and the plan the executor follows for one command.
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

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

// What the executor does for one command, top to bottom; a step the command does not need is absent.
struct TmuxExecutionPlan {
    // A run whose standard output is read back, bounded, and parsed.
    struct Capture {
        enum class Kind {
            paneListing,  // F2 lines, the first bytes kept
            paneOutput,   // the pane's text, the newest bytes kept
        };
        Kind kind = Kind::paneListing;
        TmuxInvocation invocation;
        bool operator==(const Capture& other) const = default;
    };

    // F1 for the pane target: tmux's answer must name the requested pane
    // (TmuxObservationParser::identifies) before anything else runs.
    std::optional<TmuxInvocation> identityProbe;
    // The pane's current command, which must be a ready shell before a line is typed into it.
    std::optional<TmuxInvocation> readinessProbe;
    // has-session: when it succeeds first, nothing else runs; after the runs it must succeed.
    std::optional<TmuxInvocation> sessionCheck;
    // The command's runs, in order; each must succeed.
    std::vector<TmuxInvocation> runs;
    std::optional<Capture> capture;
    // attach: its run needs the owner's own interactive terminal, so nothing runs here.
    bool needsOwnerTerminal = false;

    bool operator==(const TmuxExecutionPlan& other) const = default;
};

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

    // The whole plan for the command. Never fails.
    static TmuxExecutionPlan plan(const TmuxCommand& command);
    // The plan's tmux runs as the command itself makes them, in order: a capture's identity probe (the
    // capture is labelled with that pane), ensure-session's session check, the runs, the captured run.
    // Zero, one or two runs. Never fails.
    static std::vector<TmuxInvocation> invocations(const TmuxCommand& command);
    // "display-message", "-p", "-t", T, "#{pane_current_command}"; always present.
    static std::optional<TmuxInvocation> readinessInvocation(const TmuxPane& pane);
    // "display-message", "-p", "-t", T, F1: what tmux resolves the pane target to.
    static TmuxInvocation identityInvocation(const TmuxPane& pane);
};

}  // namespace harbinode
