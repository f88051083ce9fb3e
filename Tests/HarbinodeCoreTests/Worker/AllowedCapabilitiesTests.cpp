// What a paired worker grants: the allowed-capabilities file read into tmux grants and snapshot upload, then
// every row through the built agent, run as a throwaway account of the test's own exactly as sshd runs the
// forced command: stdio tmux envelopes, a snapshot upload and the load report.
#include "HarbinodeCore/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/TmuxCommands.hpp"
#include "HarbinodeCore/Worker/AllowedCapabilities.hpp"
#include "HarbinodeCore/WorkerAgent.hpp"
#include "HarbinodePlatform/Process.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/ThrowawayAccount.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbinode;
using namespace harbinode::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBuiltAgent = HARBINODE_AGENT_PATH;
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";

CapabilityRequest tmuxRequest(AccessLevel access) {
    return CapabilityRequest{"tmux", access, ResourceScope::tmux("build"), true, "op"};
}

// What the grants decide for an approved tmux request at each access level, and whether uploads are allowed.
struct Allowance {
    PermissionDecision::Kind read;
    PermissionDecision::Kind write;
    PermissionDecision::Kind execute;
    bool upload;
};

Allowance allowanceOf(const AllowedCapabilities& allowed) {
    const CapabilityPermissionEvaluator evaluator(allowed.grants);
    return Allowance{evaluator.evaluate(tmuxRequest(AccessLevel::read)).kind(),
                     evaluator.evaluate(tmuxRequest(AccessLevel::write)).kind(),
                     evaluator.evaluate(tmuxRequest(AccessLevel::execute)).kind(), allowed.snapshotUpload};
}

constexpr auto kAllowed = PermissionDecision::Kind::allowed;
constexpr auto kDenied = PermissionDecision::Kind::denied;

}  // namespace

TEST(AllowedCapabilities, FileContentsToGrants) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Allowance expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {kAllowed, kAllowed, kAllowed, true}},
        {"observe-panes", "observe-panes\n", {kAllowed, kDenied, kDenied, false}},
        {"swift-build-test", "swift-build-test\n", {kAllowed, kAllowed, kAllowed, true}},
        {"both", "observe-panes\nswift-build-test\n", {kAllowed, kAllowed, kAllowed, true}},
        {"both, other order", "swift-build-test\nobserve-panes\n", {kAllowed, kAllowed, kAllowed, true}},
        {"unknown name", "build-everything\n", {kDenied, kDenied, kDenied, false}},
        {"case differs", "Observe-Panes\n", {kDenied, kDenied, kDenied, false}},
        {"empty list", "\n", {kDenied, kDenied, kDenied, false}},
        {"empty file", "", {kDenied, kDenied, kDenied, false}},
        {"blanks and CRLF", "  observe-panes \r\n\n", {kAllowed, kDenied, kDenied, false}},
        {"unknown beside a known one", "x\nobserve-panes", {kAllowed, kDenied, kDenied, false}},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        const std::string path = folder.file("allowed-capabilities");
        if (c.file) writeWholeFile(path, *c.file);
        const Allowance got = allowanceOf(AllowedCapabilities::load(path));
        EXPECT_EQ(got.read, c.expected.read) << c.name;
        EXPECT_EQ(got.write, c.expected.write) << c.name;
        EXPECT_EQ(got.execute, c.expected.execute) << c.name;
        EXPECT_EQ(got.upload, c.expected.upload) << c.name;
    }
    // Every grant still asks for the owner's approval.
    for (const auto& grant : AllowedCapabilities::fromNames({"observe-panes", "swift-build-test"}).grants) {
        EXPECT_TRUE(grant.ownerApprovalRequired);
        EXPECT_EQ(grant.scope, ResourceScope::tmux("*"));
    }
    EXPECT_EQ(AllowedCapabilities::builtIn().grants, CapabilityPermissionEvaluator::shippedGrants());
}

TEST(AllowedCapabilities, AFileThatExistsButCannotBeReadGrantsNothing) {
    ScratchFolder folder;
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.file("directory");
    fs::create_directory(directory);
    const std::string link = folder.file("link");
    writeWholeFile(folder.file("target"), "swift-build-test\n");
    fs::create_symlink(folder.file("target"), link);
    for (const auto& path : {fifo, directory, link}) {
        const Allowance got = allowanceOf(AllowedCapabilities::load(path));
        EXPECT_EQ(got.read, kDenied) << path;
        EXPECT_FALSE(got.upload) << path;
    }
}

// --- Every row through the built agent. -------------------------------------------------------------------

class AllowedCapabilitiesAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = throwawayAccountUnavailableReason()) GTEST_SKIP() << *reason;
        ASSERT_EQ(::access("/usr/bin/bsdtar", X_OK), 0);
        ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0);
        worker_ = std::make_unique<ThrowawayAccount>("hbn-allow-");
        const TestAccount& account = worker_->account();
        // The agent and the tmux socket folder outside the home, which each row empties.
        char pattern[] = "/tmp/harbinode-allow-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        agent_ = folder_ + "/harbinode-agent";
        fs::copy_file(kBuiltAgent, agent_);
        ::chmod(agent_.c_str(), 0755);
        tmuxFolder_ = folder_ + "/tmux";
        ASSERT_EQ(::mkdir(tmuxFolder_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(tmuxFolder_.c_str(), account.uid, account.gid), 0);
        const ProcessResult started =
            worker_->run("/usr/bin/tmux", {"-f", "/dev/null", "new-session", "-d", "-s", "build", "-n", "main"},
                         environment(""));
        ASSERT_TRUE(started.succeeded()) << started.errorOutput;

        ScratchFolder source;
        writeWholeFile(source.file("README.md"), "hello\n");
        ProcessRequest tar;
        tar.executable = "/usr/bin/bsdtar";
        tar.arguments = {"-cf", "-", "-C", source.path(), "README.md"};
        const ProcessResult archived = SystemProcessRunner().run(tar);
        ASSERT_TRUE(archived.succeeded());
        archive_ = archived.output;
    }
    void TearDown() override {
        if (worker_) worker_->run("/usr/bin/tmux", {"kill-server"}, environment(""));
        worker_.reset();
        if (!folder_.empty()) {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    std::map<std::string, std::string> environment(const std::string& originalCommand) const {
        std::map<std::string, std::string> variables{
            {"HOME", worker_->home()}, {"PATH", "/usr/bin:/bin"}, {"TMUX_TMPDIR", tmuxFolder_}, {"SHELL", "/bin/sh"}};
        if (!originalCommand.empty()) variables["SSH_ORIGINAL_COMMAND"] = originalCommand;
        return variables;
    }

    // A worker paired with the test's owner key, with or without an allowed-capabilities file.
    void pairedWith(const std::optional<std::string>& allowed) const {
        worker_->clearHome();
        worker_->writeOwned(".harbinode/worker-id", "allowance-worker\n");
        worker_->writeOwned(".harbinode/owner-approval.pub", base64Encode(testOwnerApprovalKey().publicKey()) + "\n");
        if (allowed) worker_->writeOwned(".harbinode/allowed-capabilities", *allowed);
    }

    ProcessResult forced(const std::string& command, const std::string& input = {}) const {
        return worker_->run(agent_, {"--forced"}, environment(agent_ + " " + command), input);
    }

    TmuxCommandAcknowledgement send(TmuxOperation operation) const {
        const auto envelope = approvedEnvelope(paneCommand("build", "main", std::move(operation)), "studio-mac",
                                               "allowance-worker", testOwnerApprovalKey());
        const SSHCapabilityFrame frame;
        const ProcessResult run = forced("--stdio-tmux", stringOf(frame.encode(envelope)));
        EXPECT_TRUE(run.succeeded()) << run.errorOutput;
        return frame.decode<TmuxCommandAcknowledgement>(bytesOf(run.output));
    }

    std::unique_ptr<ThrowawayAccount> worker_;
    std::string folder_;
    std::string agent_;
    std::string tmuxFolder_;
    std::string archive_;
};

TEST_F(AllowedCapabilitiesAgentTest, EachRowThroughTheAgent) {
    enum class Tmux { runs, exceedsGrant, noGrant };
    struct Row {
        const char* name;
        std::optional<std::string> file;
        Tmux observe;
        Tmux send;
        bool upload;
    };
    const Row rows[] = {
        {"no file: the built-in grant", std::nullopt, Tmux::runs, Tmux::runs, true},
        {"observe-panes alone", "observe-panes\n", Tmux::runs, Tmux::exceedsGrant, false},
        {"swift-build-test", "swift-build-test\n", Tmux::runs, Tmux::runs, true},
        {"both", "observe-panes\nswift-build-test\n", Tmux::runs, Tmux::runs, true},
        {"unknown names", "build-everything\nObserve-Panes\n", Tmux::noGrant, Tmux::noGrant, false},
        {"nothing allowed", "\n", Tmux::noGrant, Tmux::noGrant, false},
    };
    // A command that ran answers in its own state: an observation completes, typed text is accepted.
    const auto check = [](const TmuxCommandAcknowledgement& ack, Tmux expected, const std::string& label,
                          TmuxCommandState ran) {
        switch (expected) {
        case Tmux::runs:
            EXPECT_EQ(rawValue(ack.state), rawValue(ran)) << label << ": " << ack.message;
            break;
        case Tmux::exceedsGrant:
            EXPECT_EQ(rawValue(ack.state), rawValue(TmuxCommandState::blocked)) << label;
            EXPECT_EQ(ack.message, kAccessExceedsGrantDenial) << label;
            break;
        case Tmux::noGrant:
            EXPECT_EQ(rawValue(ack.state), rawValue(TmuxCommandState::blocked)) << label;
            EXPECT_EQ(ack.message, kNoGrantDenial) << label;
            break;
        }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pairedWith(row.file);

        const auto observed = send(TmuxOperation::observePanes());
        check(observed, row.observe, "observe-panes", TmuxCommandState::completed);
        if (row.observe == Tmux::runs) {
            ASSERT_TRUE(observed.observation && observed.observation->topology());
            EXPECT_EQ(observed.observation->topology()->panes().at(0).pane.session().value(), "build");
        }
        check(send(TmuxOperation::send("echo allowed")), row.send, "send", TmuxCommandState::accepted);

        const std::string folder = worker_->path(".harbinode/snapshots/app-" + kHex);
        const ProcessResult upload = forced("--receive-snapshot " + folder, archive_);
        if (row.upload) {
            EXPECT_TRUE(upload.succeeded()) << upload.errorOutput;
            EXPECT_EQ(upload.output, "ok\n");
            EXPECT_EQ(readWholeFile(folder + "/README.md"), "hello\n");
        } else {
            // The agent's refusal: status 2, its refusal text, and nothing made.
            EXPECT_TRUE(upload.exited && upload.exitStatus == 2);
            EXPECT_EQ(upload.output, "");
            EXPECT_EQ(upload.errorOutput, kAgentRefusalText);
            EXPECT_FALSE(fs::exists(worker_->path(".harbinode/snapshots")));
        }

        // The load report is always answered.
        const ProcessResult report = forced("--load-report");
        EXPECT_TRUE(report.succeeded()) << report.errorOutput;
        EXPECT_NE(report.output.find("\"loadAverage\""), std::string::npos) << report.output;
    }
}
