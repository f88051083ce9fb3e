#pragma once
// What an approved action does on its target, turned into the one receipt it leaves: a read-only look at the
// panes of tmux session "harbinode", or `swift test` of a commit. Every failure on the way (no route, no signing
// key, the worker unreachable, the job stopped or timed out) is a failed receipt that says so; nothing is signed
// here. Blocks on the network: run it off the main thread.
#include "HarbinodeApp/Model/NodeRoutes.hpp"
#include "HarbinodeApp/Model/PendingAction.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace harbinode {

class ApprovedRun {
public:
    static constexpr const char* kPaneSession = "harbinode";
    static constexpr const char* kPaneWindow = "handoff";
    static constexpr std::chrono::seconds kBuildTimeout{1800};
    static constexpr std::chrono::seconds kBuildPoll{10};

    struct Services {
        std::shared_ptr<NodeRoutes> routes;
        std::function<CapabilityApprovalSigner()> signer;  // throws when the owner's key cannot be had
        std::shared_ptr<Clock> clock;                      // finishing times, the job's waits
        std::shared_ptr<ProcessRunner> processes;          // git, for the snapshot upload
    };
    // A line of the job's progress, from the running thread.
    using Progress = std::function<void(const std::string& line)>;

    explicit ApprovedRun(Services services);

    // The receipt of `action`: a fresh id, its title, this machine's id, the target's name, the finishing time
    // and the action's agent request. Throws only what no failed receipt can describe (memory).
    JobReceipt run(const PendingAction& action, const Progress& progress) const;

    // The receipt's message when the action never reached an answer.
    static std::string unreachedMessage(const std::string& nodeName, const std::string& error);
    static std::string stoppedMessage(const std::string& nodeName, const std::string& error);

private:
    JobReceipt observePanes(const PendingAction& action, const std::string& source) const;
    JobReceipt buildTest(const PendingAction& action, const std::string& source, const Progress& progress) const;
    JobReceipt receipt(const PendingAction& action, const std::string& source, std::optional<std::string> commit,
                       bool succeeded, std::string message, std::vector<std::string> detail) const;

    Services services_;
};

}  // namespace harbinode
