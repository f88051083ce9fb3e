#pragma once
// The app's one model: the paired nodes and what is known of them, the one action waiting for the owner, the
// status line, how the last typed request was read, and the signed receipts. It lives on the main thread (see
// Runtime/MainThread.hpp): views read its properties and subscribe to them, and only main-thread code writes them.
// Work that starts a child process or waits on the network (manifests, load reports, git, the planner) runs in
// the background, and so does reading what grows with the owner's history (the stores, the agent inbox); the model
// writes the results back on the main thread.
//
// Operations that wait take an optional `done`, run on the main thread once the operation has finished (before
// the call returns when nothing had to wait). None of them throws: failures end in `progress` or `problems`.
#include "HarbinodeApp/Model/LoadReportSource.hpp"
#include "HarbinodeApp/Model/NodeRoutes.hpp"
#include "HarbinodeApp/Model/PendingAction.hpp"
#include "HarbinodeApp/Runtime/Property.hpp"
#include "HarbinodeApp/Services/Notifier.hpp"
#include "HarbinodeCore/Fleet/MachineManifest.hpp"
#include "HarbinodeCore/Fleet/ManifestCollector.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Fleet/NodeRouter.hpp"
#include "HarbinodeCore/Fleet/ToolCatalog.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Inbox/AgentJobInboxCache.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodePlatform/Desktop/FolderChooser.hpp"
#include "HarbinodePlatform/Desktop/LanguageModel.hpp"
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"
#include "HarbinodePlatform/Desktop/Speaker.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace harbinode {

class MenuBarModel {
public:
    // Every pointer is required; the app passes the real ones.
    struct Services {
        std::shared_ptr<ProcessRunner> processes;  // the diagnostic script, ssh, git
        SSHProgram ssh;                            // the SSH client that checks a node
        std::vector<ToolDescriptor> toolCatalog = ToolCatalog::entries();
        std::shared_ptr<LoadReportSource> loadReports;
        std::shared_ptr<Notifier> notifier;
        std::shared_ptr<Speaker> speaker;
        std::shared_ptr<FolderChooser> folderChooser;
        std::shared_ptr<LanguageModel> languageModel;  // UnavailableLanguageModel on Linux
        std::shared_ptr<Clock> clock;
        // Approval and receipts.
        std::shared_ptr<OwnerAuthenticator> authenticator;  // PolkitOwnerAuthenticator on Linux
        std::shared_ptr<SecretStore> secrets;               // the owner's signing key (systemSecretStore())
        std::shared_ptr<NodeRoutes> routes;                 // NodeConnectionRoutes over the data folder
    };
    using Done = std::function<void()>;

    static constexpr const char* kRegistryFileName = "targets.json";
    static constexpr const char* kReceiptsFileName = "signed-receipts.json";

    // Starts reading the registry and the receipt store of `dataFolder` in the background (unreadable files give
    // empty ones); reads nothing else. Throws std::invalid_argument when a service is missing.
    MenuBarModel(std::string dataFolder, Services services);
    ~MenuBarModel();
    MenuBarModel(const MenuBarModel&) = delete;
    MenuBarModel& operator=(const MenuBarModel&) = delete;

    // --- State. A write of an equal value tells nobody; `pending` tells on every write. ---
    Property<std::optional<MachineManifest>> thisNode;          // this machine's manifest, once read
    Property<std::vector<Node>> nodes;                          // the paired nodes, by display name
    Property<std::map<std::string, MachineManifest>> manifests; // by node id: the last manifest a check read
    Property<std::map<std::string, std::string>> problems;      // by node id: why the last check failed
    Property<std::set<std::string>> checking;                   // node ids whose check is running
    AlwaysNotifyingProperty<std::optional<PendingAction>> pending;
    Property<bool> isSending{false};                            // an approved action is running
    Property<std::optional<std::string>> progress;              // the one status line
    Property<std::optional<std::string>> lastPlanNote;          // "Read by <planner>"
    Property<std::deque<SignedJobReceipt>> receipts;            // newest first (a new one goes in front at once)
    Property<bool> loaded{false};                               // the nodes and the receipts have been read once
    // Stored files that did not load in this run: which file, whether it was set aside (under what name) or left
    // as it is, what is missing, and why.
    Property<std::vector<std::string>> fileProblems;

    const std::string& dataFolder() const { return dataFolder_; }
    // The stores, once read (see afterStoresRead).
    PersistentNodeRegistry& registry() { return *registry_; }
    SignedReceiptStore& receiptStore() { return *receiptStore_; }

    // --- Loading and checks ---
    // Runs `done` once the registry and the receipt store have been read (at once when they have).
    void afterStoresRead(Done done);
    // Nodes from the registry, receipts from the store (by finishedAt, later first; equal times keep the store's
    // order), and, until it has once succeeded, this machine's manifest from the diagnostic script. The files are
    // read in the background, after the stores; the main thread only takes what was read. A kept receipt joins
    // the list in front as it is kept, so the store is listed again only when it holds others than are shown.
    void load(Done done = {});
    // Runs the diagnostic script on the node's endpoint over SSH; a failure sets the node's problem text and
    // keeps its earlier manifest. Checks of several nodes, or of one node twice, may run at once.
    void check(const Node& node, Done done = {});

    // --- Remembered projects ---
    // The remembered folders that are still git checkouts, newest first.
    std::vector<std::string> rememberedProjects() const;
    void remember(const std::string& folder);

    // --- Asking and proposals ---
    // Makes `action` the pending one (replacing any other, whose notice stays); posts its approval notice,
    // under its id, when `notify` is set.
    void requestApproval(PendingAction action, bool notify);
    // Takes the notice of that action away (approve, decline, a withdrawn agent request).
    void withdrawApprovalNotice(const PendingAction& action);
    // Without a folder the owner is asked to choose one. The folder is remembered before its commit is read.
    // A notice is posted only when an agent asked.
    void proposeBuildTest(const Node& node, std::optional<std::string> folder,
                          std::optional<AgentJobRequest> agent, Done done = {});
    void proposeObservePanes(const Node& node, std::optional<AgentJobRequest> agent);
    // Asks every paired node for its load at once and proposes the build on the one the router chooses.
    void proposeBuildTestOnBestNode(std::optional<std::string> folder, std::optional<AgentJobRequest> agent,
                                    Done done = {});
    // A typed request: planned, resolved against the nodes and the remembered projects, then acted on.
    void ask(const std::string& text, Done done = {});
    // Asks the nodes one after the other, shows their lines joined and speaks them.
    void tellStatus(std::vector<Node> nodes, Done done = {});

    // --- Approval, the remote run and receipts ---
    // The owner's yes to the pending action. `phoneApproved` is the id a paired phone signed: the action runs
    // only when it is the pending one's, and without asking the owner here; otherwise the owner authenticates
    // first. One run per action: a second approval of the same action while the first is under way does
    // nothing. Every run that starts ends in one signed receipt (saved, exported as PDF and JSON, shown,
    // notified) and, for an agent's request, its answer; `done` runs when the approval is over. The receipt is
    // signed, saved and exported in the background; the main thread then shows it, posts its notice and answers.
    void approve(std::optional<Uuid> phoneApproved = std::nullopt, Done done = {});
    // The owner's no: the notice goes, an asking agent is answered "declined", nothing is pending. A decline
    // while the owner is authenticating ends that approval too.
    void decline();
    // A button on a notice: "Approve" or "Decline" on the pending action's approval notice; anything else
    // (an older notice, nothing pending, a click on the notice itself, "Decline" while the action is being
    // sent) does nothing. The model listens to its notifier from the start.
    void respondToNotification(const std::string& notificationID, const std::string& actionID);

    // --- Agent requests ---
    // The inbox outside agents file their requests in: <data folder>/agent-jobs, open for an hour.
    const AgentJobInbox& agentInbox() const { return agentInbox_; }
    // One pass: drops the card of a request answered or withdrawn meanwhile (unless it is being sent) and, when
    // nothing is pending or being sent, turns the oldest open request into a proposal or rejects it with one
    // reason. Requests already settled in this run of the app are skipped. The inbox is read in the background
    // (a file unchanged since the last pass is not decoded again); the main thread decides and writes. A pass
    // asked for while another runs starts when that one ends.
    void runAgentRequestPass(Done done = {});
    // A pass now and then 2 seconds after each pass ends, for the life of the model.
    void watchAgentRequests();
    // Writes <data folder>/receipt-signer.pub with the owner's public key. False, writing nothing, when the
    // key cannot be had or the file cannot be written.
    bool publishReceiptSignerKey();
    // The same off the main thread, since the keyring may first ask the owner to unlock or create it; `done`
    // runs on the main thread afterwards, whatever came of it.
    void publishReceiptSignerKeyInBackground(Done done);

private:
    // --- Approval, the remote run and receipts ---
    void authenticated(const PendingAction& action, Done done);
    void runApproved(const PendingAction& action, Done done);
    // What keeping a receipt came to: the signed receipt, absent when it could not be signed or saved, and the
    // line the status should keep (why nothing was saved, or that the PDF is missing).
    struct Kept {
        std::optional<SignedJobReceipt> signed_;
        std::optional<std::string> warning;
    };
    // Signs, saves and exports in the background, once the store has been read; then, on the main thread, shows
    // and notifies a receipt that was saved and hands over what came of it.
    void keep(const JobReceipt& receipt, std::function<void(Kept)> then);
    void answerAgent(const PendingAction& action, const std::optional<SignedJobReceipt>& signed_);
    // The closing step of every run.
    void close(std::optional<std::string> warning);
    CapabilityApprovalSigner ownerSigner() const;
    // Adds the line of a stored file that did not load, once.
    void noteFileProblem(const std::optional<StoredFileProblem>& problem, const std::string& fileName,
                         const char* whatIsMissing);

    // --- Loading ---
    struct Stores;
    struct Lists;
    void readStores();
    void readLists(Done done);
    void loadThisNode(Done done);

    // --- Agent requests ---
    struct InboxLook;
    void dropWithdrawnAgentCard(const Uuid& requestID);
    void surfaceNextAgentRequest(std::vector<AgentJobRequest> open, Done done);
    void endAgentRequestPass(Done done);
    void proposeAgentRequest(const AgentJobRequest& request, Done done);
    void settleAgentRequest(const AgentJobRequest& request);
    void scheduleAgentRequestPass();

    struct Collector;

    std::optional<std::string> chooseProject(std::optional<std::string> folder, const std::string& message);
    void readCommit(const std::string& folder, std::function<void(std::optional<CommitSnapshot>)> then);
    void surveyLoads(std::function<void(std::vector<RoutingCandidate>)> then);
    void tellNextStatus(std::shared_ptr<std::vector<Node>> asked, std::shared_ptr<std::vector<std::string>> lines,
                        Done done);
    void act(const RequestPlan& plan, const std::vector<std::string>& projects, Done done);

    const std::string dataFolder_;
    Services services_;
    std::shared_ptr<const Collector> collector_;
    // Read in the background at construction; absent until then.
    std::shared_ptr<PersistentNodeRegistry> registry_;
    std::shared_ptr<SignedReceiptStore> receiptStore_;
    std::vector<Done> waitingForStores_;
    bool readingLists_ = false;
    std::vector<Done> waitingForLists_;
    bool readingThisNode_ = false;
    std::vector<Done> waitingForThisNode_;
    // Approval: actions between approve() and their end, and those a decline ended while the owner was
    // being asked.
    std::set<Uuid> approving_;
    std::set<Uuid> endedWhileAuthenticating_;
    // Agent requests: the inbox, and the ids surfaced and settled (or whose answer failed) in this run, which
    // are never surfaced again.
    AgentJobInbox agentInbox_;
    // The inbox as the loop reads it in the background, pass after pass.
    std::shared_ptr<AgentJobInboxCache> agentInboxCache_;
    std::set<Uuid> settledAgentRequests_;
    bool watchingAgentRequests_ = false;
    // One pass at a time: a pass asked for while one runs starts when it ends.
    bool agentPassRunning_ = false;
    std::vector<Done> waitingAgentPasses_;
    // Results of background work are dropped once the model is gone.
    QObject lifetime_;
};

}  // namespace harbinode
