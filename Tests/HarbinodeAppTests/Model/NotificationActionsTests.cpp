// The buttons of approval notices, pressed on a notification server of ours: only the pending action's notice
// approves or declines, once.
#include "HarbinodeAppTests/Model/ApprovalFixture.hpp"
#include "Support/Desktop/FakeNotificationServer.hpp"
#include "Support/Desktop/PrivateBus.hpp"

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::node;
using testing::PrivateBus;

// Runs the menu-bar model with its notifier talking over a private bus to a fake notification
// server, then presses buttons by notice number. makeOnTheBus comes first, since it builds and
// loads the model that propose uses. propose files a request and hands back the number the server
// gave its notice, and press feeds that number back as a button press. The outcome is read from
// the model's pending action, the owner questions left open and the calls that reached the worker.
class NotificationActionsTest : public testing::ApprovalFixture {
protected:
    // Declared before the server, whose initializer takes this bus's address; the bus is therefore
    // also destroyed after it.
    PrivateBus bus;
    FakeNotificationServer server{bus.address()};

    void makeOnTheBus() {
        PersistentNodeRegistry(data + "/targets.json").registerNode(node("studio", "Studio"));
        MenuBarModel::Services s = services();
        // Has to be replaced before the services are moved into the model, or the notices would
        // not reach the fake server.
        s.notifier = std::make_shared<Notifier>(std::make_shared<FreedesktopNotificationCenter>(bus.address()));
        model = std::make_unique<MenuBarModel>(data, std::move(s));
        routes->worker("studio");
        processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));
        ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
    }
    // An agent's proposal, so it is notified; returns the server's number of its notice.
    unsigned propose() {
        const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
        const std::size_t before = server.notifyCalls().size();
        model->proposeObservePanes(model->nodes.get().at(0), request);
        EXPECT_TRUE(testing::runEventsUntil([&] { return server.notifyCalls().size() == before + 1; }));
        // The server has recorded the call, but its reply with the assigned number still needs the
        // event loop to arrive before a button is pressed.
        testing::runEventsFor(100ms);
        return server.notifyCalls().back().assignedID;
    }
    void press(unsigned id, const std::string& action) {
        server.invokeAction(id, action);
        // A fixed time rather than a condition, because some presses are expected to change
        // nothing and there is no event to wait for.
        testing::runEventsFor(200ms);
    }
};

TEST_F(NotificationActionsTest, ApproveOnThePendingNoticeApprovesOnceAndAsksTheOwner) {
    makeOnTheBus();
    const unsigned notice = propose();
    press(notice, Notifier::kApproveAction);
    ASSERT_TRUE(testing::runEventsUntil([&] { return authenticator->openQuestions() == 1u; }));
    EXPECT_EQ(authenticator->reasons, std::deque<std::string>{"approve one Harbinode action on Studio"});
    authenticator->answer(OwnerAuthentication::confirmed);
    ASSERT_TRUE(testing::runEventsUntil([&] { return !model->receipts.get().empty(); }));
    EXPECT_EQ(routes->worker("studio")->calls.size(), 1u);
    // Approval itself took the notice away.
    EXPECT_TRUE(testing::runEventsUntil([&] { return server.shown().count(notice) == 0; }));
}

TEST_F(NotificationActionsTest, DeclineOnThePendingNoticeDeclines) {
    makeOnTheBus();
    const unsigned notice = propose();
    press(notice, Notifier::kDeclineAction);
    EXPECT_TRUE(testing::runEventsUntil([&] { return !model->pending.get(); }));
    EXPECT_EQ(authenticator->openQuestions(), 0u);
    EXPECT_TRUE(testing::runEventsUntil([&] { return server.shown().count(notice) == 0; }));
}

TEST_F(NotificationActionsTest, OlderNoticesTheBodyAndNothingPendingDoNothing) {
    makeOnTheBus();
    const unsigned older = propose();
    const unsigned current = propose();
    // A copy, so the comparison after the presses is with the action as it stood before them.
    const PendingAction pending = *model->pending.get();

    press(older, Notifier::kApproveAction);
    press(older, Notifier::kDeclineAction);
    // "default" is the action name desktop notifications use for a click on the notice itself
    // rather than on a button.
    press(current, "default");
    EXPECT_EQ(model->pending.get(), pending);
    EXPECT_EQ(authenticator->openQuestions(), 0u);

    // With the action declined, even the newest notice's number belongs to nothing pending, so its
    // Approve must not ask the owner.
    model->decline();
    press(current, Notifier::kApproveAction);
    EXPECT_EQ(authenticator->openQuestions(), 0u);
    EXPECT_EQ(routes->connections(), 0);
}

}  // namespace
}  // namespace harbinode
