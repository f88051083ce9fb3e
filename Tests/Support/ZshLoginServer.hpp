#pragma once
// An sshd of the test's own that logs a throwaway account, whose login shell is /bin/zsh, in with a key
// of its own and no forced command: what the owner's plain `ssh user@host <command>` meets on a worker.
// The system SSH client reaches it through `ssh()` ("-F <config>" in front), any host name going there.
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "Support/SshdServer.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace harbinode::testing {

// The real runner with a bound on every run, so a hung ssh fails the test instead of stalling it.
class BoundedProcessRunner : public ProcessRunner {
public:
    explicit BoundedProcessRunner(std::chrono::seconds bound = std::chrono::seconds(60)) : bound_(bound) {}
    ProcessResult run(const ProcessRequest& request) override {
        ProcessRequest bounded = request;
        bounded.timeout = bound_;
        return runner_.run(bounded);
    }

private:
    std::chrono::seconds bound_;
    SystemProcessRunner runner_;
};

// Why these tests cannot run here (no root, sshd, zsh or tmux), or absent.
std::optional<std::string> zshLoginUnavailableReason();

class ZshLoginServer {
public:
    ZshLoginServer();  // throws std::runtime_error

    SshdServer& server() { return server_; }
    const SshdServer& server() const { return server_; }
    const std::string& account() const { return server_.account().name; }
    const std::string& home() const { return server_.account().home; }
    const SSHProgram& ssh() const { return ssh_; }
    // "<account>@worker"
    std::string destination() const { return account() + "@worker"; }

    // tmux of the account, on the socket its SSH sessions use.
    ProcessResult tmux(const std::vector<std::string>& arguments) const;
    // Polls capture-pane -p -J every 50 ms until `needle` shows (10 s at most) and returns that capture;
    // absent when it never showed.
    std::optional<std::string> waitForPaneText(const std::string& target, const std::string& needle) const;

private:
    SshdServer server_;
    SSHProgram ssh_;
};

}  // namespace harbinode::testing
