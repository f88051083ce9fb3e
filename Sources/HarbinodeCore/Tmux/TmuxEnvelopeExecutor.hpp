#pragma once
// The worker side of one approved tmux command: checks the approval, spends the ticket once,
// evaluates the grant, runs tmux without a shell and answers with an acknowledgement.
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandRenderer.hpp"
#include "HarbinodeCore/Tmux/TmuxPaneLeasePolicy.hpp"
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

// How tmux children are started on this worker. The runner and the clock are required.
struct TmuxExecutionSettings {
    // Starts every tmux child.
    std::shared_ptr<ProcessRunner> runner;
    // Reads the time of approval checks and acknowledgements.
    std::shared_ptr<const Clock> clock;
    // The environment tmux is looked up in and that every tmux child gets (TMUX_TMPDIR picks the
    // server's socket folder).
    Environment environment;
    // Streams of the runs whose output is not parsed. The agent sends standard output to standard
    // error, because its own standard output carries the reply frame.
    StdoutMode uncapturedOutput = StdoutMode::inherit;
    StderrMode uncapturedErrorOutput = StderrMode::inherit;
    // The worker's lasting record of spent approvals, checked after the ledger allowed a ticket; absent: the
    // ledger alone decides.
    std::shared_ptr<const SpentApprovalStore> spentApprovals;
    // The folder of the per-pane lock files that keep the runs of two typing operations on one pane apart;
    // absent: panes are not locked.
    std::optional<std::string> paneLockFolder;
    // How long a typing operation waits for its pane.
    std::chrono::milliseconds paneLockWait{20000};
};

class TmuxEnvelopeExecutor {
public:
    // Bytes kept from the pane listing, the identity probe and the capture; from the readiness probe.
    static constexpr std::size_t kObservationOutputLimit = 65536;
    static constexpr std::size_t kReadinessOutputLimit = 256;

    // Stores the values; throws std::invalid_argument without a runner or a clock. An absent ledger is a new
    // one; copies share the ledger.
    TmuxEnvelopeExecutor(CapabilityPermissionEvaluator permissions, std::shared_ptr<CapabilityApprovalLedger> approvalLedger,
                         std::optional<CapabilityApprovalVerifier> approvalVerifier,
                         std::optional<std::string> configuredExecutable, TmuxPaneLeasePolicy paneLeasePolicy,
                         TmuxExecutionSettings settings);

    const CapabilityPermissionEvaluator& permissions() const { return permissions_; }
    const std::shared_ptr<CapabilityApprovalLedger>& approvalLedger() const { return approvalLedger_; }
    const std::optional<CapabilityApprovalVerifier>& approvalVerifier() const { return approvalVerifier_; }
    const std::optional<std::string>& configuredExecutable() const { return configuredExecutable_; }
    const TmuxPaneLeasePolicy& paneLeasePolicy() const { return paneLeasePolicy_; }

    // Every outcome, refusals included, is an acknowledgement. Never throws.
    TmuxCommandAcknowledgement execute(const TmuxCommandEnvelope& envelope) const;

private:
    enum class OutputRetention { head, tail };
    struct BoundedRun {
        std::int32_t status = -1;
        std::string output;
        bool wasTruncated = false;
    };
    struct Outcome {
        TmuxCommandState state;
        std::optional<TalkbackSignal> signal;
        std::string message;
        std::optional<TmuxObservation> observation;
    };

    Outcome decide(const TmuxCommandEnvelope& envelope) const;
    // Runs the command's plan top to bottom, holding the pane's lock throughout when the command types.
    Outcome runPlan(const std::string& tmux, const TmuxCommand& command) const;
    // What tmux answers to an identity probe; absent when it fails or answers something else.
    std::optional<TmuxPane> observedPane(const std::string& tmux, const TmuxInvocation& probe) const;
    // Asks tmux which pane the target resolves to; true only when it is the requested pane.
    bool identifies(const std::string& tmux, const TmuxInvocation& probe, const TmuxPane& pane) const;
    // Absent when the pane is at a ready shell; otherwise the refusal.
    std::optional<Outcome> refuseUnlessReady(const std::string& tmux, const TmuxInvocation& probe) const;
    Outcome ensureSession(const std::string& tmux, const TmuxInvocation& check,
                          const std::vector<TmuxInvocation>& runs) const;
    Outcome capture(const std::string& tmux, const TmuxExecutionPlan::Capture& capture,
                    const TmuxCommand& command) const;

    std::int32_t run(const std::string& executable, const std::vector<std::string>& arguments) const;
    BoundedRun runCapturing(const std::string& executable, const std::vector<std::string>& arguments,
                            OutputRetention retention, std::size_t maximumBytes) const;
    Timestamp now() const;

    CapabilityPermissionEvaluator permissions_;
    std::shared_ptr<CapabilityApprovalLedger> approvalLedger_;
    std::optional<CapabilityApprovalVerifier> approvalVerifier_;
    std::optional<std::string> configuredExecutable_;
    TmuxPaneLeasePolicy paneLeasePolicy_;
    TmuxExecutionSettings settings_;
};

}  // namespace harbinode
