// Requests of outside agents: which one reaches the card, the one reason a request that cannot gets, the card of
// a request withdrawn meanwhile, the answer after a run, and the key agents check receipts with.
#include "HarbinodeAppTests/Model/ApprovalFixture.hpp"
#include "HarbinodeCore/Inbox/AgentJobWaiter.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace harbinode {
namespace {

using ::testing::StartsWith;
using testing::ApprovalFixture;
using testing::FailingSecretStore;
using testing::node;
using testing::ScriptedNodeConnection;

using Action = AgentJobRequest::Action;

class AgentRequestTest : public ApprovalFixture {
protected:
    std::optional<AgentJobOutcome> outcome(const AgentJobRequest& request) { return inbox().outcome(request.id()); }
    std::size_t approvalNotices() const {
        std::size_t count = 0;
        for (const auto& [id, notification] : center->posted) count += notification.actions.empty() ? 0 : 1;
        return count;
    }
};

TEST_F(AgentRequestTest, TheOldestOpenRequestReachesTheCardWithItsAgentAndANotice) {
    makeWithNodes({node("studio", "Studio"), node("mini", "Mini")});
    const AgentJobRequest newer = file(Action::observePanes, std::nullopt, std::nullopt, 5);
    const AgentJobRequest older = file(Action::observePanes, std::nullopt, std::string("Studio"), 50);

    ASSERT_TRUE(pass());
    ASSERT_TRUE(model->pending.get());
    PendingAction action = *model->pending.get();
    EXPECT_EQ(action.agentRequestID, older.id());
    EXPECT_EQ(action.node.displayName(), "Studio");
    EXPECT_THAT(action.summary, StartsWith("Asked by coder \u00B7 "));
    ASSERT_EQ(center->posted.size(), 1u);
    EXPECT_EQ(center->posted[0].first, action.noticeID());

    // While it is on the card the next one waits.
    ASSERT_TRUE(pass());
    EXPECT_EQ(model->pending.get(), action);
    EXPECT_FALSE(outcome(newer));

    // Declined, the next pass brings the newer one, on the first paired node.
    model->decline();
    ASSERT_TRUE(pass());
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->agentRequestID, newer.id());
    EXPECT_EQ(model->pending.get()->node.displayName(), "Mini");
    EXPECT_EQ(outcome(older)->kind(), AgentJobOutcome::Kind::declined);
}

TEST_F(AgentRequestTest, ARequestThatCannotBeProposedGetsOneReason) {
    // Nothing paired: whatever the request names.
    makeWithNodes({});
    const AgentJobRequest unpaired = file(Action::observePanes, std::nullopt, std::string("Studio"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(outcome(unpaired), AgentJobOutcome::rejected("No Mac is paired yet."));

    model->registry().registerNode(node("studio", "Studio"));
    testing::ScratchFolder plain;
    struct Case {
        const char* name;
        Action action;
        std::optional<std::string> project;
        std::optional<std::string> mac;
        std::string reason;  // the start of it
    };
    const std::vector<Case> cases{
        {"an unpaired node", Action::observePanes, std::nullopt, std::string("Nowhere"), "No paired Mac is called Nowhere."},
        {"no checkout", Action::buildTest, plain.path(), std::string("Studio"), "That folder is not a git checkout with a commit."},
        {"no checkout for the best node", Action::buildTest, plain.path(), std::nullopt, "That folder is not a git checkout with a commit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentJobRequest request = file(c.action, c.project, c.mac);
        ASSERT_TRUE(pass());
        EXPECT_FALSE(model->pending.get());
        const auto answer = outcome(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind(), AgentJobOutcome::Kind::rejected);
        EXPECT_THAT(answer->text(), StartsWith(c.reason));
    }

    // The best-node choice that finds no node leaves its line as the reason.
    loads->set("studio", testing::report(0.1, 200'000'000'000, NodeLoadReport::Heat::critical));
    testing::GitRepository atlas("atlas");
    atlas.git({"commit", "-q", "--allow-empty", "-m", "first"});
    const AgentJobRequest best = file(Action::buildTest, atlas.path(), std::nullopt);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(outcome(best));
    EXPECT_EQ(outcome(best)->text(), "No Mac fits right now: Studio: skipped, running hot (critical)");
    EXPECT_TRUE(center->posted.empty());
}

TEST_F(AgentRequestTest, AWithdrawnRequestLeavesTheCardUnlessItIsBeingSent) {
    makeWithNodes({node("studio", "Studio")});
    const AgentJobRequest first = file(Action::observePanes, std::nullopt, std::nullopt);
    ASSERT_TRUE(pass());
    const PendingAction shown = *model->pending.get();
    inbox().answer(first.id(), AgentJobOutcome::withdrawn());
    ASSERT_TRUE(pass());
    EXPECT_FALSE(model->pending.get());
    EXPECT_EQ(center->withdrawn, std::vector<std::string>{shown.noticeID()});

    // The worker holds the run until the test lets it go.
    std::atomic<bool> release{false};
    routes->worker("studio")->respond = [&release](const ScriptedNodeConnection::Call&) {
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ScriptedNodeConnection::acknowledgement(TmuxCommandState::completed, "pane topology observed.");
    };
    const AgentJobRequest second = file(Action::observePanes, std::nullopt, std::nullopt);
    ASSERT_TRUE(pass());
    bool over = false;
    model->approve(std::nullopt, [&] { over = true; });
    authenticator->answer(OwnerAuthentication::confirmed);
    // Whether the agent still waits is read off the main thread first.
    ASSERT_TRUE(testing::runEventsUntil([&] { return model->isSending.get(); }));
    // A late "Decline" on its notice does not tell the agent "declined" for a job that runs.
    model->respondToNotification(model->pending.get()->noticeID(), Notifier::kDeclineAction);
    EXPECT_TRUE(model->pending.get());
    EXPECT_FALSE(outcome(second));
    inbox().answer(second.id(), AgentJobOutcome::withdrawn());
    ASSERT_TRUE(pass());
    EXPECT_TRUE(model->pending.get());
    release = true;
    ASSERT_TRUE(testing::runEventsUntil([&] { return over; }));
    // The run kept its receipt; the agent's own answer stands.
    EXPECT_EQ(model->receipts.get().size(), 1u);
    EXPECT_EQ(outcome(second), AgentJobOutcome::withdrawn());
}

TEST_F(AgentRequestTest, ARequestSettledOnceIsNeverOfferedAgain) {
    makeWithNodes({node("studio", "Studio")});
    const AgentJobRequest declined = file(Action::observePanes, std::nullopt, std::nullopt, 10);
    const AgentJobRequest rejected = file(Action::observePanes, std::nullopt, std::string("Nowhere"), 5);
    // Answers cannot be stored: every request stays open on disk.
    std::filesystem::remove_all(data + "/agent-jobs/outcomes");
    testing::writeWholeFile(data + "/agent-jobs/outcomes", "not a folder");

    ASSERT_TRUE(pass());
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->agentRequestID, declined.id());
    model->decline();
    ASSERT_TRUE(pass());
    EXPECT_FALSE(model->pending.get());
    EXPECT_EQ(model->progress.get(), "No paired Mac is called Nowhere.");
    ASSERT_EQ(inbox().open(clock->now()).size(), 2u);

    model->progress.set(std::string("untouched"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass());
    EXPECT_FALSE(model->pending.get());
    EXPECT_EQ(model->progress.get(), "untouched");
    EXPECT_EQ(approvalNotices(), 1u);
}

TEST_F(AgentRequestTest, AnApprovedRequestIsAnsweredWithAReceiptTheAgentCanCheck) {
    makeWithNodes({node("studio", "Studio")});
    ASSERT_TRUE(model->publishReceiptSignerKey());
    const std::string published = testing::readWholeFile(data + "/receipt-signer.pub");
    EXPECT_EQ(published.size(), 44u);
    EXPECT_EQ(published.back(), '=');
    EXPECT_EQ(base64Decode(published), ownerPublicKey());

    const AgentJobRequest request = file(Action::observePanes, std::nullopt, std::string("Studio"));
    ASSERT_TRUE(pass());
    ASSERT_TRUE(approve());
    ASSERT_EQ(model->receipts.get().size(), 1u);
    EXPECT_EQ(outcome(request), AgentJobOutcome::finished(model->receipts.get()[0]));

    // The agent's own check, against the published key.
    const AgentJobWaiter waiter(inbox(), *clock);
    const auto verdict = waiter.verdict(request.id(), receiptVerifierFromFile(data + "/receipt-signer.pub"));
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->kind(), AgentJobVerdict::Kind::approved);
}

TEST_F(AgentRequestTest, WithoutAKeyNothingIsPublished) {
    MenuBarModel::Services s = services();
    s.secrets = std::make_shared<FailingSecretStore>();
    model = std::make_unique<MenuBarModel>(data, std::move(s));
    EXPECT_FALSE(model->publishReceiptSignerKey());
    EXPECT_FALSE(std::filesystem::exists(data + "/receipt-signer.pub"));
}

TEST_F(AgentRequestTest, ARequestRewrittenInPlaceIsReadAfreshOnTheNextPass) {
    make();
    // Filed two hours ago, long since written: expired, and left alone.
    const AgentJobRequest expired = file(Action::observePanes, std::nullopt, std::nullopt, 7200);
    const std::string path = inbox().requestPath(expired.id());
    const struct timespec longAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_FALSE(outcome(expired));

    // The agent files it again in place, same size, with a new time: the next pass answers it.
    const AgentJobRequest renewed(expired.id(), Action::observePanes, std::nullopt, std::nullopt, "coder",
                                  std::nullopt, clock->now() - 1);
    const std::string bytes = AgentJobInbox::encode(renewed.toJson(DateForm::iso8601));
    ASSERT_EQ(bytes.size(), testing::readWholeFile(path).size());
    {
        std::ofstream rewrite(path, std::ios::in | std::ios::out | std::ios::binary);
        rewrite << bytes;
    }
    ASSERT_TRUE(pass());
    EXPECT_EQ(outcome(expired), AgentJobOutcome::rejected("No Mac is paired yet."));
}

TEST_F(AgentRequestTest, WatchingLooksAgainAfterEachPass) {
    makeWithNodes({node("studio", "Studio")});
    model->watchAgentRequests();
    testing::runEventsFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(model->pending.get());
    // Filed after the first pass: a later pass, about 2 seconds on, brings it.
    const AgentJobRequest request = file(Action::observePanes, std::nullopt, std::nullopt);
    ASSERT_TRUE(testing::runEventsUntil([&] { return model->pending.get().has_value(); }, std::chrono::seconds(6)));
    EXPECT_EQ(model->pending.get()->agentRequestID, request.id());
}

}  // namespace
}  // namespace harbinode
