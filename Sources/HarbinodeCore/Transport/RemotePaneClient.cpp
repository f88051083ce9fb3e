/*
 * Turns a request to type one line into a tmux window into a single ssh run, and that run's result
 * into a plain return or an exception. A request checks its text for control characters whether it
 * is built directly or read from JSON, so the command builder only has to quote it. Sending checks
 * the host first, then wraps the remote command in a process request and blocks on the runner.
 */
#include "HarbinodeCore/Transport/RemotePaneClient.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <limits>

namespace harbinode {

namespace {

// One visible line: a tab, a line break or Ctrl-C typed into a shell changes what it does (D12).
void requireTypedText(std::string_view text) {
    if (text.empty()) throw RemotePaneError::invalidRequest();
    if (containsControlCharacter(text)) throw RemotePaneError::invalidRequest();
    // Exactly 400 passes and 401 throws. A letter with a combining accent counts once, so the text
    // can be well over 400 bytes.
    if (graphemeCount(text) > RemotePaneRequest::kMaximumTextLength) throw RemotePaneError::invalidRequest();
}

// `|| true` keeps a failed lookup from counting as an error, leaving the variable empty for the
// fallback path. The trailing "; " lets the caller append its commands directly.
constexpr std::string_view kFindTmux =
    R"SH(tmux="$(command -v tmux || true)"; test -n "$tmux" || tmux="$HOME/Harbinode/tools/local/bin/tmux"; )SH"
    R"SH(test -x "$tmux" || { print -u2 'Harbinode capability missing: tmux'; exit 127; }; )SH";

}  // namespace

// Members initialise in declaration order, so reordering the fields in the class would change
// which broken rule is reported first.
RemotePaneRequest::RemotePaneRequest(std::string host, std::string session, std::string window, std::string text)
    : endpoint_(std::move(host)),
      pane_(TmuxSessionID(std::move(session)), TmuxWindowID(std::move(window)), std::nullopt, std::nullopt),
      text_(std::move(text)) {
    requireTypedText(text_);
}

RemotePaneRequest::RemotePaneRequest(NodeEndpoint endpoint, TmuxPane pane, std::string text)
    : endpoint_(std::move(endpoint)), pane_(std::move(pane)), text_(std::move(text)) {
    requireTypedText(text_);
}

Json RemotePaneRequest::toJson() const {
    Json json = Json::object();
    json["endpoint"] = endpoint_.toJson();
    json["pane"] = pane_.toJson();
    json["text"] = text_;
    return json;
}

RemotePaneRequest RemotePaneRequest::fromJson(const Json& json) {
    requireObject(json, "RemotePaneRequest");
    NodeEndpoint endpoint = NodeEndpoint::fromJson(requireKey(json, "endpoint"));
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    std::string text = requireString(json, "text");
    // Only control characters are checked here; the length rule belongs to the public
    // constructors, which the Unchecked one bypasses.
    if (containsControlCharacter(text)) throw RemotePaneError::invalidRequest();
    return RemotePaneRequest(Unchecked{}, std::move(endpoint), std::move(pane), std::move(text));
}

// --- RemotePaneClient ---------------------------------------------------------------------

RemotePaneClient::RemotePaneClient(ProcessRunner& runner, SSHProgram ssh) : runner_(runner), ssh_(std::move(ssh)) {}

std::string RemotePaneClient::remoteCommand(const RemotePaneRequest& request) {
    // "=" before each name: tmux then matches the session and window exactly, so "bu" never reaches "build".
    const std::string target = posixSingleQuoted("=" + request.session() + ":=" + request.window());
    std::string line(kFindTmux);
    // `-l` types the text as characters, so "Enter" arrives as five letters, and `--` keeps a text
    // such as "-t" from being read as an option.
    line += "\"$tmux\" send-keys -l -t " + target + " -- " + posixSingleQuoted(request.text());
    // No `-l` here: C-m has to be read as a key name to press Enter.
    line += "; \"$tmux\" send-keys -t " + target + " C-m";
    return line;
}

ProcessRequest RemotePaneClient::processRequest(const RemotePaneRequest& request) const {
    ProcessRequest process = ssh_.remoteShellRequest(request.host(), {remoteCommand(request)});
    process.stdinMode = StdinMode::inherit;
    process.stdoutMode = StdoutMode::inherit;
    process.stderrMode = StderrMode::capture;
    // The error text becomes the exception's description, so it is captured without a cap.
    process.outputLimit = std::numeric_limits<std::size_t>::max();
    return process;
}

void RemotePaneClient::send(const RemotePaneRequest& request) const {
    if (looksLikeSSHOption(request.host())) throw RemotePaneError::invalidRequest();

    const ProcessResult result = runner_.run(processRequest(request));
    if (!result.launched) throw ProcessStartError(result.launchError);
    // A client killed by a signal has not exited, so it falls through: signal 15 gives code 143.
    if (result.exited && result.exitStatus == 0) return;

    // A client killed by a signal reports it the way a shell does.
    const int code = result.exited ? result.exitStatus : 128 + result.signal;
    // Bytes are repaired before trimming; blank-only error output ends up empty and gets the
    // default sentence.
    std::string description = trimWhitespaceAndNewlines(repairUtf8(result.errorOutput));
    if (description.empty()) description = kRemotePaneDefaultFailureDescription;
    throw RemotePaneCommandError(code, std::move(description));
}

}  // namespace harbinode
