/*
 * Pairs two machines through the relay and then lets the worker wait there for jobs. The worker
 * side prints a code and blocks in its handshake; the coordinator side is given that code and runs
 * the matching handshake, while each owner answers questions through the prompt callbacks. Either
 * side writes its pairing files only when the handshake ends as paired. The relay worker reads its
 * pair id from a file and serves until stopped; a node paired some other way can get a pair id
 * from runRelayPair.
 */
#include "harbinode/CommandLinePairing.hpp"

#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeCore/Transport/PairingFiles.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/System/ExecutableFiles.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/System/HostName.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <sstream>

namespace harbinode {

namespace {

constexpr const char* kSameNumberPrompt = "Does the other Mac show the same check number? [y/N]";
constexpr const char* kAllowPrompt = "Allow exactly these on this Mac? [y/N]";

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

std::string readTextFile(const std::string& path) {
    // A file named on the command line or the SSH server's host key: any owner's, but never a FIFO to wait on.
    auto text = readSafeFileIfExists(path, kNamedOneLineFileRule);
    // An absent file comes back as an empty optional and becomes an error here, so callers get
    // contents or an exception.
    if (!text) throw FileError("Could not open " + path + ": No such file or directory");
    return *text;
}

// Texts the other side chose are shown with their control characters visible.
std::string shown(std::string_view text) { return visibleControlCharacters(text); }

}  // namespace

// Keeps the first two words, split at any whitespace: "ssh-ed25519 KEY root@mac" gives
// "ssh-ed25519 KEY". A single word comes back alone, and blank text gives an empty string.
std::string hostKeyWithoutComment(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::string type;
    std::string key;
    words >> type >> key;
    return key.empty() ? type : type + " " + key;
}

// Splits at commas and drops empty items: "a,,b," gives "a" and "b", and empty text gives an empty
// list. Spaces are kept, so "a, b" gives "a" and " b".
std::vector<std::string> capabilityList(std::string_view text) {
    std::vector<std::string> list;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) list.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

std::string defaultAgentPath(const std::string& home) { return home + "/Harbinode/tools/local/bin/harbinode-agent"; }

std::string agentMissingWarning(const std::string& agentPath) {
    return "harbinode: warning: " + visibleControlCharacters(agentPath) +
           " is not an executable file, so jobs sent here will fail until harbinode-agent is installed there"
           " (scripts/install puts it in /usr/local/bin; pair with --agent /usr/local/bin/harbinode-agent)";
}

void runRelayPair(CommandLine& line) {
    const auto registry = line.openRegistry();
    Node node = line.pairedTarget(*registry);
    // An id the node already has is kept, so repeating the command prints the same one and does
    // not cut off a worker that uses it.
    if (!node.relayPairID()) node.setRelayPairID(RelayPairing::newPairID());
    // A copy, because the node is moved into the registry before the id is printed.
    const std::string pairID = *node.relayPairID();
    registry->registerNode(std::move(node));
    line.out() << pairID << '\n';
}

void runRelayWorker(CommandLine& line) {
    // Trimmed because a text file usually ends in a newline, which is no part of the id.
    const std::string pairID = trimWhitespaceAndNewlines(readTextFile(line.value("--pair-file")));
    const RelayPairing pairing(relayHost(line.services().home), line.services().relayPort, pairID);
    const std::string waitingLine = RelayWorker::waitingLine(pairing) + "\n";
    line.out() << waitingLine;
    line.out().flush();
    // The loop tells each change once: a cause goes to standard error when it appears or changes, and the
    // waiting line comes again once the relay takes the worker after a failure.
    RelayWorkerState printed = RelayWorkerState::waiting();
    // Both callbacks refer to locals of this function, so they may be called only while serve
    // runs.
    const RelayWorker::Report report = [&](const RelayWorkerState& state) {
        if (state == printed) return;
        printed = state;
        if (state.kind == RelayWorkerState::Kind::waiting) {
            line.out() << waitingLine;
            line.out().flush();
        } else {
            line.err() << "harbinode: " << visibleControlCharacters(state.problem) << '\n';
            line.err().flush();
        }
    };
    const RelayWorker::Log log = [&](const std::string& text) {
        line.out() << text << '\n';
        line.out().flush();
    };
    RelayWorker::serve(pairing, line.services().sshPort, log, line.services().stop, line.networkLoop(), report);
}

void runPairHost(CommandLine& line) {
    // --home moves the relay setting, the default agent path and the pairing files together; the
    // host key and login name still come from the services.
    const std::string home = line.has("--home") ? line.value("--home") : line.services().home;
    const std::string hostKey = hostKeyWithoutComment(readTextFile(line.services().hostKeyPath));

    const PairingCode code = PairingCode::random();
    const std::string workerID = line.value("--id");
    PairingIdentity me;
    me.macID = workerID;
    me.displayName = line.value("--name");
    me.sshPublicKey = hostKey;
    me.username = line.services().loginName;
    // Set on both branches, which is why the path can be dereferenced below without a check.
    me.agentPath = line.has("--agent") ? line.value("--agent") : defaultAgentPath(home);
    // The coordinator's key will run exactly this program; pairing goes on, since it may be installed later.
    if (!isExecutableFile(*me.agentPath)) line.err() << agentMissingWarning(*me.agentPath) << '\n';

    line.out() << "Pairing code: " << code.description()
               << "   (type it on the Mac that will send jobs; valid while this waits)\n";
    // The handshake blocks until the other side joins, so the code must be on screen before it
    // starts.
    line.out().flush();

    // The worker's owner has two questions to answer, the check number and the list of
    // capabilities; the coordinator's side asks only the first.
    WorkerPairingHandshake::Prompts prompts;
    prompts.confirmNumber = [&line](const std::string& number, const PairingHello& coordinator) {
        line.out() << "Check number: " << number << ". Paired with " << shown(coordinator.displayName) << ".\n";
        return line.confirm(kSameNumberPrompt);
    };
    prompts.allowOffer = [&line](const PairingOffer& offer, const PairingHello& coordinator) {
        line.out() << shown(coordinator.displayName) << " asks to be allowed: " << shown(joined(offer.capabilities))
                   << '\n';
        return line.confirm(kAllowPrompt);
    };
    const WorkerPairingResult result =
        WorkerPairingHandshake::run(code, me, PairingRelay{relayHost(home), line.services().relayPort},
                                    line.networkLoop(), prompts);

    switch (result.end) {
    case PairingEnd::numbersDiffer: throw CommandLineExit{1};
    case PairingEnd::declined:
        line.out() << "Not paired.\n";
        throw CommandLineExit{1};
    case PairingEnd::paired:
        // Reached only after both other endings have thrown, so a refused pairing writes nothing
        // from here. What is stored is the allowed list of the result, not the offer shown in the
        // prompt.
        WorkerPairingFiles(home, *me.agentPath).apply(result.coordinator, workerID, result.pairID, result.allowed);
        line.out() << "Paired. Run `harbinode relay-worker --pair-file " << home
                   << "/.harbinode/relay-pair` when you want to take jobs.\n";
        return;
    }
}

void runPairJoin(CommandLine& line) {
    const std::string folder = line.has("--directory") ? line.value("--directory") : line.dataFolder();
    // The code and the capabilities are read before the SSH key is opened, since opening it may
    // create the key.
    const PairingCode code(line.value("--code"));
    const std::vector<std::string> capabilities = capabilityList(line.value("--capabilities"));

    PairingIdentity me;
    me.sshPublicKey = SSHDevelopmentIdentityStore(folder + "/dev-ssh.key").openSSHPublicKey();
    me.macID = NodeConnection::localNodeID(folder);
    // The fallback keeps the name from being empty when the machine has no localized host name.
    me.displayName = localizedHostName(line.services().machineInfoPath).value_or("Coordinator");
    me.approvalPublicKey = line.approvalSigner().publicKeyRepresentation();

    CoordinatorPairingHandshake::Prompts prompts;
    prompts.confirmNumber = [&line](const std::string& number, const PairingHello& worker) {
        line.out() << "Check number: " << number << ". Pairing with " << shown(worker.displayName) << ".\n";
        return line.confirm(kSameNumberPrompt);
    };
    // The relay setting comes from the same folder as the SSH key and the node id, so --directory
    // switches all three.
    const CoordinatorPairingResult result = CoordinatorPairingHandshake::run(
        code.description(), me, capabilities, PairingRelay{relayHostInDataFolder(folder), line.services().relayPort},
        line.networkLoop(), prompts);

    switch (result.end) {
    case PairingEnd::numbersDiffer: throw CommandLineExit{1};
    case PairingEnd::declined:
        line.out() << shown(result.worker.displayName) << " declined.\n";
        throw CommandLineExit{1};
    case PairingEnd::paired: {
        // Filled in by apply through the pointer when the old registry could not be used; it stays
        // empty otherwise. It is a warning on standard error and the pairing still counts as done.
        std::optional<StoredFileProblem> registryProblem;
        const Node node = CoordinatorPairingFiles(folder, line.sharedClock())
                              .apply(result.worker, result.pairID, result.capabilities, &registryProblem);
        // Registered all the same, in a registry of its own: the owner learns where the old one went.
        if (registryProblem) {
            line.err() << registryProblemLine(folder + "/" + PersistentNodeRegistry::kFileName, *registryProblem)
                       << '\n';
        }
        line.out() << "Paired with " << shown(node.displayName()) << " (" << node.id()
                   << "); allowed: " << shown(joined(result.capabilities)) << ".\n";
        return;
    }
    }
}

}  // namespace harbinode
