#pragma once
// An OpenSSH server of one test's own on a loopback port: its own host key, its own sshd_config and
// authorized_keys, logins only for the throwaway account that scripts/test-setup creates (or an account of its
// own). Started as "/usr/sbin/sshd -D -e -f <config>" and killed by its pid at the end. Needs root.
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/RawSocket.hpp"

#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace harbinode::testing {

struct TestAccount {
    std::string name;
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline constexpr const char* kTestAccountName = "harbinode-test";
// Every fixture writes the same worker files, so suites running at once never disagree.
inline constexpr const char* kTestWorkerID = "worker-test";

// The machine's own host key, which pairing sends.
inline constexpr const char* kMachineHostKey = "/etc/ssh/ssh_host_ed25519_key";

// Absent when the account does not exist (scripts/test-setup makes it).
std::optional<TestAccount> lookUpTestAccount();
// Why sshd tests cannot run here, or absent when they can (root, the account, /usr/sbin/sshd, /run/sshd).
std::optional<std::string> sshdUnavailableReason();

// The owner's approval key whose public half the fixture installs as owner-approval.pub.
Ed25519PrivateKey testOwnerApprovalKey();

class SshdServer {
public:
    struct Options {
        std::string listenAddress = "127.0.0.1";
        int port = 0;  // 0: a free port
        std::string hostKeyType = "ed25519";  // ssh-keygen's -t
        // A throwaway account of this server's own with this login shell (for example "/bin/zsh"): made
        // as the server starts (home under /home, an empty ~/.zshrc) and removed, with its home and every
        // process left running as it, when the server stops. Absent: the shared account, whose shell and
        // home no test may change.
        std::optional<std::string> ownAccountShell = std::nullopt;
        // sshd's AuthorizedKeysFile ("%h" is the account's home); absent: the fixture's own file, the one
        // authorize() appends to.
        std::optional<std::string> authorizedKeysFile = std::nullopt;
        // An existing private host key to serve (its public half beside it as "<file>.pub"), for example
        // kMachineHostKey under PrivateNetworkOptions::throwawayMachineHostKey; absent: a key of its own.
        std::optional<std::string> hostKeyFile = std::nullopt;
        // sshd's MaxStartups: how many connections may wait for authentication at once. Tests make many calls
        // at once; "1:100:1" makes a busy server that drops every new connection while one waits.
        std::string maxStartups = "200";
    };

    SshdServer() : SshdServer(Options{}) {}
    explicit SshdServer(Options options);  // throws std::runtime_error with sshd's log when it does not start
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const TestAccount& account() const { return account_; }
    // The fixture's folder: world-readable, so the account reaches the scripts and the agent in it.
    const std::string& folder() const { return folder_; }
    // The server's host key as an OpenSSH line, and a second (Ed25519) key the server does not hold.
    const std::string& hostKeyLine() const { return hostKeyLine_; }
    std::string otherHostKeyLine() const;
    // TMUX_TMPDIR of every session (sshd's SetEnv), owned by the account.
    const std::string& tmuxFolder() const { return tmuxFolder_; }
    // TMPDIR of every session, owned by the account and removed with the fixture.
    const std::string& temporaryFolder() const { return temporaryFolder_; }

    // Appends `restrict,command="<forcedCommand>" <publicKeyLine> <comment>` to authorized_keys.
    void authorize(const std::string& publicKeyLine, const std::string& forcedCommand,
                   const std::string& comment = "harbinode-test");
    // Appends `restrict <publicKeyLine> <comment>`: the key logs in to the account's own shell.
    void authorizeLogin(const std::string& publicKeyLine, const std::string& comment = "harbinode-test");
    // Copies the built harbinode-agent into the fixture folder (mode 0755) and returns its path.
    std::string installAgent();
    // A script the account can run (mode 0755), "#!/bin/sh" first.
    std::string writeScript(const std::string& name, const std::string& body);
    // ~/.harbinode/worker-id and owner-approval.pub in the account's home, owned by it, written atomically.
    void writeWorkerFiles() const;
    // Files under ~/.harbinode of the account are removed by the test that made them; this one removes a
    // path there (refuses anything outside the account's home).
    void removeFromHome(const std::string& path) const;

    // Writes a file under the home of an own account (parent folders made), all owned by the account.
    // Throws for the shared account.
    std::string writeInHome(const std::string& relative, const std::string& contents, mode_t mode = 0644) const;
    // Runs a program as the account (HOME, a plain PATH, TMUX_TMPDIR and TMPDIR of the server's sessions), 10 s at
    // most, standard error captured: what the account's own tmux holds, for example.
    ProcessResult runAsAccount(const std::vector<std::string>& arguments) const;

    // The key as an OpenSSH private key file in the fixture folder (mode 0600), for the OpenSSH client.
    std::string writeClientKeyFile(const Ed25519PrivateKey& key, const std::string& name) const;
    // Arguments of /usr/bin/ssh for this server: no configuration, batch mode, no control master, this
    // server's host key only, only the given identity.
    std::vector<std::string> sshClientArguments(const std::string& keyFile, const std::string& remoteCommand) const;

    // An OpenSSH client configuration at `path` (mode 0600) that sends every destination to this server
    // with the given identity and its host key only, batch-friendly: "-F <path>" then "<user>@<any name>".
    void writeClientConfig(const std::string& keyFile, const std::string& path) const;

    std::string log() const;

private:
    void setUp();
    void start();
    void stop();
    void removeOwnAccount();

    Options options_;
    TestAccount account_;
    std::string folder_;
    std::string host_;
    int port_ = 0;
    std::string hostKeyLine_;
    std::string hostKeyFile_;
    std::string tmuxFolder_;
    std::string temporaryFolder_;
    pid_t pid_ = -1;
    bool ownAccount_ = false;
};

// A connection the server greeted and now counts as waiting for authentication, held as long as the socket lives:
// with MaxStartups "1:100:1" the server drops every other new connection meanwhile. A server still busy with
// another connection answers "Exceeded MaxStartups" instead of greeting; that is tried again. Absent when no
// greeting came within 10 seconds.
std::optional<RawSocket> connectionInHandshake(const SshdServer& server);

}  // namespace harbinode::testing
