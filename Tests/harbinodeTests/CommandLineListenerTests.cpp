// terminal-open, resource-open, event and transfer as processes against the real agent's development
// listener. The listener binds every interface on a fixed port, so each test re-runs itself in a private
// network namespace. The agent's desktop (terminal emulator, URL opener) is a pair of recording scripts.
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/System/HostName.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Pattern.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::Pattern;
using testing::matchesPattern;
using testing::ScratchFolder;

const std::string kAgent = std::string(HARBINODE_BINARY_DIR) + "/harbinode-agent";
const std::string kTool = std::string(HARBINODE_BINARY_DIR) + "/harbinode";

// `harbinode-agent 8787 --http-development`, killed by its pid at the end.
class DevelopmentListener {
public:
    explicit DevelopmentListener(const std::map<std::string, std::string>& environment) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::vector<std::string> argvStore{kAgent, "8787", "--http-development"};
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (const auto& [k, v] : environment) envStore.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int error = ::posix_spawn(&pid_, kAgent.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_ = ends[0];
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the agent: " + std::string(std::strerror(error)));
        }
    }
    ~DevelopmentListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    DevelopmentListener(const DevelopmentListener&) = delete;
    DevelopmentListener& operator=(const DevelopmentListener&) = delete;

    // The agent's first line on standard output, within 15 s.
    std::optional<std::string> firstLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[256];
            const ssize_t count = ::read(output_, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text.substr(0, text.find('\n'));
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

class CommandLineAgainstListener : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::insidePrivateNetwork()) return;
        agentHome = scratch.file("worker-home");
        fakes = scratch.file("fakes");
        records = scratch.file("records");
        for (const auto& folder : {agentHome, fakes, records}) std::filesystem::create_directories(folder);
        // Each records its arguments one per line, then "--".
        for (const std::string name : {"x-terminal-emulator", "xdg-open"}) {
            const std::string path = fakes + "/" + name;
            testing::writeWholeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                              records + "/" + name + "'\necho -- >> '" + records + "/" + name +
                                              "'\nexit 0\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        listener = std::make_unique<DevelopmentListener>(std::map<std::string, std::string>{
            {"HOME", agentHome}, {"PATH", fakes + ":/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
        ASSERT_EQ(listener->firstLine(), "harbinode-agent listening on port 8787 (development only)");
    }

    ProcessResult tool(const std::vector<std::string>& arguments) const {
        ProcessRequest request;
        request.executable = kTool;
        request.arguments = arguments;
        request.environment = std::map<std::string, std::string>{{"HOME", scratch.file("owner-home")},
                                                                 {"PATH", "/usr/bin:/bin"}};
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = SystemProcessRunner().run(request);
        EXPECT_TRUE(result.launched) << result.launchError;
        return result;
    }

    std::vector<std::vector<std::string>> recorded(const std::string& name) const {
        std::vector<std::vector<std::string>> calls;
        const std::string file = records + "/" + name;
        if (!std::filesystem::exists(file)) return calls;
        std::istringstream lines(testing::readWholeFile(file));
        std::vector<std::string> call;
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") {
                calls.push_back(call);
                call.clear();
            } else {
                call.push_back(line);
            }
        }
        return calls;
    }

    ScratchFolder scratch;
    std::string agentHome;
    std::string fakes;
    std::string records;
    std::unique_ptr<DevelopmentListener> listener;
};

TEST_F(CommandLineAgainstListener, OpensATerminalAndAWebAddressOnTheWorker) {
    if (!testing::insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();

    ProcessResult run = tool({"terminal-open", "--endpoint", "http://127.0.0.1:8787/terminal", "--approved",
                              "--session", "build", "--window", "main"});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "completed: iTerm2 opened for the named tmux target.\n");
    EXPECT_EQ(run.errorOutput, "");
    const auto terminals = recorded("x-terminal-emulator");
    ASSERT_EQ(terminals.size(), 1u);
    ASSERT_EQ(terminals[0].size(), 4u);
    EXPECT_EQ(terminals[0][0], "-e");
    EXPECT_EQ(terminals[0][1], "/bin/sh");
    EXPECT_EQ(terminals[0][2], "-c");
    EXPECT_TRUE(matchesPattern(terminals[0][3], "exec env 'PATH=[^']*' '/[^']*/tmux' 'attach-session' '-t' 'build'"))
        << terminals[0][3];

    // The listener's route names the request: a terminal request sent to the resource route is refused there.
    run = tool({"terminal-open", "--endpoint", "http://127.0.0.1:8787/resource-open", "--approved", "--session", "build",
                "--window", "main"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.errorOutput, "harbinode: Mac event receiver returned an invalid response.\n");

    run = tool({"resource-open", "--endpoint", "http://127.0.0.1:8787/resource-open", "--approved", "--url",
                "https://example.com/docs?page=2"});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "opened: Opened by macOS. [https://example.com/docs?page=2]\n");
    EXPECT_EQ(recorded("xdg-open"), (std::vector<std::vector<std::string>>{{"https://example.com/docs?page=2"}}));

    // A URL holding user and password never leaves this machine.
    run = tool({"resource-open", "--endpoint", "http://127.0.0.1:8787/resource-open", "--approved", "--url",
                "https://owner:secret@example.com/"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.errorOutput, "harbinode: The requested app or web URL is invalid.\n");
    EXPECT_EQ(recorded("xdg-open").size(), 1u);

    // Nothing listens there: the exchange fails with status 1.
    run = tool({"terminal-open", "--endpoint", "http://127.0.0.1:8788/terminal", "--approved", "--session", "build",
                "--window", "main"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.errorOutput.rfind("harbinode: ", 0), 0u) << run.errorOutput;
    EXPECT_EQ(recorded("x-terminal-emulator").size(), 1u);
}

TEST_F(CommandLineAgainstListener, EventsAreAnsweredAndTransfersLandInTheWorkersLedger) {
    if (!testing::insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();

    ProcessResult run = tool({"event", "--endpoint", "http://127.0.0.1:8787/", "--ping", "--source", "mac-a",
                              "--target", "mac-b"});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "acknowledged pong\n");

    run = tool({"event", "--endpoint", "http://127.0.0.1:8787/events", "--source", "ignored"});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "acknowledged received:hello-from-mac-a\n");

    // The tmux route answers an event with 400.
    run = tool({"event", "--endpoint", "http://127.0.0.1:8787/tmux"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errorOutput, "harbinode: Mac event receiver returned an invalid response.\n");

    const std::vector<std::string> transfer = {"transfer", "--endpoint", "http://127.0.0.1:8787/events", "--key",
                                               "handoff-1", "--capability", "swift-build-test", "--summary",
                                               "build src/app and test"};
    run = tool(transfer);
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    const std::string firstOutput = run.output;
    const auto printed = Pattern("transfer ([0-9A-F-]{36}) acknowledged: received:work-completed\n").match(firstOutput);
    ASSERT_TRUE(printed) << firstOutput;

    const std::string ledger = agentHome + "/.harbinode/transfers.json";
    Json stored = parseJson(testing::readWholeFile(ledger));
    ASSERT_EQ(stored.size(), 1u);
    TransferRecord record = TransferRecord::fromJson(stored[0], DateForm::iso8601);
    EXPECT_EQ(record.id().upperString(), (*printed)[1]);
    EXPECT_EQ(record.idempotencyKey(), "handoff-1");
    EXPECT_EQ(record.summary(), "build src/app and test");
    EXPECT_EQ(record.capability(), "swift-build-test");
    EXPECT_EQ(record.sourceMacID(), localizedHostName(kMachineInfoPath).value_or("mac-a"));
    EXPECT_EQ(record.targetMacID(), "remote-mac");
    EXPECT_EQ(record.status(), TransferStatus::succeeded) << "the worker marks a finished transfer";

    // The same key again: a new record is sent, and the worker keeps the one it has.
    run = tool(transfer);
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_NE(run.output, firstOutput);
    stored = parseJson(testing::readWholeFile(ledger));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(TransferRecord::fromJson(stored[0], DateForm::iso8601).id().upperString(), (*printed)[1]);
}

}  // namespace
}  // namespace harbinode
