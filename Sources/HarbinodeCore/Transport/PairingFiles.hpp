#pragma once
// The files that make a pairing last. The worker side lets its SSH server and agent accept the coordinator:
// the owner's approval key, its worker id, the relay pair id, the allowed capabilities and a restricted
// authorized_keys line whose forced command runs the agent. The coordinator side pins the worker's host key
// and registers the worker, reached through the relay.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeLink/PairingHello.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

class WorkerPairingFiles {
public:
    // `workerProgram` is this worker's agent, absolute; the caller supplies it.
    WorkerPairingFiles(std::string home, std::string workerProgram)
        : home_(std::move(home)), workerProgram_(std::move(workerProgram)) {}

    const std::string& home() const { return home_; }
    const std::string& workerProgram() const { return workerProgram_; }

    // Makes ~/.harbinode/ and ~/.ssh/ (0700 when made here), checks the coordinator's hello, then writes
    // owner-approval.pub, worker-id, relay-pair and allowed-capabilities, each its text and a line feed, 0600
    // from the first byte, atomically; then adds the coordinator's line to ~/.ssh/authorized_keys unless a line
    // there already holds the coordinator's key (that line is left as it is).
    //
    // Throws RemotePaneError::invalidRequest before any file is written when the approval key is missing or
    // not 32 bytes, when the key line holds a carriage return or line feed, when the hello's names fail
    // hasPlainNames(), when a capability is not a capability name (isCapabilityName), or when the key
    // line is not one well-formed "ssh-ed25519 <base64 blob>" key whose blob parses (a comment may follow).
    // File errors are FileError; files written before the failing one stay.
    void apply(const PairingHello& coordinator, const std::string& workerID, const std::string& pairID,
               const std::vector<std::string>& capabilities) const;

    // restrict,command="<workerProgram> --forced" <coordinator's sshPublicKey> harbinode-<coordinator's macID>
    static std::string authorizedKeysLine(const std::string& workerProgram, const PairingHello& coordinator);

private:
    std::string home_;
    std::string workerProgram_;
};

class CoordinatorPairingFiles {
public:
    // `directory` is the coordinator's data folder (~/.harbinode/ in the programs); the clock dates lastSeen.
    CoordinatorPairingFiles(std::string directory, std::shared_ptr<const Clock> clock);

    const std::string& directory() const { return directory_; }

    // Checks the worker's hello, in this order: a user name matching ^[A-Za-z0-9._-]{1,64}$, a Mac id
    // matching ^[a-z0-9-]{1,40}$, a host key line that is one well-formed "ssh-ed25519 <base64 blob>" key (a
    // comment may follow), then names that pass hasPlainNames() and capabilities that are capability names;
    // any other throws RemotePaneError::invalidRequest before anything is written. Then makes the folder
    // (default permissions), writes "<macID>-host.pub" (the key line and a line feed, atomically), and
    // registers the worker in targets.json, replacing a node with its id: endpoint "<user>@<macID>.relay",
    // role builder, the capabilities, reachable, seen now, the pair id and the hello's agent path. Returns
    // that node. File errors are FileError; the host key stays written when the registry write fails. A
    // registry file that did not load (and was set aside) is told in `registryProblem` when given.
    Node apply(const PairingHello& worker, const std::string& pairID, const std::vector<std::string>& capabilities,
               std::optional<StoredFileProblem>* registryProblem = nullptr) const;

private:
    std::string directory_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace harbinode
