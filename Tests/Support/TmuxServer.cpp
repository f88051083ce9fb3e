/*
 * Runs tmux commands against a server of the test's own, kept apart by its socket folder, home and
 * environment. The constructor prepares the folders, a wrapper script and the environment; the
 * server itself comes up with startSession(). tmux() runs one command through the wrapper and
 * returns the result as it is, tmuxOK() turns a failure into an exception, and the other methods
 * build on these two. The waiting methods poll until a deadline. The last known server pid is kept
 * so that stop() can end a server that outlives kill-server.
 */
#include "Support/TmuxServer.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace harbinode::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

void makeExecutable(const std::string& path) {
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::replace);
}

std::string findRealTmux() {
    if (std::filesystem::exists("/usr/bin/tmux")) return "/usr/bin/tmux";
    const auto environment = currentEnvironment();
    const auto path = environment.find("PATH");
    if (path != environment.end()) {
        std::size_t start = 0;
        const std::string& value = path->second;
        // Splits PATH at the colons. With "/a:/b" (size 5) the candidates are /a/tmux and /b/tmux;
        // then start becomes 6 and the loop ends.
        while (start <= value.size()) {
            std::size_t end = value.find(':', start);
            if (end == std::string::npos) end = value.size();
            const std::string candidate = value.substr(start, end - start) + "/tmux";
            // An empty PATH entry has end equal to start and is skipped; its candidate would be
            // "/tmux" in the root folder.
            if (end > start && std::filesystem::exists(candidate)) return candidate;
            start = end + 1;
        }
    }
    throw std::runtime_error("tmux is not installed");
}

}  // namespace

// The body goes into the script as it is, so any shell quoting is up to the caller.
std::string writeFakeTmux(const std::string& folder, const std::string& body, const std::string& name) {
    const std::string path = folder + "/" + name;
    writeWholeFile(path, "#!/bin/sh\n" + body + "\n");
    makeExecutable(path);
    return path;
}

TmuxServer::TmuxServer(Options options) : runner_(std::make_unique<SystemProcessRunner>()) {
    socketFolder_ = options.socketFolder ? *options.socketFolder : scratch_.file("sockets");
    home_ = scratch_.file("home");
    wrapperFolder_ = scratch_.file("bin");
    realTmux_ = options.realTmux ? *options.realTmux : findRealTmux();
    std::filesystem::create_directories(socketFolder_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(wrapperFolder_);
    // exec replaces the shell, so the exit status is tmux's own. -f /dev/null stands in for the
    // usual configuration files, which could change what tests see, and "$@" keeps arguments with
    // spaces whole.
    writeFakeTmux(wrapperFolder_, "exec '" + realTmux_ + "' -f /dev/null \"$@\"");

    // Commands get this map and not the test's own environment, so a TMUX variable from a
    // surrounding session does not reach them. TMUX_TMPDIR decides where the socket lives, and so
    // which server answers.
    environment_ = {
        {"PATH", wrapperFolder_ + ":/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home_},
        {"SHELL", options.shell},
        {"TMUX_TMPDIR", socketFolder_},
        {"LANG", "C.UTF-8"},
        {"TERM", "xterm-256color"},
    };
}

TmuxServer::~TmuxServer() {
    try {
        // An exception leaving a destructor would end the process, so a failed stop is swallowed
        // here.
        stop();
    } catch (...) {
    }
}

ProcessResult TmuxServer::tmux(const std::vector<std::string>& arguments) const {
    ProcessRequest request;
    request.executable = wrapper();
    request.arguments = arguments;
    request.environment = environment_;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(10);
    return runner_->run(request);
}

std::string TmuxServer::tmuxOK(const std::vector<std::string>& arguments) const {
    const ProcessResult result = tmux(arguments);
    if (!result.succeeded()) {
        std::string command;
        for (const auto& argument : arguments) command += " " + argument;
        throw std::runtime_error("tmux" + command + " failed: " + result.errorOutput + result.launchError);
    }
    return result.output;
}

void TmuxServer::startSession(const std::string& session, const std::string& window) {
    tmuxOK({"new-session", "-d", "-s", session, "-n", window});
    // new-session -d may answer before the server is really there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hasSession(session)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tmux session did not appear");
        std::this_thread::sleep_for(kPollInterval);
    }
    // Noted while the server answers, because stop() may come when it no longer does.
    if (auto pid = serverPid()) lastPid_ = pid;
}

bool TmuxServer::hasSession(const std::string& session) const {
    // The "=" asks for the exact name. Without it tmux also accepts the start of a name, so a
    // session "shop-2" could answer for "shop".
    return tmux({"has-session", "-t", "=" + session}).succeeded();
}

std::string TmuxServer::paneID(const std::string& target) const {
    std::string id = tmuxOK({"display-message", "-p", "-t", target, "#{pane_id}"});
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    // Pane ids look like "%3"; empty output or any other text is treated as a missing pane.
    if (id.empty() || id.front() != '%') throw std::runtime_error("no pane at " + target);
    return id;
}

std::string TmuxServer::capture(const std::string& target) const {
    return tmuxOK({"capture-pane", "-p", "-t", target});
}

std::optional<std::string> TmuxServer::waitForPane(const std::string& target,
                                                   const std::function<bool(const std::string&)>& accept,
                                                   std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // -J joins wrapped lines, so a text wider than the pane can still be found in one piece;
        // capture() does not do this.
        const ProcessResult result = tmux({"capture-pane", "-p", "-J", "-t", target});
        // A failed capture counts as "not yet", so a pane may appear during the wait. The deadline
        // is looked at after the attempt, so even a zero timeout checks once.
        if (result.succeeded() && accept(result.output)) return result.output;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<std::string> TmuxServer::waitForText(const std::string& target, const std::string& needle,
                                                   std::chrono::milliseconds timeout) const {
    return waitForPane(
        target, [&](const std::string& text) { return text.find(needle) != std::string::npos; }, timeout);
}

bool TmuxServer::waitForPrompt(const std::string& target, std::chrono::milliseconds timeout) const {
    // Any character besides a space or line feed is enough, so other output passes just as a
    // prompt does.
    return waitForPane(
               target, [](const std::string& text) { return text.find_first_not_of(" \n") != std::string::npos; },
               timeout)
        .has_value();
}

bool TmuxServer::waitForCommand(const std::string& target, const std::vector<std::string>& commands,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const ProcessResult result = tmux({"display-message", "-p", "-t", target, "#{pane_current_command}"});
        std::string current = result.output;
        while (!current.empty() && (current.back() == '\n' || current.back() == '\r')) current.pop_back();
        // One exact match suffices. With an empty list nothing matches, and the call returns false
        // after its deadline.
        for (const auto& command : commands) {
            if (result.succeeded() && current == command) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<long> TmuxServer::serverPid() const {
    const ProcessResult result = tmux({"display-message", "-p", "#{pid}"});
    if (!result.succeeded()) return std::nullopt;
    try {
        // stol stops at the line feed, so "1234\n" gives 1234; output that does not start with a
        // number throws and becomes an absent pid.
        return std::stol(result.output);
    } catch (...) {
        return std::nullopt;
    }
}

void TmuxServer::stop() {
    // Asked before kill-server, since afterwards there may be no server to answer. If the query
    // fails, the pid noted by startSession() is kept.
    if (auto pid = serverPid()) lastPid_ = pid;
    tmux({"kill-server"});
    // Without a pid there is no process to watch, so kill-server is all that can be done.
    if (!lastPid_) return;
    // The server may linger a moment after kill-server; never leave it behind.
    const std::string proc = "/proc/" + std::to_string(*lastPid_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::filesystem::exists(proc) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
    // Reached after the process has gone or two seconds have passed; in the second case it is
    // killed by pid.
    if (std::filesystem::exists(proc)) {
        ProcessRequest kill;
        kill.executable = "/bin/kill";
        kill.arguments = {"-KILL", std::to_string(*lastPid_)};
        kill.timeout = std::chrono::seconds(5);
        runner_->run(kill);
    }
    // Cleared so that a later stop(), such as the destructor's, does not wait for or kill an
    // unrelated process that has been given the same number.
    lastPid_.reset();
}

}  // namespace harbinode::testing
