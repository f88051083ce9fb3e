#pragma once
// One commit of a local git repository, copied to a worker as the tar archive of exactly that commit's tree.
// Its name and commit go unescaped into a worker path, the agent's command line and a launch plan, so both are
// checked when the value is made.
#include "HarbinodeCore/Capabilities/SSHProgram.hpp"  // ProcessStartError
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/System/Process.hpp"

#include <string>

namespace harbinode {

class CommitSnapshot {
public:
    static constexpr const char* kGitProgram = "/usr/bin/git";

    // The commit must be exactly 40 lower-case hex digits (not trimmed), then the repository folder's last path
    // component 1 to 80 of A-Z, a-z, 0-9, "_", "." and "-". Throws RemotePaneError(invalidRequest).
    CommitSnapshot(std::string repository, std::string commit);

    // The snapshot of the repository's current HEAD ("git rev-parse HEAD", trimmed). git's failure (not a
    // repository, no commit yet) is RemotePaneError; a git that cannot be started throws ProcessStartError.
    static CommitSnapshot head(const std::string& repository, ProcessRunner& runner);

    const std::string& repository() const { return repository_; }
    const std::string& name() const { return name_; }
    const std::string& commit() const { return commit_; }
    std::string shortCommit() const { return commit_.substr(0, 7); }
    // /home/<user>/.harbinode/snapshots/<name>-<commit>
    std::string remoteDirectory(const std::string& username) const;

    // "git archive --format=tar" of the commit, made on a thread of its own while this one waits, then handed
    // to the connection for the worker's snapshot folder. Errors of either pass through unchanged.
    void upload(const NodeConnectionInterface& connection, ProcessRunner& runner) const;

    // The tar stream of the commit's tree: committed files only, no repository metadata.
    Bytes archive(ProcessRunner& runner) const;

    bool operator==(const CommitSnapshot&) const = default;

private:
    std::string repository_;
    std::string name_;
    std::string commit_;
};

}  // namespace harbinode
