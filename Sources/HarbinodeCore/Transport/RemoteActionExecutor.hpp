#pragma once
// Fifteen canned shell scripts run on another machine through the system SSH client, as the owner's
// own login: inspections, a tmux handoff session, harmless tests, and a few runs that change things.
// The approval gate is the caller's; the executor runs what it is given.
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class ProcessRunner;

enum class RemoteAction {
    inspect,
    storage,
    gcStatus,
    gcInventory,
    tmuxStatus,
    githubStatus,
    simulatorStatus,
    tmuxSnapshot,
    ensureHandoffSession,
    notifyTest,
    beepTest,
    openYouTube,
    harbinodeTests,
    codexBootstrap,
    demoCommandTest,
};

// Every action, in declaration order.
const std::array<RemoteAction, 15>& allRemoteActions();

std::string_view rawValue(RemoteAction action);                          // "gc-status"
std::optional<RemoteAction> remoteActionFromRaw(std::string_view raw);   // exact match, absent otherwise
std::string_view title(RemoteAction action);                             // "Check GC"
// The script as the remote zsh runs it, unquoted.
std::string_view script(RemoteAction action);
// True for the actions that write, open or run something (from "ensure-handoff-session" on).
bool requiresOwnerApproval(RemoteAction action);

Json toJson(RemoteAction action);                      // the raw value
RemoteAction remoteActionFromJson(const Json& json);   // JsonDecodeError for any other text

// Where "open-youtube" and "codex-bootstrap" go.
inline constexpr const char* kRemoteActionVideoSiteAddress = "https://www.youtube.com/";
inline constexpr const char* kRemoteActionNodeDownloadHost = "https://nodejs.org";

struct RemoteActionResult {
    RemoteAction action = RemoteAction::inspect;
    std::string host;       // the destination exactly as the caller gave it
    bool succeeded = false;  // ssh ended with exit status 0
    std::string output;      // standard output and error together, trimmed
    Timestamp generatedAt = 0;

    // {"action", "host", "succeeded", "output", "generatedAt"}
    Json toJson(DateForm dateForm) const;
    static RemoteActionResult fromJson(const Json& json, DateForm dateForm);

    bool operator==(const RemoteActionResult&) const = default;
};

class RemoteActionError : public std::exception {
public:
    enum class Kind { invalidHost };

    explicit RemoteActionError(Kind kind = Kind::invalidHost) noexcept : kind_(kind) {}
    static RemoteActionError invalidHost() noexcept { return RemoteActionError(Kind::invalidHost); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    std::string description() const { return what(); }

    bool operator==(const RemoteActionError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

inline constexpr const char* kRemoteActionInvalidHostDescription =
    "Remote action target must be a validated user@host destination.";

class RemoteActionExecutor {
public:
    using Clock = std::function<Timestamp()>;

    // `clock` stamps each result's generatedAt.
    RemoteActionExecutor(ProcessRunner& runner, SSHProgram ssh, Clock clock);

    // <ssh> <options> <host> zsh -lc '<script>'. The host must pass the handoff destination rule (D14
    // included) and is then passed on untrimmed; otherwise RemoteActionError and nothing runs. A client
    // that cannot start throws ProcessStartError. Blocks until ssh has ended and its output is read; a
    // non-zero exit, ssh's own failures included, is a result with `succeeded` false.
    RemoteActionResult run(RemoteAction action, const std::string& host) const;

    // The run of `run` (program, arguments, one pipe for both streams), without validating the host.
    ProcessRequest processRequest(RemoteAction action, const std::string& host) const;

private:
    ProcessRunner& runner_;
    SSHProgram ssh_;
    Clock clock_;
};

}  // namespace harbinode
