#include "HarbinodeCore/Capabilities/SSHTargets.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/PrivateFile.hpp"
#include "HarbinodePlatform/Values/AsciiCharacterSet.hpp"

namespace harbinode {

namespace {

constexpr AsciiCharacterSet kSSHLetterOrDigit("A-Za-z0-9");
constexpr AsciiCharacterSet kHostCharacters("A-Za-z0-9.-");
constexpr AsciiCharacterSet kSSHNameCharacters("A-Za-z0-9._-");
constexpr std::string_view kAgentName = "harbinode-agent";

bool isHost(std::string_view text) { return isAsciiName(text, kSSHLetterOrDigit, kHostCharacters, 252); }
bool isUsername(std::string_view text) { return isAsciiName(text, kSSHLetterOrDigit, kSSHNameCharacters, 63); }

// "/", then folder names of name characters each followed by "/", then "harbinode-agent".
bool isWorkerProgramPath(std::string_view path) {
    if (path.size() <= kAgentName.size() || !path.ends_with(kAgentName)) return false;
    std::string_view folders = path.substr(0, path.size() - kAgentName.size());
    if (folders.front() != '/') return false;
    folders.remove_prefix(1);
    while (!folders.empty()) {
        const std::size_t slash = folders.find('/');
        if (slash == std::string_view::npos || slash == 0) return false;
        if (!kSSHNameCharacters.containsAll(folders.substr(0, slash))) return false;
        folders.remove_prefix(slash + 1);
    }
    return true;
}

[[noreturn]] void invalidTarget() {
    throw SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::invalidTarget);
}

bool hasDotComponent(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view component(path.data() + start, end - start);
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

const char* SSHCapabilityTransportError::what() const noexcept {
    // No text of its own: the generic description that names the type and the case number.
    switch (kind_) {
        case Kind::invalidTarget:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 0.)";
        case Kind::payloadTooLarge:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 1.)";
        case Kind::malformedFrame:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 2.)";
        case Kind::untrustedHost:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 3.)";
        case Kind::mismatchedTarget:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 4.)";
        case Kind::timedOut:
            return "The operation couldn\u2019t be completed. (HarbinodeCore.SSHCapabilityTransportError error 5.)";
    }
    return "The operation couldn\u2019t be completed.";
}

SSHTarget SSHTarget::make(std::string host, int port, std::string username, std::string workerProgram,
                                const std::string& approvedWorkerProgram) {
    if (!isHost(host)) invalidTarget();
    if (!isUsername(username)) invalidTarget();
    if (port < 1 || port > 65535) invalidTarget();
    if (!isWorkerProgramPath(workerProgram)) invalidTarget();
    if (workerProgram != approvedWorkerProgram) invalidTarget();
    if (!isWorkerProgramPath(approvedWorkerProgram)) invalidTarget();
    if (hasDotComponent(workerProgram)) invalidTarget();
    return SSHTarget(std::move(host), port, std::move(username), std::move(workerProgram));
}

Json SSHTarget::toJson() const {
    Json json = Json::object();
    json["host"] = host_;
    json["port"] = port_;
    json["username"] = username_;
    json["workerProgram"] = workerProgram_;
    return json;
}

SSHTarget SSHTarget::fromJson(const Json& json) {
    requireObject(json, "SSHMacTarget");
    std::int64_t port = requireInt64(json, "port");
    if (port < INT32_MIN || port > INT32_MAX) throw JsonDecodeError("port: number out of range");
    return SSHTarget(requireString(json, "host"), static_cast<int>(port), requireString(json, "username"),
                        requireString(json, "workerProgram"));
}

SSHHostKeyPin SSHHostKeyPin::make(std::string_view openSSHKey) {
    return SSHHostKeyPin(parseOpenSSHPublicKey(openSSHKey));
}

Ed25519PrivateKey SSHDevelopmentIdentityStore::privateKey() const {
    PrivateFileRead existing = readPrivateFile(path_);
    switch (existing.status) {
        case PrivateFileRead::Status::refused:
            invalidTarget();
        case PrivateFileRead::Status::read:
            return Ed25519PrivateKey::fromRaw(bytesOf(existing.contents));
        case PrivateFileRead::Status::missing:
            break;
    }
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    createFolders(parentFolder(path_), mode_t(0700));
    writeSecretFile(path_, stringOf(key.rawRepresentation()), false);
    return key;
}

std::string SSHDevelopmentIdentityStore::openSSHPublicKey() const {
    return openSSHPublicKeyLine(ed25519SSHPublicKey(privateKey().publicKey()));
}

}  // namespace harbinode
