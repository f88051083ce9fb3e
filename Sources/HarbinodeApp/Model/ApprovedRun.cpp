/*
 * Runs one pending action on the node it names and turns the outcome into a JobReceipt. The
 * action's kind picks the path: one signed request that lists tmux panes, or a Swift test job
 * built from the action's snapshot. Exceptions from connecting, signing, sending or running the
 * job are caught and become failed receipts with a sentence for the user. Both paths build their
 * receipts through one helper, so ID, time, title and node names are filled in the same way.
 */
#include "HarbinodeApp/Model/ApprovedRun.hpp"

#include "HarbinodeApp/Runtime/MainThread.hpp"

#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include <exception>

namespace harbinode {

namespace {

// "<session> · <command> · <directory>" per pane, in the topology's order; no lines without one.
std::vector<std::string> paneLines(const TmuxCommandAcknowledgement& acknowledgement) {
    std::vector<std::string> lines;
    // Both the observation and its topology can be absent, so each is checked before the loop
    // dereferences them.
    if (!acknowledgement.observation || !acknowledgement.observation->topology()) return lines;
    for (const TmuxPaneSnapshot& pane : acknowledgement.observation->topology()->panes())
        lines.push_back(pane.pane.session().value() + " \u00B7 " + pane.currentCommand + " \u00B7 " +
                        pane.currentDirectory);
    return lines;
}

}  // namespace

ApprovedRun::ApprovedRun(Services services) : services_(std::move(services)) {}

std::string ApprovedRun::unreachedMessage(const std::string& nodeName, const std::string& error) {
    return "Couldn't reach " + nodeName +
           ", so nothing ran. Check that Harbinode is open there with Take jobs on, then ask again. (" + error + ")";
}

std::string ApprovedRun::stoppedMessage(const std::string& nodeName, const std::string& error) {
    return "Stopped before the tests finished. Check that " + nodeName + " is reachable, then ask again. (" +
           error + ")";
}

JobReceipt ApprovedRun::run(const PendingAction& action, const Progress& progress) const {
    const std::string source = services_.routes->localNodeID();
    switch (action.kind) {
        case PendingAction::Kind::observePanes:
            return observePanes(action, source);
        case PendingAction::Kind::buildTest:
            return buildTest(action, source, progress);
    }
    // Reached only if kind holds a value outside the two cases; it then lists panes rather than
    // starting a build.
    return observePanes(action, source);
}

JobReceipt ApprovedRun::receipt(const PendingAction& action, const std::string& source,
                                std::optional<std::string> commit, bool succeeded, std::string message,
                                std::vector<std::string> detail) const {
    // Each call draws a new random ID, so running the same action twice gives two distinct
    // receipts. agentRequestID ties the receipt back to the request in the action.
    return JobReceipt(Uuid::random(), action.title, source, action.node.displayName(), std::move(commit), succeeded,
                      std::move(message), std::move(detail), services_.clock->now(), action.agentRequestID,
                      std::nullopt);
}

JobReceipt ApprovedRun::observePanes(const PendingAction& action, const std::string& source) const {
    // Declared outside the try so that the final receipt is built after it: an exception while
    // formatting panes is not reported as an unreached node.
    std::optional<TmuxCommandAcknowledgement> acknowledgement;
    try {
        const auto connection = services_.routes->connect(action.node);
        const CapabilityApprovalSigner signer = services_.signer();
        acknowledgement = connection->send(TmuxOperation::observePanes(), kPaneSession, kPaneWindow, std::nullopt,
                                           std::nullopt, source, signer);
    } catch (...) {
        return receipt(action, source, std::nullopt, false,
                       unreachedMessage(action.node.displayName(), describeFailure(std::current_exception())), {});
    }
    // The acknowledgement is set here, since the catch returns. Any state but completed gives a
    // failed receipt that still keeps the acknowledgement's message and any pane lines.
    return receipt(action, source, std::nullopt, acknowledgement->state == TmuxCommandState::completed,
                   acknowledgement->message, paneLines(*acknowledgement));
}

JobReceipt ApprovedRun::buildTest(const PendingAction& action, const std::string& source,
                                  const Progress& progress) const {
    const std::string nodeName = action.node.displayName();
    // A build-and-test action always carries its snapshot; without one nothing can be copied.
    const std::optional<std::string> commit =
        action.snapshot ? std::optional<std::string>(action.snapshot->commit()) : std::nullopt;
    SwiftTestSummary summary;
    try {
        // Thrown inside the try, so a missing snapshot ends as a stopped receipt with no commit,
        // and no connection is opened.
        if (!action.snapshot) throw std::invalid_argument("The action names no commit to build.");
        const RemoteSwiftTestJob job(*action.snapshot, services_.routes->connect(action.node), source,
                                     services_.signer(), services_.clock, services_.processes);
        summary = job.run(kBuildTimeout, kBuildPoll, progress);
    } catch (...) {
        return receipt(action, source, commit, false,
                       stoppedMessage(nodeName, describeFailure(std::current_exception())), {});
    }
    // A job that ran out of time stopped before the tests finished, like one that failed on the way.
    if (!summary.passed && summary.headline == RemoteSwiftTestJob::timeoutHeadline(kBuildTimeout))
        return receipt(action, source, commit, false, stoppedMessage(nodeName, summary.headline), {});
    // Failing tests also end here, with the summary's headline as the message. Only this receipt
    // carries the routing lines; the stopped ones have no detail.
    return receipt(action, source, commit, summary.passed, summary.headline, action.routing);
}

}  // namespace harbinode
