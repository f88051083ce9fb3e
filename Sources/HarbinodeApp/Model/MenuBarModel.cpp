/*
 * Turns typed requests, menu choices and the requests agents leave in the inbox into a pending
 * action, has the owner approve it, runs it and keeps the signed receipt. The usual path is a
 * propose method, requestApproval, approve, authenticated, runApproved, keep, then answerAgent and
 * close; the watched inbox feeds the same path through surfaceNextAgentRequest. Slow work goes to
 * runInBackground, whose first function uses captured copies and shared pointers, and whose second
 * takes the result and changes the members. Both stores must have been read before lists are shown
 * or a receipt is saved, which afterStoresRead ensures. A Done callback marks the end of a step,
 * on its early exits too, because passes and loads wait on it.
 */
#include "HarbinodeApp/Model/MenuBarModel.hpp"

#include "HarbinodeApp/Model/ApprovedRun.hpp"
#include "HarbinodeApp/Model/Planner.hpp"
#include "HarbinodeApp/Model/RememberedProjects.hpp"
#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodeApp/Services/OwnerSigningKey.hpp"
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeApp/Services/ReceiptSignerKey.hpp"
#include "HarbinodeCore/Records/JobNotice.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace harbinode {

namespace {

constexpr const char* kNotACheckout = "That folder is not a git checkout with a commit.";
constexpr const char* kPairFirst = "Pair a Mac first.";
constexpr const char* kReading = "Reading your request\u2026";

// The separator goes between parts, not after the last: {"a", "b"} with "; " gives "a; b", and an
// empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::string unreachable(const Node& node) {
    return "Can't reach " + node.displayName() +
           ". Check that Harbinode is open there and its SSH server is on, then check again.";
}

// English agreement: "1 Mac", "3 Macs", "0 Macs".
std::string askingHowBusy(std::size_t count) {
    return "Asking " + std::to_string(count) + (count == 1 ? " Mac" : " Macs") + " how busy they are\u2026";
}

// Off the main thread: a year of receipts takes a second or more to list and sort. The order is found first and
// each receipt copied once, into its place.
std::deque<SignedJobReceipt> newestFirst(const std::vector<const SignedReceiptStore::Record*>& records) {
    // Sorting pointers moves no receipts. The sort is stable, so receipts with the same finishing
    // time keep the order in which the records came.
    std::vector<const SignedJobReceipt*> order;
    order.reserve(records.size());
    for (const auto* record : records) order.push_back(&record->value());
    std::stable_sort(order.begin(), order.end(), [](const SignedJobReceipt* a, const SignedJobReceipt* b) {
        return a->receipt().finishedAt() > b->receipt().finishedAt();
    });
    std::deque<SignedJobReceipt> receipts;
    for (const SignedJobReceipt* receipt : order) receipts.push_back(*receipt);
    return receipts;
}

// A caller with nothing to wait for may pass an empty Done; calling an empty std::function would
// throw, so callbacks are run through here.
void finish(const MenuBarModel::Done& done) {
    if (done) done();
}

std::string notSigned(const std::string& error) {
    return "The job finished, but its receipt couldn't be signed, so it wasn't saved. Quit and reopen Harbinode to "
           "reload your approval key. (" + error + ")";
}

constexpr const char* kMacsMissing = "The Macs paired in it aren't shown.";
constexpr const char* kReceiptsMissing = "The receipts kept in it aren't shown.";
constexpr const char* kNotSignedAnswer = "The job ran but its receipt could not be signed.";
constexpr const char* kNoNodePaired = "No Mac is paired yet.";
constexpr const char* kNotPrepared = "Harbinode could not prepare this request.";
constexpr int kAgentRequestPeriodMilliseconds = 2000;

// Stops construction with an exception that names the missing service, instead of a null pointer
// being met later in some background job.
template <typename T>
void require(const std::shared_ptr<T>& service, const char* name) {
    if (!service) throw std::invalid_argument(std::string("The app model needs a ") + name + ".");
}

}  // namespace

// The collector refers to its runner, so both live together for as long as any background job holds them.
struct MenuBarModel::Collector {
    Collector(std::shared_ptr<ProcessRunner> processes, const Services& services)
        : runner(std::move(processes)),
          collector(*runner, services.toolCatalog, services.ssh,
                    [clock = services.clock] { return clock->now(); }) {}
    // Declared before the collector because members are initialised in declaration order and the
    // collector's initialiser dereferences this pointer. Destruction runs in reverse, so the
    // runner also outlives the collector.
    std::shared_ptr<ProcessRunner> runner;
    ManifestCollector collector;
};

// Returns before the stores are open: readStores works in the background, and registry_ and
// receiptStore_ stay null until its result arrives. Code that needs them goes through
// afterStoresRead.
MenuBarModel::MenuBarModel(std::string dataFolder, Services services)
    : dataFolder_(std::move(dataFolder)),
      services_(std::move(services)),
      agentInbox_(AgentJobInbox::standard(dataFolder_)),
      agentInboxCache_(std::make_shared<AgentJobInboxCache>(agentInbox_)) {
    require(services_.processes, "process runner");
    require(services_.loadReports, "load report source");
    require(services_.notifier, "notifier");
    require(services_.speaker, "speaker");
    require(services_.folderChooser, "folder chooser");
    require(services_.languageModel, "language model");
    require(services_.clock, "clock");
    require(services_.authenticator, "owner authenticator");
    require(services_.secrets, "secret store");
    require(services_.routes, "node routes");
    // Comes after the checks, since building a Collector dereferences the process runner.
    collector_ = std::make_shared<const Collector>(services_.processes, services_);
    services_.notifier->setResponseHandler([this](const std::string& notificationID, const std::string& actionID) {
        respondToNotification(notificationID, actionID);
    });
    readStores();
}

// Adds one line for the owner about a file that did not load. With a set-aside path only the file
// name is shown, so "/data/old.json" appears as "old.json"; without one, the line warns that
// nothing is saved until the file is moved.
void MenuBarModel::noteFileProblem(const std::optional<StoredFileProblem>& problem, const std::string& fileName,
                                   const char* whatIsMissing) {
    if (!problem) return;
    // The notice names what happened to the file, then why it did not load.
    const std::string happened =
        problem->setAsidePath
            ? "so it was set aside as " + std::filesystem::path(*problem->setAsidePath).filename().string() + "."
            : "so it was left as it is, and nothing is saved in its place until it is moved.";
    const std::string line =
        "Couldn't read " + fileName + ", " + happened + " " + whatIsMissing + " (" + problem->reason + ")";
    // The registry's problem is reported again by later loads, so a line that is already listed is
    // not added twice.
    auto lines = fileProblems.get();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    lines.push_back(line);
    fileProblems.set(std::move(lines));
}

// The handler holds a bare pointer to this model. Replacing it with an empty one keeps a late
// click on a notification from calling into a destroyed object.
MenuBarModel::~MenuBarModel() { services_.notifier->setResponseHandler({}); }

// --- Loading and checks ---------------------------------------------------------------------------------------

struct MenuBarModel::Stores {
    // Carries both stores from the background read to the main thread, where they become members
    // together.
    std::shared_ptr<PersistentNodeRegistry> registry;
    std::shared_ptr<SignedReceiptStore> receipts;
};

void MenuBarModel::readStores() {
    // Holds copies of the paths and the clock, not the model, so it can run on another thread. The
    // same function serves as the fallback on the main thread if the background call fails.
    auto open = [registryPath = dataFolder_ + "/" + kRegistryFileName,
                 receiptsPath = dataFolder_ + "/" + kReceiptsFileName, clock = services_.clock] {
        return Stores{std::make_shared<PersistentNodeRegistry>(registryPath),
                      std::make_shared<SignedReceiptStore>(receiptsPath, [clock] { return clock->now(); })};
    };
    runInBackground(&lifetime_, open, [this, open](BackgroundResult<Stores> result) {
        // The stores never fail to open; should they all the same, they are opened here.
        Stores stores = result.succeeded() ? std::move(result.value()) : open();
        registry_ = std::move(stores.registry);
        receiptStore_ = std::move(stores.receipts);
        noteFileProblem(registry_->loadProblem(), kRegistryFileName, kMacsMissing);
        noteFileProblem(receiptStore_->loadProblem(), kReceiptsFileName, kReceiptsMissing);
        // The waiters are moved to a local list before they run, so one that calls back into the
        // model cannot disturb the loop. A moved-from vector has no promised content, hence the
        // clear.
        auto waiting = std::move(waitingForStores_);
        waitingForStores_.clear();
        for (Done& waiter : waiting) finish(waiter);
    });
}

// Runs `done` at once when both stores are there and queues it otherwise. Callers must therefore
// cope with it running before this method returns.
void MenuBarModel::afterStoresRead(Done done) {
    if (registry_ && receiptStore_) return finish(done);
    waitingForStores_.push_back(std::move(done));
}

struct MenuBarModel::Lists {
    std::vector<Node> nodes;
    std::optional<std::deque<SignedJobReceipt>> receipts;   // absent: the shown ones are all the store holds
    std::optional<StoredFileProblem> registryProblem;        // why targets.json did not load
};

// The steps run in order: stores, then the node and receipt lists, then this machine's manifest,
// then `done`.
void MenuBarModel::load(Done done) {
    afterStoresRead([this, done = std::move(done)]() mutable { readLists(std::move(done)); });
}

void MenuBarModel::readLists(Done done) {
    // A load that arrives while the files are read waits for a read that starts after that one ends.
    waitingForLists_.push_back(std::move(done));
    if (readingLists_) return;
    readingLists_ = true;
    // These are the loads this read will serve. Ones that arrive from here on gather in the
    // emptied member and are taken up when the read ends.
    auto waiters = std::move(waitingForLists_);
    waitingForLists_.clear();
    runInBackground(
        &lifetime_,
        [registry = registry_, store = receiptStore_, shown = receipts.get().size()] {
            Lists lists;
            // Pairing and the command line register nodes in the same file.
            registry->reload();
            lists.registryProblem = registry->loadProblem();
            lists.nodes = registry->allNodes();
            // Sorting and copying are skipped when the counts agree: with 400 shown and 400
            // stored, `receipts` stays absent and the shown list is left alone; with 401 stored,
            // the whole list is rebuilt.
            if (store->count() != shown) lists.receipts = store->look(newestFirst);
            return lists;
        },
        [this, waiters = std::move(waiters)](BackgroundResult<Lists> result) mutable {
            // Cleared before the waiters run, so that a waiter which asks for another load can
            // start one.
            readingLists_ = false;
            if (result.succeeded()) {
                noteFileProblem(result.value().registryProblem, kRegistryFileName, kMacsMissing);
                nodes.set(std::move(result.value().nodes));
                if (result.value().receipts) receipts.set(std::move(*result.value().receipts));
            }
            // Set after a failed read as well: it says that a read has ended, not that the lists
            // are fresh. On failure the earlier lists stay in place.
            loaded.set(true);
            for (Done& waiter : waiters) loadThisNode(std::move(waiter));
            auto next = std::move(waitingForLists_);
            waitingForLists_.clear();
            // If B and C arrived during A's read, B starts the next read here, and C finds
            // readingLists_ set again and waits for the one after.
            for (Done& waiter : next) readLists(std::move(waiter));
        });
}

// Once the manifest is there it is reused and no further diagnostic is run; a load then ends right
// here.
void MenuBarModel::loadThisNode(Done done) {
    if (thisNode.get()) return finish(done);

    // One diagnostic run serves every load that arrives while it runs.
    waitingForThisNode_.push_back(std::move(done));
    if (readingThisNode_) return;
    readingThisNode_ = true;
    runInBackground(
        &lifetime_, [collector = collector_] { return collector->collector.local(); },
        [this](BackgroundResult<MachineManifest> result) {
            readingThisNode_ = false;
            // A failure leaves it absent, so the next load tries again.
            if (result.succeeded()) thisNode.set(std::move(result.value()));
            // Emptied before the callbacks run, for a callback may load again and, after a failed
            // diagnostic, queue itself for a new one.
            auto waiting = std::move(waitingForThisNode_);
            waitingForThisNode_.clear();
            for (const Done& waiter : waiting) finish(waiter);
        });
}

// Marks the node as being checked, fetches its manifest over its endpoint in the background, then
// records either the manifest or a problem. The node is captured by value, so the result is filed
// under the right id even if the node list changes meanwhile.
void MenuBarModel::check(const Node& node, Done done) {
    auto ids = checking.get();
    ids.insert(node.id());
    checking.set(std::move(ids));
    runInBackground(
        &lifetime_, [collector = collector_, endpoint = node.endpoint()] { return collector->collector.remote(endpoint); },
        [this, node, done = std::move(done)](BackgroundResult<MachineManifest> result) {
            if (result.succeeded()) {
                // Read afresh here, not carried over from the start of the check: checks of other
                // nodes may have finished in between, and writing back an older copy would drop
                // their entries.
                auto known = manifests.get();
                known.insert_or_assign(node.id(), std::move(result.value()));
                manifests.set(std::move(known));
                auto reasons = problems.get();
                reasons.erase(node.id());
                problems.set(std::move(reasons));
            } else {
                // The owner gets advice, not the SSH client's words; the earlier manifest stays.
                auto reasons = problems.get();
                reasons[node.id()] = unreachable(node);
                problems.set(std::move(reasons));
            }
            // The first of two checks of one node to finish ends its "checking".
            auto ids = checking.get();
            ids.erase(node.id());
            checking.set(std::move(ids));
            finish(done);
        });
}

// --- Remembered projects ----------------------------------------------------------------------------------------

std::vector<std::string> MenuBarModel::rememberedProjects() const { return RememberedProjects::list(dataFolder_); }

void MenuBarModel::remember(const std::string& folder) { RememberedProjects::remember(dataFolder_, folder); }

// --- Proposals --------------------------------------------------------------------------------------------------

void MenuBarModel::requestApproval(PendingAction action, bool notify) {
    // The notice and its id are taken from the action first, because the action is moved into
    // `pending` just below.
    const JobNotice notice = JobNotice::approvalNeeded(action.title, action.summary, action.node.displayName());
    const std::string id = action.noticeID();
    // Replaces whatever action was pending. It is set before the notice is posted because
    // respondToNotification accepts an answer only if its id matches the pending action.
    pending.set(std::move(action));
    if (notify) services_.notifier->post(notice, id);
}

void MenuBarModel::withdrawApprovalNotice(const PendingAction& action) {
    services_.notifier->withdraw(action.noticeID());
}

// A folder that is already known is used without asking. An absent result means none was chosen,
// and callers then end without proposing anything.
std::optional<std::string> MenuBarModel::chooseProject(std::optional<std::string> folder, const std::string& message) {
    if (folder) return folder;
    return services_.folderChooser->chooseFolder(message);
}

// Passes on the commit at the folder's head, or nothing on failure. The reason for the failure is
// dropped here; both callers show their own text about the folder not being a checkout.
void MenuBarModel::readCommit(const std::string& folder, std::function<void(std::optional<CommitSnapshot>)> then) {
    runInBackground(
        &lifetime_, [runner = services_.processes, folder] { return CommitSnapshot::head(folder, *runner); },
        [then = std::move(then)](BackgroundResult<CommitSnapshot> result) {
            if (result.succeeded())
                then(std::move(result.value()));
            else
                then(std::nullopt);
        });
}

// Settles the folder, reads its commit in the background and then puts up the action. The commit
// is captured at this point, so the approval is for that snapshot. With no folder, or no commit,
// `done` still runs but no new action is pending.
void MenuBarModel::proposeBuildTest(const Node& node, std::optional<std::string> folder,
                                    std::optional<AgentJobRequest> agent, Done done) {
    const auto chosen = chooseProject(std::move(folder), "Choose a Swift package to build and test on " + node.displayName());
    if (!chosen) return finish(done);
    // Remembered before the commit is read, so the folder stays in the list even if it proves not
    // to be a checkout.
    remember(*chosen);
    readCommit(*chosen, [this, node, agent = std::move(agent), done = std::move(done)](std::optional<CommitSnapshot> snapshot) {
        if (!snapshot) {
            progress.set(std::string(kNotACheckout));
            return finish(done);
        }
        // A notification is posted only when an agent asked. An owner who asked gets the pending
        // action without one.
        requestApproval(PendingAction::buildTest(std::move(*snapshot), node).askedBy(agent), agent.has_value());
        finish(done);
    });
}

// Nothing here waits, so the pending action is set by the time this returns. The callers rely on
// that when they run their `done` straight afterwards.
void MenuBarModel::proposeObservePanes(const Node& node, std::optional<AgentJobRequest> agent) {
    requestApproval(PendingAction::observePanes(node).askedBy(agent), agent.has_value());
}

// Asks all paired nodes at once and calls `then` a single time, after the last has answered or
// failed. With no nodes it is called immediately with an empty list.
void MenuBarModel::surveyLoads(std::function<void(std::vector<RoutingCandidate>)> then) {
    const std::vector<Node> asked = nodes.get();
    if (asked.empty()) return then({});
    // Answers are kept in the order they arrive, as the router's tie rule expects.
    auto answers = std::make_shared<std::vector<RoutingCandidate>>();
    for (const Node& node : asked) {
        runInBackground(
            &lifetime_, [source = services_.loadReports, node] { return source->loadReport(node); },
            [answers, node, total = asked.size(), then](BackgroundResult<NodeLoadReport> result) {
                // A node that fails still becomes a candidate, without a report. It must be
                // counted: if one of three nodes fails and is left out, the size stops at two and
                // `then` is not called.
                std::optional<NodeLoadReport> report;
                if (result.succeeded()) report = std::move(result.value());
                answers->push_back(RoutingCandidate{node, std::move(report)});
                if (answers->size() == total) then(std::move(*answers));
            });
    }
}

// Works like proposeBuildTest up to the commit, then surveys the nodes' loads and lets the router
// pick one. The order spares the nodes a survey for a folder that has no commit.
void MenuBarModel::proposeBuildTestOnBestNode(std::optional<std::string> folder, std::optional<AgentJobRequest> agent,
                                              Done done) {
    const auto chosen = chooseProject(std::move(folder), "Choose a Swift package to build and test on the best Mac");
    if (!chosen) return finish(done);
    remember(*chosen);
    readCommit(*chosen, [this, agent = std::move(agent), done = std::move(done)](std::optional<CommitSnapshot> snapshot) {
        if (!snapshot) {
            progress.set(std::string(kNotACheckout));
            return finish(done);
        }
        progress.set(askingHowBusy(nodes.get().size()));
        surveyLoads([this, snapshot = std::move(*snapshot), agent, done](std::vector<RoutingCandidate> answers) {
            // Takes down the "Asking…" line first, so that it does not linger beside the new
            // action; if no Mac fits, the line below replaces it.
            progress.set(std::nullopt);
            RoutingDecision decision = NodeRouter::choose(answers, RoutingRules{});
            if (!decision.chosen) {
                progress.set("No Mac fits right now: " + joined(decision.reasons, "; "));
                return finish(done);
            }
            auto action = PendingAction::buildTestOnBestNode(snapshot, *decision.chosen, std::move(decision.reasons));
            requestApproval(action.askedBy(agent), agent.has_value());
            finish(done);
        });
    });
}

// --- Typed requests and status ----------------------------------------------------------------------------------

void MenuBarModel::ask(const std::string& text, Done done) {
    const std::vector<std::string> projects = rememberedProjects();
    progress.set(std::string(kReading));
    std::vector<std::string> nodeNames;
    for (const Node& node : nodes.get()) nodeNames.push_back(node.displayName());
    // The planner is given only the last part of each path, such as "Tool" for "/work/Tool". The
    // full paths are kept for act, which resolves the plan against them.
    std::vector<std::string> projectNames;
    for (const std::string& project : projects) projectNames.push_back(lastPathComponent(project));

    // `projects` travels with the request, so the plan is resolved against the same list its names
    // came from, even if another folder is remembered while the planner works.
    runInBackground(
        &lifetime_,
        [model = services_.languageModel, text, nodeNames, projectNames] {
            return Planner::plan(text, nodeNames, projectNames, *model);
        },
        [this, text, nodeNames, projectNames, projects, done = std::move(done)](BackgroundResult<RequestPlan> result) {
            // The planner does not fail; should it all the same, the request is read by keywords.
            RequestPlan plan = result.succeeded() ? std::move(result.value())
                                                  : RequestPlan::fromKeywords(text, nodeNames, projectNames);
            progress.set(std::nullopt);
            act(plan, projects, done);
        });
}

// Matches the plan to the paired nodes and remembered folders, then starts the action it
// describes. The nodes are read now, not when the question was typed, so a node paired during the
// planning counts.
void MenuBarModel::act(const RequestPlan& plan, const std::vector<std::string>& projects, Done done) {
    const RequestPlan::Resolution resolution = plan.resolve(nodes.get(), projects);
    // Passed on in place of `done`, so the note about who read the request appears when the chosen
    // step ends, not when it starts.
    Done noted = [this, note = "Read by " + plan.plannedBy, done] {
        lastPlanNote.set(note);
        finish(done);
    };
    switch (resolution.kind()) {
        case RequestPlan::Resolution::Kind::observePanes: {
            // When the request names no Mac, the first in the list is looked at.
            std::optional<Node> node = resolution.mac();
            if (!node && !nodes.get().empty()) node = nodes.get().front();
            if (!node) {
                // Nothing was read that could be acted on, so the note stays as it was.
                progress.set(std::string(kPairFirst));
                return finish(done);
            }
            proposeObservePanes(*node, std::nullopt);
            return noted();
        }
        case RequestPlan::Resolution::Kind::status:
            return tellStatus(resolution.mac() ? std::vector<Node>{*resolution.mac()} : nodes.get(), noted);
        case RequestPlan::Resolution::Kind::unclear:
            progress.set(resolution.text());
            return noted();
        case RequestPlan::Resolution::Kind::buildTest:
            // The project was named but its folder is not known. The propose methods below then
            // receive no folder and open the chooser, and this line tells the owner why.
            if (!resolution.project() && resolution.projectName())
                progress.set("Show Harbinode where " + *resolution.projectName() + " is once; it will remember.");
            if (resolution.mac()) return proposeBuildTest(*resolution.mac(), resolution.project(), std::nullopt, noted);
            return proposeBuildTestOnBestNode(resolution.project(), std::nullopt, noted);
    }
    // Each case above returns, so this is reached only for a kind the switch does not list; the
    // caller is still told that the request has ended.
    finish(done);
}

void MenuBarModel::tellStatus(std::vector<Node> asked, Done done) {
    if (asked.empty()) {
        progress.set(std::string(kPairFirst));
        return finish(done);
    }
    std::vector<std::string> names;
    for (const Node& node : asked) names.push_back(node.displayName());
    progress.set("Asking " + joined(names, ", ") + "\u2026");
    // The node list and the answers are shared because they must outlive this call and pass from
    // one background step to the next.
    tellNextStatus(std::make_shared<std::vector<Node>>(std::move(asked)), std::make_shared<std::vector<std::string>>(),
                   std::move(done));
}

void MenuBarModel::tellNextStatus(std::shared_ptr<std::vector<Node>> asked,
                                  std::shared_ptr<std::vector<std::string>> lines, Done done) {
    // The number of lines doubles as the index of the next node. With two nodes, 0 lines asks the
    // first, 1 asks the second, and 2 equals the node count, so the report is shown and spoken.
    // Nodes are asked one after another, which keeps the report in list order but adds up their
    // waiting times.
    if (lines->size() == asked->size()) {
        const std::string text = joined(*lines, " ");
        progress.set(text);
        // A new report cuts off the one being spoken.
        services_.speaker->stop();
        services_.speaker->speak(text);
        return finish(done);
    }
    const Node node = (*asked)[lines->size()];
    runInBackground(
        &lifetime_, [source = services_.loadReports, node] { return source->loadReport(node); },
        [this, asked, lines, node, done = std::move(done)](BackgroundResult<NodeLoadReport> result) {
            // A failure must add a line too. Without it the count would not move on and the same
            // node would be asked again without end.
            lines->push_back(result.succeeded() ? result.value().spokenSummary(node.displayName())
                                                : node.displayName() + " did not answer.");
            tellNextStatus(asked, lines, done);
        });
}

// --- Approval, the remote run and receipts ----------------------------------------------------------------------

void MenuBarModel::approve(std::optional<Uuid> phoneApproved, Done done) {
    // Works on a copy, since `pending` may be replaced or cleared while the owner is being asked.
    // With nothing pending, or a job already being sent, the call ends without effect.
    const std::optional<PendingAction> action = pending.get();
    if (!action || isSending.get()) return finish(done);
    // An approval from the phone names the action it was given for. If another action has taken
    // its place meanwhile, the approval does not carry over to it.
    if (phoneApproved && *phoneApproved != action->id) return finish(done);
    // isSending is set only after the owner has answered, so it cannot keep a second approval (the phone's, a
    // second click) from running the same action again; the mark, set before the wait, does.
    if (approving_.count(action->id)) return finish(done);
    approving_.insert(action->id);
    withdrawApprovalNotice(*action);
    // An approval that came from the phone goes straight on; the owner is asked on this machine
    // only for the others.
    if (phoneApproved) return authenticated(*action, std::move(done));

    // The authenticator is not tied to lifetime_, so its answer may come after the model is gone.
    // The guard is then null, and it must be tested before any member is touched.
    QPointer<QObject> guard(&lifetime_);
    services_.authenticator->authenticate(
        "approve one Harbinode action on " + action->node.displayName(),
        [this, guard, action = *action, done = std::move(done)](OwnerAuthentication outcome) {
            if (!guard) return;
            // The erase both tests and clears the mark that decline left. It comes before the look
            // at the outcome, so a declined action does not also show the "couldn't confirm" text.
            if (endedWhileAuthenticating_.erase(action.id) > 0) {
                // Declined meanwhile: the decline stands and nothing is sent.
                approving_.erase(action.id);
                return finish(done);
            }
            if (outcome != OwnerAuthentication::confirmed) {
                // Only the approval mark is taken back. The action stays pending, so the owner can
                // approve it again.
                approving_.erase(action.id);
                progress.set("Couldn't confirm it's you, so nothing was sent to " + action.node.displayName() + ".");
                return finish(done);
            }
            authenticated(action, done);
        });
}

// The last gate before the run. The owner's own action starts at once; an agent's action starts
// only if its request is still open in the inbox. The approval mark set by approve stays in place
// throughout and is cleared on the ways out or when the run ends.
void MenuBarModel::authenticated(const PendingAction& action, Done done) {
    if (!action.agentRequestID) {
        isSending.set(true);
        return runApproved(action, std::move(done));
    }
    // Whether the agent still waits is read off the main thread, like every look at the inbox.
    runInBackground(
        &lifetime_,
        [cache = agentInboxCache_, id = *action.agentRequestID, now = services_.clock->now()] {
            return cache->isOpen(id, now);
        },
        [this, action, done = std::move(done)](BackgroundResult<bool> open) {
            if (endedWhileAuthenticating_.erase(action.id) > 0) {
                // Declined meanwhile: the decline stands and nothing is sent.
                approving_.erase(action.id);
                return finish(done);
            }
            // A look that fails counts as a closed request, so nothing runs on an unknown state.
            if (!open.succeeded() || !open.value()) {
                // The agent withdrew, or the request was answered or expired meanwhile: no run, no answer.
                approving_.erase(action.id);
                settledAgentRequests_.insert(*action.agentRequestID);
                // Another action may have become pending during the look, so the card is cleared
                // only if it still shows this one.
                const std::optional<PendingAction> current = pending.get();
                if (current && current->id == action.id) pending.set(std::nullopt);
                return finish(done);
            }
            // Set only now, so the owner could still decline during the look. From here on, a
            // decline from a notification is ignored.
            isSending.set(true);
            runApproved(action, done);
        });
}

CapabilityApprovalSigner MenuBarModel::ownerSigner() const {
    return OwnerSigningKey(services_.secrets, dataFolder_).signer();
}

// Starts the job in the background and carries its outcome through keep to `end`. Both the action
// and the runner are copied into the job, so later changes to the model's state do not affect it.
void MenuBarModel::runApproved(const PendingAction& action, Done done) {
    // The signer is handed over as a function, so the key is fetched when the job needs it, on the
    // job's thread, and not here on the main thread.
    const ApprovedRun run(ApprovedRun::Services{
        services_.routes, [key = OwnerSigningKey(services_.secrets, dataFolder_)] { return key.signer(); },
        services_.clock, services_.processes});
    QPointer<QObject> guard(&lifetime_);
    // The job reports from its own thread; the line is written on the main thread.
    ApprovedRun::Progress report = [this, guard](const std::string& line) {
        // No owner object is passed along with the call, so the guard is tested inside, at the
        // moment the line is written; a model destroyed in between gets no write.
        runOnMainThread(nullptr, [this, guard, line] {
            if (guard) progress.set(line);
        });
    };
    // The common end of the run, whether or not there is a receipt: the agent gets its answer, the
    // mark that blocked a second approval goes, and close takes down the card and shows the
    // warning, if there is one.
    auto end = [this, action, done = std::move(done)](Kept kept) {
        answerAgent(action, kept.signed_);
        approving_.erase(action.id);
        close(std::move(kept.warning));
        finish(done);
    };
    runInBackground(
        &lifetime_, [run, action, report] { return run.run(action, report); },
        [this, end = std::move(end)](BackgroundResult<JobReceipt> result) {
            // Reached only when the run itself throws, as ordinary failures come back as receipts.
            // There is nothing to sign, so the agent is told of a rejection and the owner sees the
            // reason.
            if (!result.succeeded()) return end(Kept{std::nullopt, notSigned(describeFailure(result.error()))});
            // A job that failed arrives here too, as a receipt that says so, and is signed and
            // kept like a successful one.
            keep(result.value(), end);
        });
}

// Signs the receipt, saves it, writes its PDF, then shows it and hands the result to `then`. A
// missing signed receipt in the result means that signing or saving failed; a warning beside a
// present one concerns only the PDF.
void MenuBarModel::keep(const JobReceipt& receipt, std::function<void(Kept)> then) {
    // The store must have been read, or the receipt would be saved into a store that does not know the others.
    afterStoresRead([this, receipt, then = std::move(then)]() mutable {
        // Signing may wait on the keyring, and the store rewrites its whole file with two syncs (about a third of
        // a second at 50 MB), so neither holds the main thread.
        auto sealed = [store = receiptStore_, key = OwnerSigningKey(services_.secrets, dataFolder_),
                       folder = dataFolder_, receipt] {
            Kept kept;
            try {
                kept.signed_.emplace(receipt, key.signer());
                store->save(*kept.signed_, receipt.id().upperString());
            } catch (...) {
                // Returns a new, empty result instead of `kept`: if signing worked but saving
                // threw, `kept` already holds a receipt, and returning it would present an unsaved
                // receipt as kept.
                return Kept{std::nullopt, notSigned(describeFailure(std::current_exception()))};
            }
            // Once saved, the receipt is kept whatever happens to its copies.
            try {
                ReceiptPDF::write(*kept.signed_, ReceiptPDF::url(*kept.signed_, folder));
            } catch (...) {
                kept.warning = "The receipt is saved, but its PDF couldn't be written. (" +
                               describeFailure(std::current_exception()) + ")";
            }
            return kept;
        };
        runInBackground(&lifetime_, sealed, [this, receipt, then = std::move(then)](BackgroundResult<Kept> result) {
            Kept kept = result.succeeded() ? std::move(result.value())
                                           : Kept{std::nullopt, notSigned(describeFailure(result.error()))};
            // With 41 shown and 42 stored, the receipt is put in front; if a load has already
            // listed all 42, adding it would show it twice.
            if (kept.signed_) {
                // The newest goes in front, in place: a year of receipts is not moved for one more. Only this
                // model saves into its store, so a load that listed the store after the save shows as many
                // receipts as the store holds, this one among them.
                if (receipts.get().size() < receiptStore_->count())
                    receipts.update([&](std::deque<SignedJobReceipt>& shown) { shown.push_front(*kept.signed_); });
                // Posted only once the receipt is saved. Its id is random because there is no
                // approval to match, so a click on it does not act on a pending action.
                services_.notifier->post(JobNotice::finished(receipt), Uuid::random().upperString());
            }
            then(std::move(kept));
        });
    });
}

// Does nothing for the owner's own actions. A failed job still counts as finished, since its
// signed receipt tells the outcome; a rejection is sent only when there is no signed receipt.
void MenuBarModel::answerAgent(const PendingAction& action, const std::optional<SignedJobReceipt>& signed_) {
    if (!action.agentRequestID) return;
    // Marked before the answer is written, so the request is not offered again even if writing it
    // throws.
    settledAgentRequests_.insert(*action.agentRequestID);
    try {
        agentInbox_.answer(*action.agentRequestID, signed_ ? AgentJobOutcome::finished(*signed_)
                                                           : AgentJobOutcome::rejected(kNotSignedAnswer));
    } catch (...) {
        // Answered already (withdrawn at its deadline) or unwritable: the agent learns nothing more from us.
    }
}

// Clears the card together with the sending state. The warning takes the place of the job's last
// progress line, and an absent warning leaves the line empty.
void MenuBarModel::close(std::optional<std::string> warning) {
    isSending.set(false);
    pending.set(std::nullopt);
    progress.set(std::move(warning));
}

// Takes the pending action down and, for an agent's request, answers that it was declined. With
// nothing pending it changes nothing that matters.
void MenuBarModel::decline() {
    if (const std::optional<PendingAction> action = pending.get()) {
        withdrawApprovalNotice(*action);
        // The owner's confirmation or the look at the inbox is still under way and cannot be
        // called back. The mark makes its callback stop. It is set only for an action being
        // approved, as no callback would clear it otherwise.
        if (approving_.count(action->id) && !isSending.get()) endedWhileAuthenticating_.insert(action->id);
        if (action->agentRequestID) {
            settledAgentRequests_.insert(*action->agentRequestID);
            try {
                agentInbox_.answer(*action->agentRequestID,
                                   AgentJobOutcome::declined("The owner declined. Nothing was sent to " +
                                                             action->node.displayName() + "."));
            } catch (...) {
                // A second answer is refused; the first stands.
            }
        }
    }
    pending.set(std::nullopt);
}

// The id must belong to the action now pending, so a click on an older notice cannot approve or
// decline a newer action.
void MenuBarModel::respondToNotification(const std::string& notificationID, const std::string& actionID) {
    const std::optional<PendingAction> action = pending.get();
    if (!action || action->noticeID() != notificationID) return;
    // Passing no phone approval means that the click alone does not start the job: the owner is
    // still asked to confirm.
    if (actionID == Notifier::kApproveAction) return approve(std::nullopt);
    // Declining is offered only while nothing is being sent: a decline during the run would answer an asking
    // agent "declined" for a job that runs.
    if (actionID == Notifier::kDeclineAction && !isSending.get()) return decline();
}

// --- Agent requests -----------------------------------------------------------------------------------------------

struct MenuBarModel::InboxLook {
    // True when the request behind the current card already has an outcome in the inbox, so the
    // card has to go.
    bool watchedAnswered = false;
    std::vector<AgentJobRequest> open;
};

// One pass looks at the inbox, removes a card whose request was answered elsewhere and, if no card
// is left, offers the next open request. Passes do not overlap: one asked for during another waits
// its turn, so two cannot both put up a card.
void MenuBarModel::runAgentRequestPass(Done done) {
    if (agentPassRunning_) {
        waitingAgentPasses_.push_back(std::move(done));
        return;
    }
    agentPassRunning_ = true;
    // The card that an answer in the inbox would take away, as it stands when the pass starts.
    std::optional<Uuid> watched;
    // A request that is being run is not watched, since answerAgent will settle it and its card
    // must stay until then.
    if (const auto& action = pending.get(); action && action->agentRequestID && !isSending.get())
        watched = action->agentRequestID;
    runInBackground(
        &lifetime_,
        [cache = agentInboxCache_, watched, now = services_.clock->now()] {
            InboxLook look;
            if (watched) look.watchedAnswered = cache->outcome(*watched).has_value();
            look.open = cache->open(now);
            return look;
        },
        [this, watched, done = std::move(done)](BackgroundResult<InboxLook> result) mutable {
            // The inbox reports no errors; a failure here reads as an empty inbox.
            InboxLook look = result.succeeded() ? std::move(result.value()) : InboxLook{};
            if (watched && look.watchedAnswered) dropWithdrawnAgentCard(*watched);
            // Wrapped so that each way out of the pass clears the running flag and starts the next
            // waiting pass; a lost call would leave the inbox unread from then on.
            Done ended = [this, done = std::move(done)] { endAgentRequestPass(done); };
            // There is room for one card. Open requests stay in the inbox and are looked at again
            // by a later pass.
            if (pending.get() || isSending.get()) return ended();
            surfaceNextAgentRequest(std::move(look.open), std::move(ended));
        });
}

void MenuBarModel::endAgentRequestPass(Done done) {
    // Cleared before `done` runs, because `done` may itself start a pass. The flag is then tested
    // again: if a new pass has begun, the waiting ones stay queued until it ends.
    agentPassRunning_ = false;
    finish(done);
    if (agentPassRunning_ || waitingAgentPasses_.empty()) return;
    Done next = std::move(waitingAgentPasses_.front());
    waitingAgentPasses_.erase(waitingAgentPasses_.begin());
    runAgentRequestPass(std::move(next));
}

// Safe to call repeatedly: the flag keeps a second chain of passes from starting beside the first.
void MenuBarModel::watchAgentRequests() {
    if (watchingAgentRequests_) return;
    watchingAgentRequests_ = true;
    runAgentRequestPass([this] { scheduleAgentRequestPass(); });
}

// Queues the next pass 2000 ms after the last one ended, not at a fixed rate, so a slow pass
// delays the next instead of piling up. With lifetime_ as its context, the timer does not fire
// once that object is destroyed.
void MenuBarModel::scheduleAgentRequestPass() {
    QTimer::singleShot(kAgentRequestPeriodMilliseconds, &lifetime_,
                       [this] { runAgentRequestPass([this] { scheduleAgentRequestPass(); }); });
}

void MenuBarModel::dropWithdrawnAgentCard(const Uuid& requestID) {
    // Only while the card is still that request's and nothing is being sent.
    const std::optional<PendingAction> action = pending.get();
    if (!action || action->agentRequestID != requestID || isSending.get()) return;
    withdrawApprovalNotice(*action);
    // No answer is written, because the inbox already holds one for this request.
    settledAgentRequests_.insert(*action->agentRequestID);
    pending.set(std::nullopt);
}

void MenuBarModel::surfaceNextAgentRequest(std::vector<AgentJobRequest> open, Done done) {
    std::optional<AgentJobRequest> next;
    for (AgentJobRequest& request : open) {
        // Takes the first request not dealt with yet: if A is settled and B and C are open, B is
        // offered and C waits for a later pass.
        if (settledAgentRequests_.count(request.id())) continue;
        next = std::move(request);
        break;
    }
    if (!next) return finish(done);
    // Nodes are read again first, so that a Mac paired a moment ago can be matched to the request.
    load([this, request = *next, done = std::move(done)] {
        // Emptied so that any text found here after the proposal was written by it; that text
        // becomes the reason the agent is given.
        progress.set(std::nullopt);
        proposeAgentRequest(request, [this, request, done] {
            // The proposal reports no success of its own. It worked if the pending action now
            // carries this request's id; otherwise the request is rejected with the best reason at
            // hand: no Mac paired, the progress text, or a general one.
            const std::optional<PendingAction> action = pending.get();
            if (action && action->agentRequestID == request.id()) return finish(done);
            std::string reason = kNotPrepared;
            if (nodes.get().empty())
                reason = kNoNodePaired;
            else if (progress.get())
                reason = *progress.get();
            settleAgentRequest(request);
            try {
                agentInbox_.answer(request.id(), AgentJobOutcome::rejected(reason));
            } catch (...) {
                // Remembered as settled, so it is not offered again every pass.
            }
            finish(done);
        });
    });
}

void MenuBarModel::settleAgentRequest(const AgentJobRequest& request) { settledAgentRequests_.insert(request.id()); }

// The counterpart of act for agents. It opens no folder dialog: a build without a known project
// ends here. Ending without a pending action is how it refuses, and surfaceNextAgentRequest turns
// that into a rejection.
void MenuBarModel::proposeAgentRequest(const AgentJobRequest& request, Done done) {
    const RequestPlan::Resolution resolution = request.resolve(nodes.get());
    switch (resolution.kind()) {
        case RequestPlan::Resolution::Kind::observePanes: {
            std::optional<Node> node = resolution.mac();
            if (!node && !nodes.get().empty()) node = nodes.get().front();
            if (node) proposeObservePanes(*node, request);
            return finish(done);
        }
        case RequestPlan::Resolution::Kind::status:
            // A status question leads to no card, so the agent's request ends as rejected.
            return finish(done);
        case RequestPlan::Resolution::Kind::unclear:
            // Shown to the owner and also picked up by the caller as the reason sent to the agent.
            progress.set(resolution.text());
            return finish(done);
        case RequestPlan::Resolution::Kind::buildTest:
            if (!resolution.project()) return finish(done);
            if (resolution.mac()) return proposeBuildTest(*resolution.mac(), resolution.project(), request, done);
            // Without a paired Mac there is nothing to survey; ending here lets the caller give
            // that as the reason.
            if (!nodes.get().empty()) return proposeBuildTestOnBestNode(resolution.project(), request, done);
            return finish(done);
    }
    finish(done);
}

// Fetches the key on the calling thread, so it may wait on the key store. A key that cannot be had
// and a file that cannot be written both come back as false.
bool MenuBarModel::publishReceiptSignerKey() {
    try {
        return ReceiptSignerKey::publish(dataFolder_, ownerSigner().publicKeyRepresentation());
    } catch (...) {
        return false;
    }
}

// The same work off the main thread. The result is dropped, so `done` tells that the attempt is
// over, not that the key was published.
void MenuBarModel::publishReceiptSignerKeyInBackground(Done done) {
    runInBackground(
        &lifetime_,
        [key = OwnerSigningKey(services_.secrets, dataFolder_), folder = dataFolder_] {
            try {
                return ReceiptSignerKey::publish(folder, key.signer().publicKeyRepresentation());
            } catch (...) {
                return false;
            }
        },
        [done = std::move(done)](BackgroundResult<bool>) { finish(done); });
}

}  // namespace harbinode
