// The panel at the top of the screen, the tray entry and the launch sequence that shows them.
#include "HarbinodeApp/Views/AppDelegate.hpp"
#include "HarbinodeApp/Views/IslandPanel.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"

#include <QApplication>
#include <QTest>

namespace harbinode {
namespace {

using testing::node;
using testing::receiptWith;
using testing::settle;
using testing::shown;
using testing::ViewFixture;

using PanelTest = ViewFixture;

TEST(IslandPanelFrame, HangsSixPointsBelowTheTopCentredAndGrowsOnlyDownward) {
    struct Case {
        QRect screen;
        bool expanded;
        QRect frame;
    };
    const std::vector<Case> cases = {
        {QRect(0, 0, 1920, 1080), false, QRect(780, 6, 360, 40)},
        {QRect(0, 0, 1920, 1080), true, QRect(780, 6, 360, 470)},
        {QRect(1920, 200, 1280, 1024), false, QRect(2380, 206, 360, 40)},  // a second screen, lower
        {QRect(1920, 200, 1280, 1024), true, QRect(2380, 206, 360, 470)},
    };
    for (const Case& c : cases) EXPECT_EQ(IslandPanel::frameFor(c.screen, c.expanded), c.frame);
}

TEST_F(PanelTest, TheLineShowsProgressThenAProposalThenTheNewestReceiptThenTheCount) {
    makeWithNodes({});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Harbinode \u00B7 1 Mac");
    model->nodes.set({node("mini", "Mini"), node("studio", "Studio")});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Harbinode \u00B7 3 Macs");

    model->receipts.set({SignedJobReceipt(receiptWith(false, {}, "Build and test atlas on Mini"), signer),
                         SignedJobReceipt(receiptWith(true, {}, "Older"), signer)});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Failed \u00B7 Build and test atlas on Mini");
    model->receipts.set({SignedJobReceipt(receiptWith(true, {}, "Look at Mini's terminal panes"), signer)});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Passed \u00B7 Look at Mini's terminal panes");

    model->proposeObservePanes(model->nodes.get().front(), std::nullopt);
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Needs your approval \u00B7 Look at Mini's terminal panes");
    model->progress.set(std::string("Reading your request\u2026"));
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Reading your request\u2026");
}

TEST_F(PanelTest, AClickOnTheLineExpandsToTheConsoleAndAnotherCollapsesIt) {
    makeWithNodes({node("mini", "Mini")});
    IslandPanel panel(*model, parts());
    panel.present();
    settle();
    const QRect collapsed = panel.geometry();
    EXPECT_EQ(collapsed.size(), QSize(360, 40));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel.status(), "Harbinode \u00B7 2 Macs");
    EXPECT_EQ(panel.console(), nullptr);

    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    settle();
    EXPECT_TRUE(panel.expanded());
    EXPECT_EQ(panel.geometry(), QRect(collapsed.topLeft(), QSize(360, 470)));
    ASSERT_NE(panel.console(), nullptr);
    EXPECT_TRUE(shown(panel.console()));
    EXPECT_NE(panel.console()->rowFor("mini"), nullptr);

    model->progress.set(std::string("Asking Mini\u2026"));
    settle();
    EXPECT_EQ(panel.status(), "Asking Mini\u2026");

    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    settle();
    EXPECT_FALSE(panel.expanded());
    EXPECT_EQ(panel.geometry(), collapsed);
}

TEST_F(PanelTest, LaunchRunsItsStepsInOrderAndLeavesATrayAppWithThePanelShown) {
    make();
    std::vector<std::string> steps;
    AppDelegate::Launch launch;
    launch.setUpNotifications = [&] { steps.push_back("notifications"); };
    launch.startPhoneLinks = [&] { steps.push_back("phones"); };
    launch.model = [&]() -> MenuBarModel& {
        steps.push_back("model");
        return *model;
    };
    launch.publishReceiptSignerKey = [&] { steps.push_back("key"); };
    launch.watchAgentRequests = [&] { steps.push_back("loop"); };
    AppDelegate app(launch, parts());
    app.applicationDidFinishLaunching();
    app.applicationDidFinishLaunching();  // once only
    settle();

    EXPECT_EQ(steps, (std::vector<std::string>{"notifications", "phones", "model", "key", "loop", "model"}));
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    ASSERT_NE(app.island(), nullptr);
    EXPECT_TRUE(app.island()->isVisible());
    ASSERT_NE(app.tray(), nullptr);
    EXPECT_EQ(app.tray()->icon().toolTip(), "Harbinode");
    EXPECT_FALSE(app.tray()->icon().icon().isNull());

    // The tray's click opens the console in a popup and the next one closes it.
    EXPECT_FALSE(app.tray()->popup().isVisible());
    app.tray()->toggle();
    settle();
    EXPECT_TRUE(app.tray()->popup().isVisible());
    EXPECT_TRUE(app.tray()->popup().windowFlags().testFlag(Qt::Popup));
    app.tray()->popup().hide();
    app.tray()->toggle();  // the click that closed it as a click outside
    EXPECT_FALSE(app.tray()->popup().isVisible());
}

}  // namespace
}  // namespace harbinode
