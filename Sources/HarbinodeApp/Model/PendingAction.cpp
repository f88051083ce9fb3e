/*
 * Builds the actions that wait for the owner's yes or no, with the title and summary shown for
 * them. Each builder draws a random id, and askedBy() turns a built action into one that answers
 * an agent's request.
 */
#include "HarbinodeApp/Model/PendingAction.hpp"

namespace harbinode {

namespace {
constexpr const char* kDot = " \u00B7 ";
}

PendingAction PendingAction::buildTest(CommitSnapshot snapshot, Node node) {
    // The texts are put together before node is moved into the result, because name may refer into
    // it.
    const std::string& name = node.displayName();
    std::string title = "Build and test " + snapshot.name() + " on " + name;
    std::string summary = "Commit " + snapshot.shortCommit() + " only" + kDot + "swift test" + kDot +
                          "visible in tmux on " + name;
    return PendingAction{Uuid::random(), Kind::buildTest,       std::move(snapshot), std::move(title),
                         std::move(summary), std::move(node), {},                  std::nullopt};
}

PendingAction PendingAction::buildTestOnBestNode(CommitSnapshot snapshot, Node node, std::vector<std::string> reasons) {
    std::string title = "Build and test " + snapshot.name() + " on " + node.displayName();
    // Copied before reasons is moved below; an empty list gives an empty summary.
    std::string summary = reasons.empty() ? std::string() : reasons.front();
    return PendingAction{Uuid::random(), Kind::buildTest,  std::move(snapshot), std::move(title),
                         std::move(summary), std::move(node), std::move(reasons), std::nullopt};
}

PendingAction PendingAction::observePanes(Node node) {
    const std::string& name = node.displayName();
    std::string title = "Look at " + name + "'s terminal panes";
    std::string summary = std::string("Read-only") + kDot + "tmux session harbinode" + kDot + name;
    return PendingAction{Uuid::random(), Kind::observePanes, std::nullopt, std::move(title),
                         std::move(summary), std::move(node),   {},           std::nullopt};
}

PendingAction PendingAction::askedBy(const std::optional<AgentJobRequest>& request) const {
    if (!request) return *this;
    // Works on a copy, so this action keeps its own id and summary. With agent "helper", reason
    // "nightly" and summary "S", the copy reads "Asked by helper: nightly · S"; without a reason,
    // "Asked by helper · S".
    PendingAction asked = *this;
    asked.id = Uuid::random();
    asked.agentRequestID = request->id();
    std::string lead = "Asked by " + request->agent();
    if (request->reason()) lead += ": " + *request->reason();
    asked.summary = lead + kDot + summary;
    return asked;
}

}  // namespace harbinode
