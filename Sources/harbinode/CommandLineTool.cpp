/*
 * Runs one harbinode command line from its words to an exit status. The first word is looked up in
 * a command table and dispatched to its subcommand, which reads its options and reaches the
 * network, clock, processes and secrets through the CommandLine object. Usage requests and
 * refusals travel as exceptions, so a subcommand can stop at any depth, and runCommandLine alone
 * turns them into output and a status. The services are handed in from outside, and the ones
 * fetched through checked accessors are tested for presence only when a subcommand asks.
 */
#include "harbinode/CommandLineTool.hpp"

#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/LoginName.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "harbinode/CommandLineBuildTest.hpp"
#include "harbinode/CommandLineDesktop.hpp"
#include "harbinode/CommandLineEvents.hpp"
#include "harbinode/CommandLineIdentity.hpp"
#include "harbinode/CommandLineManifests.hpp"
#include "harbinode/CommandLinePairing.hpp"
#include "harbinode/CommandLineRemote.hpp"
#include "harbinode/CommandLineTmux.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace harbinode {

namespace {

// The one table behind allCLICommands, rawValue and cliCommandFromRaw, so a name and its command
// cannot drift apart. The size must match the rows: too many do not compile, while too few leave
// blank pairs at the end, whose empty name would then match an empty first word.
constexpr std::array<std::pair<CLICommand, std::string_view>, 19> kCommands{{
    {CLICommand::exportManifest, "export"},
    {CLICommand::validate, "validate"},
    {CLICommand::receipt, "receipt"},
    {CLICommand::send, "send"},
    {CLICommand::tmuxEnvelope, "tmux-envelope"},
    {CLICommand::tmuxSSHEnvelope, "tmux-ssh-envelope"},
    {CLICommand::sshIdentity, "ssh-identity"},
    {CLICommand::terminalOpen, "terminal-open"},
    {CLICommand::resourceOpen, "resource-open"},
    {CLICommand::action, "action"},
    {CLICommand::event, "event"},
    {CLICommand::transfer, "transfer"},
    {CLICommand::identity, "identity"},
    {CLICommand::tmuxCanary, "tmux-canary"},
    {CLICommand::buildTest, "build-test"},
    {CLICommand::relayPair, "relay-pair"},
    {CLICommand::relayWorker, "relay-worker"},
    {CLICommand::pairHost, "pair-host"},
    {CLICommand::pairJoin, "pair-join"},
}};

constexpr const char* kApprovalKeychainService = "com.quarn.harbinode.approval";

// The cast is needed in these helpers because a plain char may be negative, and the character
// functions are undefined for negative values other than EOF.
bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}
bool isURLCharacter(char c) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(c) != std::string_view::npos;
}
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Built once from the table, on the first call, and kept for the life of the program, so callers
// may hold on to the reference.
const std::vector<CLICommand>& allCLICommands() {
    static const std::vector<CLICommand> all = [] {
        std::vector<CLICommand> commands;
        for (const auto& [command, raw] : kCommands) commands.push_back(command);
        return commands;
    }();
    return all;
}

// A value without a row gives an empty view, not an error.
std::string_view rawValue(CLICommand command) {
    for (const auto& [c, raw] : kCommands) {
        if (c == command) return raw;
    }
    return {};
}

// The match is exact, including case: "export" is found, "Export" is not and leads to the usage.
std::optional<CLICommand> cliCommandFromRaw(std::string_view raw) {
    for (const auto& [command, name] : kCommands) {
        if (name == raw) return command;
    }
    return std::nullopt;
}

const std::vector<std::string>& commandLineUsageLines() {
    static const std::vector<std::string> lines = {
        "harbinode export --output PATH",
        "harbinode validate --host USER@HOST --output PATH",
        "harbinode receipt --source PATH --target PATH --output PATH",
        "harbinode send --host USER@HOST --session NAME --window NAME --text TEXT",
        "harbinode tmux-envelope --endpoint URL --source ID --target ID --session NAME --window NAME "
        "[--pane-index N] [--pane-id N] --operation observe-panes|capture-pane|send|interrupt|focus|mouse-mode|"
        "launch-tool|ensure-session|new-window|new-pane|print-working-directory|change-directory|list-directory|"
        "find-files [--lines N|--text TEXT|--path PATH|--root PATH --pattern PATTERN|--client TTY|--enabled "
        "true|false|--tool-id ID --executable PATH --search-paths PATH:PATH --arguments ARG,ARG --access "
        "execute|administrator] --approved",
        "harbinode tmux-ssh-envelope --ssh-host HOST --ssh-user USER --host-key-file PATH --ssh-key-file PATH "
        "--worker PATH --approved-worker PATH [same tmux options] --approved",
        "harbinode ssh-identity --ssh-key-file PATH",
        "harbinode terminal-open --endpoint URL --session NAME --window NAME --approved",
        "harbinode resource-open --endpoint URL --url URL --approved",
        "harbinode action --host USER@HOST --name inspect|storage|gc-status|tmux-status|github-status|"
        "simulator-status|tmux-snapshot|ensure-handoff-session|notify-test|beep-test|open-youtube|harbinode-tests|"
        "codex-bootstrap [--approved when required]",
        "harbinode event --endpoint URL [--ping --source ID --target ID --reason TEXT]",
        "harbinode transfer --endpoint URL --key KEY --capability NAME --summary TEXT",
        "harbinode identity [--account NAME]",
        "harbinode build-test --target MAC_ID --repo PATH --approved",
        "harbinode relay-pair --target MAC_ID   (prints the pair id to give that Mac)",
        "harbinode relay-worker --pair-file PATH   (run on the worker Mac, on demand)",
        "harbinode pair-host --id MAC_ID --name NAME [--home DIR]   (on the Mac that will run jobs)",
        "harbinode pair-join --code CODE --capabilities A,B [--directory DIR]   (on the Mac that sends jobs)",
        "harbinode tmux-canary --endpoint URL --source ID --target ID --session NAME --window NAME --path PATH "
        "--pattern PATTERN --approved",
    };
    return lines;
}

std::optional<std::string> urlScheme(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isURLCharacter(text[i])) return std::nullopt;
        // A percent sign needs two hex digits after it. In "a%2" it stands at 1, and 1 + 2 reaches
        // the size 3, so the text is refused before an index past the end is read.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
    }
    const std::size_t colon = text.find(':');
    // A colon after the first "/", "?" or "#" belongs to the path, query or fragment and does not
    // end a scheme.
    const std::size_t firstDelimiter = text.find_first_of("/?#");
    if (colon == std::string_view::npos || colon == 0 ||
        (firstDelimiter != std::string_view::npos && firstDelimiter < colon)) {
        return std::string();
    }
    const std::string_view scheme = text.substr(0, colon);
    if (!isSchemeStart(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) {
        // A relative reference's first segment may not hold ":".
        return std::nullopt;
    }
    return std::string(scheme);
}

// The HTTP client and the process runner are lent as raw pointers, so both must outlive the
// returned services: one is the shared client, the other a static local. The remaining services
// set here are held by shared pointers. An unknown login name becomes an empty string.
CommandLineServices systemCommandLineServices(std::string home) {
    CommandLineServices services;
    services.home = std::move(home);
    services.http = &sharedHTTPClient();
    services.secrets = systemSecretStore();
    services.sshConnector = std::make_shared<LibsshConnector>();
    static SystemProcessRunner processes;  // holds no state: one serves every run
    services.processes = &processes;
    services.clock = std::make_shared<SystemClock>();
    services.networkLoop = std::make_shared<AsioNetworkLoop>();
    services.loginName = currentLoginName().value_or("");
    return services;
}

// The three streams are kept by reference and must outlive this object; the words and services are
// owned by it.
CommandLine::CommandLine(std::vector<std::string> args, std::ostream& out, std::ostream& err, std::istream& in,
                         CommandLineServices services)
    : args_(std::move(args)), out_(out), err_(err), in_(in), services_(std::move(services)) {}

namespace {

// Turns an absent service into an error that names it, where using the pointer would be undefined.
// runCommandLine reports it like any other exception, with status 1.
template <class Service>
Service& required(Service* service, const char* name) {
    if (service == nullptr) throw std::logic_error(std::string("The command line was started without ") + name + ".");
    return *service;
}

}  // namespace

HTTPClient& CommandLine::http() const { return required(services_.http, "an HTTP client"); }

const std::shared_ptr<SSHConnector>& CommandLine::sshConnector() const {
    // Called only for its check; the shared pointer itself is what callers need, so that they can
    // share ownership.
    required(services_.sshConnector.get(), "an SSH client");
    return services_.sshConnector;
}

const Clock& CommandLine::clock() const { return required(services_.clock.get(), "a clock"); }

ProcessRunner& CommandLine::processes() const { return required(services_.processes, "a process runner"); }

std::shared_ptr<Clock> CommandLine::sharedClock() const {
    // Called only for its check, so the pointer returned below is not null.
    clock();
    return services_.clock;
}

std::shared_ptr<ProcessRunner> CommandLine::sharedProcesses() const {
    // The runner outlives the run; the pointer only lends it.
    return std::shared_ptr<ProcessRunner>(&processes(), [](ProcessRunner*) {});
}

NetworkLoop& CommandLine::networkLoop() const { return required(services_.networkLoop.get(), "a network loop"); }

NodeConnectionServices CommandLine::nodeConnectionServices() const {
    return NodeConnectionServices{sshConnector(), services_.networkLoop, sharedClock()};
}

// Looks for the exact word anywhere on the line; forms such as "--name=value" are not recognised.
bool CommandLine::has(std::string_view option) const {
    return std::find(args_.begin(), args_.end(), option) != args_.end();
}

std::string CommandLine::value(std::string_view option) const {
    const auto found = std::find(args_.begin(), args_.end(), option);
    if (found == args_.end() || std::next(found) == args_.end()) usage();
    return *std::next(found);
}

// Never returns: the exception unwinds to runCommandLine, which prints the usage lines and ends
// with status 2. Callers rely on this and go on without a return of their own.
void CommandLine::usage() const { throw CommandLineUsageRequested{}; }

// Never returns. The line is written and flushed before the throw, because runCommandLine prints
// nothing more for this exception and only passes the status on.
void CommandLine::refuse(std::string_view line, int status) {
    err_ << line << '\n';
    err_.flush();
    throw CommandLineExit{status};
}

std::string registryProblemLine(const std::string& path, const StoredFileProblem& problem) {
    // The reason names the file already, more often than not.
    std::string reason = problem.reason;
    // Avoids naming the path twice. For the path "/d/n.json" and the reason "/d/n.json: bad", 9 +
    // 2 characters go and "bad" remains.
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    reason = visibleControlCharacters(reason);
    // A path here means the file was moved away and has to be mended and moved back; without one
    // it is still in its old place, so the advice differs.
    if (problem.setAsidePath) {
        return "harbinode: " + path + " could not be read, so it was set aside as " + *problem.setAsidePath + " (" +
               reason + "); the workers paired in it are unknown here until it is mended and moved back.";
    }
    return "harbinode: " + path + " could not be read (" + reason +
           "), so it was left as it is; the workers paired in it are unknown here until it can be read.";
}

// A registry that did not load is reported on the error stream but still returned, so the caller
// goes on with whatever it holds. The caller owns the result.
std::unique_ptr<PersistentNodeRegistry> CommandLine::openRegistry() {
    auto registry = std::make_unique<PersistentNodeRegistry>(dataFolder() + "/" + PersistentNodeRegistry::kFileName);
    if (const auto& problem = registry->loadProblem()) {
        err_ << registryProblemLine(registry->filePath(), *problem) << '\n';
        err_.flush();
    }
    return registry;
}

// Returns a copy of the node, so the result stays valid after the local list is gone. When nothing
// matches it does not return: it explains on the error stream where it can, then ends in the
// usage.
Node CommandLine::pairedTarget(const PersistentNodeRegistry& registry) {
    const std::vector<Node> nodes = registry.allNodes();
    // With none paired the option is not read: its absence is the usage's to tell.
    if (nodes.empty() && !has("--target")) usage();
    const std::string target = value("--target");
    for (const Node& node : nodes) {
        if (node.id() == target) return node;
    }
    // After a load problem the list of ids cannot be relied on, and saying that no worker is
    // paired would mislead; openRegistry has its own message for that case.
    if (!registry.loadProblem()) {
        std::string ids;
        // The separator goes before each id but the first, so "a" and "b" become "a, b".
        for (const Node& node : nodes) ids += (ids.empty() ? "" : ", ") + visibleControlCharacters(node.id());
        err_ << "harbinode: no paired worker has the id \u201C" << visibleControlCharacters(target) << "\u201D"
             << (nodes.empty() ? ": none is paired in " + registry.filePath() + " yet (pair one with `harbinode "
                                 "pair-join`)."
                               : "; the ids in " + registry.filePath() + " are " + ids + ".")
             << '\n';
        err_.flush();
    }
    usage();
}

// The first source that applies wins: a key file, then a named account in the secret store, then
// the default location under the home folder. With both options given, the account is ignored.
CapabilityApprovalSigner CommandLine::approvalSigner() const {
    if (has("--key-file")) return FileApprovalIdentityStore(value("--key-file")).signer();
    if (has("--approval-account")) return keychainSigner(value("--approval-account"));
    return FileApprovalIdentityStore(ApprovalIdentityLocation::developmentDefault(services_.home)).signer();
}

CapabilityApprovalSigner CommandLine::keychainSigner(const std::string& account) const {
    required(services_.secrets.get(), "a secret store");
    const ApprovalKeychainStore store(kApprovalKeychainService, services_.secrets);
    return store.signer(account);
}

// Only an answer starting with "y" in either case counts as consent: "Y" and " yes" do, while an
// empty line, other text or the end of the input mean no. The prompt is flushed first, as it has
// no line break and could otherwise stay in the buffer while the program waits.
bool CommandLine::confirm(std::string_view prompt) {
    out_ << prompt << ' ';
    out_.flush();
    std::string line;
    if (!std::getline(in_, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer = trimWhitespaceAndNewlines(line);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !answer.empty() && answer.front() == 'y';
}

std::string CommandLine::endpoint() const {
    const std::string text = value("--endpoint");
    const auto scheme = urlScheme(text);
    // A text without a scheme gives an empty string, which passes the first test but fails the
    // comparison, so a relative address ends in the usage too.
    if (!scheme || (*scheme != "http" && *scheme != "https")) usage();
    return text;
}

void CommandLine::printAcknowledgement(const TmuxCommandAcknowledgement& acknowledgement) {
    // The qualified name is needed: inside the class the plain one finds this member and hides the
    // free function.
    harbinode::printAcknowledgement(out_, acknowledgement);
}

void printAcknowledgement(std::ostream& out, const TmuxCommandAcknowledgement& acknowledgement) {
    // Every text here comes from the worker: a control character in it could clear or retitle the
    // owner's terminal or fake a line, so each is printed visibly.
    out << rawValue(acknowledgement.state) << ": " << visibleControlCharacters(acknowledgement.message) << '\n';
    // Without an observation the state line is the whole output. Output and topology are tested
    // separately below, so either, both or neither may be printed.
    if (!acknowledgement.observation) return;
    const TmuxObservation& observation = *acknowledgement.observation;
    if (const auto& output = observation.output()) {
        if (output->wasTruncated) out << "[output truncated to the newest bounded bytes]\n";
        for (const auto& line : output->lines) out << visibleControlCharacters(line) << '\n';
    }
    if (const auto& topology = observation.topology()) {
        // Prints one line per pane. Session "work", window "main" and index 2 start it as
        // "work:main.2"; a pane without an index shows "?" there.
        for (const auto& snapshot : topology->panes()) {
            out << visibleControlCharacters(snapshot.pane.session().value()) << ':'
                << visibleControlCharacters(snapshot.pane.window().value()) << '.'
                << (snapshot.pane.index() ? std::to_string(snapshot.pane.index()->value()) : std::string("?"))
                << ' ' << visibleControlCharacters(snapshot.id.description())
                << " active=" << (snapshot.isActive ? "true" : "false")
                << " dead=" << (snapshot.isDead ? "true" : "false")
                << " cwd=" << visibleControlCharacters(snapshot.currentDirectory)
                << " command=" << visibleControlCharacters(snapshot.currentCommand) << '\n';
        }
    }
}

namespace {

// There is no default case, so a compiler that checks switches over enums can point out a command
// left without one. Such a command would do nothing here and the run would end with status 0.
void runSubcommand(CLICommand command, CommandLine& line) {
    switch (command) {
    case CLICommand::tmuxEnvelope: runTmuxEnvelope(line); return;
    case CLICommand::tmuxSSHEnvelope: runTmuxSSHEnvelope(line); return;
    case CLICommand::tmuxCanary: runTmuxCanary(line); return;
    case CLICommand::terminalOpen: runTerminalOpen(line); return;
    case CLICommand::resourceOpen: runResourceOpen(line); return;
    case CLICommand::send: runSend(line); return;
    case CLICommand::action: runAction(line); return;
    case CLICommand::sshIdentity: runSSHIdentity(line); return;
    case CLICommand::identity: runIdentity(line); return;
    case CLICommand::exportManifest: runExport(line); return;
    case CLICommand::validate: runValidate(line); return;
    case CLICommand::receipt: runReceipt(line); return;
    case CLICommand::event: runEvent(line); return;
    case CLICommand::transfer: runTransfer(line); return;
    case CLICommand::buildTest: runBuildTest(line); return;
    case CLICommand::relayPair: runRelayPair(line); return;
    case CLICommand::relayWorker: runRelayWorker(line); return;
    case CLICommand::pairHost: runPairHost(line); return;
    case CLICommand::pairJoin: runPairJoin(line); return;
    }
}

}  // namespace

// The words must not include the program name, since the first is taken as the command. Gives 0
// when the subcommand returns, 2 after printing the usage, the carried status after a
// CommandLineExit, and 1 for any other exception; none leaves through the handlers' own cases.
int runCommandLine(std::vector<std::string> args, std::ostream& out, std::ostream& err, std::istream& in,
                   CommandLineServices services) {
    CommandLine line(std::move(args), out, err, in, std::move(services));
    try {
        if (line.args().empty()) line.usage();
        const auto command = cliCommandFromRaw(line.args().front());
        if (!command) line.usage();
        runSubcommand(*command, line);
        out.flush();
        return 0;
    } catch (const CommandLineUsageRequested&) {
        // The usage goes to the normal output, not the error stream, also when it answers a
        // mistyped command.
        for (const auto& usageLine : commandLineUsageLines()) out << usageLine << '\n';
        out.flush();
        return 2;
    } catch (const CommandLineExit& exit) {
        out.flush();
        return exit.status;
    } catch (const std::exception& error) {
        // Flushed before the error is written, so that earlier output comes first when both
        // streams share a terminal.
        out.flush();
        // A description may quote what a worker sent (a value that did not decode).
        err << "harbinode: " << visibleControlCharacters(error.what()) << '\n';
        err.flush();
        return 1;
    } catch (...) {
        out.flush();
        err << "harbinode: The command stopped on an error that carries no description.\n";
        err.flush();
        return 1;
    }
}

}  // namespace harbinode
