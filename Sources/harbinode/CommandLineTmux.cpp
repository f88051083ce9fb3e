/*
 * Turns command-line options into signed tmux commands and sends them to a worker. The options
 * become a pane and an operation, these become a command, and the command is signed into an
 * envelope that goes out over HTTP or SSH; the worker's acknowledgement is then printed. Each
 * subcommand checks for owner approval before it reads a pane or signs anything. Option errors are
 * thrown from the small readers here and end the run in the caller, so a malformed command is
 * never sent.
 */
#include "harbinode/CommandLineTmux.hpp"

#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Tmux/TmuxEnvelopeClient.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

namespace harbinode {

namespace {

constexpr int kSSHEnvelopePort = 22;
constexpr double kSSHResponseTimeout = 30;

// The operation names the command line accepts, in their order.
constexpr std::array<std::string_view, 14> kTmuxCLIActions = {
    "observe-panes", "capture-pane", "send", "ensure-session", "new-window", "new-pane", "print-working-directory",
    "change-directory", "list-directory", "find-files", "interrupt", "focus", "mouse-mode", "launch-tool",
};

// Not a number, or out of the identifier's range: the shared validation error.
std::int64_t paneNumber(const std::string& text) {
    const auto number = parseDecimalInteger(text);
    if (!number) throw RemotePaneError::invalidRequest();
    return *number;
}

// Empty pieces are left out wherever they stand: "a,,b," gives "a" and "b", and an empty text
// gives an empty list. The last piece has no separator after it, so it is added after the loop.
std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == separator) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // The piece may just have been moved from, which leaves its content unspecified;
            // clearing it makes it usable for the next characters.
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// Session and window are required, while the index and the id are each optional and may be given
// together. An absent one stays an empty optional instead of taking a default number.
TmuxPane readPane(CommandLine& line) {
    std::optional<TmuxPaneIndex> index;
    std::optional<TmuxPaneID> id;
    if (line.has("--pane-index")) index = TmuxPaneIndex(paneNumber(line.value("--pane-index")));
    if (line.has("--pane-id")) id = TmuxPaneID(paneNumber(line.value("--pane-id")));
    TmuxSessionID session(line.value("--session"));
    TmuxWindowID window(line.value("--window"));
    return TmuxPane(std::move(session), std::move(window), index, id);
}

ToolLaunchPlan readLaunchPlan(CommandLine& line) {
    std::vector<std::string> arguments;
    // Without the option the tool gets no arguments. A comma always separates, so a single
    // argument cannot contain one.
    if (line.has("--arguments")) arguments = splitDroppingEmpty(line.value("--arguments"), ',');
    const auto access = accessLevelFromRaw(line.value("--access"));
    if (!access) line.usage();
    // Reading each option into its own local fixes the order in which they are read, which the
    // arguments of a single call would leave open. With several missing, the first one read here
    // ends the run.
    std::string toolID = line.value("--tool-id");
    std::string executable = line.value("--executable");
    std::vector<std::string> searchPaths = splitDroppingEmpty(line.value("--search-paths"), ':');
    return ToolLaunchPlan(std::move(toolID), std::move(executable), std::move(searchPaths), std::move(arguments),
                          *access);
}

// The name is checked against the table first, so the last line can take whatever is left to be
// "launch-tool". A name added to the table therefore needs its own branch here, or it would be
// read as a tool launch. Only the options of the chosen operation are read.
TmuxOperation readOperation(CommandLine& line, const std::string& name) {
    if (std::find(kTmuxCLIActions.begin(), kTmuxCLIActions.end(), name) == kTmuxCLIActions.end()) line.usage();
    if (name == "observe-panes") return TmuxOperation::observePanes();
    if (name == "capture-pane") return TmuxOperation::capturePane(TmuxCaptureLineLimit(paneNumber(line.value("--lines"))));
    if (name == "send") return TmuxOperation::send(line.value("--text"));
    if (name == "ensure-session") return TmuxOperation::ensureSession();
    if (name == "new-window") return TmuxOperation::newWindow();
    if (name == "new-pane") return TmuxOperation::newPane();
    if (name == "print-working-directory") return TmuxOperation::printWorkingDirectory();
    if (name == "change-directory") return TmuxOperation::changeDirectory(line.value("--path"));
    if (name == "list-directory") return TmuxOperation::listDirectory(line.value("--path"));
    if (name == "find-files") {
        std::string root = line.value("--root");
        return TmuxOperation::findFiles(std::move(root), line.value("--pattern"));
    }
    if (name == "interrupt") return TmuxOperation::interrupt();
    if (name == "focus") return TmuxOperation::focus(line.value("--client"));
    if (name == "mouse-mode") {
        const std::string enabled = line.value("--enabled");
        // Just the exact words "true" and "false" are taken; "True" or "1" ends in the usage
        // instead of silently meaning off.
        if (enabled != "true" && enabled != "false") line.usage();
        return TmuxOperation::mouseMode(enabled == "true");
    }
    return TmuxOperation::launchTool(readLaunchPlan(line));
}

// "--operation" as tmux-envelope reads it: "send" when absent or last.
std::string operationNameOrSend(const CommandLine& line) {
    const auto& args = line.args();
    const auto found = std::find(args.begin(), args.end(), "--operation");
    if (found == args.end() || std::next(found) == args.end()) return "send";
    return *std::next(found);
}

// The signer is picked from the command line and the clock is read at the moment of issue. The
// prefix lets the caller mark the kind of envelope, such as "tmux-" or "tmux-ssh-".
TmuxCommandEnvelope signedEnvelope(CommandLine& line, const TmuxCommand& command, const std::string& keyPrefix) {
    std::string source = line.value("--source");
    std::string target = line.value("--target");
    const CapabilityRequest request = tmuxCapabilityRequest(command, false);
    return issueApprovedEnvelope(command, request, source, target, line.approvalSigner(), keyPrefix,
                                 line.clock().now());
}

// A missing file becomes an error that names the path. The text is trimmed because a key file
// usually ends in a line break, which is no part of the key handed to the pin.
std::string readHostKeyText(const std::string& path) {
    const auto text = readSafeFileIfExists(path, kNamedOneLineFileRule);
    if (!text) throw FileError("The host key file " + path + " does not exist.");
    return trimWhitespaceAndNewlines(*text);
}

}  // namespace

// The endpoint is checked first, then the approval; either failure ends with status 2 before the
// pane is read or a signer is opened.
void runTmuxEnvelope(CommandLine& line) {
    const std::string endpoint = line.endpoint();
    if (!line.has("--approved")) {
        line.refuse("harbinode: owner approval flag is required for a mutating tmux envelope", 2);
    }
    TmuxPane pane = readPane(line);
    TmuxOperation operation = readOperation(line, operationNameOrSend(line));
    const TmuxCommand command(std::move(pane), std::move(operation));
    const TmuxCommandEnvelope envelope = signedEnvelope(line, command, "tmux-");
    const TmuxCommandAcknowledgement acknowledgement =
        TmuxEnvelopeClient(line.http(), line.services().httpTimeout).send(envelope, endpoint);
    line.printAcknowledgement(acknowledgement);
}

// Unlike the HTTP form, this one requires "--operation" and has no default. The command is read
// and signed before the key files are opened, so a mistake in the tmux options is reported ahead
// of one in the SSH options.
void runTmuxSSHEnvelope(CommandLine& line) {
    if (!line.has("--approved")) {
        line.refuse("harbinode: owner approval is required for the SSH capability envelope", 2);
    }
    TmuxPane pane = readPane(line);
    TmuxOperation operation = readOperation(line, line.value("--operation"));
    const TmuxCommand command(std::move(pane), std::move(operation));
    const TmuxCommandEnvelope envelope = signedEnvelope(line, command, "tmux-ssh-");

    const std::string hostKey = readHostKeyText(line.value("--host-key-file"));
    const SSHDevelopmentIdentityStore identity(line.value("--ssh-key-file"));
    std::string host = line.value("--ssh-host");
    std::string user = line.value("--ssh-user");
    std::string worker = line.value("--worker");
    const std::string approvedWorker = line.value("--approved-worker");

    // The worker path and the approved path come from separate options and are both handed over
    // here. The port is not an option: it is the constant above.
    SSHTarget target = SSHTarget::make(std::move(host), kSSHEnvelopePort, std::move(user),
                                             std::move(worker), approvedWorker);
    SSHHostKeyPin pin = SSHHostKeyPin::make(hostKey);
    Ed25519PrivateKey key = identity.privateKey();
    const SSHCapabilityTransport transport(std::move(target), std::move(pin), std::move(key), line.sshConnector(),
                                           kSSHFrameMaximumPayloadBytes, kSSHResponseTimeout);
    line.printAcknowledgement(transport.send(envelope));
}

void runTmuxCanary(CommandLine& line) {
    if (!line.has("--approved")) line.refuse("harbinode: owner approval flag is required for the tmux canary", 2);
    const std::string endpoint = line.value("--endpoint");
    if (!urlScheme(endpoint)) line.usage();
    const std::string source = line.value("--source");
    const std::string target = line.value("--target");
    TmuxSessionID session(line.value("--session"));
    TmuxWindowID window(line.value("--window"));
    const TmuxPane pane(std::move(session), std::move(window), std::nullopt, std::nullopt);
    const std::string path = line.value("--path");
    const std::string pattern = line.value("--pattern");
    // Each step builds its operation only when its turn comes. The closures hold path and pattern
    // by reference, which works because both locals live until the function returns.
    const std::vector<std::function<TmuxOperation()>> steps = {
        [&] { return TmuxOperation::changeDirectory(path); },
        [] { return TmuxOperation::printWorkingDirectory(); },
        [&] { return TmuxOperation::listDirectory(path); },
        [&] { return TmuxOperation::findFiles(path, pattern); },
    };
    const CapabilityApprovalSigner signer = line.approvalSigner();
    const TmuxEnvelopeClient client(line.http(), line.services().httpTimeout);

    // Steps run in order and stop at the first failure. If the third one fails, three result lines
    // have been printed, the fourth envelope is never issued, and the run ends with status 1;
    // nothing undoes the first two.
    for (const auto& step : steps) {
        const TmuxCommand command(pane, step());
        CapabilityRequest request = tmuxCapabilityRequest(command, false);
        // Must be set before the envelope is issued, because the envelope is made from this
        // request.
        request.requestedAccess = AccessLevel::execute;
        const TmuxCommandEnvelope envelope =
            issueApprovedEnvelope(command, request, source, target, signer, "canary-", line.clock().now());
        const TmuxCommandAcknowledgement acknowledgement = client.send(envelope, endpoint);
        line.out() << command.operation().capabilityOperation() << ": " << rawValue(acknowledgement.state) << '\n';
        // Shell-typed steps come back "accepted": tmux took the line, which is all a worker can tell.
        const bool succeeded = acknowledgement.state == TmuxCommandState::completed ||
                               acknowledgement.state == TmuxCommandState::accepted;
        if (!succeeded) throw CommandLineExit{1};
    }
}

}  // namespace harbinode
