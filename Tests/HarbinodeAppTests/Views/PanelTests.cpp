// The panel at the top of the screen, the tray entry, the console window where no tray is, and the launch
// sequence that shows them.
#include "HarbinodeApp/Views/AppDelegate.hpp"
#include "HarbinodeApp/Views/AskField.hpp"
#include "HarbinodeApp/Views/IslandPanel.hpp"
#include "HarbinodeApp/Views/MachineRow.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace harbinode {
namespace {

using testing::node;
using testing::receiptWith;
using testing::settle;
using testing::shown;
using testing::ViewFixture;

using PanelTest = ViewFixture;

// Drives the real widgets over the fixture's model: a test changes the model or clicks, calls
// settle() so the queued redraws run, then reads back geometry, texts and visibility. Tests of the
// whole app fill an AppDelegate::Launch with lambdas, which lets them record the order of the
// steps, hold one back or say whether a tray is there. WaitingKeyring blocks the key's publication
// until the test answers, and keepLog collects Qt's messages for counting. Reading a widget before
// settle() may still show its old state.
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
    // The screen's own origin counts: on the second screen x is 1920 + (1280 - 360) / 2 = 2380 and
    // y is 200 + 6 = 206. Expanding changes the height alone, from 40 to 470.
    for (const Case& c : cases) EXPECT_EQ(IslandPanel::frameFor(c.screen, c.expanded), c.frame);
}

// Each source is added while the weaker ones stay set, so every expectation also proves which of
// them wins.
TEST_F(PanelTest, TheLineShowsProgressThenAProposalThenTheNewestReceiptThenTheCount) {
    makeWithNodes({});
    // The count includes the Mac the app runs on: no nodes give 1 Mac, two nodes give 3 Macs.
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Harbinode \u00B7 1 Mac");
    model->nodes.set({node("mini", "Mini"), node("studio", "Studio")});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Harbinode \u00B7 3 Macs");

    // The first receipt in the list is taken as the newest. The second one passed, so picking the
    // wrong end would read "Passed" here.
    model->receipts.set({SignedJobReceipt(receiptWith(false, {}, "Build and test atlas on Mini"), signer),
                         SignedJobReceipt(receiptWith(true, {}, "Older"), signer)});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Failed \u00B7 Build and test atlas on Mini");
    model->receipts.set({SignedJobReceipt(receiptWith(true, {}, "Look at Mini's terminal panes"), signer)});
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Passed \u00B7 Look at Mini's terminal panes");

    // The proposal has the same title as the receipt still in the list, so only the words before
    // the dot tell which of the two was chosen.
    model->proposeObservePanes(model->nodes.get().front(), std::nullopt);
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Needs your approval \u00B7 Look at Mini's terminal panes");
    // The proposal is still waiting, yet progress takes the line, and it is shown as it is,
    // without a prefix.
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
    // The panel lies over other apps' windows, so neither showing it nor clicking it may take the
    // keyboard from the one in use.
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel.status(), "Harbinode \u00B7 2 Macs");
    // The console is built at the first expansion, so callers must expect null until then.
    EXPECT_EQ(panel.console(), nullptr);

    // The point is halfway down the 40 pixel line. The line keeps its place when the panel grows,
    // so the same point collapses it again below.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    settle();
    EXPECT_TRUE(panel.expanded());
    // The top left corner stays where it was; only the height grows.
    EXPECT_EQ(panel.geometry(), QRect(collapsed.topLeft(), QSize(360, 470)));
    ASSERT_NE(panel.console(), nullptr);
    EXPECT_TRUE(shown(panel.console()));
    EXPECT_NE(panel.console()->rowFor("mini"), nullptr);

    // The line goes on following the model while the console is open beneath it.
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
    // Hands out the fixture's model by reference and records each request, so a further request
    // for the model would change the expected list.
    launch.model = [&]() -> MenuBarModel& {
        steps.push_back("model");
        return *model;
    };
    // Calls done at once, so "loop" comes right after "key"; the loop must start from this
    // callback and not beside it.
    launch.publishReceiptSignerKey = [&](std::function<void()> done) {
        steps.push_back("key");
        done();
    };
    launch.watchAgentRequests = [&] { steps.push_back("loop"); };
    launch.trayAvailable = [] { return true; };
    AppDelegate app(launch, parts());
    app.applicationDidFinishLaunching();
    app.applicationDidFinishLaunching();  // once only
    settle();

    // The panel (which takes the model a second time) shows before the key is asked for.
    EXPECT_EQ(steps, (std::vector<std::string>{"notifications", "phones", "model", "model", "key", "loop"}));
    // Closing or hiding the last window must not end the app, which lives on in the tray and the
    // panel.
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
    // A popup closes on a click outside itself, and a click on the tray icon is one. The toggle
    // that follows at once belongs to that same click, so it must leave the popup closed instead
    // of opening it again.
    app.tray()->popup().hide();
    app.tray()->toggle();  // the click that closed it as a click outside
    EXPECT_FALSE(app.tray()->popup().isVisible());
}

// A keyring that answers only when the test lets it: as one waiting for the owner to unlock or create it.
class WaitingKeyring final : public SecretStore {
public:
    // Blocks before it reads, so the caller's thread stands still until answer() is called or the
    // wait runs out.
    SecretLookup find(const std::string& service, const std::string& account) override {
        wait();
        return store_.find(service, account);
    }
    SecretStatus add(const std::string& service, const std::string& account, const Bytes& data) override {
        wait();
        return store_.add(service, account, data);
    }
    SecretStatus update(const std::string& service, const std::string& account, const Bytes& data) override {
        wait();
        return store_.update(service, account, data);
    }
    // Does not wait, unlike the other three calls.
    SecretStatus remove(const std::string& service, const std::string& account) override {
        return store_.remove(service, account);
    }
    // Gives false if nobody asked within 10 seconds. The flag stays set, so a request made before
    // this call is not missed.
    bool waitUntilAsked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_; });
    }
    // The flag is never reset: the call now waiting goes on, and later ones pass straight through.
    void answer() {
        std::lock_guard lock(mutex_);
        answering_ = true;
        changed_.notify_all();
    }
    ~WaitingKeyring() override { answer(); }

private:
    // Marks the request first, so that waitUntilAsked() can return, then waits for the answer. The
    // result of the wait is ignored: after 20 seconds the call goes on anyway, and a failed test
    // cannot hang for good.
    void wait() {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answering_; });
    }
    InMemorySecretStore store_;
    // Guards asked_ and answering_. Both kinds of waiter share one condition variable, which is
    // why every change wakes all of them.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool answering_ = false;
};

TEST_F(PanelTest, WhileTheKeyringWaitsForTheOwnerThePanelAndTheTrayAreAlreadyThere) {
    auto keyring = std::make_shared<WaitingKeyring>();
    MenuBarModel::Services withKeyring = services();
    withKeyring.secrets = keyring;
    // Replaces the fixture's model before the delegate is made, since the launch steps below reach
    // it through this pointer.
    model = std::make_unique<MenuBarModel>(data, withKeyring);
    bool watching = false;
    AppDelegate::Launch launch;
    launch.model = [&]() -> MenuBarModel& { return *model; };
    launch.publishReceiptSignerKey = [&](std::function<void()> done) {
        model->publishReceiptSignerKeyInBackground(std::move(done));
    };
    launch.watchAgentRequests = [&] { watching = true; };
    launch.trayAvailable = [] { return true; };
    AppDelegate app(launch, parts());
    app.applicationDidFinishLaunching();  // returns although the keyring has not answered
    // Without this the checks below could pass merely because the publication had not begun.
    ASSERT_TRUE(keyring->waitUntilAsked());
    settle();
    ASSERT_NE(app.island(), nullptr);
    EXPECT_TRUE(app.island()->isVisible());
    ASSERT_NE(app.tray(), nullptr);
    // No agent request surfaces before the key is out.
    EXPECT_FALSE(watching);
    const std::string published = data + "/receipt-signer.pub";
    // The public key's file must not appear while the keyring is still holding the request.
    EXPECT_FALSE(std::filesystem::exists(published));

    keyring->answer();
    // The keyring is asked away from this thread, so a fixed number of event turns may be too few;
    // this runs events until the callback has started the loop.
    ASSERT_TRUE(testing::runEventsUntil([&] { return watching; }));
    EXPECT_TRUE(std::filesystem::exists(published));
}

// Qt takes a plain function as its message handler, which cannot capture anything, so the lines
// are kept outside the test.
std::vector<std::string> logged;
void keepLog(QtMsgType, const QMessageLogContext&, const QString& message) { logged.push_back(message.toStdString()); }

TEST_F(PanelTest, WithoutATrayTheCollapsedPanelOpensTheConsoleAsAWindowThatTakesTyping) {
    makeWithNodes({node("mini", "Mini")});
    bool tray = false;
    // Only two of the steps are filled in; the launch has to get by with the others empty.
    AppDelegate::Launch launch;
    launch.model = [&]() -> MenuBarModel& { return *model; };
    // Reads the variable at each call, so the test can make a tray appear later while the app
    // runs.
    launch.trayAvailable = [&] { return tray; };
    AppDelegate app(launch, parts());
    logged.clear();
    // The handler counts for the whole process, so the earlier one is kept and put back at the
    // end.
    const QtMessageHandler previous = qInstallMessageHandler(keepLog);
    app.applicationDidFinishLaunching();
    settle();
    IslandPanel& panel = *app.island();
    EXPECT_EQ(app.consoleWindow(), nullptr);

    // The first round creates the window, the second shows it again after it was closed.
    for (int click = 0; click < 2; ++click) {
        SCOPED_TRACE(click);
        QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
        settle();
        EXPECT_FALSE(panel.expanded());
        EXPECT_EQ(panel.size(), QSize(360, 40));
        ASSERT_NE(app.consoleWindow(), nullptr);
        ConsoleWindow& window = *app.consoleWindow();
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowTitle(), "Harbinode");
        // An ordinary window, not a popup or a tool window, so it can take the focus the panel
        // refuses.
        EXPECT_EQ(window.windowType(), Qt::Window);
        EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_FALSE(window.testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_EQ(window.width(), 368);
        ASSERT_NE(window.console()->rowFor("mini"), nullptr);
        // Its fields take the keyboard.
        EXPECT_NE(window.console()->askField()->field()->focusPolicy(), Qt::NoFocus);
        // Closing it hides it; the app and its panel go on, and the next click shows the same window.
        window.close();
        settle();
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(panel.isVisible());
    }
    // A later start of the app shows it too.
    app.showConsole();
    settle();
    EXPECT_TRUE(app.consoleWindow()->isVisible());
    app.consoleWindow()->close();

    // Once a tray shows up, the panel expands as usual and a later start opens the tray's console.
    tray = true;
    // The same click now has the other effect: the app asks for the tray again at each click and
    // does not rely on the answer it got at launch.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    settle();
    EXPECT_TRUE(panel.expanded());
    EXPECT_FALSE(app.consoleWindow()->isVisible());
    app.showConsole();
    settle();
    EXPECT_TRUE(app.tray()->popup().isVisible());
    app.tray()->popup().hide();

    qInstallMessageHandler(previous);
    const auto told = std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("no tray host was found") != std::string::npos;
    });
    // The console was opened three times without a tray, yet the owner is told of it once.
    EXPECT_EQ(told, 1) << ::testing::PrintToString(logged);
}

// Long names and messages and a status of three lines, in every window that shows the console.
TEST_F(PanelTest, LongTextsAreCutOrWrappedAndNoRowIsWiderThanItsWindow) {
    const std::string longName = "Build box in the basement, next to the boiler room";  // 50 characters
    ASSERT_EQ(longName.size(), 50u);
    makeWithNodes({node("box", longName)});
    model->problems.set({{"box", "Can't reach " + longName +
                                     ". Check that Harbinode is open there and its SSH server is on, then check again."}});
    // The 120 letters have no space to break at, so a label that wraps only between words would
    // push its row wider.
    model->receipts.set({SignedJobReceipt(receiptWith(false, {std::string(120, 'x')}, "Build and test atlas on " + longName),
                                          signer)});
    model->progress.set("Stopped before the tests finished. Check that " + longName +
                        " is reachable, then ask again. (The network connection timed out.)");
    // Puts a request for approval into the console too, so its texts and buttons are measured with
    // the rest.
    model->requestApproval(PendingAction::observePanes(model->nodes.get().front()), false);

    AppDelegate::Launch launch;
    launch.model = [&]() -> MenuBarModel& { return *model; };
    launch.trayAvailable = [] { return false; };
    AppDelegate app(launch, parts());
    app.applicationDidFinishLaunching();
    settle();
    app.showConsole();  // the console window
    // The popup is opened directly, with an empty place for the icon, because no tray is there to
    // click.
    app.tray()->popup().openNear(QRect());
    // Expands the panel itself. A click would open the console window instead, as no tray is
    // available.
    app.island()->toggle();
    settle();

    struct Shown {
        const char* what;
        QWidget* window;
        MenuBarView* console;
        int width;
    };
    const std::vector<Shown> windows = {
        {"console window", app.consoleWindow(), app.consoleWindow()->console(), 368},
        {"tray console", &app.tray()->popup(), app.tray()->popup().console(), 368},
        {"expanded panel", app.island(), app.island()->console(), 360},
    };
    for (const Shown& w : windows) {
        SCOPED_TRACE(w.what);
        ASSERT_NE(w.console, nullptr);
        EXPECT_EQ(w.window->width(), w.width);
        // The search goes down through all levels, so a label deep inside a row is measured as
        // well.
        for (QWidget* child : w.window->findChildren<QWidget*>()) {
            if (!child->isVisibleTo(w.window)) continue;
            const QRect place(child->mapTo(w.window, QPoint(0, 0)), child->size());
            // QRect::right() is left + width - 1, so in a window 368 wide the last column allowed
            // is 367.
            EXPECT_LE(place.right(), w.window->width() - 1)
                << child->metaObject()->className() << " " << child->objectName().toStdString();
        }
        MachineRow* row = w.console->rowFor("box");
        ASSERT_NE(row, nullptr);
        // The row keeps the whole name; only the text drawn in the label is shortened.
        EXPECT_EQ(row->name(), QString::fromStdString(longName));
        EXPECT_TRUE(row->nameLabel()->shownText().endsWith("\u2026")) << row->nameLabel()->shownText().toStdString();
        // One line break means two lines: the problem's text wraps once and is cut at the end of
        // the second.
        EXPECT_EQ(row->detailLabel()->shownText().count('\n'), 1);
        EXPECT_TRUE(row->detailLabel()->shownText().endsWith("\u2026")) << row->detailLabel()->shownText().toStdString();
        // Every button of the node, the receipt and the footer is on screen whole.
        for (QPushButton* button : w.console->findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(w.window)) continue;
            const QRect place(button->mapTo(w.window, QPoint(0, 0)), button->size());
            EXPECT_GE(place.left(), 0) << button->text().toStdString();
            EXPECT_LE(place.right(), w.window->width() - 1) << button->text().toStdString();
        }
    }
}

TEST_F(PanelTest, WithoutACompositorThePanelIsCutToItsRoundedOutline) {
    make();
    IslandPanel panel(*model, parts());
    panel.present();
    settle();
    for (const bool expanded : {false, true}) {
        SCOPED_TRACE(expanded);
        // A new panel starts collapsed, so the first round leaves it alone and the second expands
        // it.
        if (panel.expanded() != expanded) panel.toggle();
        settle();
        const QRegion mask = panel.mask();
        // An empty region means that no mask is set, and the checks on the corners would then
        // prove nothing.
        ASSERT_FALSE(mask.isEmpty());
        // The corners fall outside the outline, while points one pixel in from the middle of the
        // top and left edges lie inside it. For the collapsed panel these are (0, 0) and (359, 39)
        // against (180, 1) and (1, 20), so only the corners are cut.
        EXPECT_FALSE(mask.contains(QPoint(0, 0)));
        EXPECT_FALSE(mask.contains(QPoint(panel.width() - 1, panel.height() - 1)));
        EXPECT_TRUE(mask.contains(QPoint(panel.width() / 2, 1)));
        EXPECT_TRUE(mask.contains(QPoint(1, panel.height() / 2)));
        EXPECT_TRUE(mask.contains(QPoint(panel.width() / 2, panel.height() / 2)));
    }
}

}  // namespace
}  // namespace harbinode
