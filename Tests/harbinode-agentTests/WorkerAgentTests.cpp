// The worker agent: its choice of mode and exit statuses in process, then the whole road through a real
// sshd running the built harbinode-agent as the forced command of a restricted key.
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"
#include "harbinode-agent/WorkerAgent.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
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

const std::string kAgent = "/opt/harbinode/harbinode-agent";
const std::string kHome = "/home/me";

class CapturedStreams : public AgentStreams {
public:
    Bytes input;
    bool inputRead = false;
    Bytes output;
    std::string error;

    Bytes readInput(std::size_t limit) override {
        inputRead = true;
        return Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(limit, input.size())));
    }
    bool writeOutput(const Bytes& bytes) override {
        output.insert(output.end(), bytes.begin(), bytes.end());
        return true;
    }
    void writeError(std::string_view text) override { error += text; }
    void attachChild(ProcessRequest& request) override {
        inputRead = true;
        request.stdinMode = StdinMode::data;
        request.stdinData = stringOf(input);
        request.stdoutMode = StdoutMode::capture;
        request.stderrMode = StderrMode::capture;
    }
    void childFinished(const ProcessResult& result) override {
        output.insert(output.end(), result.output.begin(), result.output.end());
        error += result.errorOutput;
    }
};

AgentInvocation invocation(std::vector<std::string> arguments, std::optional<std::string> original = std::nullopt,
                           std::string home = kHome) {
    AgentInvocation result;
    result.arguments = std::move(arguments);
    result.sshOriginalCommand = std::move(original);
    result.home = std::move(home);
    result.currentDirectory = "/";
    return result;
}

TEST(WorkerAgentModeTest, ChoosesTheModeFromArgumentsOrTheForcedCommand) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> original;
        AgentMode mode;
        std::uint16_t port = 8787;
    };
    const std::string folder = kHome + "/.harbinode/snapshots/app-" + kTestCommit;
    const std::vector<Case> cases = {
        {{kAgent}, std::nullopt, AgentMode::usage},
        {{kAgent, "--bogus"}, std::nullopt, AgentMode::usage},
        {{kAgent, "--stdio-tmux"}, std::nullopt, AgentMode::stdioTmux},
        {{kAgent, "--load-report"}, std::nullopt, AgentMode::loadReport},
        {{kAgent, "--receive-snapshot", folder}, std::nullopt, AgentMode::receiveSnapshot},
        {{kAgent, "--forced"}, std::nullopt, AgentMode::refused},
        {{kAgent, "--forced"}, "", AgentMode::refused},
        {{kAgent, "--forced"}, "/other/harbinode-agent --stdio-tmux", AgentMode::refused},
        {{kAgent, "--forced"}, kAgent + " --http-development", AgentMode::refused},
        {{kAgent, "--forced", "--http-development"}, kAgent + " --bogus", AgentMode::refused},
        {{kAgent, "--forced"}, kAgent + "  --stdio-tmux", AgentMode::refused},
        {{kAgent, "--forced"}, kAgent + " --receive-snapshot /root/.harbinode/snapshots/app-" + kTestCommit, AgentMode::refused},
        {{kAgent, "--forced"}, kAgent + " --stdio-tmux", AgentMode::stdioTmux},
        {{kAgent, "--forced"}, kAgent + " --load-report", AgentMode::loadReport},
        {{kAgent, "--forced"}, kAgent + " --receive-snapshot " + folder, AgentMode::receiveSnapshot},
        {{"/opt/./x/../harbinode/harbinode-agent", "--forced"}, kAgent + " --stdio-tmux", AgentMode::stdioTmux},
        {{kAgent, "9000", "--http-development"}, std::nullopt, AgentMode::developmentListener, 9000},
        {{kAgent, "--http-development"}, std::nullopt, AgentMode::developmentListener},
        {{kAgent, "x9000", "--http-development"}, std::nullopt, AgentMode::developmentListener},
        {{kAgent, "70000", "--http-development"}, std::nullopt, AgentMode::developmentListener},
        {{kAgent, "+9000", "--http-development"}, std::nullopt, AgentMode::developmentListener, 9000},
        {{kAgent, "-1", "--http-development"}, std::nullopt, AgentMode::developmentListener},
        {{kAgent, " 9000", "--http-development"}, std::nullopt, AgentMode::developmentListener},
    };
    for (const auto& c : cases) {
        auto choice = chooseAgentMode(invocation(c.arguments, c.original));
        std::string label = c.arguments.back() + " / " + c.original.value_or("(unset)");
        EXPECT_EQ(choice.mode, c.mode) << label;
        if (c.mode == AgentMode::developmentListener) {
            EXPECT_EQ(choice.port, c.port) << label;
        }
    }
}

TEST(WorkerAgentModeTest, RefusalsWriteTheirTextReadNothingAndExitTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string text;
    };
    ScratchFolder home;
    for (const Case& c : {Case{{kAgent}, kAgentUsageText}, Case{{kAgent, "--forced"}, kAgentRefusalText}}) {
        WorkerAgent agent(invocation(c.arguments, kAgent + " --http-development", home.path()),
                          systemAgentServices(home.path()));
        CapturedStreams streams;
        streams.input = bytesOf("frame");
        EXPECT_EQ(agent.run(streams), 2);
        EXPECT_EQ(streams.error, c.text);
        EXPECT_TRUE(streams.output.empty());
        EXPECT_FALSE(streams.inputRead);
    }
}

TEST(WorkerAgentStartTest, ApprovalKeyFromTheVariableOnlyWhenItIsThirtyTwoBytes) {
    ScratchFolder home;
    Bytes fileKey = Ed25519PrivateKey::generate().publicKey();
    Bytes variableKey = Ed25519PrivateKey::generate().publicKey();
    writeWholeFile(home.file(".harbinode/owner-approval.pub"), base64Encode(fileKey) + "\n");
    struct Case {
        const char* label;
        std::optional<std::string> variable;
        Bytes expected;
    };
    for (const Case& c : {Case{"unset", std::nullopt, fileKey}, Case{"not base64", std::string("not a key!"), fileKey},
                          Case{"31 bytes", base64Encode(Bytes(31, 1)), fileKey},
                          Case{"valid", base64Encode(variableKey), variableKey}}) {
        auto call = invocation({kAgent, "--load-report"}, std::nullopt, home.path());
        call.approvalPublicKey = c.variable;
        WorkerAgent agent(call, systemAgentServices(home.path()));
        ASSERT_TRUE(agent.approvalVerifier().has_value()) << c.label;
        EXPECT_EQ(agent.approvalVerifier()->publicKey(), c.expected) << c.label;
    }
}

class WorkerAgentStdioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home.file(".harbinode"));
        writeWholeFile(home.file(".harbinode/worker-id"), "worker-b\n");
        writeWholeFile(home.file(".harbinode/owner-approval.pub"), base64Encode(owner.publicKey()) + "\n");
    }
    int run(const Bytes& input, std::optional<std::string> workerID = std::nullopt) {
        auto call = invocation({kAgent, "--stdio-tmux"}, std::nullopt, home.path());
        call.workerID = std::move(workerID);
        WorkerAgent agent(call, systemAgentServices(home.path()));
        streams.input = input;
        return agent.run(streams);
    }
    Bytes frameFor(const TmuxCommandEnvelope& envelope) { return SSHCapabilityFrame().encode(envelope); }

    ScratchFolder home{};
    Ed25519PrivateKey owner = Ed25519PrivateKey::generate();
    CapturedStreams streams;
};

TEST_F(WorkerAgentStdioTest, ExchangeFailuresExitOneAndWriteNothing) {
    auto envelope = approvedEnvelope(paneCommand("s", "w", TmuxOperation::observePanes()), "mac-a", "worker-b", owner);
    Bytes good = frameFor(envelope);
    Bytes extra = good;
    extra.push_back('x');
    auto elsewhere = approvedEnvelope(paneCommand("s", "w", TmuxOperation::observePanes()), "mac-a", "Worker-b", owner);
    struct Case {
        const char* label;
        Bytes input;
        std::optional<std::string> workerID;
    };
    for (const Case& c : {Case{"one extra byte", extra, std::nullopt}, Case{"another Mac", frameFor(elsewhere), std::nullopt},
                          Case{"three bytes", bytesOf("abc"), std::nullopt},
                          Case{"empty HBN_WORKER_ID wins over the file", good, std::string()},
                          Case{"malformed HBN_WORKER_ID", good, std::string(" worker-b")}}) {
        streams = CapturedStreams{};
        EXPECT_EQ(run(c.input, c.workerID), 1) << c.label;
        EXPECT_TRUE(streams.output.empty()) << c.label;
    }
}

TEST_F(WorkerAgentStdioTest, ExecutorRefusalIsAnAcknowledgementWithStatusZero) {
    // Signed by someone other than the pinned owner: blocked, but the exchange itself succeeds.
    auto envelope = approvedEnvelope(paneCommand("s", "w", TmuxOperation::observePanes()), "mac-a", "worker-b",
                                     Ed25519PrivateKey::generate());
    EXPECT_EQ(run(frameFor(envelope)), 0);
    auto ack = SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(streams.output);
    EXPECT_EQ(ack.envelopeID, envelope.id);
    EXPECT_EQ(ack.state, TmuxCommandState::blocked);
}

class FixedSystemLoad : public SystemLoad {
public:
    int thermalState() override { return 1; }
    std::optional<double> loadAverage() override { return 2.5; }
    int activeProcessorCount() override { return 8; }
    std::optional<std::int64_t> availableDiskBytes() override { return 5'000'000'000; }
    PowerSourceState powerSource() override { return {true, 80}; }
    std::optional<std::string> processListing() override { return "/usr/bin/cargo build\n"; }
};

TEST(WorkerAgentLoadReportTest, PrintsTheReportWithoutNewline) {
    ScratchFolder home;
    WorkerAgentServices services = systemAgentServices(home.path());
    services.systemLoad = std::make_shared<FixedSystemLoad>();
    WorkerAgent agent(invocation({kAgent, "--load-report"}, std::nullopt, home.path()), services);
    CapturedStreams streams;
    EXPECT_EQ(agent.run(streams), 0);
    ASSERT_FALSE(streams.output.empty());
    EXPECT_NE(streams.output.back(), '\n');
    auto report = NodeLoadReport::fromJson(parseJson(stringOf(streams.output)));
    EXPECT_EQ(report.heat, NodeLoadReport::Heat::fair);
    EXPECT_EQ(report.batteryPercent, 80);
    EXPECT_EQ(report.heavyBuilds, 1);
    EXPECT_EQ(report.cpuCount, 8);
}

// --- Through sshd, as the paired key's forced command. ------------------------------------------------

ProcessResult run(const std::string& executable, const std::vector<std::string>& arguments, std::string input = {},
                  std::optional<std::string> directory = std::nullopt) {
    SystemProcessRunner runner;
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(60);
    request.outputLimit = 64 << 20;
    request.workingDirectory = std::move(directory);
    if (!input.empty()) {
        request.stdinMode = StdinMode::data;
        request.stdinData = std::move(input);
    }
    return runner.run(request);
}

// Removes a snapshot folder in the test account's home, and the agent's lock file beside it, when the
// test ends, however it ends.
struct RemovedAtEnd {
    const SshdServer& server;
    std::string path;
    ~RemovedAtEnd() {
        server.removeFromHome(path);
        server.removeFromHome(path + ".lock");
    }
};

class AgentOverSSHTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (sshdUnavailableReason()) return;
        server_ = new SshdServer();
        agentPath_ = new std::string(server_->installAgent());
        server_->writeWorkerFiles();
        clientKey_ = new Ed25519PrivateKey(Ed25519PrivateKey::generate());
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey_->publicKey())),
                           *agentPath_ + " --forced", "harbinode-mac-a");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete agentPath_;
        delete clientKey_;
        server_ = nullptr;
    }
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        ASSERT_NE(server_, nullptr);
    }
    SSHCapabilityTransport transport() const {
        auto target = SSHTarget::make(server_->host(), server_->port(), server_->account().name, *agentPath_, *agentPath_);
        return SSHCapabilityTransport(target, SSHHostKeyPin::make(server_->hostKeyLine()), *clientKey_,
                                      std::make_shared<LibsshConnector>());
    }
    TmuxCommandAcknowledgement send(const std::string& session, TmuxOperation operation) const {
        auto envelope = approvedEnvelope(paneCommand(session, "main", std::move(operation)), "mac-a", kTestWorkerID,
                                         testOwnerApprovalKey());
        auto ack = transport().send(envelope);
        EXPECT_EQ(ack.envelopeID, envelope.id);
        return ack;
    }
    std::string snapshotFolder(const std::string& name) const {
        return server_->account().home + "/.harbinode/snapshots/" + name + "-" + kTestCommit;
    }

    static SshdServer* server_;
    static std::string* agentPath_;
    static Ed25519PrivateKey* clientKey_;
};

SshdServer* AgentOverSSHTest::server_ = nullptr;
std::string* AgentOverSSHTest::agentPath_ = nullptr;
Ed25519PrivateKey* AgentOverSSHTest::clientKey_ = nullptr;

TEST_F(AgentOverSSHTest, ApprovedTmuxEnvelopesRunOnTheWorker) {
    std::string session = "e2e-" + Uuid::random().lowerString().substr(0, 8);
    auto ensured = send(session, TmuxOperation::ensureSession());
    EXPECT_EQ(ensured.state, TmuxCommandState::completed) << ensured.message;

    auto observed = send(session, TmuxOperation::observePanes());
    EXPECT_EQ(observed.state, TmuxCommandState::completed) << observed.message;
    ASSERT_TRUE(observed.observation && observed.observation->topology());
    ASSERT_FALSE(observed.observation->topology()->panes().empty());
    EXPECT_EQ(observed.observation->topology()->panes().front().pane.session().value(), session);

    auto sent = send(session, TmuxOperation::send("echo hello"));
    EXPECT_EQ(sent.state, TmuxCommandState::accepted) << sent.message;
}

TEST_F(AgentOverSSHTest, LoadReportDecodes) {
    NodeLoadReport report = transport().loadReport();
    EXPECT_GT(report.cpuCount, 0);
    EXPECT_GT(report.freeDiskBytes, 0);
}

TEST_F(AgentOverSSHTest, GitArchiveLandsInTheSnapshotFolder) {
    ScratchFolder repository;
    writeWholeFile(repository.file("README.md"), "hello snapshot\n");
    writeWholeFile(repository.file("Sources/main.swift"), "print(1)\n");
    ASSERT_TRUE(run("/usr/bin/git", {"-C", repository.path(), "init", "-q"}).succeeded());
    ASSERT_TRUE(run("/usr/bin/git", {"-C", repository.path(), "add", "."}).succeeded());
    ASSERT_TRUE(run("/usr/bin/git", {"-C", repository.path(), "-c", "user.name=t", "-c", "user.email=t@example.com",
                                     "commit", "-q", "-m", "one"})
                    .succeeded());
    ProcessResult archive = run("/usr/bin/git", {"-C", repository.path(), "archive", "--format=tar", "HEAD"});
    ASSERT_TRUE(archive.succeeded()) << archive.errorOutput;

    std::string folder = snapshotFolder("app-" + Uuid::random().lowerString().substr(0, 8));
    RemovedAtEnd cleanup{*server_, folder};
    transport().uploadArchive(bytesOf(archive.output), folder);
    EXPECT_EQ(readWholeFile(folder + "/README.md"), "hello snapshot\n");
    EXPECT_EQ(readWholeFile(folder + "/Sources/main.swift"), "print(1)\n");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, server_->account().uid);
}

TEST_F(AgentOverSSHTest, UploadIntoAnExistingFolderIsAccepted) {
    ScratchFolder first;
    ScratchFolder second;
    writeWholeFile(first.file("one.txt"), "1\n");
    writeWholeFile(second.file("two.txt"), "2\n");
    ProcessResult one = run("/usr/bin/bsdtar", {"-cf", "-", "-C", first.path(), "one.txt"});
    ProcessResult two = run("/usr/bin/bsdtar", {"-cf", "-", "-C", second.path(), "two.txt"});
    ASSERT_TRUE(one.succeeded() && two.succeeded());

    std::string folder = snapshotFolder("again-" + Uuid::random().lowerString().substr(0, 8));
    RemovedAtEnd cleanup{*server_, folder};
    transport().uploadArchive(bytesOf(one.output), folder);
    transport().uploadArchive(bytesOf(two.output), folder);
    EXPECT_EQ(readWholeFile(folder + "/one.txt"), "1\n");
    EXPECT_EQ(readWholeFile(folder + "/two.txt"), "2\n");
}

TEST_F(AgentOverSSHTest, NotATarArchiveIsRefused) {
    std::string folder = snapshotFolder("junk-" + Uuid::random().lowerString().substr(0, 8));
    RemovedAtEnd cleanup{*server_, folder};
    try {
        transport().uploadArchive(bytesOf("this is not a tar archive"), folder);
        ADD_FAILURE() << "junk was accepted";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
    }
    // The folder this upload made is gone again.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AgentOverSSHTest, SymlinkFromAnEarlierUploadCannotLeadOutside) {
    // A folder the account may write to, outside the snapshot folder.
    std::string outside = server_->folder() + "/outside-" + Uuid::random().lowerString().substr(0, 8);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::chown(outside.c_str(), server_->account().uid, server_->account().gid), 0);

    ScratchFolder first;
    ScratchFolder second;
    std::filesystem::create_symlink(outside, first.file("escape"));
    writeWholeFile(second.file("escape/planted"), "owned\n");
    ProcessResult link = run("/usr/bin/bsdtar", {"-cf", "-", "-C", first.path(), "escape"});
    ProcessResult through = run("/usr/bin/bsdtar", {"-cf", "-", "-C", second.path(), "escape/planted"});
    ASSERT_TRUE(link.succeeded() && through.succeeded());

    std::string folder = snapshotFolder("evil-" + Uuid::random().lowerString().substr(0, 8));
    RemovedAtEnd cleanup{*server_, folder};
    transport().uploadArchive(bytesOf(link.output), folder);
    try {
        transport().uploadArchive(bytesOf(through.output), folder);
        ADD_FAILURE() << "the second archive was accepted";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
    }
    EXPECT_FALSE(std::filesystem::exists(outside + "/planted"));
}

TEST_F(AgentOverSSHTest, AnyOtherCommandIsRefusedWithStatusTwo) {
    std::string keyFile = server_->writeClientKeyFile(*clientKey_, "client-" + Uuid::random().lowerString().substr(0, 8));
    for (std::string command : {*agentPath_ + " --http-development", *agentPath_ + "  --stdio-tmux", std::string("id"),
                                *agentPath_ + " --receive-snapshot /tmp/x"}) {
        ProcessResult result = run("/usr/bin/ssh", server_->sshClientArguments(keyFile, command));
        EXPECT_TRUE(result.exited && result.exitStatus == 2) << command << ": " << result.errorOutput;
        EXPECT_NE(result.errorOutput.find(kAgentRefusalText), std::string::npos) << result.errorOutput;
        EXPECT_TRUE(result.output.empty());
    }
    // The transport sees the refusal as a reply that is not a frame.
    auto target = SSHTarget::make(server_->host(), server_->port(), server_->account().name,
                                     "/elsewhere/harbinode-agent", "/elsewhere/harbinode-agent");
    SSHCapabilityTransport other(target, SSHHostKeyPin::make(server_->hostKeyLine()), *clientKey_,
                                 std::make_shared<LibsshConnector>());
    auto envelope = approvedEnvelope(paneCommand("s", "main", TmuxOperation::observePanes()), "mac-a", kTestWorkerID,
                                     testOwnerApprovalKey());
    try {
        other.send(envelope);
        ADD_FAILURE() << "a refused request produced an acknowledgement";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::malformedFrame);
    }
}

TEST_F(AgentOverSSHTest, ReplyExactlyAtTheFrameCapPassesAndOneMoreByteIsTooLarge) {
    // A stand-in agent that answers with a padded acknowledgement frame of a chosen body length.
    auto envelope = approvedEnvelope(paneCommand("s", "main", TmuxOperation::observePanes()), "mac-a", kTestWorkerID,
                                     testOwnerApprovalKey());
    TmuxCommandAcknowledgement ack{envelope.id, TmuxCommandState::completed, std::nullopt, "done", std::nullopt, 0};
    std::string body = writeJson(ack.toJson(DateForm::number), kWireDefault);
    for (std::size_t extra : {std::size_t(0), std::size_t(1)}) {
        std::string padded = body + std::string(kSSHFrameMaximumPayloadBytes - body.size(), ' ');
        Bytes frame = SSHCapabilityFrame().encodeBody(padded);
        frame.resize(frame.size() + extra, ' ');
        std::string replyFile = server_->folder() + "/reply-" + std::to_string(extra);
        writeWholeFile(replyFile, stringOf(frame));
        ::chmod(replyFile.c_str(), 0644);
        std::string script = server_->writeScript("cap-" + std::to_string(extra) + ".sh", "cat >/dev/null\ncat " + replyFile);
        auto key = Ed25519PrivateKey::generate();
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())), script);
        auto target = SSHTarget::make(server_->host(), server_->port(), server_->account().name, *agentPath_, *agentPath_);
        SSHCapabilityTransport capped(target, SSHHostKeyPin::make(server_->hostKeyLine()), key,
                                      std::make_shared<LibsshConnector>());
        if (extra == 0) {
            EXPECT_EQ(capped.send(envelope).message, "done");
        } else {
            try {
                capped.send(envelope);
                ADD_FAILURE() << "one byte over the cap was accepted";
            } catch (const SSHCapabilityTransportError& error) {
                EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::payloadTooLarge);
            }
        }
    }
}

}  // namespace
}  // namespace harbinode
