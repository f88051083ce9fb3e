/*
 * Checks and carries what an SSH connection needs: where to go, which host key to accept and the
 * client's own key. SSHTarget::make runs its rules in a fixed order and stops at the first one
 * broken, which invalidTarget turns into an error. Targets read by fromJson take a path of their
 * own, which checks types and the integer range of the port but not those rules. The identity
 * store goes back to its key file on each request and generates a key when the file is missing.
 */
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/PrivateFile.hpp"
#include "HarbinodePlatform/Values/AsciiCharacterSet.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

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
    // The path must be longer than the agent name, so the folder part has at least one character
    // and front() below is defined.
    if (path.size() <= kAgentName.size() || !path.ends_with(kAgentName)) return false;
    std::string_view folders = path.substr(0, path.size() - kAgentName.size());
    if (folders.front() != '/') return false;
    folders.remove_prefix(1);
    // Takes one folder off the front per pass: "/opt/bin/harbinode-agent" leaves "opt/bin/", then
    // "bin/", then nothing. "/harbinode-agent" has no folders left here and passes at once.
    while (!folders.empty()) {
        const std::size_t slash = folders.find('/');
        // A slash at 0 is an empty folder, as in "/opt//harbinode-agent". No slash means the file
        // name merely ends in the agent name: "/opt/my-harbinode-agent" leaves "my-" and is
        // refused.
        if (slash == std::string_view::npos || slash == 0) return false;
        // The character set includes the dot, so "." and ".." get through here; hasDotComponent is
        // what catches them.
        if (!kSSHNameCharacters.containsAll(folders.substr(0, slash))) return false;
        folders.remove_prefix(slash + 1);
    }
    return true;
}

[[noreturn]] void invalidTarget(const std::string& description) {
    throw SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::invalidTarget, description);
}

// A value from the command line or a registry, shown as one visible line.
std::string shownTargetValue(std::string_view value) { return "\u201C" + visibleControlCharacters(value) + "\u201D"; }

// Compares whole components, so "/opt/../x" is caught while "/opt/a..b/x" is not. The loop runs up
// to and including path.size(), which gives a last component its turn even when it is empty; start
// then moves past the end and stops the loop.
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

// Textual only, without asking the file system: "key" gives ".", "/key" gives "/" and "/a/key"
// gives "/a".
std::string parentFolder(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

const char* SSHCapabilityTransportError::description(Kind kind) noexcept {
    switch (kind) {
        case Kind::invalidTarget:
            return "The SSH target is not valid: it takes a host name, a user name, a port from 1 to 65535 and the "
                   "absolute path of harbinode-agent on the worker.";
        case Kind::payloadTooLarge:
            return "The message is larger than an SSH capability frame or reply may carry.";
        case Kind::malformedFrame:
            return "The bytes are not one SSH capability frame (a 4-byte length and exactly that many bytes).";
        case Kind::untrustedHost:
            return "The worker presented an SSH host key other than the one pinned at pairing; if its SSH server's "
                   "key changed, pair it again. Nothing was sent.";
        case Kind::mismatchedTarget:
            return "The request is addressed to another worker than this one, so it was not run.";
        case Kind::timedOut:
            return "The worker did not answer in time.";
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return "The SSH transport failed.";
}

SSHTarget SSHTarget::make(std::string host, int port, std::string username, std::string workerProgram,
                                const std::string& approvedWorkerProgram) {
    if (!isHost(host)) {
        invalidTarget(shownTargetValue(host) +
                      " is not an SSH host name (letters, digits, \".\" and \"-\", starting with a letter or digit).");
    }
    if (!isUsername(username)) {
        invalidTarget(shownTargetValue(username) + " is not a user name SSH can log in as (letters, digits, \".\", "
                                                   "\"_\" and \"-\", starting with a letter or digit).");
    }
    if (port < 1 || port > 65535) invalidTarget(std::to_string(port) + " is not an SSH port (1 to 65535).");
    const std::string programRule =
        " is not the absolute path of harbinode-agent (folders of letters, digits, \".\", \"_\" and \"-\").";
    if (!isWorkerProgramPath(workerProgram)) {
        invalidTarget("The worker program " + shownTargetValue(workerProgram) + programRule);
    }
    // Compared as exact text, so a different spelling of the same file is refused too.
    if (workerProgram != approvedWorkerProgram) {
        invalidTarget("The worker program " + shownTargetValue(workerProgram) + " is not the approved one, " +
                      shownTargetValue(approvedWorkerProgram) + ".");
    }
    if (!isWorkerProgramPath(approvedWorkerProgram)) {
        invalidTarget("The approved worker program " + shownTargetValue(approvedWorkerProgram) + programRule);
    }
    // The two paths are equal by now, so looking at one covers the approved path as well.
    if (hasDotComponent(workerProgram)) {
        invalidTarget("The worker program " + shownTargetValue(workerProgram) +
                      " may not hold \".\" or \"..\" folders.");
    }
    // The strings are moved only here, after the last check, because the error texts above still
    // need their values.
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
    // Read as 64 bits and checked before the cast, which would otherwise wrap: 4294967318 would
    // turn into port 22. This is the range of the integer type, so 70000 still passes, unlike in
    // make.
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
    // Only a missing file leads on to key generation. A refused file ends in the throw, since
    // overwriting it would destroy a key that may be in use; invalidTarget never returns, so that
    // case cannot fall into the next.
    switch (existing.status) {
        case PrivateFileRead::Status::refused:
            invalidTarget("The SSH client key " + path_ +
                          " must be a regular file of this user's with mode 0600; it was left as it is.");
        case PrivateFileRead::Status::read:
            return Ed25519PrivateKey::fromRaw(bytesOf(existing.contents));
        case PrivateFileRead::Status::missing:
            break;
    }
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    // The folder has to exist before the file can be written. The key is returned only after the
    // write, so a failed write that throws hands out no key that a later call could not read back.
    createFolders(parentFolder(path_), mode_t(0700));
    writeSecretFile(path_, stringOf(key.rawRepresentation()), false);
    return key;
}

std::string SSHDevelopmentIdentityStore::openSSHPublicKey() const {
    return openSSHPublicKeyLine(ed25519SSHPublicKey(privateKey().publicKey()));
}

}  // namespace harbinode
