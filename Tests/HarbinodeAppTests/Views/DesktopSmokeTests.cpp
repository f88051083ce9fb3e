// The real app on a real X server (Xvfb) with a private session bus, over a scratch home holding one paired node
// with a long name and one receipt: with a tray host (trayer) its icon is embedded and opens the console, and a
// second start hands over to the first; without one the panel opens the console as a window that takes typing;
// under a window manager (openbox) the panel is on every desktop and out of the taskbar, start after start.
// Controls are found the way a screen reader finds them (AT-SPI on the private bus). Screenshots of each stage
// are kept in the build folder's test-artifacts/.
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Desktop/AccessibleApp.hpp"
#include "Support/Desktop/PrivateBus.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::matchesPattern;
using testing::Accessible;
using testing::AccessibleApp;
using testing::PrivateBus;
using testing::receiptWith;
using testing::ScratchFolder;

// A program left running for the test, its output in a log file; stopped by its pid (TERM, then KILL).
class Spawned {
public:
    Spawned(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            const std::string& logPath) {
        std::vector<std::string> pairs;
        for (const auto& [key, value] : environment) pairs.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (auto& pair : pairs) envp.push_back(pair.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        std::vector<std::string> copy = arguments;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() {
        if (pid_ <= 0 || !running()) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(100ms);
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    pid_t pid() const { return pid_; }
    // The exit status once it has ended by itself within `limit`; absent otherwise.
    std::optional<int> exitStatus(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        if (running() || !WIFEXITED(status_)) return std::nullopt;
        return WEXITSTATUS(status_);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

struct Window {
    int depth;
    std::string id;  // "0x..."
    std::string name;
    std::string instance;  // first WM_CLASS string
    int width, height, x, y;  // x and y on the screen
};

// Keeps the test's event loop turning meanwhile: the accessibility service the app asks lives on it.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return AccessibleApp::waitUntil(condition, static_cast<int>(std::chrono::milliseconds(limit).count()));
}

// 50 characters: longer than the console's row has room for.
const std::string kLongName = "Build box in the basement, next to the boiler room";

class DesktopSmokeTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::string home = scratch.file("home");
    std::string runtime = scratch.file("runtime");
    std::string display;
    std::unique_ptr<Spawned> server;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<AccessibleApp> accessible;
    std::map<std::string, std::string> environment;
    int appStarts = 0;

    void SetUp() override {
        std::filesystem::create_directories(home + "/.harbinode");
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // A display number nobody uses. Another test may pick the same free number at the same moment; only the
        // Xvfb whose pid is in the display's lock file has it, so the other tries the next number.
        for (int n = 150 + ::getpid() % 400, tries = 0; n < 1000 && display.empty() && tries < 10; ++n) {
            const std::string number = std::to_string(n);
            if (std::filesystem::exists("/tmp/.X11-unix/X" + number) || std::filesystem::exists("/tmp/.X" + number + "-lock"))
                continue;
            ++tries;
            server = std::make_unique<Spawned>(
                // A white desktop, so the panel's corners show whether they are cut away (no compositor runs here).
                // No reset when the last client leaves: a server resetting drops whoever connects meanwhile, and
                // the tests' short xwininfo and xprop calls leave while the app connects.
                std::vector<std::string>{"/usr/bin/Xvfb", ":" + number, "-screen", "0", "1280x800x24", "-nolisten",
                                         "tcp", "-wr", "-noreset"},
                std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, scratch.file("xvfb.log"));
            const auto ours = [&] {
                std::ifstream lock("/tmp/.X" + number + "-lock");
                long pid = 0;
                return lock >> pid && pid == server->pid() && std::filesystem::exists("/tmp/.X11-unix/X" + number);
            };
            if (waitFor([&] { return ours() || !server->running(); }, 15s) && ours()) display = number;
        }
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        bus = std::make_unique<PrivateBus>();
        // The app publishes its widgets to the test, as to a screen reader.
        accessible = std::make_unique<AccessibleApp>(bus->address());
        environment = {{"PATH", "/usr/bin:/bin"},
                       {"HOME", home},
                       {"DISPLAY", ":" + display},
                       {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                       {"XDG_RUNTIME_DIR", runtime},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"ASAN_OPTIONS", "detect_leaks=0"},
                       {"LANG", "C.UTF-8"}};
        environment.merge(accessible->environment());
        pairOneNodeAndKeepOneReceipt();
    }

    void pairOneNodeAndKeepOneReceipt() {
        const std::string data = home + "/.harbinode";
        // Nothing answers SSH at this address in the test, so a check fails at once.
        PersistentNodeRegistry(data + "/targets.json")
            .registerNode(Node("studio", kLongName, "builder@127.0.0.1", WorkRole::builder, {}));
        CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
        const SignedJobReceipt receipt(receiptWith(true, {"Test Suite 'All tests' passed"}), signer);
        SignedReceiptStore(data + "/signed-receipts.json", [] { return 800000000.0; }).save(receipt, receipt.receipt().id().upperString());
        ReceiptPDF::write(receipt, ReceiptPDF::url(receipt, data));
    }

    // A command on the test's display; 30 s at most, standard error kept.
    ProcessResult runProcess(const std::vector<std::string>& command) const {
        ProcessRequest request;
        request.executable = command.front();
        request.arguments.assign(command.begin() + 1, command.end());
        request.environment = environment;
        request.timeout = std::chrono::seconds(30);
        request.stderrMode = StderrMode::capture;
        return SystemProcessRunner().run(request);
    }

    std::string run(const std::vector<std::string>& command, bool mustSucceed = true) {
        const ProcessResult result = runProcess(command);
        if (mustSucceed) {
            EXPECT_TRUE(result.succeeded()) << command.front() << ": " << result.errorOutput;
        }
        return result.output;
    }

    // Every window on the screen with its place in the tree, mapped or not.
    std::vector<Window> windows() {
        std::vector<Window> found;
        static const Pattern line(
            R"re(^(\s*)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \((?:"([^"]*)"[^)]*)?\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
        // A window that goes away while the tree is listed fails the listing; every caller polls again.
        std::istringstream tree(run({"/usr/bin/xwininfo", "-root", "-tree"}, false));
        for (std::string text; std::getline(tree, text);) {
            const auto m = line.search(text);
            if (!m) continue;
            const auto& g = *m;
            found.push_back(Window{static_cast<int>(g[1].length()), g[2], g[3], g[4], std::stoi(g[5]), std::stoi(g[6]),
                                   std::stoi(g[7]), std::stoi(g[8])});
        }
        return found;
    }

    bool viewable(const Window& window) {
        return run({"/usr/bin/xwininfo", "-id", window.id}, false).find("Map State: IsViewable") != std::string::npos;
    }

    // The app's windows of that size that are on screen now (a height of 0: any height).
    std::vector<Window> shownAppWindows(int width, int height = 0) {
        std::vector<Window> found;
        for (const Window& w : windows())
            if (w.instance == "HarbinodeApp" && w.width == width && (height == 0 || w.height == height) && viewable(w))
                found.push_back(w);
        return found;
    }
    std::optional<Window> appWindow(int width, int height) {
        const auto found = shownAppWindows(width, height);
        return found.empty() ? std::nullopt : std::optional<Window>(found.front());
    }

    // The app's windows that trayer holds inside its panel.
    std::vector<Window> trayItems() {
        std::vector<Window> found;
        std::optional<int> panelDepth;
        for (const Window& w : windows()) {
            if (panelDepth && w.depth <= *panelDepth) panelDepth.reset();
            if (w.instance == "panel" && w.name == "panel") panelDepth = w.depth;
            else if (panelDepth && w.instance == "HarbinodeApp") found.push_back(w);
        }
        return found;
    }
    std::optional<Window> trayItem() {
        const auto found = trayItems();
        return found.empty() ? std::nullopt : std::optional<Window>(found.front());
    }

    std::string property(const std::string& id, const std::string& name) {
        return run({"/usr/bin/xprop", "-id", id, name});
    }
    std::string rootProperty(const std::string& name) { return run({"/usr/bin/xprop", "-root", name}); }

    void screenshot(const std::string& name) {
        const std::string folder = std::string(HARBINODE_BINARY_DIR) + "/test-artifacts";
        std::filesystem::create_directories(folder);
        run({"/usr/bin/import", "-window", "root", folder + "/" + name + ".png"});
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name + ".png"));
    }

    // The colour of a pixel of a kept screenshot, as ImageMagick writes it ("srgb(51,102,170)").
    std::string pixel(const std::string& name, int x, int y) {
        const std::string file = std::string(HARBINODE_BINARY_DIR) + "/test-artifacts/" + name + ".png";
        return run({"/usr/bin/convert", file, "-format",
                    "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    }

    void click(int x, int y) { run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    void click(const Accessible& control) { click(control.extents.center().x(), control.extents.center().y()); }

    // What the app shows, for failure messages.
    std::string onScreen() {
        std::string all;
        for (const Accessible& object : accessible->showing())
            all += " [" + object.name.toStdString() + "|" + object.description.toStdString() + "]";
        return all;
    }

    std::unique_ptr<Spawned> startApp() {
        ++appStarts;
        return std::make_unique<Spawned>(std::vector<std::string>{HARBINODE_APP_PATH}, environment,
                                         scratch.file("app-" + std::to_string(appStarts) + ".log"));
    }
    std::string appLog(int start = 1) { return testing::readWholeFile(scratch.file("app-" + std::to_string(start) + ".log")); }

    std::unique_ptr<Spawned> startTray() {
        auto trayer = std::make_unique<Spawned>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                     "--width", "120", "--heighttype", "pixel", "--height", "28", "--transparent",
                                     "false", "--tint", "0x333333"},
            environment, scratch.file("trayer.log"));
        EXPECT_TRUE(waitFor([&] {
            for (const Window& w : windows())
                if (w.instance == "panel") return true;
            return false;
        }, 15s)) << "trayer did not start";
        return trayer;
    }

    std::unique_ptr<Spawned> startWindowManager() {
        auto manager = std::make_unique<Spawned>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                                 environment, scratch.file("openbox.log"));
        EXPECT_TRUE(waitFor([&] {
            return rootProperty("_NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
        }, 20s)) << "openbox did not start";
        return manager;
    }

    // The display as no window manager had run on it: the server does not reset, and openbox leaves the root
    // window's _NET_ and _OB_ properties behind, among them the check a next manager or the app would find.
    void stopWindowManager(std::unique_ptr<Spawned>& manager) {
        manager.reset();
        std::istringstream properties(run({"/usr/bin/xprop", "-root"}));
        for (std::string line; std::getline(properties, line);) {
            const std::string name = line.substr(0, line.find_first_of("(:"));
            if (name.rfind("_NET_", 0) == 0 || name.rfind("_OB_", 0) == 0)
                run({"/usr/bin/xprop", "-root", "-remove", name});
        }
    }
};

// Where the app's panel is on every desktop and out of the taskbar and pager.
bool onEveryDesktop(const std::string& desktop, const std::string& state) {
    return desktop.find("= 4294967295") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
}

bool named(const Accessible& object, const QString& name) { return object.name == name; }

TEST_F(DesktopSmokeTest, TheTrayIconOpensTheConsoleThePanelExpandsAndASecondStartHandsOver) {
    auto trayer = startTray();
    auto app = startApp();

    ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog();
    const Window panel = *appWindow(360, 40);
    EXPECT_EQ(panel.x, (1280 - 360) / 2);
    EXPECT_EQ(panel.y, 6);
    ASSERT_TRUE(waitFor([&] { return trayItem().has_value(); }, 30s)) << appLog();
    const Window item = *trayItem();
    screenshot("app-smoke-started");
    const std::string desktopColour = "srgb(255,255,255)";
    EXPECT_EQ(pixel("app-smoke-started", 0, 0), desktopColour);
    EXPECT_EQ(pixel("app-smoke-started", panel.x + 1, panel.y + 1), desktopColour) << "the corner is not cut away";
    EXPECT_EQ(pixel("app-smoke-started", panel.x + 358, panel.y + 38), desktopColour) << "the corner is not cut away";
    EXPECT_NE(pixel("app-smoke-started", panel.x + 180, panel.y + 1), desktopColour);

    click(item.x + item.width / 2, item.y + item.height / 2);
    ASSERT_TRUE(waitFor([&] { return !shownAppWindows(368).empty(); }, 20s)) << "the console did not open";
    screenshot("app-smoke-console");

    // The click on the panel first closes the popup, as any click outside it; the next one expands the panel.
    click(panel.x + 100, panel.y + 20);
    std::this_thread::sleep_for(500ms);
    if (!appWindow(360, 470)) click(panel.x + 100, panel.y + 20);
    ASSERT_TRUE(waitFor([&] { return appWindow(360, 470).has_value(); }, 20s)) << "the panel did not expand";
    EXPECT_EQ(appWindow(360, 470)->y, 6);
    // A check of the node fails: its status needs three lines, and the name is fifty characters.
    accessible->attach(app->pid());
    const auto check = accessible->waitFor([](const Accessible& o) { return named(o, "Check status"); });
    ASSERT_TRUE(check.has_value()) << "no Check status button on screen among" << onScreen();
    click(*check);
    const QString problem = QString::fromStdString("Can't reach " + kLongName + ".");
    ASSERT_TRUE(accessible->waitFor([&](const Accessible& o) { return o.name.startsWith(problem); }, 30000))
        << "the check did not fail:" << onScreen();
    screenshot("app-smoke-panel-expanded");
    // The tray's console shows the same.
    click(item.x + item.width / 2, item.y + item.height / 2);
    ASSERT_TRUE(waitFor([&] { return !shownAppWindows(368).empty(); }, 20s)) << "the console did not open";
    std::this_thread::sleep_for(500ms);
    screenshot("app-smoke-console-status");
    run({"/usr/bin/xdotool", "key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return shownAppWindows(368).empty(); }, 20s)) << "the console did not close";

    // A second start shows the first one's console and ends.
    auto second = startApp();
    EXPECT_EQ(second->exitStatus(30s), std::optional<int>(0)) << appLog(2);
    ASSERT_TRUE(waitFor([&] { return !shownAppWindows(368).empty(); }, 20s)) << "the console did not come forward";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(trayItems().size(), 1u);
    EXPECT_EQ(shownAppWindows(360).size(), 1u);
    EXPECT_EQ(shownAppWindows(368).size(), 1u);
    screenshot("app-smoke-second-start");
    EXPECT_TRUE(app->running()) << appLog();
}

TEST_F(DesktopSmokeTest, WithoutATrayThePanelOpensAConsoleWindowThatTakesTyping) {
    auto manager = startWindowManager();
    auto app = startApp();
    ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog();
    const Window panel = *appWindow(360, 40);
    EXPECT_FALSE(trayItem().has_value());
    screenshot("app-smoke-no-tray");

    click(panel.x + 100, panel.y + 20);
    ASSERT_TRUE(waitFor([&] { return !shownAppWindows(368).empty(); }, 20s)) << "no console window" << appLog();
    const Window window = shownAppWindows(368).front();
    EXPECT_EQ(window.name, "Harbinode");
    EXPECT_EQ(appWindow(360, 40)->id, panel.id) << "the panel must stay collapsed";
    // An ordinary window: the window manager gives it the keyboard.
    EXPECT_TRUE(waitFor([&] {
        return rootProperty("_NET_ACTIVE_WINDOW").find(std::to_string(std::stoul(window.id, nullptr, 16))) !=
                   std::string::npos ||
               rootProperty("_NET_ACTIVE_WINDOW").find(window.id) != std::string::npos;
    }, 10s)) << rootProperty("_NET_ACTIVE_WINDOW") << " is not " << window.id;

    accessible->attach(app->pid());
    const auto add = accessible->waitFor([](const Accessible& o) { return named(o, "Add a Mac\u2026"); });
    ASSERT_TRUE(add.has_value()) << "no Add a Mac button on screen";
    click(*add);
    const auto field = accessible->waitFor([](const Accessible& o) { return o.description == "Code, like K7Q4-MX2P"; });
    ASSERT_TRUE(field.has_value()) << "no pairing field on screen";
    click(*field);
    run({"/usr/bin/xdotool", "type", "--delay", "60", "K7Q4-MX2P"});
    EXPECT_TRUE(waitFor([&] { return accessible->text(*field) == "K7Q4-MX2P"; }, 10s))
        << "the field holds \"" << accessible->text(*field).toStdString() << "\"";
    screenshot("app-smoke-no-tray-console");

    const std::string log = appLog();
    std::size_t told = 0;
    for (std::size_t at = log.find("no tray host was found"); at != std::string::npos;
         at = log.find("no tray host was found", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << log;
    EXPECT_TRUE(app->running()) << log;
}

TEST_F(DesktopSmokeTest, UnderAWindowManagerThePanelIsOnEveryDesktopStartAfterStart) {
    auto manager = startWindowManager();
    int held = 0;
    constexpr int kStarts = 10;
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE(start);
        auto app = startApp();
        ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog(start);
        const Window panel = *appWindow(360, 40);
        std::string desktop, state;
        const bool kept = waitFor([&] {
            desktop = property(panel.id, "_NET_WM_DESKTOP");
            state = property(panel.id, "_NET_WM_STATE");
            return onEveryDesktop(desktop, state);
        }, 15s);
        EXPECT_TRUE(kept) << desktop << state;
        if (kept) ++held;
        if (start == 1) {
            // On another desktop the panel is still there.
            run({"/usr/bin/xdotool", "set_desktop", "1"});
            EXPECT_TRUE(waitFor([&] { return rootProperty("_NET_CURRENT_DESKTOP").find("= 1") != std::string::npos; }, 10s));
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(viewable(panel));
            screenshot("app-smoke-other-desktop");
            run({"/usr/bin/xdotool", "set_desktop", "0"});
        }
        app.reset();
        // The next start must not find this one still running.
        ASSERT_TRUE(waitFor([&] { return !appWindow(360, 40).has_value(); }, 20s));
    }
    EXPECT_EQ(held, kStarts);

    // A window manager that takes the panel only after the app asked (here: one started later) still keeps it
    // on every desktop and out of the taskbar.
    stopWindowManager(manager);
    ASSERT_EQ(rootProperty("_NET_SUPPORTING_WM_CHECK").find("window id"), std::string::npos);
    auto app = startApp();
    ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog(kStarts + 1);
    const Window panel = *appWindow(360, 40);
    std::this_thread::sleep_for(500ms);
    manager = startWindowManager();
    std::string desktop, state;
    EXPECT_TRUE(waitFor([&] {
        desktop = property(panel.id, "_NET_WM_DESKTOP");
        state = property(panel.id, "_NET_WM_STATE");
        return onEveryDesktop(desktop, state);
    }, 15s)) << desktop << state;
}

// Clients that come and go all reach the display. The tests' own xwininfo and xprop calls end while the app
// connects: a server that resets whenever its last client leaves drops whoever connected meanwhile.
TEST_F(DesktopSmokeTest, EveryClientReachesTheDisplayWhileOthersComeAndGo) {
    constexpr int kCallers = 3;
    constexpr int kCalls = 200;
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::string said;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                const ProcessResult result = runProcess({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
                if (result.succeeded()) continue;
                ++refused;
                std::lock_guard lock(mutex);
                said = result.errorOutput;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(refused.load(), 0) << "of " << kCallers * kCalls << "; the last said: " << said;
}

// Whatever stands in the inbox or the data folder, the app starts and shows its panel in its usual time, and
// keeps running while its agent-request loop passes over it.
TEST_F(DesktopSmokeTest, TheAppStartsWhateverTheDataFolderHolds) {
    const std::string data = home + "/.harbinode";
    const std::string requests = data + "/agent-jobs/requests/";
    const std::string outcomes = data + "/agent-jobs/outcomes/";
    const AgentJobRequest open(Uuid::random(), AgentJobRequest::Action::observePanes, std::nullopt, std::nullopt,
                               "codex", std::nullopt, std::floor(SystemClock().now()));
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a FIFO among the requests", [&] { ASSERT_EQ(::mkfifo((requests + "x.json").c_str(), 0600), 0); }},
        {"a FIFO at an open request's outcome",
         [&] {
             AgentJobInbox::standard(data).submit(open);
             ASSERT_EQ(::mkfifo((outcomes + open.id().upperString() + ".json").c_str(), 0600), 0);
         }},
        {"a request linked to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", requests + "zero.json"); }},
        {"targets.json a FIFO",
         [&] {
             std::filesystem::remove(data + "/targets.json");
             ASSERT_EQ(::mkfifo((data + "/targets.json").c_str(), 0600), 0);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, make] = cases[i];
        SCOPED_TRACE(name);
        std::filesystem::remove_all(data + "/agent-jobs");
        std::filesystem::create_directories(requests);
        std::filesystem::create_directories(outcomes);
        make();
        auto app = startApp();
        ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog(appStarts);
        // Two passes of the loop over it.
        std::this_thread::sleep_for(5s);
        EXPECT_TRUE(app->running()) << appLog(appStarts);
        EXPECT_TRUE(appWindow(360, 40) || appWindow(360, 470)) << "the panel went away";
        screenshot("app-smoke-start-" + std::to_string(i + 1));
        app.reset();
        ASSERT_TRUE(waitFor([&] { return !appWindow(360, 40) && !appWindow(360, 470); }, 20s));
    }
}

}  // namespace
}  // namespace harbinode
