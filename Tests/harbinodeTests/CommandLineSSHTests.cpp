// tmux-ssh-envelope end to end: the program, a real sshd on 127.0.0.1:22 with the agent as the forced
// command, and real tmux. Port 22 is fixed for this subcommand, so the test re-runs itself inside a private
// network namespace (unshare --net, as root), where it may bind that port without disturbing the machine.
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "Support/Pattern.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace harbinode {
namespace {

using testing::Pattern;
using testing::connectionInHandshake;
using testing::kTestWorkerID;
using testing::RawSocket;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::writeWholeFile;

// Set only for the child process that insideOwnNetwork starts. Its mere presence marks the inner
// run, whatever its value; without it the inner run would start yet another copy of itself.
constexpr const char* kNamespaceFlag = "HARBINODE_CLI_SSH_NAMESPACE";

// A final newline adds no empty last line, because getline stops at the end of the text: "a\nb\n"
// gives two lines and "" gives none. The size checks in the tests rely on this. Empty lines in the
// middle are kept.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

// maxStartups goes to the server as text because sshd also takes a three-part form, which the
// busy-server test uses. The plain 200 leaves ample room for connections that have not yet logged
// in.
SshdServer::Options onPort22(std::string maxStartups = "200") {
    SshdServer::Options options;
    options.port = 22;
    options.maxStartups = std::move(maxStartups);
    return options;
}

// Runs the named test of this suite again inside a private network namespace with its loopback up, where port
// 22 is free; true when this already is that run. The test checks first that sshd can run here.
bool insideOwnNetwork(const std::string& test) {
    // The caller goes on with the test body only on true. On false the child has already run that
    // body, so the caller must return at once.
    if (std::getenv(kNamespaceFlag) != nullptr) return true;
    ProcessRequest request;
    request.executable = "/usr/bin/unshare";
    // sh takes the word after the script as $0 and the next as $1, so $0 is this test binary and
    // $1 the filter. The /proc/self/exe link is resolved here, since inside the child it would
    // name another program. If the loopback cannot be brought up, && keeps the tests from starting
    // and the exit status shows it.
    request.arguments = {"--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"",
                         std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CommandLineSSH." + test};
    auto environment = currentEnvironment();
    environment[kNamespaceFlag] = "1";
    request.environment = environment;
    // The child's failure messages end up in result.output, which the checks below print, so a
    // failed inner test can be read from the outer one.
    request.stderrMode = StderrMode::toStdout;
    request.timeout = std::chrono::seconds(240);
    const ProcessResult result = SystemProcessRunner().run(request);
    EXPECT_TRUE(result.launched) << result.launchError;
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.succeeded()) << result.output;
    // A zero exit status alone proves too little: gtest also exits with 0 when the test was
    // skipped or the filter matched nothing. A test renamed without changing the string passed to
    // this function fails here.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    return false;
}

// Owns both ends of the connection: the sshd with its agent, and a scratch folder with the
// client's key files. Members are destroyed in reverse order, so the folder outlasts the server.
class WorkerOverSSH {
public:
    explicit WorkerOverSSH(SshdServer::Options options = onPort22()) : server_(options) {
        agent_ = server_.installAgent();
        server_.writeWorkerFiles();
        // The store uses the same path that run() passes as --ssh-key-file, so the public key
        // authorised on the server belongs to the key the program logs in with.
        const SSHDevelopmentIdentityStore identity(scratch_.file("dev-ssh.key"));
        server_.authorize(identity.openSSHPublicKey(), agent_ + " --forced",
                          std::string("harbinode-") + kTestWorkerID);
        // Pins this server's own host key; run() hands the file over as --host-key-file.
        writeWholeFile(scratch_.file("worker-host.pub"), server_.hostKeyLine() + "\n");
        // Written before the first run so that the program signs with this known key. With no file
        // at that path it would make a new key of its own.
        writeSecretFile(scratch_.file("owner.key"), stringOf(testOwnerApprovalKey().rawRepresentation()), false);
    }

    // Starts the built program as a separate process each time, so nothing carries over between
    // calls except the files in the scratch folder and what lives on the server, such as the tmux
    // session.
    ProcessResult run(const std::vector<std::string>& tmuxOptions) const {
        ProcessRequest request;
        request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
        request.arguments = {"tmux-ssh-envelope", "--ssh-host", "127.0.0.1", "--ssh-user", server_.account().name,
                             "--host-key-file", scratch_.file("worker-host.pub"), "--ssh-key-file",
                             scratch_.file("dev-ssh.key"), "--worker", agent_, "--approved-worker", agent_,
                             "--source", "mac-a", "--target", kTestWorkerID, "--session", "e2e", "--window", "main",
                             "--key-file", scratch_.file("owner.key"), "--approved"};
        // These come after the fixed options, and the program takes the first occurrence of an
        // option. A caller can therefore add options here but not replace one from the list above.
        request.arguments.insert(request.arguments.end(), tmuxOptions.begin(), tmuxOptions.end());
        // HOME points at the scratch folder, so files the program looks for by default do not come
        // from the home of whoever runs the tests.
        request.environment = std::map<std::string, std::string>{{"HOME", scratch_.path()}, {"PATH", "/usr/bin:/bin"}};
        // Kept apart from standard output, because the tests compare both streams exactly.
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(60);
        return SystemProcessRunner().run(request);
    }

    const SshdServer& server() const { return server_; }

private:
    ScratchFolder scratch_;
    SshdServer server_;
    std::string agent_;
};

TEST(CommandLineSSH, DrivesRealTmuxThroughSshdOnPort22) {
    // Checked before the re-run, so a machine without a usable sshd reports a skip instead of a
    // failed child.
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    if (!insideOwnNetwork("DrivesRealTmuxThroughSshdOnPort22")) return;

    WorkerOverSSH worker;
    // Uses EXPECT, so it returns whatever lines there are even after a failed run. Callers have to
    // assert the size before they index the result.
    const auto expectRun = [&](const std::vector<std::string>& options) {
        const ProcessResult result = worker.run(options);
        EXPECT_TRUE(result.succeeded()) << result.errorOutput << "\nsshd:\n" << worker.server().log();
        EXPECT_EQ(result.errorOutput, "");
        return linesOf(result.output);
    };

    const auto ensured = expectRun({"--operation", "ensure-session"});
    ASSERT_FALSE(ensured.empty());
    EXPECT_EQ(ensured[0].rfind("completed: ", 0), 0u) << ensured[0];

    // The shell works out $((6*7)), so its output reads cli-e2e-42 while the typed line still
    // shows the formula. Finding 42 later proves that the command ran and was not merely typed.
    const auto sent = expectRun({"--operation", "send", "--text", "echo cli-e2e-$((6*7))"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "accepted: tmux accepted the command; process completion is not yet observed.");

    const auto observed = expectRun({"--operation", "observe-panes"});
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(observed[0].rfind("completed: ", 0), 0u) << observed[0];
    // The groups are pane index, pane id without its %, working directory and running command.
    // Index and id are taken from this reply because tmux can be set to number panes from
    // something other than 0.
    const auto pane =
        Pattern(R"(^e2e:main\.([0-9]+) %([0-9]+) active=true dead=false cwd=(/\S*) command=(\S+)$)").match(observed[1]);
    ASSERT_TRUE(pane) << observed[1];
    EXPECT_EQ((*pane)[3], worker.server().account().home);
    const std::string index = (*pane)[1];
    const std::string id = (*pane)[2];

    // "accepted" means tmux took the line; the shell prints a moment later. The capture keeps the newest
    // lines, blank rows at the bottom of the pane included, so ask for the most there are.
    std::vector<std::string> captured;
    bool echoed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!echoed && std::chrono::steady_clock::now() < deadline) {
        captured = expectRun({"--operation", "capture-pane", "--lines", "200", "--pane-index", index, "--pane-id", id});
        ASSERT_FALSE(captured.empty());
        ASSERT_EQ(captured[0].rfind("completed: ", 0), 0u) << captured[0];
        // Compares whole lines, so the typed command, which has a prompt before it, cannot match.
        // The size assertion above makes begin() + 1 valid.
        echoed = std::find(captured.begin() + 1, captured.end(), "cli-e2e-42") != captured.end();
        if (!echoed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(echoed) << "last capture:\n" << [&] {
        std::string all;
        for (const auto& l : captured) all += l + "\n";
        return all;
    }();
    // Searches within each line, since the shell prompt stands before the typed text.
    const auto typed = std::find_if(captured.begin() + 1, captured.end(),
                                    [](const std::string& l) { return l.find("echo cli-e2e-$((6*7))") != std::string::npos; });
    EXPECT_NE(typed, captured.end()) << "the typed line shows above its output";

    // A pane id outside the session is refused by the worker and still printed with status 0.
    const auto wrongPane = expectRun({"--operation", "capture-pane", "--lines", "5", "--pane-id", "9999"});
    ASSERT_FALSE(wrongPane.empty());
    EXPECT_TRUE(wrongPane[0].rfind("failed: ", 0) == 0 || wrongPane[0].rfind("blocked: ", 0) == 0) << wrongPane[0];
}

TEST(CommandLineSSH, ABusyServerIsReportedAsSuchWithStatusOne) {
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    if (!insideOwnNetwork("ABusyServerIsReportedAsSuchWithStatusOne")) return;
    // With 1:100:1, sshd refuses every further connection as soon as one is waiting to log in, so
    // a single open handshake is enough to make it busy.
    WorkerOverSSH worker(onPort22("1:100:1"));
    {
        // Two calls at once: one still in its handshake, so the server drops the other.
        const std::optional<RawSocket> other = connectionInHandshake(worker.server());
        // The socket lives until the closing brace: it holds the only place during the run below
        // and is gone before the retries begin.
        ASSERT_TRUE(other) << worker.server().log();
        const ProcessResult dropped = worker.run({"--operation", "ensure-session"});
        // Checking exited as well rules out a program that was killed by a signal.
        EXPECT_TRUE(dropped.exited && dropped.exitStatus == 1) << dropped.errorOutput;
        EXPECT_EQ(dropped.errorOutput,
                  "harbinode: 127.0.0.1's SSH server closed the connection before the session started (it may be "
                  "refusing new connections while busy); nothing was sent.\n");
        EXPECT_EQ(dropped.output, "");
    }
    // Nothing was sent, so the same command again, once the server has room, runs.
    ProcessResult retried;
    // The server may need a moment to notice that the other connection is gone. Fifty tries with
    // 200 ms between them allow about ten seconds, plus the time the runs take.
    for (int attempt = 0; attempt < 50; ++attempt) {
        retried = worker.run({"--operation", "ensure-session"});
        if (retried.succeeded()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(retried.succeeded()) << retried.errorOutput;
    EXPECT_EQ(retried.output.rfind("completed: ", 0), 0u) << retried.output;
}

TEST(CommandLineSSH, RefusesAnUnpinnedHostAndABadTargetWithStatusOne) {
    if (std::getenv(kNamespaceFlag) != nullptr) GTEST_SKIP() << "only outside the private namespace";
    ScratchFolder scratch;
    writeWholeFile(scratch.file("host.pub"), "not a key\n");
    writeSecretFile(scratch.file("owner.key"), stringOf(testOwnerApprovalKey().rawRepresentation()), false);
    // Everything except --host-key-file and --ssh-host, which each case adds. They must stay out
    // of this list, because the first occurrence would win.
    const std::vector<std::string> base = {"tmux-ssh-envelope", "--approved", "--session", "s", "--window", "w",
                                           "--operation", "observe-panes", "--source", "a", "--target", "b",
                                           "--key-file", scratch.file("owner.key"), "--ssh-key-file",
                                           scratch.file("dev-ssh.key"), "--ssh-user", "me", "--worker",
                                           "/home/me/.harbinode/bin/harbinode-agent", "--approved-worker",
                                           "/home/me/.harbinode/bin/harbinode-agent"};
    struct Case {
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {{"--host-key-file", scratch.file("host.pub"), "--ssh-host", "127.0.0.1"}},  // a key that does not parse
        {{"--host-key-file", scratch.file("missing.pub"), "--ssh-host", "127.0.0.1"}},
        {{"--host-key-file", scratch.file("host.pub"), "--ssh-host", "-oProxyCommand=x"}},
    };
    for (const auto& c : cases) {
        ProcessRequest request;
        request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
        request.arguments = base;
        request.arguments.insert(request.arguments.end(), c.extra.begin(), c.extra.end());
        request.environment = std::map<std::string, std::string>{{"HOME", scratch.path()}};
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(30);
        const ProcessResult result = SystemProcessRunner().run(request);
        EXPECT_EQ(result.exitStatus, 1) << c.extra[1];
        // Only the prefix is compared, as the rest of the message depends on the case.
        EXPECT_EQ(result.errorOutput.rfind("harbinode: ", 0), 0u) << result.errorOutput;
        EXPECT_EQ(result.output, "");
    }
}

}  // namespace
}  // namespace harbinode
