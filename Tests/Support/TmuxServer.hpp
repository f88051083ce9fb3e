#pragma once
// A tmux server of one test's own: private socket folder (TMUX_TMPDIR), TMUX unset, a temporary
// HOME, SHELL=/bin/sh, no configuration file. Stopped by its socket and its pid at the end.
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/ScratchFolder.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbinode::testing {

class TmuxServer {
public:
    struct Options {
        // Socket folder (TMUX_TMPDIR). Absent: a new folder inside the fixture's scratch folder.
        // A given folder is used as is and left in place (its server is still stopped).
        std::optional<std::string> socketFolder;
        std::string shell = "/bin/sh";
        // The real tmux; absent: /usr/bin/tmux, else the first tmux on our PATH.
        std::optional<std::string> realTmux;
    };

    TmuxServer() : TmuxServer(Options{}) {}
    explicit TmuxServer(Options options);
    ~TmuxServer();  // kill-server, then SIGKILL of the server pid if it is still there
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // PATH (the wrapper folder first), HOME, SHELL, TMUX_TMPDIR, LANG, TERM; no TMUX.
    const std::map<std::string, std::string>& environment() const { return environment_; }
    // A folder holding "tmux": a script running the real tmux with "-f /dev/null", so a server
    // started through it (also by the code under test) reads no configuration file.
    const std::string& wrapperFolder() const { return wrapperFolder_; }
    std::string wrapper() const { return wrapperFolder_ + "/tmux"; }
    const std::string& socketFolder() const { return socketFolder_; }
    const std::string& home() const { return home_; }
    const std::string& scratch() const { return scratch_.path(); }

    // Runs tmux with the fixture's environment; 10 s at most; standard error captured.
    ProcessResult tmux(const std::vector<std::string>& arguments) const;
    // tmux and expects exit status 0; throws std::runtime_error with its stderr otherwise.
    std::string tmuxOK(const std::vector<std::string>& arguments) const;

    // new-session -d, then waits (bounded) until has-session answers.
    void startSession(const std::string& session, const std::string& window = "main");
    bool hasSession(const std::string& session) const;  // exact name
    // "%<n>" of a pane, by an exact target ("=build:=main.0").
    std::string paneID(const std::string& target) const;
    // Plain text of the pane.
    std::string capture(const std::string& target) const;
    // Polls capture-pane (wrapped lines joined) every 50 ms until `accept` holds or the time is up; returns the last capture
    // when it held, absent otherwise.
    std::optional<std::string> waitForPane(const std::string& target, const std::function<bool(const std::string&)>& accept,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<std::string> waitForText(const std::string& target, const std::string& needle,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the pane's foreground program is one of `commands`. A shell may not have shown its prompt yet:
    // a line typed then is echoed before the prompt, and its output follows the prompt on the same row.
    bool waitForCommand(const std::string& target, const std::vector<std::string>& commands,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the pane shows something other than blanks: the shell's prompt, once it reads what is typed.
    bool waitForPrompt(const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The server's pid when one runs.
    std::optional<long> serverPid() const;
    void stop();

private:
    ScratchFolder scratch_;
    std::string socketFolder_;
    std::string home_;
    std::string wrapperFolder_;
    std::string realTmux_;
    std::map<std::string, std::string> environment_;
    std::optional<long> lastPid_;
    std::unique_ptr<ProcessRunner> runner_;
};

// A stand-in tmux for what real tmux will not do on demand: a /bin/sh script whose body is given.
// "$@" holds tmux's arguments; the script is made executable.
std::string writeFakeTmux(const std::string& folder, const std::string& body, const std::string& name = "tmux");

}  // namespace harbinode::testing
