// The app under a year of history: a data folder made with the project's own code (signed receipts, paired nodes,
// an inbox of answered requests and a few open ones), then the app's launch sequence and its agent-request loop on
// it, with the main thread watched by a 5 ms ticker (MainThreadWatch). Prints, for each stage, the medians over the repeats:
//   launch    the launch sequence until its panel is shown and the loop has a first idle turn; until the receipts
//             are shown; the longest stretch the main thread ran without a break in the first seconds
//   idle      answered requests only: main-thread and process CPU over the idle seconds, the longest stretch
//   keep      one approved look at a node's panes, whose receipt is signed, saved with all the others, exported
//             and shown: how long until it is shown, the longest stretch the main thread ran meanwhile
//   surfacing open requests and no paired node, so each pass rejects one: the same figures, and how many passes
//             answered a request
// Usage: AppHistory [--receipts N] [--answered N] [--open N] [--nodes N] [--seconds S] [--repeat R]
// Run it through Benchmarks/app-history, which builds a Release tree first. Offscreen unless QT_QPA_PLATFORM says
// otherwise.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/AppDelegate.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/Fakes/FakeLoadReportSource.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/Fakes/RecordingNotificationCenter.hpp"
#include "Support/Fakes/RecordingSpeaker.hpp"
#include "Support/Fakes/ScriptedFolderChooser.hpp"
#include "Support/Fakes/ScriptedNodeRoutes.hpp"
#include "Support/Fakes/ScriptedOwnerAuthenticator.hpp"
#include "Support/Desktop/MainThreadWatch.hpp"
#include "Support/HistoryHome.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace harbinode;
using namespace harbinode::testing;

namespace {

// The diagnostic script answers at once, as on a machine that has run it before.
class QuickProcesses final : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest&) override {
        ProcessResult result;
        result.launched = true;
        result.exited = true;
        result.exitStatus = 0;
        result.output = "host\tbench\nos\t12\narch\tx86_64\ndisk_kb\t1000000\n";
        return result;
    }
};

class NoFiles final : public DesktopFiles {
public:
    bool open(const std::string&) override { return true; }
    void showInFiles(const std::string&) override {}
};

double processSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A real event loop, so the main thread sleeps between events as the app's does.
void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

bool runUntil(const std::function<bool()>& condition, double limit) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition() || clock.elapsed() > limit * 1000) loop.quit();
    });
    poll.start(1);
    if (!condition()) loop.exec();
    return condition();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct App {
    std::unique_ptr<MenuBarModel> model;
    std::unique_ptr<AppDelegate> delegate;
    std::shared_ptr<ScriptedNodeRoutes> routes;
    std::shared_ptr<ScriptedOwnerAuthenticator> authenticator;
};

// The app's launch sequence over `data`, with fakes for everything outside the data folder.
std::unique_ptr<App> launch(const std::string& data, NoFiles& files) {
    auto services = std::make_shared<MenuBarModel::Services>();
    services->processes = std::make_shared<QuickProcesses>();
    services->toolCatalog = {};
    services->loadReports = std::make_shared<FakeLoadReportSource>();
    services->notifier = std::make_shared<Notifier>(std::make_shared<RecordingNotificationCenter>());
    services->speaker = std::make_shared<RecordingSpeaker>();
    services->folderChooser = std::make_shared<ScriptedFolderChooser>();
    services->languageModel = std::make_shared<UnavailableLanguageModel>();
    services->clock = std::make_shared<SystemClock>();
    auto app = std::make_unique<App>();
    app->authenticator = std::make_shared<ScriptedOwnerAuthenticator>();
    app->routes = std::make_shared<ScriptedNodeRoutes>();
    services->authenticator = app->authenticator;
    services->secrets = std::make_shared<InMemorySecretStore>();
    services->routes = app->routes;
    App* made = app.get();
    MenuBarView::Parts console;
    console.files = &files;
    AppDelegate::Launch sequence;
    sequence.model = [made, data, services]() -> MenuBarModel& {
        if (!made->model) made->model = std::make_unique<MenuBarModel>(data, *services);
        return *made->model;
    };
    sequence.publishReceiptSignerKey = [made](std::function<void()> done) {
        made->model->publishReceiptSignerKeyInBackground(std::move(done));
    };
    sequence.watchAgentRequests = [made] { made->model->watchAgentRequests(); };
    app->delegate = std::make_unique<AppDelegate>(sequence, console);
    app->delegate->applicationDidFinishLaunching();
    return app;
}

struct Options {
    std::size_t receipts = 20000, answered = 30000, open = 20, nodes = 3;
    double seconds = 20;
    int repeat = 3;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--receipts") options.receipts = static_cast<std::size_t>(value);
        else if (name == "--answered") options.answered = static_cast<std::size_t>(value);
        else if (name == "--open") options.open = static_cast<std::size_t>(value);
        else if (name == "--nodes") options.nodes = static_cast<std::size_t>(value);
        else if (name == "--seconds") options.seconds = value;
        else if (name == "--repeat") options.repeat = static_cast<int>(value);
    }
    return options;
}

std::string makeFolder() {
    char pattern[] = "/tmp/harbinode-app-history-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    return pattern;
}

void print(const char* stage, const char* what, const std::vector<double>& values, const char* unit, double scale) {
    std::printf("%-10s %-44s median %9.1f %s   (", stage, what, median(values) * scale, unit);
    for (double v : values) std::printf(" %.1f", v * scale);
    std::printf(" )\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const Options options = parse(argc, argv);
    double load[3];
    ::getloadavg(load, 3);
    std::printf("history: %zu receipts, %zu answered requests, %zu open, %zu nodes; %.0f s stages, %d repeats; "
                "load average %.1f %.1f %.1f on %ld cores\n",
                options.receipts, options.answered, options.open, options.nodes, options.seconds, options.repeat,
                load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));

    const std::string root = makeFolder();
    NoFiles files;
    std::map<std::string, std::vector<double>> figures;
    for (int run = 0; run < options.repeat; ++run) {
        // One home per stage: the launch finds receipts, nodes and answered requests; the surfacing stage open
        // requests and no node, so that each pass answers one.
        const std::string idleData = root + "/idle-" + std::to_string(run) + "/.harbinode";
        const std::string busyData = root + "/busy-" + std::to_string(run) + "/.harbinode";
        QElapsedTimer made;
        made.start();
        const Timestamp now = SystemClock().now();
        HistoryHome::writeReceipts(idleData, options.receipts, now - 3600);
        HistoryHome::writeNodes(idleData, options.nodes);
        HistoryHome::writeInbox(idleData, options.answered, 0, now);
        HistoryHome::writeReceipts(busyData, options.receipts, now - 3600);
        const auto waiting = HistoryHome::writeInbox(busyData, options.answered, options.open, now);
        figures["made"].push_back(static_cast<double>(made.elapsed()) / 1000);

        {
            MainThreadWatch watch(std::chrono::milliseconds(5));
            QElapsedTimer started;
            started.start();
            const auto app = launch(idleData, files);
            const double returned = static_cast<double>(started.nsecsElapsed()) / 1e9;
            bool idle = false;
            QTimer::singleShot(0, [&] { idle = true; });
            runUntil([&] { return idle && app->delegate->island() && app->delegate->island()->isVisible(); }, 120);
            const double panel = static_cast<double>(started.nsecsElapsed()) / 1e9;
            runUntil([&] { return app->model->receipts.get().size() == options.receipts; }, 120);
            const double receipts = static_cast<double>(started.nsecsElapsed()) / 1e9;
            if (app->model->receipts.get().size() != options.receipts) {
                std::printf("launch: %zu of %zu receipts shown after %.0f s\n", app->model->receipts.get().size(),
                            options.receipts, receipts);
                for (const std::string& problem : app->model->fileProblems.get())
                    std::printf("  %s\n", problem.c_str());
            }
            runFor(std::max(0.0, 5 - receipts));
            figures["launch returned"].push_back(returned);
            figures["launch panel"].push_back(panel);
            figures["launch receipts"].push_back(receipts);
            figures["launch stretch"].push_back(watch.longestRun());
            figures["launch main cpu"].push_back(watch.cpuSeconds());

            // Idle: the loop passes over the answered requests every 2 s.
            watch.restart();
            const double processBefore = processSeconds();
            runFor(options.seconds);
            watch.stop();
            figures["idle main"].push_back(watch.cpuSeconds() / watch.wallSeconds());
            figures["idle process"].push_back((processSeconds() - processBefore) / watch.wallSeconds());
            figures["idle stretch"].push_back(watch.longestRun());
            figures["idle gap"].push_back(watch.longestWait());

            // Keep: the node answers at once, so what is measured is the receipt's signing, saving and export.
            const std::size_t before = app->model->receipts.get().size();
            const Node node = app->model->nodes.get().front();
            app->routes->worker(node.id());
            app->model->proposeObservePanes(node, std::nullopt);
            watch.restart();
            QElapsedTimer keeping;
            keeping.start();
            bool over = false;
            app->model->approve(std::nullopt, [&] { over = true; });
            app->authenticator->answer(OwnerAuthentication::confirmed);
            runUntil([&] { return over; }, 120);
            figures["keep shown"].push_back(static_cast<double>(keeping.nsecsElapsed()) / 1e9);
            runFor(0.5);
            watch.stop();
            figures["keep stretch"].push_back(watch.longestRun());
            if (app->model->receipts.get().size() != before + 1)
                std::printf("keep: %zu receipts shown after keeping one more than %zu\n",
                            app->model->receipts.get().size(), before);
        }
        {
            const auto app = launch(busyData, files);
            runUntil([&] { return app->model->receipts.get().size() == options.receipts; }, 120);
            MainThreadWatch watch(std::chrono::milliseconds(5));
            const double processBefore = processSeconds();
            runFor(options.seconds);
            watch.stop();
            figures["surfacing main"].push_back(watch.cpuSeconds() / watch.wallSeconds());
            figures["surfacing process"].push_back((processSeconds() - processBefore) / watch.wallSeconds());
            figures["surfacing stretch"].push_back(watch.longestRun());
            figures["surfacing gap"].push_back(watch.longestWait());
            std::size_t answered = 0;
            bool inOrder = true;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                const bool has = app->model->agentInbox().outcome(waiting[i].id()).has_value();
                if (has && answered < i) inOrder = false;  // an older one is still waiting
                if (has) ++answered;
            }
            figures["surfacing answered"].push_back(static_cast<double>(answered));
            if (!inOrder) std::printf("surfacing: the requests were not answered oldest first\n");
        }
        removeFolderTree(root + "/idle-" + std::to_string(run));
        removeFolderTree(root + "/busy-" + std::to_string(run));
    }
    removeFolderTree(root);

    print("home", "made in", figures["made"], "s", 1);
    print("launch", "sequence returned after", figures["launch returned"], "ms", 1000);
    print("launch", "panel shown, first idle turn after", figures["launch panel"], "ms", 1000);
    print("launch", "receipts shown after", figures["launch receipts"], "ms", 1000);
    print("launch", "longest main-thread stretch", figures["launch stretch"], "ms", 1000);
    print("launch", "main-thread CPU in the first 5 s", figures["launch main cpu"], "ms", 1000);
    print("idle", "main-thread CPU", figures["idle main"], "% of a core", 100);
    print("idle", "process CPU", figures["idle process"], "% of a core", 100);
    print("idle", "longest main-thread stretch", figures["idle stretch"], "ms", 1000);
    print("idle", "longest wait of a 5 ms timer", figures["idle gap"], "ms", 1000);
    print("keep", "receipt kept and shown after", figures["keep shown"], "ms", 1000);
    print("keep", "longest main-thread stretch", figures["keep stretch"], "ms", 1000);
    print("surfacing", "main-thread CPU", figures["surfacing main"], "% of a core", 100);
    print("surfacing", "process CPU", figures["surfacing process"], "% of a core", 100);
    print("surfacing", "longest main-thread stretch", figures["surfacing stretch"], "ms", 1000);
    print("surfacing", "longest wait of a 5 ms timer", figures["surfacing gap"], "ms", 1000);
    print("surfacing", "requests answered", figures["surfacing answered"], "", 1);
    return 0;
}
