/*
 * Starts an sshd for a throwaway zsh account and prepares the ssh command line that reaches it.
 * The constructor authorizes a fresh key, writes the key and a client configuration through the
 * server, and keeps the resulting command in ssh_. The tmux helpers do not go through SSH: they
 * run tmux directly as the account.
 */
#include "Support/ZshLoginServer.hpp"

#include "HarbinodePlatform/Network/SSHClient.hpp"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace harbinode::testing {

std::optional<std::string> zshLoginUnavailableReason() {
    if (auto reason = sshdUnavailableReason()) return reason;
    if (::access("/bin/zsh", X_OK) != 0) return std::string("/bin/zsh is missing (scripts/install-deps installs it)");
    if (::access("/usr/bin/tmux", X_OK) != 0) return std::string("/usr/bin/tmux is missing");
    if (::access("/usr/bin/ssh", X_OK) != 0) return std::string("/usr/bin/ssh is missing");
    return std::nullopt;
}

ZshLoginServer::ZshLoginServer() : server_([] {
      SshdServer::Options options;
      options.ownAccountShell = "/bin/zsh";
      return options;
  }()) {
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    server_.authorizeLogin(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())));
    const std::string keyFile = server_.writeClientKeyFile(key, "login.key");
    const std::string config = server_.folder() + "/ssh_config";
    server_.writeClientConfig(keyFile, config);
    // -F makes ssh read this file instead of the user's and the system-wide configuration, so the
    // machine's own settings have no say.
    ssh_ = SSHProgram{"/usr/bin/ssh", {"-F", config}};
}

ProcessResult ZshLoginServer::tmux(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"/usr/bin/tmux"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return server_.runAsAccount(command);
}

std::optional<std::string> ZshLoginServer::waitForPaneText(const std::string& target, const std::string& needle) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
        // -J joins wrapped rows, so a needle wider than the pane is still found. A failed capture
        // counts as "not yet" and is tried again.
        const ProcessResult capture = tmux({"capture-pane", "-p", "-J", "-t", target});
        last = capture.output;
        if (capture.succeeded() && last.find(needle) != std::string::npos) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

}  // namespace harbinode::testing
