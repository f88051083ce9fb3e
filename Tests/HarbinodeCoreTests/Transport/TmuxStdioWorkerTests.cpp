// The worker's stdio exchange.
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::approvedEnvelope;
using testing::paneCommand;

// Counts tmux runs; a run means the envelope reached tmux.
class CountingRunner : public ProcessRunner {
public:
    // The test and the executor hold this runner through the same shared pointer, so the count can
    // still be read after the temporary worker is gone.
    int runs = 0;
    // Starts no process and reports a clean exit with status 0, so the executor takes each tmux
    // command for a success.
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
    // Each call builds a new worker for the target "worker-b", but the ledger, runner and owner
    // key belong to the fixture and are shared by the workers of one test.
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
    // Signed with the same owner key whose public half the worker's verifier holds, so only the
    // target decides whether the envelope is accepted.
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
    // The number of tmux commands for one envelope is left open; the test only needs at least one.
    EXPECT_GT(runner->runs, 0);
}

TEST_F(TmuxStdioWorkerTest, RefusedFramesNeverReachTheExecutor) {
    auto other = SSHCapabilityFrame().encode(envelope("Worker-b"));
    Bytes extra = SSHCapabilityFrame().encode(envelope("worker-b"));
    // The length in front still counts only the JSON, so this byte lies beyond the announced
    // payload.
    extra.push_back(' ');
    struct Case {
        const char* label;
        Bytes input;
        std::optional<SSHCapabilityTransportError::Kind> kind;
    };
    // The length is four bytes, highest first: {0, 0, 0, 1, '{'} announces one byte and carries
    // it, while {0, 2, 0, 1} announces 131073 bytes and carries none. The second must fail as too
    // large, so the length is judged before the missing payload.
    for (const Case& c : {Case{"target differs in case", other, SSHCapabilityTransportError::Kind::mismatchedTarget},
                          Case{"extra byte", extra, SSHCapabilityTransportError::Kind::malformedFrame},
                          Case{"over the cap", Bytes{0, 2, 0, 1}, SSHCapabilityTransportError::Kind::payloadTooLarge},
                          Case{"not JSON", Bytes{0, 0, 0, 1, '{'}, std::nullopt}}) {
        try {
            worker().process(c.input);
            ADD_FAILURE() << c.label << " was processed";
        } catch (const SSHCapabilityTransportError& error) {
            // A transport error in the "not JSON" row also fails here, because its expected kind
            // is empty.
            EXPECT_EQ(std::optional(error.kind()), c.kind) << c.label;
        } catch (const JsonDecodeError&) {
            EXPECT_EQ(c.kind, std::nullopt) << c.label;
        }
    }
    // One runner serves all four rows, so a single run in one of them would show.
    EXPECT_EQ(runner->runs, 0);
}

}  // namespace
}  // namespace harbinode
