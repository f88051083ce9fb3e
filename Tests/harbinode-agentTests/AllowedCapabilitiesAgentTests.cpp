// What a paired worker grants, row by row through the built agent behind a real sshd, for an account of the
// test's own so its allowed-capabilities file is seen by no other test: stdio tmux envelopes, a snapshot
// upload and the load report.
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"
#include "harbinode-agent/WorkerAgent.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::kTestCommit;
using testing::approvedEnvelope;
using testing::kTestWorkerID;
using testing::paneCommand;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::writeWholeFile;

namespace fs = std::filesystem;


// A worker account of the test's own behind a real sshd whose forced command is the built agent.
class AllowedCapabilitiesAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        // Without bsdtar the archive below cannot be made, so the test fails here instead of at
        // the upload.
        ASSERT_EQ(::access("/usr/bin/bsdtar", X_OK), 0);
        SshdServer::Options options;
        // Naming a shell here is what asks for a separate account, so rewriting its
        // allowed-capabilities file does not disturb tests on the shared one.
        options.ownAccountShell = "/bin/sh";
        server_ = std::make_unique<SshdServer>(options);
        agent_ = server_->installAgent();
        server_->writeWorkerFiles();
        // One key serves both ways in: transport_ holds it in memory, and the system's ssh client
        // reads it from clientKeyFile_. The forced command is tied to the key, so it applies
        // whichever client connects.
        const auto clientKey = Ed25519PrivateKey::generate();
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey.publicKey())), agent_ + " --forced");
        clientKeyFile_ = server_->writeClientKeyFile(clientKey, "client-key");
        transport_ = std::make_unique<SSHCapabilityTransport>(
            SSHTarget::make(server_->host(), server_->port(), server_->account().name, agent_, agent_),
            SSHHostKeyPin::make(server_->hostKeyLine()), clientKey, std::make_shared<LibsshConnector>());
        // send() addresses its commands to session build, window main, so this session has to
        // exist before the first row. It is started as the account, which is also the one the
        // agent runs under.
        const ProcessResult session =
            server_->runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "build", "-n", "main"});
        ASSERT_TRUE(session.succeeded()) << session.errorOutput;

        ScratchFolder source;
        writeWholeFile(source.file("README.md"), "hello\n");
        ProcessRequest tar;
        tar.executable = "/usr/bin/bsdtar";
        // -C makes the entry plain README.md with no scratch path, so unpacking into a snapshot
        // folder gives README.md directly inside it. The archive is kept as bytes in archive_, so
        // source may vanish when SetUp returns.
        tar.arguments = {"-cf", "-", "-C", source.path(), "README.md"};
        const ProcessResult archived = SystemProcessRunner().run(tar);
        ASSERT_TRUE(archived.succeeded());
        archive_ = archived.output;
    }

    std::string home(const std::string& relative) const { return server_->account().home + "/" + relative; }

    // The worker as pairing left it, with or without an allowed-capabilities file, and no snapshot yet.
    void pairedWith(const std::optional<std::string>& allowed) const {
        // Both are removed first, so a row starts from the same state whatever the one before it
        // left. Otherwise the folder of a granted upload would still be there when a refused row
        // checks that nothing was made.
        server_->removeFromHome(home(".harbinode/allowed-capabilities"));
        server_->removeFromHome(home(".harbinode/snapshots"));
        // No file and a file without names are different cases: an absent value writes nothing,
        // while "\n" still makes a file.
        if (allowed) server_->writeInHome(".harbinode/allowed-capabilities", *allowed, 0600);
    }

    TmuxCommandAcknowledgement send(TmuxOperation operation) const {
        // Each call builds a new envelope approved with the test owner's key, so a refusal in a
        // row comes from the grant and not from a missing approval.
        return transport_->send(approvedEnvelope(paneCommand("build", "main", std::move(operation)), "studio-mac",
                                                 kTestWorkerID, testOwnerApprovalKey()));
    }

    // The system's SSH client, for the agent's own exit status and standard error.
    ProcessResult ssh(const std::string& command, const std::string& input) const {
        ProcessRequest request;
        request.executable = "/usr/bin/ssh";
        request.arguments = server_->sshClientArguments(clientKeyFile_, agent_ + " " + command);
        request.stdinMode = StdinMode::data;
        // The data goes to the remote command's standard input, which is how the snapshot archive
        // travels. The time limit below ends a hung client.
        request.stdinData = input;
        request.stderrMode = StderrMode::capture;
        request.timeout = std::chrono::seconds(30);
        return SystemProcessRunner().run(request);
    }

    // Members are destroyed in reverse order, so transport_ goes before the server it talks to.
    std::unique_ptr<SshdServer> server_;
    std::string agent_;
    std::string clientKeyFile_;
    std::unique_ptr<SSHCapabilityTransport> transport_;
    std::string archive_;
};

TEST_F(AllowedCapabilitiesAgentTest, EachRowThroughTheAgent) {
    // The two refusals differ: exceedsGrant means the worker holds a grant too small for the
    // operation, noGrant that its file yields no grant at all.
    enum class Tmux { runs, exceedsGrant, noGrant };
    struct Row {
        const char* name;
        std::optional<std::string> file;
        Tmux observe;
        Tmux send;
        bool upload;
    };
    // observe-panes alone lets the observation complete but blocks typed text and the upload,
    // while swift-build-test covers all three. Names are matched by case, as Observe-Panes with
    // capitals counts as unknown, and a file of unknown names gives the same result as a blank
    // one.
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
            // A missing observation stops the test here, before the next line dereferences it.
            ASSERT_TRUE(observed.observation && observed.observation->topology());
            EXPECT_EQ(observed.observation->topology()->panes().at(0).pane.session().value(), "build");
        }
        check(send(TmuxOperation::send("echo allowed")), row.send, "send", TmuxCommandState::accepted);

        const std::string folder = home(".harbinode/snapshots/app-" + kTestCommit);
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
            // Even the parent folder is absent, since pairedWith() removed it and a refused upload
            // must not make it again.
            EXPECT_FALSE(fs::exists(home(".harbinode/snapshots")));
        }

        // The load report is always answered.
        EXPECT_NO_THROW(transport_->loadReport());
    }
}

}  // namespace
}  // namespace harbinode
