/*
 * Turns a validated command into the tmux argument lists that carry it out. The plan step builds
 * the targets, adds the probes that must pass first, then fills in the runs, session check or
 * capture for the operation; invocations flattens part of that plan into a simple list. Arguments
 * reach tmux without a shell, but a typed line is read by whatever runs in the pane, so quoting
 * matters only there. No state is kept between calls, and the quoting relies on the rules
 * TmuxCommand enforces.
 */
#include "HarbinodeCore/Tmux/TmuxCommandRenderer.hpp"

namespace harbinode {

namespace {

// Operations whose runs address the pane target itself (not just its session).
bool addressesPane(TmuxOperation::Kind kind) {
    using Kind = TmuxOperation::Kind;
    // The default covers operations that use only the session, or no target at all. A new
    // operation that targets a pane must be listed here, or plan gives it no identity probe by the
    // general rule.
    switch (kind) {
    case Kind::capturePane:
    case Kind::newPane:
    case Kind::send:
    case Kind::interrupt:
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::focus:
    case Kind::launchTool:
        return true;
    default:
        return false;
    }
}

}  // namespace

// An id wins over everything else, and the session and window names then play no part in the
// target. Otherwise session "build", window "main" and index 2 give "=build:=main.2", or
// "=build:=main" without an index.
std::string TmuxCommandRenderer::paneTarget(const TmuxPane& pane) {
    if (pane.id()) return pane.id()->description();
    std::string target = "=" + pane.session().value() + ":=" + pane.window().value();
    if (pane.index()) {
        target += '.';
        target += pane.index()->description();
    }
    return target;
}

std::string TmuxCommandRenderer::sessionTarget(const TmuxSessionID& session) { return "=" + session.value() + ":"; }

std::string TmuxCommandRenderer::hasSessionTarget(const TmuxSessionID& session) { return "=" + session.value(); }

// A shell expands "~" only outside quotes, so that part must stay bare. "~/my dir" becomes ~/'my
// dir', "/tmp" becomes '/tmp', and "~bob" is quoted whole and so stays literal. An empty path
// gives an empty word.
std::string TmuxCommandRenderer::shellWord(std::string_view path) {
    // Only the home-folder forms stay bare; the path rules keep apostrophes out of the rest.
    std::string_view bare;
    if (path == "~") {
        bare = path;
    } else if (path.starts_with("~/")) {
        bare = path.substr(0, 2);
    }
    const std::string_view rest = path.substr(bare.size());
    std::string word(bare);
    if (!rest.empty()) {
        word += '\'';
        word += rest;
        word += '\'';
    }
    return word;
}

std::optional<std::string> TmuxCommandRenderer::typedLine(const TmuxOperation& operation) {
    using Kind = TmuxOperation::Kind;
    switch (operation.kind()) {
    case Kind::send:
        // Sent exactly as given, without quoting.
        return operation.text();
    case Kind::printWorkingDirectory:
        return std::string("pwd");
    case Kind::changeDirectory:
        return "cd " + shellWord(operation.path());
    case Kind::listDirectory:
        return "ls -la " + shellWord(operation.path());
    case Kind::findFiles:
        // The quotes leave wildcards in the pattern for find to match, not the shell. The explicit
        // -print belongs only to the -name branch; without it find would also print the pruned
        // .build directories.
        return "find " + shellWord(operation.root()) + " -path '*/.build' -prune -o -name '" + operation.pattern() +
               "' -print";
    case Kind::launchTool:
        return operation.plan()->renderedCommand();
    default:
        return std::nullopt;
    }
}

TmuxExecutionPlan TmuxCommandRenderer::plan(const TmuxCommand& command) {
    using Kind = TmuxOperation::Kind;
    using Capture = TmuxExecutionPlan::Capture;
    const TmuxOperation& operation = command.operation();
    const TmuxPane& pane = command.pane();
    const std::string& session = pane.session().value();
    const std::string& window = pane.window().value();
    const std::string T = paneTarget(pane);
    const std::string S = sessionTarget(pane.session());

    TmuxExecutionPlan plan;
    // A pane named by id may live in any session, and display-message reports some other pane for a target it
    // cannot find: a command that acts on a pane by id, or types into one, first asks tmux which pane it is.
    if (addressesPane(operation.kind()) && (pane.id() || operation.requiresReadyShell())) {
        plan.identityProbe = identityInvocation(pane);
    }
    // This does not include send, whose text may be meant for a program other than a shell.
    if (operation.requiresReadyShell()) plan.readinessProbe = readinessInvocation(pane);

    switch (operation.kind()) {
    case Kind::snapshot:
        break;
    case Kind::observePanes:
        plan.capture = Capture{Capture::Kind::paneListing, {{"list-panes", "-s", "-t", S, "-F", kTmuxPaneListingFormat}}};
        break;
    case Kind::capturePane: {
        // Set for a pane given by name as well, which the general rule above skips for a capture.
        plan.identityProbe = identityInvocation(pane);
        // A negative start counts back into the history: 200 lines give "-200", so the output
        // holds up to 200 history lines plus the visible screen.
        std::string start = "-";
        start += std::to_string(operation.lines()->value());
        plan.capture = Capture{Capture::Kind::paneOutput, {{"capture-pane", "-p", "-t", T, "-S", start}}};
        break;
    }
    case Kind::ensureSession:
        plan.sessionCheck = TmuxInvocation{{"has-session", "-t", hasSessionTarget(pane.session())}};
        // new-session takes a plain name to create, not a target, so the "=" and ":" forms must
        // not be used here.
        plan.runs = {{{"new-session", "-d", "-s", session, "-n", window}}};
        break;
    case Kind::newWindow:
        plan.runs = {{{"new-window", "-d", "-t", S, "-n", window}}};
        break;
    case Kind::newPane:
        plan.runs = {{{"split-window", "-d", "-t", T}}};
        break;
    case Kind::interrupt:
        plan.runs = {{{"send-keys", "-t", T, "C-c"}}};
        break;
    case Kind::attach:
        plan.runs = {{{"attach", "-t", S}}};
        plan.needsOwnerTerminal = true;
        break;
    case Kind::focus:
        plan.runs = {{{"switch-client", "-c", operation.client(), "-t", T}}};
        break;
    case Kind::mouseMode:
        plan.runs = {{{"set-option", "-t", S, "mouse", operation.enabled() ? "on" : "off"}}};
        break;
    case Kind::send:
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::launchTool:
        // With -l the text is typed as characters, so "Enter" is five letters and not a key, and
        // "--" keeps a text starting with "-" from being read as an option. The closing C-m needs
        // its own run without -l to act as a key. The dereference holds because typedLine answers
        // for exactly these six operations.
        plan.runs = {{{"send-keys", "-l", "-t", T, "--", *typedLine(operation)}}, {{"send-keys", "-t", T, "C-m"}}};
        break;
    }
    return plan;
}

std::vector<TmuxInvocation> TmuxCommandRenderer::invocations(const TmuxCommand& command) {
    // The class name is needed because the local variable plan already hides the function of that
    // name.
    TmuxExecutionPlan plan = TmuxCommandRenderer::plan(command);
    std::vector<TmuxInvocation> runs;
    // Only a pane capture keeps its identity probe in this list; other identity probes and the
    // readiness probe are dropped. A capture gives display-message then capture-pane,
    // ensureSession gives has-session then new-session, and snapshot gives nothing.
    const bool capturesPane = plan.capture && plan.capture->kind == TmuxExecutionPlan::Capture::Kind::paneOutput;
    if (capturesPane && plan.identityProbe) runs.push_back(std::move(*plan.identityProbe));
    if (plan.sessionCheck) runs.push_back(std::move(*plan.sessionCheck));
    for (auto& run : plan.runs) runs.push_back(std::move(run));
    if (plan.capture) runs.push_back(std::move(plan.capture->invocation));
    return runs;
}

// With -p tmux writes the answer to standard output instead of the status line, so it can be read
// back.
std::optional<TmuxInvocation> TmuxCommandRenderer::readinessInvocation(const TmuxPane& pane) {
    return TmuxInvocation{{"display-message", "-p", "-t", paneTarget(pane), "#{pane_current_command}"}};
}

TmuxInvocation TmuxCommandRenderer::identityInvocation(const TmuxPane& pane) {
    return TmuxInvocation{{"display-message", "-p", "-t", paneTarget(pane), kTmuxPaneIdentityFormat}};
}

}  // namespace harbinode
