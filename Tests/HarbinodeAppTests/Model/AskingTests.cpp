// Asking the model: proposals from buttons and agents, the best-node survey, typed requests and the spoken status.
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>

namespace harbinode {
namespace {

using testing::kDot;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::GitRepository;
using testing::ModelFixture;
using testing::node;
using testing::readWholeFile;
using testing::report;
using testing::ScriptedLanguageModel;

// Every value the status line took, in order.
struct ProgressLog {
    // The callback holds a pointer to this object, so a log must stay where it was made. Values
    // set before it was made aren't recorded, which lets the tests compare the whole list.
    explicit ProgressLog(MenuBarModel& model)
        : subscription(model.progress.subscribe([this, &model] { values.push_back(model.progress.get()); })) {}
    // Declared ahead of the subscription, so it exists before the first callback can arrive and is
    // destroyed after the subscription has ended.
    std::vector<std::optional<std::string>> values;
    Subscription subscription;
};

std::string commitOf(GitRepository& repository) {
    // Makes an empty commit first, because a new repository has no HEAD to resolve. The 40
    // characters kept are the hash without git's newline.
    repository.git({"commit", "-q", "--allow-empty", "-m", "first"});
    return repository.git({"rev-parse", "HEAD"}).substr(0, 40);
}

// Gives each test a checkout with one commit, and waits for the model's asynchronous calls. The
// waiting helpers return whether the callback arrived, not whether a card was raised, so a test
// still has to look at the pending action or the status line.
class AskingTest : public ModelFixture {
protected:
    GitRepository atlas{"atlas"};
    std::string atlasCommit = commitOf(atlas);

    // Without a folder the model opens the chooser; with one it goes straight on to the snapshot
    // and the survey.
    bool proposeOnBest(std::optional<std::string> folder) {
        return wait([&](auto done) { model->proposeBuildTestOnBestNode(folder, std::nullopt, done); });
    }
    bool ask(const std::string& text) {
        return wait([&](auto done) { model->ask(text, done); });
    }
    // Pairs more nodes after the model was made.
    void pair(const std::vector<Node>& more) {
        // Registering alone changes the stored list; the load that follows brings it into the
        // model. The assertion in here leaves just this helper when it fails, so the calling test
        // goes on.
        for (const Node& n : more) model->registry().registerNode(n);
        ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    }
};

TEST_F(AskingTest, OwnerProposalsRaiseTheCardAndAgentProposalsAlsoNotify) {
    makeWithNodes({node("studio", "Studio")});
    const Node studio = model->nodes.get().at(0);
    int pendingTold = 0;
    auto subscription = model->pending.subscribe([&] { ++pendingTold; });

    ASSERT_TRUE(wait([&](auto done) { model->proposeBuildTest(studio, atlas.path(), std::nullopt, done); }));
    ASSERT_TRUE(model->pending.get());
    const PendingAction owner = *model->pending.get();
    EXPECT_EQ(owner.kind, PendingAction::Kind::buildTest);
    ASSERT_TRUE(owner.snapshot);
    EXPECT_EQ(owner.snapshot->commit(), atlasCommit);
    EXPECT_EQ(owner.title, "Build and test atlas on Studio");
    EXPECT_EQ(owner.summary, "Commit " + atlasCommit.substr(0, 7) + " only" + kDot + "swift test" + kDot +
                                 "visible in tmux on Studio");
    EXPECT_EQ(owner.node, studio);
    EXPECT_TRUE(owner.routing.empty());
    EXPECT_FALSE(owner.agentRequestID);
    EXPECT_TRUE(center->posted.empty());
    EXPECT_TRUE(chooser->messages.empty());  // a given folder opens no dialog
    EXPECT_EQ(model->rememberedProjects(), std::vector<std::string>{atlas.path()});

    const AgentJobRequest codex(Uuid::random(), AgentJobRequest::Action::buildTest, atlas.path(), "Studio", "codex",
                                "fix the flaky test", clock->now());
    ASSERT_TRUE(wait([&](auto done) { model->proposeBuildTest(studio, atlas.path(), codex, done); }));
    const PendingAction asked = *model->pending.get();
    // The same folder and node proposed twice still give two IDs. A notice for the first card
    // therefore can't approve the second.
    EXPECT_NE(asked.id, owner.id);
    EXPECT_EQ(asked.agentRequestID, codex.id());
    EXPECT_EQ(asked.title, owner.title);
    // The agent's name and reason are put in front of the unchanged owner's summary. A request
    // without a reason, like the one from claude below, gets just "Asked by" and the name.
    EXPECT_EQ(asked.summary, "Asked by codex: fix the flaky test" + kDot + owner.summary);
    ASSERT_EQ(center->posted.size(), 1u);
    EXPECT_EQ(center->posted[0].first, asked.id.upperString());
    const DesktopNotification& notice = center->posted[0].second;
    EXPECT_EQ(notice.title, "Approve on Studio?");
    EXPECT_EQ(notice.body, asked.title + "\n" + asked.summary);
    EXPECT_EQ(notice.actions.size(), 2u);
    EXPECT_TRUE(notice.timeSensitive);

    // A newer proposal replaces the card; the older notice stays until someone withdraws it.
    const AgentJobRequest claude(Uuid::random(), AgentJobRequest::Action::observePanes, std::nullopt, std::nullopt,
                                 "claude", std::nullopt, clock->now());
    // No waiting here: a pane look needs no snapshot, so the new card is in place when the call
    // returns.
    model->proposeObservePanes(studio, claude);
    const PendingAction look = *model->pending.get();
    EXPECT_EQ(look.kind, PendingAction::Kind::observePanes);
    EXPECT_FALSE(look.snapshot);
    EXPECT_EQ(look.title, "Look at Studio's terminal panes");
    EXPECT_EQ(look.summary, "Asked by claude" + kDot + "Read-only" + kDot + "tmux session harbinode" + kDot + "Studio");
    ASSERT_EQ(center->posted.size(), 2u);
    EXPECT_EQ(center->posted[1].first, look.noticeID());
    EXPECT_TRUE(center->withdrawn.empty());

    // Acts on the ID of the action it is given, not on whatever is pending, so the notice of the
    // codex request stays up.
    model->withdrawApprovalNotice(look);
    EXPECT_EQ(center->withdrawn, std::vector<std::string>{look.noticeID()});
    EXPECT_EQ(center->shown.count(asked.noticeID()), 1u);

    model->proposeObservePanes(studio, std::nullopt);
    EXPECT_EQ(model->pending.get()->summary, "Read-only" + kDot + "tmux session harbinode" + kDot + "Studio");
    EXPECT_EQ(center->posted.size(), 2u);
    // One for each proposal: the owner's build, the codex build, the claude look and the owner's
    // look. Withdrawing a notice doesn't touch the pending action.
    EXPECT_EQ(pendingTold, 4);
}

TEST_F(AskingTest, ACancelledFolderDialogChangesNothing) {
    makeWithNodes({node("studio", "Studio")});
    // A line set beforehand shows that cancelling neither clears the status nor writes a new one.
    // An untouched empty status couldn't tell the two apart.
    model->progress.set("Earlier line");
    int pendingTold = 0;
    auto subscription = model->pending.subscribe([&] { ++pendingTold; });

    // The chooser has no answers queued, which is how a cancelled dialog is played. Both ways of
    // proposing a build go through it.
    ASSERT_TRUE(wait([&](auto done) { model->proposeBuildTest(model->nodes.get()[0], std::nullopt, std::nullopt, done); }));
    ASSERT_TRUE(proposeOnBest(std::nullopt));
    EXPECT_EQ(chooser->messages, (std::vector<std::string>{"Choose a Swift package to build and test on Studio",
                                                           "Choose a Swift package to build and test on the best Mac"}));
    EXPECT_EQ(model->progress.get(), "Earlier line");
    EXPECT_EQ(pendingTold, 0);
    EXPECT_TRUE(loads->asked().empty());
    // A cancelled dialog shows no folder, so there is nothing to remember and the file isn't even
    // created.
    EXPECT_FALSE(std::filesystem::exists(data + "/projects.json"));
}

TEST_F(AskingTest, AFolderWithoutACommitIsRememberedAndReported) {
    makeWithNodes({node("studio", "Studio")});
    const std::string plain = scratch.file("notes");
    std::filesystem::create_directories(plain);
    GitRepository fresh("fresh");  // a checkout without any commit

    // Used up in order, one for each dialog: the plain folder, the checkout without a commit, and
    // the plain folder again for the best-node path.
    chooser->answers = {plain, fresh.path(), plain};
    ASSERT_TRUE(wait([&](auto done) { model->proposeBuildTest(model->nodes.get()[0], std::nullopt, std::nullopt, done); }));
    EXPECT_EQ(model->progress.get(), "That folder is not a git checkout with a commit.");
    // Remembering happens before the snapshot is tried, so the folder is in the file although the
    // proposal failed.
    EXPECT_THAT(readWholeFile(data + "/projects.json"), HasSubstr("notes"));

    // Cleared so that the same sentence has to be set again. Without this the next check would
    // pass on the old line.
    model->progress.set(std::nullopt);
    ASSERT_TRUE(wait([&](auto done) { model->proposeBuildTest(model->nodes.get()[0], std::nullopt, std::nullopt, done); }));
    EXPECT_EQ(model->progress.get(), "That folder is not a git checkout with a commit.");

    model->progress.set(std::nullopt);
    ASSERT_TRUE(proposeOnBest(std::nullopt));
    EXPECT_EQ(model->progress.get(), "That folder is not a git checkout with a commit.");
    EXPECT_TRUE(loads->asked().empty());  // no survey for a folder that cannot be built

    EXPECT_FALSE(model->pending.get());
    // The list holds folders that have a git directory. A checkout without commits qualifies, and
    // may get its first commit later.
    EXPECT_EQ(model->rememberedProjects(), std::vector<std::string>{fresh.path()});  // the plain one is not listed
}

TEST_F(AskingTest, ARememberedProjectIsFoundByNameUntilItsGitGoesAway) {
    makeWithNodes({node("studio", "Studio")});
    model->remember(atlas.path());
    ProgressLog log(*model);

    // No language model is set in this test, so the request is read by keywords and the project is
    // matched by its folder's name.
    ASSERT_TRUE(ask("build atlas on studio"));
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->snapshot->repository(), atlas.path());
    EXPECT_TRUE(chooser->messages.empty());
    EXPECT_EQ(log.values, (std::vector<std::optional<std::string>>{"Reading your request\u2026", std::nullopt}));
    EXPECT_EQ(model->lastPlanNote.get(), "Read by keywords");

    // Takes away what made the folder a project. The name then matches nothing, and the request
    // falls back to the folder dialog, which is cancelled here because no answer is queued.
    std::filesystem::remove_all(atlas.path() + "/.git");
    model->pending.set(std::nullopt);
    ASSERT_TRUE(ask("build atlas on studio"));
    EXPECT_FALSE(model->pending.get());
    EXPECT_EQ(chooser->messages, std::vector<std::string>{"Choose a Swift package to build and test on Studio"});

    GitRepository comet("comet");
    model->remember(comet.path());
    // The stale entry leaves the file when the next project is remembered; losing its git
    // directory alone doesn't rewrite the file.
    EXPECT_THAT(readWholeFile(data + "/projects.json"), ::testing::Not(HasSubstr("atlas")));
}

TEST_F(AskingTest, AProjectTheModelNamesButNobodyShowedIsAskedFor) {
    auto scripted = std::make_shared<ScriptedLanguageModel>();
    // Set before the model is made, because the model receives its services when it is built.
    languageModel = scripted;
    makeWithNodes({node("studio", "Studio")});
    // The scripted answer names a project that the app has no folder for. The name alone can't be
    // built, so the owner is asked to show the folder once.
    scripted->answer(Json{{"action", "build-test"}, {"project", "atlas"}, {"mac", "Studio"}});
    chooser->answers = {atlas.path()};

    ASSERT_TRUE(ask("please build atlas on the studio"));
    EXPECT_EQ(model->progress.get(), "Show Harbinode where atlas is once; it will remember.");
    EXPECT_EQ(chooser->messages, std::vector<std::string>{"Choose a Swift package to build and test on Studio"});
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->title, "Build and test atlas on Studio");
    EXPECT_EQ(model->lastPlanNote.get(), "Read by Scripted model");
    // The instructions carry the paired nodes and the known projects. The project list is empty
    // now and holds "atlas" for the second request, which shows that the folder was remembered in
    // between.
    EXPECT_EQ(scripted->requests().at(0).instructions, Planner::instructions({"Studio"}, {}));

    // Shown once, it is known by name from then on.
    model->pending.set(std::nullopt);
    scripted->answer(Json{{"action", "build-test"}, {"project", "atlas"}, {"mac", "Studio"}});
    ASSERT_TRUE(ask("please build atlas on the studio"));
    EXPECT_TRUE(model->pending.get());
    // Still the one dialog from before: the second request found the folder by name.
    EXPECT_EQ(chooser->messages.size(), 1u);
    EXPECT_EQ(scripted->requests().at(1).instructions, Planner::instructions({"Studio"}, {"atlas"}));
}

TEST_F(AskingTest, TheBestNodeIsChosenFromLoadsAskedOfEveryNodeAtOnce) {
    makeWithNodes({node("atlas", "Atlas")});
    // A single busy node is still chosen. Load ranks the nodes that qualify and 0.9 per core
    // doesn't rule one out.
    loads->set("atlas", report(0.9));
    ProgressLog log(*model);
    ASSERT_TRUE(proposeOnBest(atlas.path()));
    EXPECT_EQ(log.values,
              (std::vector<std::optional<std::string>>{"Asking 1 Mac how busy they are\u2026", std::nullopt}));
    EXPECT_EQ(model->pending.get()->node.id(), "atlas");

    pair({node("beacon", "Beacon"), node("comet", "Comet")});
    loads->set("beacon", report(0.2));
    // Has the lowest load of the three but is running hot, so it is skipped before loads are
    // compared. Of the two left, Beacon with 0.2 beats Atlas with 0.9.
    loads->set("comet", report(0.1, 200'000'000'000, NodeLoadReport::Heat::serious));
    // Makes the simultaneous asking a requirement: if the nodes were asked one after another, the
    // first call would wait for two that never come.
    loads->meetAt(3);  // every call waits until all three are asked
    log.values.clear();
    ASSERT_TRUE(proposeOnBest(atlas.path()));
    EXPECT_EQ(log.values,
              (std::vector<std::optional<std::string>>{"Asking 3 Macs how busy they are\u2026", std::nullopt}));
    EXPECT_EQ(loads->mostAtOnce(), 3u);
    const PendingAction& chosen = *model->pending.get();
    EXPECT_EQ(chosen.node.id(), "beacon");
    EXPECT_EQ(chosen.title, "Build and test atlas on Beacon");
    // Qualified nodes that lose get no line of their own.
    ASSERT_EQ(chosen.routing.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning and leaves the rest of the line open.
    EXPECT_EQ(chosen.routing[0].rfind("Beacon: chosen, load 0.2 per core", 0), 0u) << chosen.routing[0];
    EXPECT_EQ(chosen.routing[1], "Comet: skipped, running hot (serious)");
    // For a best-node build the card's summary is the reason for the choice, in place of the
    // commit line that a build on a named node shows.
    EXPECT_EQ(chosen.summary, chosen.routing[0]);
    EXPECT_EQ(chosen.snapshot->commit(), atlasCommit);
    EXPECT_TRUE(center->posted.empty());
}

TEST_F(AskingTest, NoNodeFitsRightNow) {
    make();
    ASSERT_TRUE(proposeOnBest(atlas.path()));
    EXPECT_EQ(model->progress.get(), "No Mac fits right now: No Macs are paired.");

    pair({node("atlas", "Atlas"), node("beacon", "Beacon")});
    loads->set("atlas", report(0.1, 200'000'000'000, NodeLoadReport::Heat::serious));
    NodeLoadReport busy = report(0.1);
    // Exactly at the limit: two running builds already rule the node out, not just a third.
    busy.heavyBuilds = 2;
    loads->set("beacon", busy);
    ASSERT_TRUE(proposeOnBest(atlas.path()));
    const std::string hot = "Atlas: skipped, running hot (serious)";
    const std::string building = "Beacon: skipped, 2 heavy builds already running (limit 2)";
    // The reasons come in the order the answers arrived.
    EXPECT_THAT(model->progress.get(), AnyOf(Eq("No Mac fits right now: " + hot + "; " + building),
                                            Eq("No Mac fits right now: " + building + "; " + hot)));
    // The survey can end without a winner, and then no card is raised; the status line carries the
    // reason for each node.
    EXPECT_FALSE(model->pending.get());
}

TEST_F(AskingTest, ANodeWhoseLoadReportFails) {
    makeWithNodes({node("atlas", "Atlas"), node("beacon", "Beacon")});
    loads->set("beacon", report(0.1));
    // Atlas has no report set, so asking it fails. One silent node must not end the survey: it
    // gets a line among the reasons and the others are still compared.
    ASSERT_TRUE(proposeOnBest(atlas.path()));
    const PendingAction& chosen = *model->pending.get();
    EXPECT_EQ(chosen.node.id(), "beacon");
    EXPECT_THAT(chosen.routing, ::testing::Contains("Atlas: no load report (older worker or unreachable)"));

    ASSERT_TRUE(wait([&](auto done) { model->tellStatus(model->nodes.get(), done); }));
    EXPECT_EQ(model->progress.get(),
              "Atlas did not answer. Beacon is cool, plugged in, idle, with 200 gigabytes free.");
}

TEST_F(AskingTest, TheStatusIsAskedInTurnAndSpokenAsOneText) {
    makeWithNodes({node("atlas", "Atlas"), node("beacon", "Beacon")});
    // Picked to differ from Beacon in each spoken part. Fair heat reads as warm, a load of 0.5 as
    // a little busy, and 80'000'000'000 bytes as 80 gigabytes, counted in powers of ten.
    loads->set("atlas", report(0.5, 80'000'000'000, NodeLoadReport::Heat::fair));
    loads->set("beacon", report(0.1));
    ProgressLog log(*model);
    ASSERT_TRUE(wait([&](auto done) { model->tellStatus(model->nodes.get(), done); }));

    const std::string text =
        "Atlas is warm, plugged in, a little busy, with 80 gigabytes free. "
        "Beacon is cool, plugged in, idle, with 200 gigabytes free.";
    EXPECT_EQ(log.values, (std::vector<std::optional<std::string>>{"Asking Atlas, Beacon\u2026", text}));
    // Earlier speech is stopped first, and both nodes go into a single utterance, so the second
    // sentence can't cut off the first.
    EXPECT_EQ(speaker->calls, (std::vector<std::string>{"stop", "speak:" + text}));
    EXPECT_EQ(loads->asked(), (std::vector<std::string>{"atlas", "beacon"}));
    // The opposite of the best-node survey, where all the nodes are asked together. Here one node
    // is asked at a time, in the order of the list.
    EXPECT_EQ(loads->mostAtOnce(), 1u);

    ASSERT_TRUE(wait([&](auto done) { model->tellStatus({}, done); }));
    EXPECT_EQ(model->progress.get(), "Pair a Mac first.");
    // Still the two calls from before: the hint to pair a Mac appears on the status line but isn't
    // spoken.
    EXPECT_EQ(speaker->calls.size(), 2u);
}

TEST_F(AskingTest, TypedRequestsWithoutPairedNodes) {
    make();
    ASSERT_TRUE(ask("look at the panes"));
    EXPECT_EQ(model->progress.get(), "Pair a Mac first.");
    // The note tells how a request that was acted on was read. A look without a node stops before
    // that, while the status request below does go through and leaves its note, although both show
    // the same sentence.
    EXPECT_FALSE(model->lastPlanNote.get());  // nothing was acted on

    ASSERT_TRUE(ask("how is everything doing"));
    EXPECT_EQ(model->progress.get(), "Pair a Mac first.");
    EXPECT_EQ(model->lastPlanNote.get(), "Read by keywords");
    EXPECT_TRUE(speaker->calls.empty());
}

TEST_F(AskingTest, TypedRequestsAreActedOn) {
    makeWithNodes({node("atlas", "Atlas"), node("beacon", "Beacon")});
    loads->set("atlas", report(0.1));
    loads->set("beacon", report(0.1));

    ASSERT_TRUE(ask("how is beacon doing"));
    // The node named in the request is the only one asked. The plain "status" below asks both, and
    // the log adds up, so its two entries follow this one.
    EXPECT_EQ(loads->asked(), std::vector<std::string>{"beacon"});
    EXPECT_EQ(model->progress.get(), "Beacon is cool, plugged in, idle, with 200 gigabytes free.");

    ASSERT_TRUE(ask("status"));
    EXPECT_EQ(loads->asked(), (std::vector<std::string>{"beacon", "atlas", "beacon"}));

    ASSERT_TRUE(ask("show me the terminal"));
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->title, "Look at Atlas's terminal panes");  // the first node
    EXPECT_TRUE(center->posted.empty());

    ASSERT_TRUE(ask("make me a coffee"));
    EXPECT_EQ(model->progress.get(),
              "Harbinode can build and test a Swift package, look at a Mac's terminal panes, or tell you how a Mac is "
              "doing.");
    EXPECT_EQ(model->lastPlanNote.get(), "Read by keywords");

    // Build without a node goes through the survey; the folder dialog gives the project.
    chooser->answers = {atlas.path()};
    // Removes the card left by the terminal request, so that the check after the next request
    // can't pass on the old one.
    model->pending.set(std::nullopt);
    ASSERT_TRUE(ask("run the tests"));
    ASSERT_TRUE(model->pending.get());
    // Both nodes report the same load, so the test leaves open which one wins. The single routing
    // line belongs to the winner, as a qualified loser gets none.
    EXPECT_EQ(model->pending.get()->title.rfind("Build and test atlas on ", 0), 0u);
    EXPECT_EQ(model->pending.get()->routing.size(), 1u);
    EXPECT_EQ(chooser->messages, std::vector<std::string>{"Choose a Swift package to build and test on the best Mac"});
}

TEST_F(AskingTest, AModelThatNamesAnUnpairedNodeGetsTheResolutionsSentence) {
    auto scripted = std::make_shared<ScriptedLanguageModel>();
    languageModel = scripted;
    makeWithNodes({node("atlas", "Atlas")});
    // A status answer with an empty project and a node that isn't paired. The model's answer is
    // checked against the paired nodes before anything is asked.
    scripted->answer(Json{{"action", "status"}, {"project", ""}, {"mac", "Nowhere"}});
    ASSERT_TRUE(ask("how is nowhere"));
    EXPECT_EQ(model->progress.get(), "No paired Mac is called Nowhere.");
    EXPECT_EQ(model->lastPlanNote.get(), "Read by Scripted model");
    // An unknown name must not fall back to the first node or to all of them, as a request without
    // a name would.
    EXPECT_TRUE(loads->asked().empty());
}

}  // namespace
}  // namespace harbinode
