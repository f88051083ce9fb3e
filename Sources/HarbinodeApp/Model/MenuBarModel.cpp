#include "HarbinodeApp/Model/MenuBarModel.hpp"

#include "HarbinodeApp/Model/Planner.hpp"
#include "HarbinodeApp/Model/RememberedProjects.hpp"
#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodeCore/Records/JobNotice.hpp"

#include <algorithm>
#include <stdexcept>

namespace harbinode {

namespace {

constexpr const char* kNotACheckout = "That folder is not a git checkout with a commit.";
constexpr const char* kPairFirst = "Pair a Mac first.";
constexpr const char* kReading = "Reading your request\u2026";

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

std::vector<SignedJobReceipt> newestFirst(const std::vector<SignedReceiptStore::Record>& records) {
    std::vector<SignedJobReceipt> receipts;
    receipts.reserve(records.size());
    for (const auto& record : records) receipts.push_back(record.value());
    std::stable_sort(receipts.begin(), receipts.end(), [](const SignedJobReceipt& a, const SignedJobReceipt& b) {
        return a.receipt().finishedAt() > b.receipt().finishedAt();
    });
    return receipts;
}

void finish(const MenuBarModel::Done& done) {
    if (done) done();
}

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
    std::shared_ptr<ProcessRunner> runner;
    ManifestCollector collector;
};

MenuBarModel::MenuBarModel(std::string dataFolder, Services services)
    : dataFolder_(std::move(dataFolder)),
      services_(std::move(services)),
      registry_(dataFolder_ + "/" + kRegistryFileName),
      receiptStore_(dataFolder_ + "/" + kReceiptsFileName) {
    require(services_.processes, "process runner");
    require(services_.loadReports, "load report source");
    require(services_.notifier, "notifier");
    require(services_.speaker, "speaker");
    require(services_.folderChooser, "folder chooser");
    require(services_.languageModel, "language model");
    require(services_.clock, "clock");
    collector_ = std::make_shared<const Collector>(services_.processes, services_);
}

MenuBarModel::~MenuBarModel() = default;

// --- Loading and checks ---------------------------------------------------------------------------------------

void MenuBarModel::load(Done done) {
    // Pairing and the command line register nodes in the same file.
    registry_.reload();
    nodes.set(registry_.allNodes());
    receipts.set(newestFirst(receiptStore_.all()));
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
            auto waiting = std::move(waitingForThisNode_);
            waitingForThisNode_.clear();
            for (const Done& waiter : waiting) finish(waiter);
        });
}

void MenuBarModel::check(const Node& node, Done done) {
    auto ids = checking.get();
    ids.insert(node.id());
    checking.set(std::move(ids));
    runInBackground(
        &lifetime_, [collector = collector_, endpoint = node.endpoint()] { return collector->collector.remote(endpoint); },
        [this, node, done = std::move(done)](BackgroundResult<MachineManifest> result) {
            if (result.succeeded()) {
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
    const JobNotice notice = JobNotice::approvalNeeded(action.title, action.summary, action.node.displayName());
    const std::string id = action.noticeID();
    pending.set(std::move(action));
    if (notify) services_.notifier->post(notice, id);
}

void MenuBarModel::withdrawApprovalNotice(const PendingAction& action) {
    services_.notifier->withdraw(action.noticeID());
}

std::optional<std::string> MenuBarModel::chooseProject(std::optional<std::string> folder, const std::string& message) {
    if (folder) return folder;
    return services_.folderChooser->chooseFolder(message);
}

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

void MenuBarModel::proposeBuildTest(const Node& node, std::optional<std::string> folder,
                                    std::optional<AgentJobRequest> agent, Done done) {
    const auto chosen = chooseProject(std::move(folder), "Choose a Swift package to build and test on " + node.displayName());
    if (!chosen) return finish(done);
    remember(*chosen);
    readCommit(*chosen, [this, node, agent = std::move(agent), done = std::move(done)](std::optional<CommitSnapshot> snapshot) {
        if (!snapshot) {
            progress.set(std::string(kNotACheckout));
            return finish(done);
        }
        requestApproval(PendingAction::buildTest(std::move(*snapshot), node).askedBy(agent), agent.has_value());
        finish(done);
    });
}

void MenuBarModel::proposeObservePanes(const Node& node, std::optional<AgentJobRequest> agent) {
    requestApproval(PendingAction::observePanes(node).askedBy(agent), agent.has_value());
}

void MenuBarModel::surveyLoads(std::function<void(std::vector<RoutingCandidate>)> then) {
    const std::vector<Node> asked = nodes.get();
    if (asked.empty()) return then({});
    // Answers are kept in the order they arrive, as the router's tie rule expects.
    auto answers = std::make_shared<std::vector<RoutingCandidate>>();
    for (const Node& node : asked) {
        runInBackground(
            &lifetime_, [source = services_.loadReports, node] { return source->loadReport(node); },
            [answers, node, total = asked.size(), then](BackgroundResult<NodeLoadReport> result) {
                std::optional<NodeLoadReport> report;
                if (result.succeeded()) report = std::move(result.value());
                answers->push_back(RoutingCandidate{node, std::move(report)});
                if (answers->size() == total) then(std::move(*answers));
            });
    }
}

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
    std::vector<std::string> projectNames;
    for (const std::string& project : projects) projectNames.push_back(lastPathComponent(project));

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

void MenuBarModel::act(const RequestPlan& plan, const std::vector<std::string>& projects, Done done) {
    const RequestPlan::Resolution resolution = plan.resolve(nodes.get(), projects);
    Done noted = [this, note = "Read by " + plan.plannedBy, done] {
        lastPlanNote.set(note);
        finish(done);
    };
    switch (resolution.kind()) {
        case RequestPlan::Resolution::Kind::observePanes: {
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
            if (!resolution.project() && resolution.projectName())
                progress.set("Show Harbinode where " + *resolution.projectName() + " is once; it will remember.");
            if (resolution.mac()) return proposeBuildTest(*resolution.mac(), resolution.project(), std::nullopt, noted);
            return proposeBuildTestOnBestNode(resolution.project(), std::nullopt, noted);
    }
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
    tellNextStatus(std::make_shared<std::vector<Node>>(std::move(asked)), std::make_shared<std::vector<std::string>>(),
                   std::move(done));
}

void MenuBarModel::tellNextStatus(std::shared_ptr<std::vector<Node>> asked,
                                  std::shared_ptr<std::vector<std::string>> lines, Done done) {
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
            lines->push_back(result.succeeded() ? result.value().spokenSummary(node.displayName())
                                                : node.displayName() + " did not answer.");
            tellNextStatus(asked, lines, done);
        });
}

}  // namespace harbinode
