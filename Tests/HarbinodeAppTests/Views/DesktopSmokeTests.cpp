// The real app on a real X server (Xvfb) with a private session bus, over a scratch home holding one paired node
// and one receipt: with a tray host (trayer) its icon is embedded and opens the console; without one the app
// still runs and shows its panel. Screenshots of each stage are kept in the build folder's test-artifacts/.
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Desktop/PrivateBus.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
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
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

struct Window {
    int depth;
    std::string name;
    std::string instance;  // first WM_CLASS string
    int width, height, x, y;  // x and y on the screen
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return condition();
}

class DesktopSmokeTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    std::string home = scratch.file("home");
    std::string runtime = scratch.file("runtime");
    std::string display;
    std::unique_ptr<Spawned> server;
    std::unique_ptr<PrivateBus> bus;
    std::map<std::string, std::string> environment;

    void SetUp() override {
        std::filesystem::create_directories(home + "/.harbinode");
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        // A display number nobody uses.
        for (int n = 150 + ::getpid() % 400; n < 1000 && display.empty(); ++n)
            if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                display = std::to_string(n);
        ASSERT_FALSE(display.empty());
        server = std::make_unique<Spawned>(
            std::vector<std::string>{"/usr/bin/Xvfb", ":" + display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, scratch.file("xvfb.log"));
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + display); }, 15s))
            << "Xvfb did not start";
        bus = std::make_unique<PrivateBus>();
        environment = {{"PATH", "/usr/bin:/bin"},
                       {"HOME", home},
                       {"DISPLAY", ":" + display},
                       {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                       {"XDG_RUNTIME_DIR", runtime},
                       {"QT_QPA_PLATFORM", "xcb"},
                       {"ASAN_OPTIONS", "detect_leaks=0"},
                       {"LANG", "C.UTF-8"}};
        pairOneNodeAndKeepOneReceipt();
    }

    void pairOneNodeAndKeepOneReceipt() {
        const std::string data = home + "/.harbinode";
        PersistentNodeRegistry(data + "/targets.json")
            .registerNode(Node("studio", "Studio", "builder@127.0.0.1", WorkRole::builder, {}));
        CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
        const SignedJobReceipt receipt(receiptWith(true, {"Test Suite 'All tests' passed"}), signer);
        SignedReceiptStore(data + "/signed-receipts.json", [] { return 800000000.0; }).save(receipt, receipt.receipt().id().upperString());
        ReceiptPDF::write(receipt, ReceiptPDF::url(receipt, data));
    }

    std::string run(const std::vector<std::string>& command, bool mustSucceed = true) {
        ProcessRequest request;
        request.executable = command.front();
        request.arguments.assign(command.begin() + 1, command.end());
        request.environment = environment;
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = SystemProcessRunner().run(request);
        if (mustSucceed) {
            EXPECT_TRUE(result.succeeded()) << command.front() << ": " << result.errorOutput;
        }
        return result.output;
    }

    // Every window on the screen with its place in the tree.
    std::vector<Window> windows() {
        std::vector<Window> found;
        static const std::regex line(
            R"re(^(\s*)0x[0-9a-f]+ (?:"([^"]*)"|\(has no name\)): \((?:"([^"]*)"[^)]*)?\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
        // A window that goes away while the tree is listed fails the listing; every caller polls again.
        std::istringstream tree(run({"/usr/bin/xwininfo", "-root", "-tree"}, false));
        for (std::string text; std::getline(tree, text);) {
            std::smatch m;
            if (!std::regex_search(text, m, line)) continue;
            found.push_back(Window{static_cast<int>(m[1].length()), m[2], m[3], std::stoi(m[4]), std::stoi(m[5]),
                                   std::stoi(m[6]), std::stoi(m[7])});
        }
        return found;
    }

    std::optional<Window> appWindow(int width, int height) {
        for (const Window& w : windows())
            if (w.instance == "HarbinodeApp" && w.width == width && w.height == height) return w;
        return std::nullopt;
    }

    // The app's window that trayer holds inside its panel.
    std::optional<Window> trayItem() {
        std::optional<int> panelDepth;
        for (const Window& w : windows()) {
            if (panelDepth && w.depth <= *panelDepth) panelDepth.reset();
            if (w.instance == "panel" && w.name == "panel") panelDepth = w.depth;
            else if (panelDepth && w.instance == "HarbinodeApp") return w;
        }
        return std::nullopt;
    }

    void screenshot(const std::string& name) {
        const std::string folder = std::string(HARBINODE_BINARY_DIR) + "/test-artifacts";
        std::filesystem::create_directories(folder);
        run({"/usr/bin/import", "-window", "root", folder + "/" + name + ".png"});
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name + ".png"));
    }

    void click(int x, int y) { run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

    std::unique_ptr<Spawned> startApp() {
        return std::make_unique<Spawned>(std::vector<std::string>{HARBINODE_APP_PATH}, environment, scratch.file("app.log"));
    }
    std::string appLog() { return testing::readWholeFile(scratch.file("app.log")); }
};

TEST_F(DesktopSmokeTest, TheTrayIconOpensTheConsoleAndThePanelExpands) {
    Spawned trayer({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120",
                    "--heighttype", "pixel", "--height", "28", "--transparent", "false", "--tint", "0x333333"},
                   environment, scratch.file("trayer.log"));
    ASSERT_TRUE(waitFor([&] {
        for (const Window& w : windows())
            if (w.instance == "panel") return true;
        return false;
    }, 15s)) << "trayer did not start";
    auto app = startApp();

    ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog();
    const Window panel = *appWindow(360, 40);
    EXPECT_EQ(panel.x, (1280 - 360) / 2);
    EXPECT_EQ(panel.y, 6);
    ASSERT_TRUE(waitFor([&] { return trayItem().has_value(); }, 30s)) << appLog();
    const Window item = *trayItem();
    screenshot("app-smoke-started");

    click(item.x + item.width / 2, item.y + item.height / 2);
    ASSERT_TRUE(waitFor([&] {
        for (const Window& w : windows())
            if (w.instance == "HarbinodeApp" && w.width == 368 && w.height > 200) return true;
        return false;
    }, 20s)) << "the console did not open";
    screenshot("app-smoke-console");

    // The click on the panel first closes the popup, as any click outside it; the next one expands the panel.
    click(panel.x + 100, panel.y + 20);
    std::this_thread::sleep_for(500ms);
    if (!appWindow(360, 470)) click(panel.x + 100, panel.y + 20);
    ASSERT_TRUE(waitFor([&] { return appWindow(360, 470).has_value(); }, 20s)) << "the panel did not expand";
    EXPECT_EQ(appWindow(360, 470)->y, 6);
    screenshot("app-smoke-panel-expanded");
    EXPECT_TRUE(app->running()) << appLog();
}

TEST_F(DesktopSmokeTest, WithoutATrayTheAppStillRunsAndShowsItsPanel) {
    auto app = startApp();
    ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(app->running()) << appLog();
    EXPECT_FALSE(trayItem().has_value());
    screenshot("app-smoke-no-tray");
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
        ASSERT_TRUE(waitFor([&] { return appWindow(360, 40).has_value(); }, 60s)) << appLog();
        // Two passes of the loop over it.
        std::this_thread::sleep_for(5s);
        EXPECT_TRUE(app->running()) << appLog();
        EXPECT_TRUE(appWindow(360, 40) || appWindow(360, 470)) << "the panel went away";
        screenshot("app-smoke-start-" + std::to_string(i + 1));
        app.reset();
        ASSERT_TRUE(waitFor([&] { return !appWindow(360, 40) && !appWindow(360, 470); }, 20s));
    }
}

}  // namespace
}  // namespace harbinode
