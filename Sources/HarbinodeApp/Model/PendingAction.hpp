#pragma once
// The one action that waits for the owner's yes or no. Its id, as upper-case UUID text, is also the id of its
// approval notice and of the approval a paired phone signs.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <optional>
#include <string>
#include <vector>

namespace harbinode {

struct PendingAction {
    enum class Kind { buildTest, observePanes };

    Uuid id;
    Kind kind;
    std::optional<CommitSnapshot> snapshot;  // what a build-and-test builds; absent for a look at panes
    std::string title;
    std::string summary;
    Node node;  // the target
    std::vector<std::string> routing;  // the best-node reasons, chosen node first; empty otherwise
    std::optional<Uuid> agentRequestID;  // the agent request this answers; absent for the owner's own

    // "Build and test <name> on <node>" / "Commit <short> only · swift test · visible in tmux on <node>".
    static PendingAction buildTest(CommitSnapshot snapshot, Node node);
    // The same title; the summary is the chosen node's reason, and every reason is kept.
    static PendingAction buildTestOnBestNode(CommitSnapshot snapshot, Node node, std::vector<std::string> reasons);
    // "Look at <node>'s terminal panes" / "Read-only · tmux session harbinode · <node>".
    static PendingAction observePanes(Node node);

    // Without a request: unchanged. With one: a fresh id, the request's id, and the summary led by
    // "Asked by <agent>[: <reason>] · ".
    PendingAction askedBy(const std::optional<AgentJobRequest>& request) const;

    // The id of its approval notice.
    std::string noticeID() const { return id.upperString(); }

    bool operator==(const PendingAction&) const = default;
};

}  // namespace harbinode
