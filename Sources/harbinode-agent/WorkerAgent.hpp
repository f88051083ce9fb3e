#pragma once
// The worker agent's start-up and its request modes: stdio tmux, load report and receive snapshot, chosen
// from the command line or, for the forced command of the paired key, from SSH_ORIGINAL_COMMAND.
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"
#include "HarbinodeCore/Worker/AllowedCapabilities.hpp"
#include "HarbinodeCore/Worker/WorkerCommand.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class Clock;
class SoundPlayer;
class SystemLoad;
class TerminalLauncher;
class URLOpener;

inline constexpr const char* kAgentRefusalText = "harbinode-agent: this key may only run Harbinode requests.\n";
inline constexpr const char* kAgentUsageText =
    "harbinode-agent: run with --stdio-tmux (over SSH). The HTTP listener needs --http-development.\n";
inline constexpr std::uint16_t kAgentDefaultPort = 8787;

// What the agent reads of its process at start-up.
struct AgentInvocation {
    std::vector<std::string> arguments;  // the program path first
    std::optional<std::string> sshOriginalCommand;
    std::optional<std::string> approvalPublicKey;  // HBN_APPROVAL_PUBLIC_KEY
    std::optional<std::string> workerID;           // HBN_WORKER_ID
    std::string home;
    std::string currentDirectory;  // makes a relative program path absolute
};

enum class AgentMode { stdioTmux, loadReport, receiveSnapshot, refused, usage, developmentListener };

struct AgentModeChoice {
    AgentMode mode = AgentMode::usage;
    std::optional<WorkerCommand> workerCommand;
    std::uint16_t port = kAgentDefaultPort;
};

// The first argument after the program path as a decimal 16-bit number; 8787 otherwise.
std::uint16_t agentPortValue(const std::vector<std::string>& arguments);
// The program path made absolute and its "." and ".." components resolved (links are not followed).
std::string standardizedProgramPath(std::string_view programPath, std::string_view currentDirectory);
AgentModeChoice chooseAgentMode(const AgentInvocation& invocation);

// The agent's streams. The real ones are the process's; tests capture them.
class AgentStreams {
public:
    virtual ~AgentStreams() = default;
    // Standard input to its end, or `limit` bytes when more arrive (the caller refuses such input anyway).
    virtual Bytes readInput(std::size_t limit) = 0;
    virtual bool writeOutput(const Bytes& bytes) = 0;
    virtual void writeError(std::string_view text) = 0;
    // How a child (tar) is joined to the agent's standard input and output.
    virtual void attachChild(ProcessRequest& request) = 0;
    virtual void childFinished(const ProcessResult& result) { (void)result; }
};

class ProcessStreams : public AgentStreams {
public:
    Bytes readInput(std::size_t limit) override;
    bool writeOutput(const Bytes& bytes) override;
    void writeError(std::string_view text) override;
    void attachChild(ProcessRequest& request) override;
};

// What the agent acts through; systemAgentServices() gives the real ones.
struct WorkerAgentServices {
    std::shared_ptr<ProcessRunner> runner;               // tmux and tar
    std::shared_ptr<const Clock> clock;
    Environment environment;                             // tmux is looked up on its PATH; tmux children get it
    std::shared_ptr<SystemLoad> systemLoad;              // the load report
    // The development listener's desktop.
    std::shared_ptr<URLOpener> urlOpener;
    std::shared_ptr<TerminalLauncher> terminalLauncher;
    std::shared_ptr<SoundPlayer> soundPlayer;
    std::optional<TmuxExecutionSettings> tmuxSettings;   // absent: the runner, clock and environment above, with
                                                         // tmux output to standard error
    std::string tarProgram = "/usr/bin/bsdtar";          // bsdtar refuses to follow links an earlier upload left
};

// This machine's: process runner, clock, environment, load for `home`, URL opener, terminal launcher and sounds.
WorkerAgentServices systemAgentServices(const std::string& home);

class WorkerAgent {
public:
    // The runner and the clock are required (std::invalid_argument); the other services only by the modes that
    // use them.
    WorkerAgent(AgentInvocation invocation, WorkerAgentServices services);

    // Runs the chosen mode and returns the exit status (0 done, 1 failed, 2 refused).
    int run(AgentStreams& streams);

    const AgentModeChoice& choice() const { return choice_; }
    const std::optional<CapabilityApprovalVerifier>& approvalVerifier() const { return approvalVerifier_; }
    // From ~/.harbinode/allowed-capabilities when the worker was paired, else the built-in grant.
    const AllowedCapabilities& allowedCapabilities() const { return allowed_; }
    const std::optional<std::string>& tmuxExecutable() const { return tmuxExecutable_; }
    const TmuxEnvelopeExecutor& tmuxExecutor() const { return *tmuxExecutor_; }
    const std::string& home() const { return invocation_.home; }

private:
    int runStdioTmux(AgentStreams& streams);
    int runLoadReport(AgentStreams& streams);
    int runReceiveSnapshot(AgentStreams& streams, const std::string& folder);
    int runDevelopmentListener(AgentStreams& streams);

    std::string dataFile(const std::string& name) const;

    AgentInvocation invocation_;
    WorkerAgentServices services_;
    std::shared_ptr<CapabilityApprovalLedger> approvalLedger_;
    AllowedCapabilities allowed_;
    std::optional<CapabilityApprovalVerifier> approvalVerifier_;
    std::optional<std::string> tmuxExecutable_;
    std::optional<TmuxEnvelopeExecutor> tmuxExecutor_;
    AgentModeChoice choice_;
};

}  // namespace harbinode
