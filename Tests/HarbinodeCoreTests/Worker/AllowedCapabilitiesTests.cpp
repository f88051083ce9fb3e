// What a paired worker grants: the allowed-capabilities file read into tmux grants and snapshot upload, then
// every row through the built agent behind a real sshd, for an account of the test's own: stdio tmux
// envelopes, a snapshot upload and the load report.
#include "HarbinodeCore/MacLoadReport.hpp"
#include "HarbinodeCore/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/TmuxCommands.hpp"
#include "HarbinodeCore/Worker/AllowedCapabilities.hpp"
#include "HarbinodeCore/WorkerAgent.hpp"
#include "HarbinodePlatform/Process.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbinode;
using namespace harbinode::testing;
namespace fs = std::filesystem;

namespace {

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

// A worker account of the test's own behind a real sshd whose forced command is the built agent, so its
// allowed-capabilities file is seen by no other test.
class AllowedCapabilitiesAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = sshdUnavailableReason()) GTEST_SKIP() << *reason;
        ASSERT_EQ(::access("/usr/bin/bsdtar", X_OK), 0);
        SshdServer::Options options;
        options.ownAccountShell = "/bin/sh";
        server_ = std::make_unique<SshdServer>(options);
        agent_ = server_->installAgent();
        server_->writeWorkerFiles();
        const auto clientKey = Ed25519PrivateKey::generate();
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey.publicKey())), agent_ + " --forced");
        clientKeyFile_ = server_->writeClientKeyFile(clientKey, "client-key");
        transport_ = std::make_unique<SSHMacCapabilityTransport>(
            SSHMacTarget::make(server_->host(), server_->port(), server_->account().name, agent_, agent_),
            SSHHostKeyPin::make(server_->hostKeyLine()), clientKey);
        const ProcessResult session =
            server_->runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "build", "-n", "main"});
        ASSERT_TRUE(session.succeeded()) << session.errorOutput;

        ScratchFolder source;
        writeWholeFile(source.file("README.md"), "hello\n");
        ProcessRequest tar;
        tar.executable = "/usr/bin/bsdtar";
        tar.arguments = {"-cf", "-", "-C", source.path(), "README.md"};
        const ProcessResult archived = SystemProcessRunner().run(tar);
        ASSERT_TRUE(archived.succeeded());
        archive_ = archived.output;
    }

    std::string home(const std::string& relative) const { return server_->account().home + "/" + relative; }

    // The worker as pairing left it, with or without an allowed-capabilities file, and no snapshot yet.
    void pairedWith(const std::optional<std::string>& allowed) const {
        server_->removeFromHome(home(".harbinode/allowed-capabilities"));
        server_->removeFromHome(home(".harbinode/snapshots"));
        if (allowed) server_->writeInHome(".harbinode/allowed-capabilities", *allowed, 0600);
    }

    TmuxCommandAcknowledgement send(TmuxOperation operation) const {
        return transport_->send(approvedEnvelope(paneCommand("build", "main", std::move(operation)), "studio-mac",
                                                 kTestWorkerID, testOwnerApprovalKey()));
    }

    // The system's SSH client, for the agent's own exit status and standard error.
    ProcessResult ssh(const std::string& command, const std::string& input) const {
        ProcessRequest request;
        request.executable = "/usr/bin/ssh";
        request.arguments = server_->sshClientArguments(clientKeyFile_, agent_ + " " + command);
        request.stdinMode = StdinMode::data;
        request.stdinData = input;
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(30);
        return SystemProcessRunner().run(request);
    }

    std::unique_ptr<SshdServer> server_;
    std::string agent_;
    std::string clientKeyFile_;
    std::unique_ptr<SSHMacCapabilityTransport> transport_;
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

        const std::string folder = home(".harbinode/snapshots/app-" + kHex);
        const ProcessResult upload = ssh("--receive-snapshot " + folder, archive_);
        if (row.upload) {
            EXPECT_TRUE(upload.succeeded()) << upload.errorOutput;
            EXPECT_EQ(upload.output, "ok\n");
            EXPECT_EQ(readWholeFile(folder + "/README.md"), "hello\n");
        } else {
            // The agent's refusal: status 2, its refusal text, and nothing made.
            EXPECT_TRUE(upload.exited && upload.exitStatus == 2) << upload.errorOutput;
            EXPECT_EQ(upload.output, "");
            EXPECT_NE(upload.errorOutput.find(kAgentRefusalText), std::string::npos) << upload.errorOutput;
            EXPECT_FALSE(fs::exists(home(".harbinode/snapshots")));
        }

        // The load report is always answered.
        EXPECT_NO_THROW(transport_->loadReport());
    }
}
