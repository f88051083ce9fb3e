// The freedesktop notification center against a notification server of ours on a private bus.
#include "HarbinodePlatform/Desktop/NotificationCenter.hpp"
#include "Support/Desktop/EventLoop.hpp"
#include "Support/Desktop/FakeNotificationServer.hpp"
#include "Support/Desktop/PrivateBus.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::runEventsFor;
using testing::runEventsUntil;

// A notice with two buttons, each given as an identifier and its label. The final true is what
// sets it apart from the plain notice below: the first test expects it to come out as urgency 2
// with an expiry of 0.
DesktopNotification approval() {
    return {"Approve on Studio?", "Build atlas\nRead-only", {{"harbinode.approve", "Approve"}, {"harbinode.decline", "Decline"}},
            true};
}
DesktopNotification plain() { return {"Passed \u00B7 Studio", "Build atlas\nAll 12 tests passed", {}, false}; }

// Members are built in the order they are declared: the bus first, because the server and the
// center both take its address. They are destroyed in reverse, so the bus outlives both of its
// users.
class NotificationCenterTest : public ::testing::Test {
protected:
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server = std::make_unique<FakeNotificationServer>(bus.address());
    FreedesktopNotificationCenter center{bus.address()};
    std::vector<std::pair<std::string, std::string>> responses;

    void SetUp() override {
        // Responses are only recorded here. Tests compare the whole vector, so an unwanted
        // response fails them just as a missing one does.
        center.setResponseHandler([this](const std::string& id, const std::string& action) {
            responses.emplace_back(id, action);
        });
    }
    // The count is a total since the test began, not since the last wait, and more calls than
    // asked for also pass. A test that needs an exact number has to check the size itself.
    bool notified(std::size_t count) {
        return runEventsUntil([&] { return server->notifyCalls().size() >= count; });
    }
    bool closed(std::size_t count) {
        return runEventsUntil([&] { return server->closeCalls().size() >= count; });
    }
};

TEST_F(NotificationCenterTest, SendsButtonsUrgencyAndExpiryAsAsked) {
    center.post("A", approval());
    center.post("B", plain());
    ASSERT_TRUE(notified(2));
    // A snapshot: calls that arrive later do not change it. Index 0 is the notice posted first.
    const auto calls = server->notifyCalls();

    EXPECT_EQ(calls[0].applicationName, "Harbinode");
    // In the freedesktop protocol 0 means a new notice that replaces none.
    EXPECT_EQ(calls[0].replacesID, 0u);
    EXPECT_EQ(calls[0].summary, "Approve on Studio?");
    EXPECT_EQ(calls[0].body, "Build atlas\nRead-only");
    // The protocol takes buttons as one flat list, identifier then label, so two buttons make four
    // strings.
    EXPECT_EQ(calls[0].actions,
              (std::vector<std::string>{"harbinode.approve", "Approve", "harbinode.decline", "Decline"}));
    EXPECT_EQ(calls[0].urgency, 2);  // critical
    // The specification gives the urgency hint the D-Bus type byte. The number alone would not
    // show that it was sent as another integer type.
    EXPECT_TRUE(calls[0].urgencyIsByte);
    EXPECT_EQ(calls[0].expireTimeout, 0);  // never expires

    EXPECT_EQ(calls[1].summary, "Passed \u00B7 Studio");
    EXPECT_TRUE(calls[1].actions.empty());
    // A plain notice leaves the hint out altogether instead of sending a normal urgency.
    EXPECT_FALSE(calls[1].urgency.has_value());
    EXPECT_EQ(calls[1].expireTimeout, -1);  // the server's default
}

TEST_F(NotificationCenterTest, WithdrawClosesTheServersNoticeAndOnlyThatOne) {
    center.post("A", approval());
    center.post("B", plain());
    ASSERT_TRUE(notified(2));
    // The wait above ends when the calls have reached the server. The ids travel back in the
    // replies, and the center needs them before it can close a notice.
    runEventsFor(100ms);  // both replies in
    const unsigned idA = server->notifyCalls()[0].assignedID;
    const unsigned idB = server->notifyCalls()[1].assignedID;

    center.withdraw("A");
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(server->closeCalls(), std::vector<unsigned>{idA});
    EXPECT_EQ(server->shown(), std::set<unsigned>{idB});

    center.withdraw("A");        // already gone
    center.withdraw("unknown");  // never posted
    // That nothing happens cannot be waited for, so the loop runs for a fixed time in which a
    // wrong close call would arrive.
    runEventsFor(200ms);
    EXPECT_EQ(server->closeCalls().size(), 1u);
}

TEST_F(NotificationCenterTest, PostingAgainUnderOneIdentifierReplacesTheNotice) {
    center.post("A", approval());
    center.post("A", plain());  // sent once the first one's id is known
    ASSERT_TRUE(notified(2));
    const auto calls = server->notifyCalls();
    // The second call can carry this id only after the first reply has come back, so the two posts
    // may not simply be sent one after the other.
    EXPECT_EQ(calls[1].replacesID, calls[0].assignedID);
    EXPECT_EQ(server->shown().size(), 1u);

    center.withdraw("A");
    ASSERT_TRUE(closed(1));
    EXPECT_TRUE(server->shown().empty());
}

TEST_F(NotificationCenterTest, WithdrawBeforeTheServerAnsweredStillCloses) {
    // Keeps the center in the gap between sending a notice and learning its id.
    server->holdReplies();
    center.post("A", approval());
    ASSERT_TRUE(notified(1));
    center.withdraw("A");
    runEventsFor(100ms);
    EXPECT_TRUE(server->closeCalls().empty());  // the id is not known yet

    // The late reply brings the id, and the withdrawal asked for earlier is carried out now
    // without a second call to withdraw.
    server->releaseReplies();
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(server->closeCalls()[0], server->notifyCalls()[0].assignedID);
    EXPECT_TRUE(server->shown().empty());
}

TEST_F(NotificationCenterTest, ButtonsComeBackUnderOurIdentifier) {
    center.post("A", approval());
    center.post("B", approval());
    ASSERT_TRUE(notified(2));
    runEventsFor(100ms);
    // Both notices have the same content, so only the server's id can lead a button press back to
    // "B".
    const unsigned idB = server->notifyCalls()[1].assignedID;

    server->invokeAction(idB, "harbinode.decline");
    server->invokeAction(idB, "default");  // a click on the notice itself
    server->invokeAction(4242, "harbinode.approve");  // another program's notice
    ASSERT_TRUE(runEventsUntil([&] { return responses.size() >= 2; }));
    // Time for the third signal to show up, since the wait above already ends at two responses.
    runEventsFor(200ms);
    EXPECT_EQ(responses, (std::vector<std::pair<std::string, std::string>>{{"B", "harbinode.decline"}, {"B", "default"}}));
}

TEST_F(NotificationCenterTest, ANoticeTheOwnerDismissedIsNotClosedAgain) {
    center.post("A", approval());
    ASSERT_TRUE(notified(1));
    runEventsFor(100ms);
    const unsigned id = server->notifyCalls()[0].assignedID;
    server->dismiss(id);
    // Lets the news of the dismissal reach the center before the withdrawal; withdrawn sooner, the
    // notice would still count as shown.
    runEventsFor(200ms);

    center.withdraw("A");
    runEventsFor(200ms);
    EXPECT_TRUE(server->closeCalls().empty());
    server->invokeAction(id, "harbinode.approve");  // a late signal for a notice that is gone
    runEventsFor(200ms);
    EXPECT_TRUE(responses.empty());
}

// Does without the fixture because each round needs a server with its own capabilities, and so a
// fresh bus and center.
TEST(NotificationCenterMarkup, BodyIsEscapedOnlyForServersThatReadMarkup) {
    const std::string body = "Asked by codex: fix <b>this</b> & that";
    for (const bool markup : {true, false}) {
        SCOPED_TRACE(markup ? "body-markup" : "plain body");
        PrivateBus bus;
        std::vector<std::string> capabilities{"actions", "body"};
        if (markup) capabilities.push_back("body-markup");
        FakeNotificationServer server(bus.address(), capabilities);
        FreedesktopNotificationCenter center(bus.address());
        center.post("A", {"Approve on Studio?", body, {}, true});
        ASSERT_TRUE(runEventsUntil([&] { return !server.notifyCalls().empty(); }));
        // With markup the characters <, > and & must arrive as entities, or the server would read
        // <b> as formatting. Without it the same entities would be shown literally, so the body
        // goes out unchanged.
        EXPECT_EQ(server.notifyCalls()[0].body,
                  markup ? "Asked by codex: fix &lt;b&gt;this&lt;/b&gt; &amp; that" : body);
    }
}

TEST(NotificationCenterWithoutServer, PostingAndWithdrawingDoNothing) {
    PrivateBus bus;  // a bus, but nobody owns the notification name
    FreedesktopNotificationCenter center(bus.address());
    center.post("A", approval());
    runEventsFor(300ms);
    center.withdraw("A");
    runEventsFor(100ms);

    // No bus at all.
    FreedesktopNotificationCenter unreachable("unix:path=/nonexistent/harbinode-test-bus");
    unreachable.post("A", approval());
    unreachable.withdraw("A");
    runEventsFor(100ms);

    // A server that starts later gets the next notice, and only that one.
    FakeNotificationServer server(bus.address());
    center.post("B", plain());
    ASSERT_TRUE(runEventsUntil([&] { return !server.notifyCalls().empty(); }));
    runEventsFor(200ms);
    ASSERT_EQ(server.notifyCalls().size(), 1u);
    EXPECT_EQ(server.notifyCalls()[0].summary, plain().title);
}

}  // namespace
}  // namespace harbinode
