// The app over a year of history, made with the project's own code: the panel comes up at once while the receipts
// load, more than a year of receipts loads whole and one more is kept without holding the main thread, and an
// inbox of tens of thousands of answered requests leaves the main thread idle while the loop still answers the open
// ones, one per pass, oldest first. The main thread is watched from its own event loop.
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeApp/Views/IslandPanel.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "Support/Desktop/MainThreadWatch.hpp"
#include "Support/HistoryHome.hpp"

#include <QTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::HistoryHome;
using testing::MainThreadWatch;

class HistoryTest : public testing::ViewFixture {};

std::int64_t modifiedAt(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// The stall the old launch had grows with the receipts (0.85 s at 20,000 in a release build); Benchmarks/app-history
// measures 50,000.
TEST_F(HistoryTest, TwentyThousandReceiptsArriveWhileThePanelAndTheConsoleAreAlreadyShown) {
    HistoryHome::writeReceipts(data, 20000, clock->now() - 60);
    HistoryHome::writeNodes(data, 2);
    processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));

    MainThreadWatch watch;
    const auto started = std::chrono::steady_clock::now();
    model = std::make_unique<MenuBarModel>(data, services());
    IslandPanel panel(*model, parts());
    panel.present();
    testing::settle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.status(), "Harbinode \u00B7 loading\u2026");

    // The console opens while they load, and shows them when they are there.
    QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
    testing::settle();
    ASSERT_NE(panel.console(), nullptr);
    ASSERT_TRUE(testing::runEventsUntil([&] { return model->receipts.get().size() == 20000; }, 120s));
    testing::settle();
    watch.stop();
    EXPECT_LE(watch.longestRun(), 0.1) << "the main thread ran " << watch.longestRun() << " s without a break";
    EXPECT_EQ(model->nodes.get().size(), 2u);
    EXPECT_EQ(StatusTexts::islandStatus(*model), "Passed \u00B7 Build and test harbour on Laptop");  // the newest
    EXPECT_EQ(model->receipts.get().front().receipt().finishedAt(), std::floor(clock->now() - 60));
}

// About 95 MB of receipts, past the 64 MiB the stores were once read up to: every one loads, one more is kept
// (signed, saved, exported) while the main thread goes on, and the next launch loads them all with nothing set aside.
TEST_F(HistoryTest, AHundredThousandReceiptsLoadAndOneMoreIsKeptWhileTheMainThreadGoesOn) {
    constexpr std::size_t kReceipts = 100000;
    HistoryHome::writeReceipts(data, kReceipts, clock->now() - 60);
    HistoryHome::writeNodes(data, 1);  // Studio
    const auto showing = [&](std::size_t count) {
        return testing::runEventsUntil([&] { return model->loaded.get() && model->receipts.get().size() == count; },
                                       240s);
    };
    std::optional<SignedJobReceipt> kept;
    model = std::make_unique<MenuBarModel>(data, services());
    {
        IslandPanel panel(*model, parts());
        panel.present();
        QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(100, 20));
        model->load();
        ASSERT_TRUE(showing(kReceipts)) << model->receipts.get().size() << " receipts shown";
        EXPECT_TRUE(model->fileProblems.get().empty()) << model->fileProblems.get().front();
        testing::settle();

        routes->worker("studio");  // answers every call as completed
        model->proposeObservePanes(model->nodes.get().at(0), std::nullopt);
        MainThreadWatch watch(5ms);
        bool over = false;
        model->approve(std::nullopt, [&] { over = true; });
        authenticator->answer(OwnerAuthentication::confirmed);
        ASSERT_TRUE(testing::runEventsUntil([&] { return over; }, 120s));
        testing::settle();
        watch.stop();
        EXPECT_LE(watch.longestRun(), 0.1) << "the main thread ran " << watch.longestRun() << " s without a break";
        EXPECT_EQ(model->progress.get(), std::nullopt);
        ASSERT_EQ(model->receipts.get().size(), kReceipts + 1);
        kept = model->receipts.get().front();
        EXPECT_EQ(kept->receipt().title(), "Look at Studio's terminal panes");
        EXPECT_TRUE(std::filesystem::is_regular_file(ReceiptPDF::url(*kept, data)));
    }

    // The next launch.
    model.reset();
    model = std::make_unique<MenuBarModel>(data, services());
    model->load();
    ASSERT_TRUE(showing(kReceipts + 1)) << model->receipts.get().size() << " receipts shown";
    EXPECT_EQ(model->receipts.get().front(), *kept);
    EXPECT_TRUE(model->fileProblems.get().empty()) << model->fileProblems.get().front();
    for (const auto& entry : std::filesystem::directory_iterator(data))
        EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos) << entry.path();
}

TEST_F(HistoryTest, AYearOfAnsweredRequestsLeavesTheMainThreadIdleWhileOpenOnesAreAnsweredInTurn) {
    // About a year of one busy agent, and twenty requests waiting; with no node paired each pass answers one.
    const std::vector<AgentJobRequest> open = HistoryHome::writeInbox(data, 30000, 20, clock->now());
    make();

    // At least 20 s, and until three are answered: on a crowded machine a pass over thirty thousand files can take
    // longer than the rest between passes. Looking for the third answer costs the main thread one stat per slice.
    const AgentJobInbox inbox = AgentJobInbox::standard(data);
    const std::string thirdAnswer = inbox.outcomePath(open.at(2).id());
    MainThreadWatch watch;
    model->watchAgentRequests();
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < 20s ||
           (!std::filesystem::exists(thirdAnswer) && std::chrono::steady_clock::now() - started < 180s))
        testing::runEventLoopFor(5s);
    watch.stop();
    EXPECT_LE(watch.cpuSeconds(), 0.03 * watch.wallSeconds())
        << "the main thread used " << watch.cpuSeconds() << " s of " << watch.wallSeconds() << " s";
    EXPECT_LE(watch.longestRun(), 0.1) << "the main thread ran " << watch.longestRun() << " s without a break";

    // Answered oldest first, one per pass: the loop rests 2 seconds between passes.
    std::size_t answered = 0;
    std::int64_t previous = 0;
    for (const AgentJobRequest& request : open) {
        const std::optional<AgentJobOutcome> outcome = inbox.outcome(request.id());
        if (!outcome) break;
        EXPECT_EQ(*outcome, AgentJobOutcome::rejected("No Mac is paired yet."));
        const std::int64_t at = modifiedAt(inbox.outcomePath(request.id()));
        if (answered > 0) {
            EXPECT_GE(at - previous, 1'500'000'000) << "two answers in one pass";
        }
        previous = at;
        ++answered;
    }
    for (std::size_t i = answered; i < open.size(); ++i) EXPECT_FALSE(inbox.outcome(open[i].id())) << i;
    EXPECT_GE(answered, 3u);
    EXPECT_LE(answered, static_cast<std::size_t>(watch.wallSeconds() / 2) + 1);
}

}  // namespace
}  // namespace harbinode
