// The worker's stdio exchange and its two lookups.
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace harbinode;
using namespace harbinode::testing;

namespace {

// Counts tmux runs; a run means the envelope reached tmux.
class CountingRunner : public ProcessRunner {
public:
    int runs = 0;
    ProcessResult run(const ProcessRequest&) override {
        ++runs;
        ProcessResult result;
        result.launched = true;
        result.exited = true;
        result.exitStatus = 0;
        return result;
    }
};

class TmuxStdioWorkerTest : public ::testing::Test {
protected:
    TmuxStdioWorker worker(std::size_t cap = kSSHFrameMaximumPayloadBytes) {
        TmuxExecutionSettings settings;
        settings.runner = runner;
        settings.clock = std::make_shared<SystemClock>();
        settings.environment = Environment{{"PATH", "/nonexistent"}};
        TmuxEnvelopeExecutor executor(CapabilityPermissionEvaluator(CapabilityPermissionEvaluator::shippedGrants()),
                                      ledger, CapabilityApprovalVerifier(owner.publicKey()), std::string("/usr/bin/tmux"),
                                      TmuxPaneLeasePolicy(), settings);
        return TmuxStdioWorker("worker-b", executor, cap);
    }
    TmuxCommandEnvelope envelope(const std::string& target) {
        return approvedEnvelope(paneCommand("s", "w", TmuxOperation::ensureSession()), "mac-a", target, owner);
    }

    Ed25519PrivateKey owner = Ed25519PrivateKey::generate();
    std::shared_ptr<CapabilityApprovalLedger> ledger = std::make_shared<CapabilityApprovalLedger>();
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
};

TEST_F(TmuxStdioWorkerTest, RunsAnEnvelopeForThisWorkerAndAnswersOneFrame) {
    auto request = envelope("worker-b");
    Bytes reply = worker().process(SSHCapabilityFrame().encode(request));
    auto ack = SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(reply);
    EXPECT_EQ(ack.envelopeID, request.id);
    EXPECT_GT(runner->runs, 0);
}

TEST_F(TmuxStdioWorkerTest, RefusedFramesNeverReachTheExecutor) {
    auto other = SSHCapabilityFrame().encode(envelope("Worker-b"));
    Bytes extra = SSHCapabilityFrame().encode(envelope("worker-b"));
    extra.push_back(' ');
    struct Case {
        const char* label;
        Bytes input;
        std::optional<SSHCapabilityTransportError::Kind> kind;
    };
    for (const Case& c : {Case{"target differs in case", other, SSHCapabilityTransportError::Kind::mismatchedTarget},
                          Case{"extra byte", extra, SSHCapabilityTransportError::Kind::malformedFrame},
                          Case{"over the cap", Bytes{0, 2, 0, 1}, SSHCapabilityTransportError::Kind::payloadTooLarge},
                          Case{"not JSON", Bytes{0, 0, 0, 1, '{'}, std::nullopt}}) {
        try {
            worker().process(c.input);
            ADD_FAILURE() << c.label << " was processed";
        } catch (const SSHCapabilityTransportError& error) {
            EXPECT_EQ(std::optional(error.kind()), c.kind) << c.label;
        } catch (const JsonDecodeError&) {
            EXPECT_EQ(c.kind, std::nullopt) << c.label;
        }
    }
    EXPECT_EQ(runner->runs, 0);
}

TEST(WorkerRuntimeIdentityTest, EnvironmentDecidesAloneOtherwiseTheTrimmedFile) {
    ScratchFolder scratch;
    std::string file = scratch.file("worker-id");
    writeWholeFile(file, "worker-b\n");
    struct Case {
        const char* label;
        std::optional<std::string> environment;
        std::optional<std::string> expected;
    };
    for (const Case& c : {Case{"file, newline trimmed", std::nullopt, "worker-b"},
                          Case{"environment wins", "mac-c", "mac-c"}, Case{"empty environment", "", std::nullopt},
                          Case{"untrimmed environment", " mac-c", std::nullopt},
                          Case{"64 characters", std::string(64, 'a'), std::string(64, 'a')},
                          Case{"65 characters", std::string(65, 'a'), std::nullopt},
                          Case{"leading dot", ".mac", std::nullopt}}) {
        EXPECT_EQ(WorkerRuntimeIdentity::load(c.environment, file), c.expected) << c.label;
    }
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, scratch.file("missing")), std::nullopt);
    writeWholeFile(file, std::string(65, 'a') + "\n");
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, file), std::nullopt);
    writeWholeFile(file, "bad\xff\n");
    EXPECT_EQ(WorkerRuntimeIdentity::load(std::nullopt, file), std::nullopt);
}

TEST(WorkerToolConfigurationTest, OnlyAnAbsoluteExecutableWithTheExpectedName) {
    ScratchFolder scratch;
    std::string tmux = scratch.file("bin/tmux");
    std::string other = scratch.file("bin/tmux-next");
    std::string plain = scratch.file("plain/tmux");
    for (const auto& path : {tmux, other, plain}) writeWholeFile(path, "#!/bin/sh\n");
    ::chmod(tmux.c_str(), 0755);
    ::chmod(other.c_str(), 0755);
    ::chmod(plain.c_str(), 0644);
    std::string config = scratch.file("tmux-path");
    struct Case {
        std::string contents;
        std::optional<std::string> expected;
    };
    for (const Case& c : {Case{"  " + tmux + "\n", tmux}, Case{"tmux\n", std::nullopt}, Case{other, std::nullopt},
                          Case{plain, std::nullopt}, Case{scratch.file("bin/missing/tmux"), std::nullopt}}) {
        writeWholeFile(config, c.contents);
        EXPECT_EQ(WorkerToolConfiguration::executableURL(config, "tmux"), c.expected) << c.contents;
    }
    EXPECT_EQ(WorkerToolConfiguration::executableURL(scratch.file("absent"), "tmux"), std::nullopt);
}

}  // namespace
