#include "HarbinodeCore/Transport/PairingFiles.hpp"

#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace harbinode {

namespace {

bool isEd25519KeyLine(const std::string& line) {
    try {
        parseOpenSSHPublicKey(line);
        return true;
    } catch (const SSHKeyFormatError&) {
        return false;
    }
}

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool allCapabilityNames(const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [](const std::string& name) { return isCapabilityName(name); });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view nextField(std::string_view& text) {
    text = skipBlanks(text);
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end])) ++end;
    std::string_view field = text.substr(0, end);
    text.remove_prefix(end);
    return field;
}

bool keyAt(std::string_view text, const SSHPublicKey& key) {
    const std::string_view type = nextField(text);
    if (type != key.type) return false;
    const auto blob = base64Decode(nextField(text));
    return blob && *blob == key.blob;
}

// The options field of an authorized_keys line ends at the first blank outside double quotes; a quote
// inside quotes is written \".
std::string_view afterOptions(std::string_view text) {
    bool quoted = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!quoted && isBlank(c)) break;
        if (quoted && c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }
    return text.substr(i);
}

// Does this authorized_keys line grant `key`, with or without options in front of it?
bool lineHoldsKey(std::string_view line, const SSHPublicKey& key) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = skipBlanks(line);
    if (line.empty() || line.front() == '#') return false;
    return keyAt(line, key) || keyAt(afterOptions(line), key);
}

bool holdsKey(std::string_view text, const SSHPublicKey& key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (lineHoldsKey(text.substr(0, end), key)) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// One text file: the text and a line feed, 0600 from the first byte, atomically.
void write(const std::string& text, const std::string& path) { writeSecretFile(path, text + "\n", false); }

}  // namespace

std::string WorkerPairingFiles::authorizedKeysLine(const std::string& workerProgram, const PairingHello& coordinator) {
    return "restrict,command=\"" + workerProgram + " --forced\" " + coordinator.sshPublicKey + " harbinode-" +
           coordinator.macID;
}

void WorkerPairingFiles::apply(const PairingHello& coordinator, const std::string& workerID, const std::string& pairID,
                               const std::vector<std::string>& capabilities) const {
    const std::string data = home_ + "/.harbinode";
    const std::string ssh = home_ + "/.ssh";
    createFolders(data, mode_t(0700));
    createFolders(ssh, mode_t(0700));

    if (!coordinator.approvalPublicKey || coordinator.approvalPublicKey->size() != 32) {
        throw RemotePaneError::invalidRequest();
    }
    // The Mac id ends up in the authorized_keys comment, the names on screens, each capability on a line of
    // its own.
    if (holdsLineBreak(coordinator.sshPublicKey) || !coordinator.hasPlainNames() || !allCapabilityNames(capabilities)) {
        throw RemotePaneError::invalidRequest();
    }
    // Only a key the SSH server can use: a pairing must not report success with nothing installed.
    std::optional<SSHPublicKey> key;
    try {
        key = parseOpenSSHPublicKey(coordinator.sshPublicKey);
    } catch (const SSHKeyFormatError&) {
        throw RemotePaneError::invalidRequest();
    }

    write(base64Encode(*coordinator.approvalPublicKey), data + "/owner-approval.pub");
    write(workerID, data + "/worker-id");
    write(pairID, data + "/relay-pair");
    write(joinedLines(capabilities), data + "/allowed-capabilities");

    const std::string authorizedKeys = ssh + "/authorized_keys";
    // Taken as bytes: whatever the file holds, valid UTF-8 or not, stays as it was. It may be a link, as dotfile
    // setups make it, or belong to root; a FIFO or a device there is refused rather than waited on.
    std::string text = readSafeFileIfExists(authorizedKeys, kNamedDocumentRule).value_or("");
    if (holdsKey(text, *key)) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    write(text + authorizedKeysLine(workerProgram_, coordinator), authorizedKeys);
}

CoordinatorPairingFiles::CoordinatorPairingFiles(std::string directory, std::shared_ptr<const Clock> clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

Node CoordinatorPairingFiles::apply(const PairingHello& worker, const std::string& pairID,
                                    const std::vector<std::string>& capabilities,
                                    std::optional<StoredFileProblem>* registryProblem) const {
    if (!worker.username || !matchesWholePattern(*worker.username, "^[A-Za-z0-9._-]{1,64}$")) {
        throw RemotePaneError::invalidRequest();
    }
    if (!matchesWholePattern(worker.macID, "^[a-z0-9-]{1,40}$")) throw RemotePaneError::invalidRequest();
    // Not only the "ssh-ed25519 " prefix: a pin that cannot be read would fail every later call.
    if (!isEd25519KeyLine(worker.sshPublicKey)) throw RemotePaneError::invalidRequest();
    if (!worker.hasPlainNames() || !allCapabilityNames(capabilities)) throw RemotePaneError::invalidRequest();

    createFolders(directory_);
    writeFileAtomically(directory_ + "/" + worker.macID + "-host.pub", worker.sshPublicKey + "\n");

    Node node(worker.macID, worker.displayName, *worker.username + "@" + worker.macID + ".relay", WorkRole::builder,
              TextSet(capabilities), NodeStatus::reachable, clock_->now(), pairID, worker.agentPath);
    PersistentNodeRegistry registry(directory_ + "/" + PersistentNodeRegistry::kFileName);
    if (registryProblem) *registryProblem = registry.loadProblem();
    registry.registerNode(node);
    return node;
}

}  // namespace harbinode
