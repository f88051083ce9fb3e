/*
 * Turns a typed SSH destination into four ready-made ssh command lines, and converts the result to
 * and from JSON. forTarget trims the text, rejects it unless it passes the destination rules,
 * quotes it once and places it in each line. Nothing is run here; the lines are returned as text
 * with a title, an explanation and an approval flag. Decoding rebuilds a set from its fields
 * without repeating the destination rules.
 */
#include "HarbinodeCore/Capabilities/HandoffCommands.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and any byte of a
// non-ASCII character is refused.
bool isTargetCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == ':' || c == '-';
}

// Connecting may take up to 15 seconds. After that ssh probes a silent server every 15 seconds and
// gives up after 8 unanswered probes, about 120 seconds.
constexpr std::string_view kSSHOptions =
    "-o ConnectTimeout=15 -o ServerAliveInterval=15 -o ServerAliveCountMax=8 -o TCPKeepAlive=yes";

}  // namespace

std::string_view rawValue(SSHAuthenticationMode mode) {
    switch (mode) {
        case SSHAuthenticationMode::keychainOpenSSH: return "keychainOpenSSH";
        case SSHAuthenticationMode::tailscaleSSH: return "tailscaleSSH";
    }
    // Reached only by a value outside the enum, for instance one made by a cast.
    return "keychainOpenSSH";
}

std::optional<SSHAuthenticationMode> sshAuthenticationModeFromRaw(std::string_view raw) {
    if (raw == "keychainOpenSSH") return SSHAuthenticationMode::keychainOpenSSH;
    if (raw == "tailscaleSSH") return SSHAuthenticationMode::tailscaleSSH;
    return std::nullopt;
}

Json toJson(SSHAuthenticationMode mode) { return Json(std::string(rawValue(mode))); }

SSHAuthenticationMode sshAuthenticationModeFromJson(const Json& json) {
    return decodeRawValue(json, "authenticationMode", "SSHAuthenticationMode", sshAuthenticationModeFromRaw);
}

const char* HandoffCommandError::what() const noexcept { return kHandoffInvalidTargetDescription; }

// --- HandoffCommand ---------------------------------------------------------------------

Json HandoffCommand::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["title"] = title;
    json["explanation"] = explanation;
    json["command"] = command;
    json["requiresOwnerApproval"] = requiresOwnerApproval;
    return json;
}

HandoffCommand HandoffCommand::fromJson(const Json& json) {
    const Json& object = requireObject(json, "HandoffCommand");
    return HandoffCommand{requireString(object, "id"), requireString(object, "title"),
                          requireString(object, "explanation"), requireString(object, "command"),
                          requireBool(object, "requiresOwnerApproval")};
}

bool HandoffCommand::operator==(const HandoffCommand& other) const {
    return sameText(id, other.id) && sameText(title, other.title) && sameText(explanation, other.explanation) &&
           sameText(command, other.command) && requiresOwnerApproval == other.requiresOwnerApproval;
}

// --- HandoffCommandSet ------------------------------------------------------------------

HandoffCommandSet HandoffCommandSet::forTarget(std::string_view target, SSHAuthenticationMode authentication) {
    // Trimming comes first, so a pasted newline at either end is forgiven, while whitespace inside
    // the text fails the character rule.
    const std::string trimmed = trimWhitespaceAndNewlines(target);
    if (trimmed.empty()) throw HandoffCommandError::invalidTarget();
    if (!std::all_of(trimmed.begin(), trimmed.end(), isTargetCharacter)) throw HandoffCommandError::invalidTarget();
    // A bare host such as "studio-mac" passes the character rule but is refused here for lack of
    // an "@".
    if (trimmed.find('@') == std::string::npos) throw HandoffCommandError::invalidTarget();
    // A destination starting with "-" would be read by ssh as an option.
    if (trimmed.front() == '-') throw HandoffCommandError::invalidTarget();

    // The quoted form goes into the command lines, while the set keeps the unquoted text as its
    // target.
    const std::string quoted = posixSingleQuoted(trimmed);
    const std::string options(kSSHOptions);

    // The remote part is in single quotes, so the local shell passes it on untouched. The final
    // "|| true" keeps a missing tool from making the whole check exit with a failure.
    const std::string inspect = "ssh " + options + " " + quoted +
                                " 'uname -a; command -v git xcodebuild simctl gc bd dolt tmux ghostty tailscale dcg || true'";
    // The doubled -t forces a terminal even when ssh's own input is not one, which sudo needs to
    // prompt for a password. "sudo -v" only renews the cached credentials and runs no command.
    const std::string approve = "ssh -tt " + options + " " + quoted + " 'sudo -v'";
    const std::string status =
        "ssh " + options + " " + quoted + " 'tailscale status --self 2>/dev/null || true; sw_vers; id'";
    // ${SHELL:-/bin/zsh} must stay inside the single quotes so that it expands on the remote Mac.
    // Unquoted, it would name the local user's shell instead.
    const std::string shell = "ssh -tt " + options + " " + quoted + " 'exec ${SHELL:-/bin/zsh} -l'";

    // The mode affects this text and the stored field; the four ssh lines are the same in both
    // modes.
    const char* approveExplanation =
        authentication == SSHAuthenticationMode::tailscaleSSH
            ? "Uses the approved Tailscale SSH policy; no private key is copied."
            : "Opens the normal macOS password prompt on the other Mac. Harbinode never sees the password.";

    HandoffCommandSet set;
    set.target = trimmed;
    set.authenticationMode = authentication;
    // The two lines that only look carry false, and the two that obtain admin rights or open a
    // shell carry true. The flag is only data here, so whoever runs a line has to honour it.
    set.commands = {
        HandoffCommand{"inspect", "Check the other Mac",
                       "Read-only check of Apple tools, GC, Beads, tmux, and Tailscale.", inspect, false},
        HandoffCommand{"approve-admin", "Approve this Mac", approveExplanation, approve, true},
        HandoffCommand{"connection-status", "Show connection",
                       "Confirms the Tailscale identity and current account without changing anything.", status, false},
        HandoffCommand{"remote-shell", "Open remote shell",
                       "Opens a normal interactive shell on the verified Mac. Review the host before connecting.", shell,
                       true},
    };
    return set;
}

Json HandoffCommandSet::toJson() const {
    Json json = Json::object();
    json["target"] = target;
    json["authenticationMode"] = harbinode::toJson(authenticationMode);
    Json list = Json::array();
    for (const auto& command : commands) list.push_back(command.toJson());
    json["commands"] = std::move(list);
    return json;
}

// Commands are read as given and are not rebuilt from the target, so a decoded set can hold lines
// that forTarget would not produce.
HandoffCommandSet HandoffCommandSet::fromJson(const Json& json) {
    const Json& object = requireObject(json, "HandoffCommandSet");
    HandoffCommandSet set;
    set.target = requireString(object, "target");
    set.authenticationMode = sshAuthenticationModeFromJson(requireKey(object, "authenticationMode"));
    for (const auto& item : requireArray(object, "commands")) set.commands.push_back(HandoffCommand::fromJson(item));
    return set;
}

// The command lists must agree in order as well as in content.
bool HandoffCommandSet::operator==(const HandoffCommandSet& other) const {
    return sameText(target, other.target) && authenticationMode == other.authenticationMode &&
           commands == other.commands;
}

}  // namespace harbinode
