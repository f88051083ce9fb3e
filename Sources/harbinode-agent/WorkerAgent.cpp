#include "harbinode-agent/WorkerAgent.hpp"

#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"
#include "HarbinodeCore/Worker/WorkerConfiguration.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SoundPlayer.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "HarbinodePlatform/System/TerminalLauncher.hpp"
#include "HarbinodePlatform/System/URLOpener.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "harbinode-agent/DevelopmentHTTPListener.hpp"

#include <limits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace harbinode {

namespace {

// Tar reads the archive from the coordinator, which gives up after 300 seconds. Waiting for an
// earlier upload into the same folder counts against the same limit.
constexpr std::chrono::seconds kSnapshotExtractionLimit{330};

bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
    for (const auto& argument : arguments) {
        if (argument == wanted) return true;
    }
    return false;
}

}  // namespace

std::uint16_t agentPortValue(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return kAgentDefaultPort;
    const auto value = parseDecimalInteger(arguments[1]);
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint16_t>::max()) return kAgentDefaultPort;
    return static_cast<std::uint16_t>(*value);
}

std::string standardizedProgramPath(std::string_view programPath, std::string_view currentDirectory) {
    std::filesystem::path path(programPath);
    if (path.is_relative()) path = std::filesystem::path(currentDirectory) / path;
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

AgentModeChoice chooseAgentMode(const AgentInvocation& invocation) {
    const auto& arguments = invocation.arguments;
    AgentModeChoice choice;
    choice.port = agentPortValue(arguments);
    bool forced = arguments.size() >= 2 && arguments[1] == "--forced";
    if (forced) {
        std::string agentPath =
            standardizedProgramPath(arguments.empty() ? "" : arguments[0], invocation.currentDirectory);
        choice.workerCommand =
            WorkerCommand::parse(invocation.sshOriginalCommand.value_or(""), agentPath, invocation.home);
    } else {
        std::vector<std::string> rest(arguments.size() > 1 ? arguments.begin() + 1 : arguments.end(), arguments.end());
        choice.workerCommand = WorkerCommand::parse(rest, invocation.home);
    }
    if (choice.workerCommand) {
        switch (choice.workerCommand->kind()) {
            case WorkerCommand::Kind::stdioTmux: choice.mode = AgentMode::stdioTmux; break;
            case WorkerCommand::Kind::loadReport: choice.mode = AgentMode::loadReport; break;
            case WorkerCommand::Kind::receiveSnapshot: choice.mode = AgentMode::receiveSnapshot; break;
        }
    } else if (forced) {
        // The forced command never starts the listener.
        choice.mode = AgentMode::refused;
    } else if (hasArgument(arguments, "--http-development")) {
        choice.mode = AgentMode::developmentListener;
    } else {
        choice.mode = AgentMode::usage;
    }
    return choice;
}

Bytes ProcessStreams::readInput(std::size_t limit) {
    Bytes input;
    unsigned char buffer[65536];
    while (input.size() < limit) {
        std::size_t want = std::min(sizeof buffer, limit - input.size());
        std::size_t n = std::fread(buffer, 1, want, stdin);
        input.insert(input.end(), buffer, buffer + n);
        if (n < want) break;
    }
    return input;
}

bool ProcessStreams::writeOutput(const Bytes& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return false;
    return std::fflush(stdout) == 0;
}

void ProcessStreams::writeError(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void ProcessStreams::attachChild(ProcessRequest& request) {
    std::fflush(stdout);
    request.stdinMode = StdinMode::inherit;
    request.stdoutMode = StdoutMode::inherit;
    request.stderrMode = StderrMode::inherit;
}

WorkerAgentServices systemAgentServices(const std::string& home) {
    WorkerAgentServices services;
    auto runner = std::make_shared<SystemProcessRunner>();
    services.runner = runner;
    services.clock = std::make_shared<SystemClock>();
    services.environment = currentEnvironment();
    services.systemLoad = std::make_shared<LinuxSystemLoad>(*runner, home);
    services.urlOpener = std::make_shared<SystemURLOpener>(*runner, services.environment);
    services.terminalLauncher = std::make_shared<SystemTerminalLauncher>(services.environment);
    services.soundPlayer = std::make_shared<SystemSoundPlayer>(services.environment);
    return services;
}

WorkerAgent::WorkerAgent(AgentInvocation invocation, WorkerAgentServices services)
    : invocation_(std::move(invocation)), services_(std::move(services)) {
    if (!services_.runner) throw std::invalid_argument("The agent needs a process runner.");
    if (!services_.clock) throw std::invalid_argument("The agent needs a clock.");

    // Every mode builds the same process-wide values, in this order; the transfer ledger is read only
    // by the mode that uses it (the development listener).
    approvalLedger_ = std::make_shared<CapabilityApprovalLedger>();
    if (auto keyData =
            ApprovalVerifierConfiguration::publicKeyData(invocation_.approvalPublicKey, dataFile("owner-approval.pub"))) {
        try {
            approvalVerifier_.emplace(*keyData);
        } catch (const std::exception&) {
            approvalVerifier_.reset();
        }
    }
    tmuxExecutable_ = WorkerToolConfiguration::executableURL(dataFile("tmux-path"), "tmux");
    TmuxExecutionSettings settings;
    if (services_.tmuxSettings) {
        settings = *services_.tmuxSettings;
    } else {
        settings.runner = services_.runner;
        settings.clock = services_.clock;
        settings.environment = services_.environment;
        // Standard output carries the reply frame, so tmux's own output goes to standard error.
        settings.uncapturedOutput = StdoutMode::toStderr;
        settings.uncapturedErrorOutput = StderrMode::inherit;
    }
    // The ledger lives as long as this process; these files, shared by every agent process of the worker, make
    // an approval spent once per worker and keep typing operations on one pane apart.
    settings.spentApprovals = std::make_shared<SpentApprovalStore>(dataFile(SpentApprovalStore::kFileName));
    settings.paneLockFolder = dataFile("pane-locks");
    // What the owner allowed at pairing is what this worker grants.
    allowed_ = AllowedCapabilities::load(dataFile("allowed-capabilities"));
    tmuxExecutor_.emplace(CapabilityPermissionEvaluator(allowed_.grants), approvalLedger_,
                          approvalVerifier_, tmuxExecutable_, TmuxPaneLeasePolicy(), settings);
    choice_ = chooseAgentMode(invocation_);
}

std::string WorkerAgent::dataFile(const std::string& name) const { return invocation_.home + "/.harbinode/" + name; }

int WorkerAgent::run(AgentStreams& streams) {
    switch (choice_.mode) {
        case AgentMode::stdioTmux: return runStdioTmux(streams);
        case AgentMode::loadReport: return runLoadReport(streams);
        case AgentMode::receiveSnapshot: return runReceiveSnapshot(streams, choice_.workerCommand->directory());
        case AgentMode::refused: streams.writeError(kAgentRefusalText); return 2;
        case AgentMode::usage: streams.writeError(kAgentUsageText); return 2;
        case AgentMode::developmentListener: return runDevelopmentListener(streams);
    }
    return 1;
}

int WorkerAgent::runStdioTmux(AgentStreams& streams) {
    auto workerID = WorkerRuntimeIdentity::load(invocation_.workerID, dataFile("worker-id"));
    if (!workerID) return 1;
    // Anything longer than one full frame is refused by the frame checks, so more is never read.
    Bytes input = streams.readInput(kSSHFrameMaximumPayloadBytes + 5);
    Bytes reply;
    try {
        reply = TmuxStdioWorker(*workerID, *tmuxExecutor_, kSSHFrameMaximumPayloadBytes).process(input);
    } catch (const std::exception&) {
        return 1;
    }
    return streams.writeOutput(reply) ? 0 : 1;
}

int WorkerAgent::runLoadReport(AgentStreams& streams) {
    if (!services_.systemLoad) throw std::logic_error("The agent was started without a load source.");
    const NodeLoadReport report = NodeLoadReport::collect(*services_.systemLoad, *services_.clock);
    streams.writeOutput(bytesOf(writeJson(report.toJson(), kWireDefault)));
    return 0;
}

int WorkerAgent::runReceiveSnapshot(AgentStreams& streams, const std::string& folder) {
    // Refused before anything is made or read when the owner did not allow building here.
    if (!allowed_.snapshotUpload) {
        streams.writeError(kAgentRefusalText);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + kSnapshotExtractionLimit;
    // bsdtar checks for a link before it writes through a path; a second extraction into the same
    // folder could swap a folder for a link in between. The lock, beside the folder in the snapshots
    // folder, keeps uploads into one folder apart from before the folder exists until tar has ended.
    std::optional<ExclusiveFileLock> lock;
    bool created = false;
    try {
        createFolders(folder.substr(0, folder.rfind('/')), mode_t(0700));
        lock.emplace(folder + ".lock", deadline);
        created = createFolders(folder, mode_t(0700));
    } catch (const FileError&) {
        return 1;
    }
    ProcessRequest request;
    request.executable = services_.tarProgram;
    request.arguments = {"-x", "--no-same-owner", "-f", "-", "-C", folder};
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    streams.attachChild(request);
    ProcessResult result = services_.runner->run(request);
    streams.childFinished(result);
    if (!result.succeeded()) {
        // A half-written snapshot must not stay behind; a folder that was there before is left alone.
        if (created) {
            try {
                removeFolderTree(folder);
            } catch (const FileError&) {
            }
        }
        return 1;
    }
    return streams.writeOutput(bytesOf("ok\n")) ? 0 : 1;
}

int WorkerAgent::runDevelopmentListener(AgentStreams& streams) {
    // ---- Development HTTP listener: serves until the process is killed. ----
    DevelopmentListenerConfiguration configuration;
    const TmuxEnvelopeExecutor& executor = *tmuxExecutor_;
    DevelopmentHTTPServices& services = configuration.services;
    services.executeTmux = [&executor](const TmuxCommandEnvelope& envelope) { return executor.execute(envelope); };
    PersistentTransferLedger transferLedger(dataFile("transfers.json"));
    services.transferLedger = &transferLedger;
    services.urlOpener = services_.urlOpener.get();
    services.terminalLauncher = services_.terminalLauncher.get();
    services.soundPlayer = services_.soundPlayer.get();
    services.clock = services_.clock.get();
    services.environment = services_.environment;
    configuration.writeOutput = [&streams](std::string_view text) { streams.writeOutput(bytesOf(text)); };
    configuration.writeError = [&streams](std::string_view text) { streams.writeError(text); };
    return runDevelopmentHTTPListener(choice_.port, configuration);
}

}  // namespace harbinode
