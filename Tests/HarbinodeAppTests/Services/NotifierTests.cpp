// The app's notices on a notification server of ours: which ones carry buttons, which stay, which go.
#include "HarbinodeApp/Services/Notifier.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "Support/Desktop/EventLoop.hpp"
#include "Support/Desktop/FakeNotificationServer.hpp"
#include "Support/Desktop/PrivateBus.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::runEventsFor;
using testing::runEventsUntil;

// Posts notices through a Notifier to a server on a private bus, checks what arrives there, then
// sends button presses and a withdrawal through the same pair. The bus must exist first, since the
// server and the notifier both take its address. Calls arrive while events run, so the tests wait
// for a known count before they index into the recorded calls. Apart from a random id, the
// receipts built here differ only in outcome and message, which is enough to tell a passed notice
// from a failed one.
JobReceipt receipt(bool succeeded) {
    return JobReceipt(Uuid::random(), "Build atlas", "coordinator", "Studio", std::string("0123abcd"), succeeded,
                      succeeded ? "All 12 tests passed" : "2 of 12 tests failed", {}, 800000000.0, std::nullopt,
                      std::nullopt);
}

TEST(Notifier, OnlyApprovalNoticesCarryButtonsAndStayUp) {
    PrivateBus bus;
    FakeNotificationServer server(bus.address());
    Notifier notifier(std::make_shared<FreedesktopNotificationCenter>(bus.address()));
    const std::string pendingID = Uuid::random().upperString();

    notifier.post(JobNotice::approvalNeeded("Build atlas", "Read-only \u00B7 Studio", "Studio"), pendingID);
    notifier.post(JobNotice::finished(receipt(true)), Uuid::random().upperString());
    notifier.post(JobNotice::finished(receipt(false)), Uuid::random().upperString());
    notifier.post(JobNotice::workerConnected(800000000.0), Uuid::random().upperString());
    ASSERT_TRUE(runEventsUntil([&] { return server.notifyCalls().size() == 4; }));
    const auto calls = server.notifyCalls();

    EXPECT_EQ(calls[0].summary, "Approve on Studio?");
    EXPECT_EQ(calls[0].body, "Build atlas\nRead-only \u00B7 Studio");
    // Actions travel as one flat list of key, label, key, label, so two buttons make four strings.
    EXPECT_EQ(calls[0].actions,
              (std::vector<std::string>{"harbinode.approve", "Approve", "harbinode.decline", "Decline"}));
    // In the desktop notification protocol urgency 2 is critical and a timeout of 0 means the
    // notice does not expire. The -1 checked below leaves the time to the server.
    EXPECT_EQ(calls[0].urgency, 2);
    EXPECT_EQ(calls[0].expireTimeout, 0);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].summary);
        EXPECT_TRUE(calls[i].actions.empty());
        EXPECT_FALSE(calls[i].urgency.has_value());
        EXPECT_EQ(calls[i].expireTimeout, -1);
    }
    EXPECT_EQ(calls[1].summary, "Passed \u00B7 Studio");
    EXPECT_EQ(calls[2].summary, "Failed \u00B7 Studio");
}

TEST(Notifier, WithdrawingTheApprovalClosesItAndButtonsNameThePendingAction) {
    PrivateBus bus;
    FakeNotificationServer server(bus.address());
    Notifier notifier(std::make_shared<FreedesktopNotificationCenter>(bus.address()));
    std::vector<std::pair<std::string, std::string>> responses;
    notifier.setResponseHandler([&](const std::string& id, const std::string& action) { responses.emplace_back(id, action); });

    const std::string older = Uuid::random().upperString();
    const std::string pending = Uuid::random().upperString();
    notifier.post(JobNotice::approvalNeeded("Look at Studio's terminal panes", "Read-only", "Studio"), older);
    notifier.post(JobNotice::approvalNeeded("Build atlas", "Read-only", "Studio"), pending);
    ASSERT_TRUE(runEventsUntil([&] { return server.notifyCalls().size() == 2; }));
    // The server has both calls by now, but the ids it assigned go back in its replies, so events
    // run a little longer before a button is pressed.
    runEventsFor(100ms);
    const unsigned olderID = server.notifyCalls()[0].assignedID;
    const unsigned pendingID = server.notifyCalls()[1].assignedID;

    // Pressed in the reverse of posting order, so matching responses by order instead of by id
    // would fail.
    server.invokeAction(pendingID, Notifier::kApproveAction);
    server.invokeAction(olderID, Notifier::kDeclineAction);
    ASSERT_TRUE(runEventsUntil([&] { return responses.size() == 2; }));
    EXPECT_EQ(responses[0], (std::pair<std::string, std::string>{pending, "harbinode.approve"}));
    EXPECT_EQ(responses[1], (std::pair<std::string, std::string>{older, "harbinode.decline"}));

    notifier.withdraw(pending);
    notifier.withdraw(Uuid::random().upperString());  // nothing under that id
    ASSERT_TRUE(runEventsUntil([&] { return !server.closeCalls().empty(); }));
    // A wrong second close, for the unknown id or the older notice, gets time to show up before
    // the exact comparison.
    runEventsFor(100ms);
    EXPECT_EQ(server.closeCalls(), std::vector<unsigned>{pendingID});
    EXPECT_EQ(server.shown(), std::set<unsigned>{olderID});
}

}  // namespace
}  // namespace harbinode
