/*
 * Runs one of a fixed list of shell scripts on a worker over SSH and returns its output with a
 * success flag. An action is a row in a table, which supplies its wire name, title and approval
 * flag, and a script chosen by a switch. The run checks the host, wraps the script for a remote
 * zsh, starts ssh through the injected runner, then cleans the output and stamps the time. Callers
 * cannot pass shell text of their own: they choose an action and a host. A result travels as JSON,
 * with the action stored under its wire name.
 */
#include "HarbinodeCore/Transport/RemoteActionExecutor.hpp"

#include "HarbinodeCore/Capabilities/HandoffCommands.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <limits>

namespace harbinode {

namespace {

// The views point at string literals, so they stay valid for the whole program.
struct ActionEntry {
    RemoteAction action;
    std::string_view raw;
    std::string_view title;
    bool requiresOwnerApproval;
};

// Row order is part of the contract, because entry() indexes by the enumerator's numeric value.
// The size is written out, so a forgotten row would still compile and leave an empty one at the
// end. The raw names go into JSON, so renaming one makes older records unreadable.
constexpr std::array<ActionEntry, 15> kEntries{{
    {RemoteAction::inspect, "inspect", "Inspect Mac", false},
    {RemoteAction::storage, "storage", "Read storage", false},
    {RemoteAction::gcStatus, "gc-status", "Check GC", false},
    {RemoteAction::gcInventory, "gc-inventory", "Inspect GC city and supervisor", false},
    {RemoteAction::tmuxStatus, "tmux-status", "Check tmux", false},
    {RemoteAction::githubStatus, "github-status", "Check GitHub login", false},
    {RemoteAction::simulatorStatus, "simulator-status", "Check simulators", false},
    {RemoteAction::tmuxSnapshot, "tmux-snapshot", "Snapshot tmux topology", false},
    {RemoteAction::ensureHandoffSession, "ensure-handoff-session", "Prepare handoff session", true},
    {RemoteAction::notifyTest, "notify-test", "Show test notification", true},
    {RemoteAction::beepTest, "beep-test", "Play test beep", true},
    {RemoteAction::openYouTube, "open-youtube", "Open YouTube", true},
    {RemoteAction::harbinodeTests, "harbinode-tests", "Run Harbinode tests", true},
    {RemoteAction::codexBootstrap, "codex-bootstrap", "Install Codex locally", true},
    {RemoteAction::demoCommandTest, "demo-command-test", "Run safe demo commands", true},
}};

// No search and no bounds check: value 7 lands on the tmux-snapshot row, so an enumerator added in
// the middle needs its row at the same position.
const ActionEntry& entry(RemoteAction action) { return kEntries[static_cast<std::size_t>(action)]; }

constexpr std::string_view kInspect = "sw_vers -productVersion; uname -m; id -un";
constexpr std::string_view kStorage = "df -h $HOME";
constexpr std::string_view kGCStatus =
    R"SH(gc="$HOME/Harbinode/tools/local/bin/gc"; test -x "$gc" && "$gc" version 2>&1 || command -v gc || true)SH";
// Prefers the bundled gc, then one on PATH. With neither, it exits 0 and prints nothing, so the
// action counts as succeeded with empty output.
constexpr std::string_view kGCInventory =
    R"SH(set -u; gc="$HOME/Harbinode/tools/local/bin/gc"; test -x "$gc" || gc="$(command -v gc || true)"; )SH"
    R"SH(test -n "$gc" || exit 0; "$gc" version 2>&1; "$gc" cities --json 2>&1 || true; )SH"
    R"SH("$gc" supervisor status --json 2>&1 || true)SH";
// Listing sessions fails when no tmux server is running; the closing "|| true" keeps that answer a
// success.
constexpr std::string_view kTmuxStatus =
    R"SH(tmux="$HOME/Harbinode/tools/local/bin/tmux"; test -x "$tmux" || tmux="$(command -v tmux || true)"; )SH"
    R"SH("$tmux" -V 2>&1; "$tmux" list-sessions 2>&1 || true)SH";
// A logged-out gh exits non-zero, which "|| true" hides. Success means only that the check ran;
// the login state is in the text.
constexpr std::string_view kGitHubStatus = "command -v gh; gh auth status 2>&1 || true";
constexpr std::string_view kSimulatorStatus = "xcrun simctl list devices booted 2>&1 || true";
constexpr std::string_view kTmuxSnapshot =
    R"SH(tmux="$HOME/Harbinode/tools/local/bin/tmux"; )SH"
    R"SH("$tmux" list-sessions -F 'session=#{session_name} windows=#{session_windows} attached=#{session_attached}'; )SH"
    R"SH("$tmux" list-windows -a -F 'window=#{window_id} session=#{session_name} name=#{window_name} panes=#{window_panes}'; )SH"
    R"SH("$tmux" list-panes -a -F 'pane=#{session_name}:#{window_index}.#{pane_index} title=#{pane_title} )SH"
    R"SH(command=#{pane_current_command} active=#{pane_active}' 2>&1 || true)SH";
// A session that already exists is reused, so repeated runs do not pile up sessions. The last
// has-session sets the exit status.
constexpr std::string_view kEnsureHandoffSession =
    R"SH(tmux="$HOME/Harbinode/tools/local/bin/tmux"; )SH"
    R"SH("$tmux" has-session -t harbinode 2>/dev/null || "$tmux" new-session -d -s harbinode -n handoff; )SH"
    R"SH("$tmux" has-session -t harbinode:handoff)SH";
constexpr std::string_view kNotifyTest =
    R"SH(osascript -e 'display notification "Harbinode remote capability test passed" with title "Harbinode"')SH";
constexpr std::string_view kBeepTest = "afplay /System/Library/Sounds/Glass.aiff";
constexpr std::string_view kHarbinodeTests = R"SH(cd "$HOME/Harbinode/agent-src" && swift test)SH";

// Three parts joined into one shell line, so the "set -e" and variables of the first hold for the
// others. Node is fetched only when its binary is missing; the npm step runs every time.
std::string codexBootstrapScript() {
    const std::string host = kRemoteActionNodeDownloadHost;
    const std::string prepare =
        R"SH(set -e; root="$HOME/Harbinode/tools/local"; version=v22.23.2; node="$root/node"; )SH"
        R"SH(npm_prefix="$root/npm"; mkdir -p "$root/bin" "$root")SH";
    // The x64 build whatever the processor; a checksum mismatch stops before the node folder is touched.
    const std::string installNode =
        R"SH(if ! test -x "$node/bin/node"; then tmp="$(mktemp -d)"; archive="node-$version-darwin-x64.tar.gz"; )SH"
        R"SH(curl -fsSL ")SH" + host + R"SH(/dist/$version/$archive" -o "$tmp/$archive"; )SH"
        R"SH(curl -fsSL ")SH" + host + R"SH(/dist/$version/SHASUMS256.txt" -o "$tmp/SHASUMS256.txt"; )SH"
        R"SH((cd "$tmp" && grep " $archive$" SHASUMS256.txt | shasum -a 256 -c -); )SH"
        R"SH(rm -rf "$node"; mkdir -p "$node"; tar -xzf "$tmp/$archive" --strip-components=1 -C "$node"; )SH"
        R"SH(rm -rf "$tmp"; fi)SH";
    // The link is relative to its own folder: from $root/bin, ../npm/bin/codex leads to
    // $root/npm/bin/codex. The final --version makes the script fail if the installed program
    // cannot start.
    const std::string installCodex =
        R"SH(export PATH="$node/bin:$npm_prefix/bin:$root/bin:$PATH"; )SH"
        R"SH("$node/bin/npm" config set prefix "$npm_prefix"; )SH"
        R"SH("$node/bin/npm" install --prefix "$npm_prefix" -g @openai/codex; )SH"
        R"SH(ln -sfn ../npm/bin/codex "$root/bin/codex"; "$root/bin/codex" --version)SH";
    return prepare + "; " + installNode + "; " + installCodex;
}

// Thirteen lines, no final line feed.
constexpr std::string_view kDemoCommandTest =
    "set -e\n"
    R"SH(tmux="$(command -v tmux)")SH" "\n"
    R"SH(test -n "$tmux")SH" "\n"
    "session=hbn-demo\n"
    "window=visible\n"
    R"SH("$tmux" has-session -t "$session" 2>/dev/null || "$tmux" new-session -d -s "$session" -n "$window")SH" "\n"
    R"SH("$tmux" list-windows -t "$session:$window" >/dev/null 2>&1 || "$tmux" new-window -d -t "$session" -n "$window")SH" "\n"
    R"SH(pane="$session:$window.0")SH" "\n"
    R"SH("$tmux" send-keys -l -t "$pane" -- 'pwd'; "$tmux" send-keys -t "$pane" C-m)SH" "\n"
    R"SH("$tmux" send-keys -l -t "$pane" -- 'printf "hbn-demo\\n"'; "$tmux" send-keys -t "$pane" C-m)SH" "\n"
    R"SH("$tmux" send-keys -l -t "$pane" -- 'cd /tmp && pwd'; "$tmux" send-keys -t "$pane" C-m)SH" "\n"
    "sleep 1\n"
    R"SH("$tmux" capture-pane -p -t "$pane" -S -12)SH";

}  // namespace

const std::array<RemoteAction, 15>& allRemoteActions() {
    static const std::array<RemoteAction, 15> actions = [] {
        std::array<RemoteAction, 15> list{};
        for (std::size_t i = 0; i < kEntries.size(); ++i) list[i] = kEntries[i].action;
        return list;
    }();
    return actions;
}

std::string_view rawValue(RemoteAction action) { return entry(action).raw; }

// Exact, case-sensitive match: "gc-status" gives gcStatus, while "gcStatus" gives nullopt.
std::optional<RemoteAction> remoteActionFromRaw(std::string_view raw) {
    for (const ActionEntry& candidate : kEntries) {
        if (candidate.raw == raw) return candidate.action;
    }
    return std::nullopt;
}

std::string_view title(RemoteAction action) { return entry(action).title; }

// run() does not consult this flag, so the caller has to obtain approval before calling it.
bool requiresOwnerApproval(RemoteAction action) { return entry(action).requiresOwnerApproval; }

// The returned view must outlive the call, so each case returns a constant or a function-local
// static string, never a temporary.
std::string_view script(RemoteAction action) {
    switch (action) {
        case RemoteAction::inspect: return kInspect;
        case RemoteAction::storage: return kStorage;
        case RemoteAction::gcStatus: return kGCStatus;
        case RemoteAction::gcInventory: return kGCInventory;
        case RemoteAction::tmuxStatus: return kTmuxStatus;
        case RemoteAction::githubStatus: return kGitHubStatus;
        case RemoteAction::simulatorStatus: return kSimulatorStatus;
        case RemoteAction::tmuxSnapshot: return kTmuxSnapshot;
        case RemoteAction::ensureHandoffSession: return kEnsureHandoffSession;
        case RemoteAction::notifyTest: return kNotifyTest;
        case RemoteAction::beepTest: return kBeepTest;
        case RemoteAction::openYouTube: {
            static const std::string openYouTube = std::string("open -a Safari ") + kRemoteActionVideoSiteAddress;
            return openYouTube;
        }
        case RemoteAction::harbinodeTests: return kHarbinodeTests;
        case RemoteAction::codexBootstrap: {
            static const std::string codexBootstrap = codexBootstrapScript();
            return codexBootstrap;
        }
        // Types three commands into the pane, waits a second for them to print, then captures the
        // pane as the action's output.
        case RemoteAction::demoCommandTest: return kDemoCommandTest;
    }
    // Reached only by a value outside the enum; it falls back to a script that just reads.
    return kInspect;
}

Json toJson(RemoteAction action) { return Json(std::string(rawValue(action))); }

RemoteAction remoteActionFromJson(const Json& json) {
    return decodeRawValue(json, "action", "RemoteAction", remoteActionFromRaw);
}

// --- RemoteActionResult -------------------------------------------------------------------

Json RemoteActionResult::toJson(DateForm dateForm) const {
    Json json = Json::object();
    // Qualified because the member toJson hides the free function of the same name.
    json["action"] = harbinode::toJson(action);
    json["host"] = host;
    json["succeeded"] = succeeded;
    json["output"] = output;
    json["generatedAt"] = encodeDate(generatedAt, dateForm);
    return json;
}

// The JSON does not record its date form, so pass the one used for writing.
RemoteActionResult RemoteActionResult::fromJson(const Json& json, DateForm dateForm) {
    requireObject(json, "RemoteActionResult");
    RemoteActionResult result;
    result.action = remoteActionFromJson(requireKey(json, "action"));
    result.host = requireString(json, "host");
    result.succeeded = requireBool(json, "succeeded");
    result.output = requireString(json, "output");
    result.generatedAt = requireDate(json, "generatedAt", dateForm);
    return result;
}

const char* RemoteActionError::what() const noexcept { return kRemoteActionInvalidHostDescription; }

// --- RemoteActionExecutor -----------------------------------------------------------------

RemoteActionExecutor::RemoteActionExecutor(ProcessRunner& runner, SSHProgram ssh, Clock clock)
    : runner_(runner), ssh_(std::move(ssh)), clock_(std::move(clock)) {}

// ssh joins its arguments with spaces and the remote shell splits them again, so the script is
// quoted to stay one argument. Unquoted, "df -h $HOME" would reach zsh -lc as the script "df"
// alone.
ProcessRequest RemoteActionExecutor::processRequest(RemoteAction action, const std::string& host) const {
    ProcessRequest request = ssh_.remoteShellRequest(host, {"zsh", "-lc", posixSingleQuoted(script(action))});
    // One pipe for both streams, read whole: a long output must never stall the remote script.
    request.stdoutMode = StdoutMode::capture;
    // This also brings ssh's own messages, such as a refused connection, into the output.
    request.stderrMode = StderrMode::toStdout;
    request.outputLimit = std::numeric_limits<std::size_t>::max();
    return request;
}

// A script that fails remotely is a normal result with succeeded false; exceptions are for a bad
// host or an ssh that could not be started.
RemoteActionResult RemoteActionExecutor::run(RemoteAction action, const std::string& host) const {
    try {
        (void)HandoffCommandSet::forTarget(host, SSHAuthenticationMode::keychainOpenSSH);
    } catch (const HandoffCommandError&) {
        // The command set is built only for its host check and then dropped; its error is
        // translated so callers see this class's own type.
        throw RemoteActionError::invalidHost();
    }
    // The handoff rule already refuses it; kept here so no later change of that rule lets ssh read an option.
    if (looksLikeSSHOption(host)) throw RemoteActionError::invalidHost();

    const ProcessResult result = runner_.run(processRequest(action, host));
    // Without a launch there is no exit status or output to report. A failed connection is
    // different: ssh did start, and exits 255.
    if (!result.launched) throw ProcessStartError(result.launchError);

    RemoteActionResult outcome;
    outcome.action = action;
    outcome.host = host;
    // Both tests are needed, since an exit status means something only for a process that exited.
    outcome.succeeded = result.exited && result.exitStatus == 0;
    // Remote output can hold any bytes, while the result's JSON strings must be UTF-8.
    outcome.output = trimWhitespaceAndNewlines(repairUtf8(result.output));
    // Read after the process has ended, so it dates the result and not the start.
    outcome.generatedAt = clock_();
    return outcome;
}

}  // namespace harbinode
