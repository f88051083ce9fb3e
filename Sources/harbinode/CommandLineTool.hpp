#pragma once
// The `harbinode` program: dispatch on the first argument, option reading, the usage text, the owner's
// signing key, the yes/no prompt, the --endpoint rule and the printing of tmux acknowledgements.
// Runs in-process with its own streams and home folder, so tests never touch the real ~/.harbinode/.
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/System/HostName.hpp"

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

namespace harbinode {

class Clock;
class NetworkLoop;
class SSHConnector;
class SecretStore;

enum class CLICommand {
    exportManifest,  // "export"
    validate,
    receipt,
    send,
    tmuxEnvelope,
    tmuxSSHEnvelope,
    sshIdentity,
    terminalOpen,
    resourceOpen,
    action,
    event,
    transfer,
    identity,
    tmuxCanary,
    buildTest,
    relayPair,
    relayWorker,
    pairHost,
    pairJoin,
};

const std::vector<CLICommand>& allCLICommands();
std::string_view rawValue(CLICommand command);
// Exact and case-sensitive.
std::optional<CLICommand> cliCommandFromRaw(std::string_view raw);

// The 19 synopsis lines, in the order they are printed.
const std::vector<std::string>& commandLineUsageLines();

// Thrown to end the run with the usage text (status 2).
struct CommandLineUsageRequested {};
// Thrown to end the run with a status after the subcommand wrote its own lines.
struct CommandLineExit {
    int status;
};

// The SSH server's host key that pairing sends as this worker's.
inline constexpr const char* kSSHHostKeyPath = "/etc/ssh/ssh_host_ed25519_key.pub";

// What a run may reach; tests point these at temporary folders and local servers. A subcommand that needs a
// service it was not given fails with std::logic_error.
struct CommandLineServices {
    std::string home;  // the user's home folder; the data folder is <home>/.harbinode
    HTTPClient* http = nullptr;
    std::chrono::milliseconds httpTimeout = kDefaultHTTPTimeout;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<SSHConnector> sshConnector;
    ProcessRunner* processes = nullptr;
    SSHProgram ssh;                                  // the system SSH client of send, action and validate
    std::string machineInfoPath = kMachineInfoPath;  // where the localized host name is set
    std::shared_ptr<Clock> clock;
    std::shared_ptr<NetworkLoop> networkLoop;  // relay connections: pairing, the relay worker, relayed workers
    std::string loginName;                     // the user running the program
    std::string hostKeyPath = kSSHHostKeyPath;  // this machine's SSH server host key, sent when pairing
    std::uint16_t relayPort = kRelayPort;        // the relay's port for pairing and relay-worker
    std::uint16_t sshPort = 22;                  // the local SSH server relay-worker hands each coordinator to
    std::stop_token stop;                        // ends relay-worker; the program's own is never asked
};

// The program's real services: the shared HTTP client, the system's secret store, the libssh client, the
// system's process runner and clock, a network loop and the login name, for the given home folder.
CommandLineServices systemCommandLineServices(std::string home);

class CommandLine {
public:
    CommandLine(std::vector<std::string> args, std::ostream& out, std::ostream& err, std::istream& in,
                CommandLineServices services);

    const std::vector<std::string>& args() const { return args_; }
    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }
    const CommandLineServices& services() const { return services_; }
    HTTPClient& http() const;
    ProcessRunner& processes() const;
    const std::shared_ptr<SSHConnector>& sshConnector() const;
    const Clock& clock() const;
    std::shared_ptr<Clock> sharedClock() const;
    std::shared_ptr<ProcessRunner> sharedProcesses() const;
    NetworkLoop& networkLoop() const;
    // The SSH client, relay loop and clock of node connections.
    NodeConnectionServices nodeConnectionServices() const;
    // <home>/.harbinode
    std::string dataFolder() const { return services_.home + "/.harbinode"; }

    // Exact match anywhere in the arguments.
    bool has(std::string_view option) const;
    // The word right after the first occurrence, whatever it is; the usage when the option is
    // absent or is the last argument.
    std::string value(std::string_view option) const;
    [[noreturn]] void usage() const;
    // Writes the line to standard error and ends the run with the status.
    [[noreturn]] void refuse(std::string_view line, int status);

    // targets.json in the data folder, read once. A file there that did not load is told first, in one line on
    // standard error (registryProblemLine).
    std::unique_ptr<PersistentNodeRegistry> openRegistry();
    // The paired worker that --target names among the registry's nodes. None has that id: one line on standard
    // error says so and names the ids there are (unless the registry's own line already said why there are
    // none), then the usage. With no worker paired and no --target, the usage alone.
    Node pairedTarget(const PersistentNodeRegistry& registry);

    // --key-file, else --approval-account (secret store), else <home>/.harbinode/dev-approval.key.
    // Nothing cached; a store failure passes through.
    CapabilityApprovalSigner approvalSigner() const;
    // The secret-store item of the account under "com.quarn.harbinode.approval", created when missing.
    CapabilityApprovalSigner keychainSigner(const std::string& account) const;
    // Prompt, one space, flush; yes exactly when the trimmed, lower-cased line begins with "y".
    bool confirm(std::string_view prompt);
    // --endpoint: must parse as a URL with the scheme "http" or "https"; otherwise the usage.
    std::string endpoint() const;

    void printAcknowledgement(const TmuxCommandAcknowledgement& acknowledgement);

private:
    std::vector<std::string> args_;
    std::ostream& out_;
    std::ostream& err_;
    std::istream& in_;
    CommandLineServices services_;
};

// The line that tells the owner a registry file did not load: where it was set aside and why, or why it was
// left as it is; the workers paired in it are unknown until then.
std::string registryProblemLine(const std::string& path, const StoredFileProblem& problem);

// A URL reference as RFC 3986 writes it: absent when the text is no URL, else its scheme as written
// (empty when it has none).
std::optional<std::string> urlScheme(std::string_view text);

// One line per item: "<state>: <message>", then the pane output or one line per pane snapshot. The
// worker's texts are printed with their control characters made visible (visibleControlCharacters).
void printAcknowledgement(std::ostream& out, const TmuxCommandAcknowledgement& acknowledgement);

// Runs one subcommand: 0 on success, 1 after "harbinode: <description>" on standard error or a
// refusal the subcommand reports itself, 2 for the usage text or a missing approval flag.
int runCommandLine(std::vector<std::string> args, std::ostream& out, std::ostream& err, std::istream& in,
                   CommandLineServices services);

}  // namespace harbinode
