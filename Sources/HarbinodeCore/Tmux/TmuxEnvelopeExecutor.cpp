/*
 * Turns one command envelope into tmux process runs and answers with an acknowledgement. The
 * envelope first passes the approval, signature, ticket, spending, permission and executable
 * checks, in that order, and the first refusal ends it. What is left follows the renderer's plan:
 * pane lock, identity probe, readiness probe, then the runs and an optional capture. Processes are
 * started either for their status alone or for status plus bounded output. The methods are const,
 * yet the approval ledger and the spent-approval store behind them change from call to call.
 */
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"

#include "HarbinodeCore/Tmux/TmuxObservationParser.hpp"
#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <exception>
#include <stdexcept>

namespace harbinode {
namespace {

constexpr const char* kApprovalRequiredBeforeDispatch = "Owner approval is required before dispatch.";
constexpr const char* kSignatureUnverifiable = "The worker cannot verify the owner approval signature.";
constexpr const char* kTicketRequired = "A matching capability approval ticket is required.";
// Completed in decide with the raw name of the ledger's decision and a full stop.
constexpr const char* kTicketRejectedPrefix = "Capability approval ticket rejected: ";
constexpr const char* kApprovalRequiredForCapability = "Owner approval is required for this tmux capability.";
constexpr const char* kTmuxMissing = "tmux is not installed on this Mac.";
constexpr const char* kSessionReady = "named tmux session is ready.";
constexpr const char* kSessionNotCreated = "tmux could not create the named session.";
constexpr const char* kObservationStatusPrefix = "tmux pane observation exited with status ";
constexpr const char* kObservationExceeded = "tmux pane observation exceeded its output bound.";
constexpr const char* kTopologyInvalidPrefix = "tmux returned an invalid pane topology (";
constexpr const char* kTopologyObserved = "pane topology observed.";
constexpr const char* kCaptureNeedsPaneID = "Pane capture requires the stable pane ID from observation.";
constexpr const char* kIdentityMismatch = "Pane identity does not match the approved tmux scope.";
constexpr const char* kCaptureFailed = "tmux pane capture failed.";
constexpr const char* kCaptureTruncated = "pane output captured with explicit truncation.";
constexpr const char* kCaptureBounded = "bounded pane output captured.";
constexpr const char* kReadinessUnsafe = "The target pane could not be checked safely.";
constexpr const char* kAttachBlocked = "Attach requires an interactive owner terminal.";
constexpr const char* kTmuxRejected = "tmux rejected the typed operation.";
constexpr const char* kAccepted = "tmux accepted the command; process completion is not yet observed.";
constexpr const char* kCompleted = "tmux operation completed.";
constexpr const char* kPaneLockBusy = "Another operation on this pane did not finish in time; no keys were sent.";
constexpr const char* kPaneLockUnusable = "The pane's lock file could not be used; no keys were sent.";

// The operations that type into a pane or send it keys: two of them at once on one pane would mix their keys.
// Every operation that needs a ready shell types its command line there.
bool typesIntoPane(const TmuxOperation& operation) {
    using Kind = TmuxOperation::Kind;
    // send and interrupt are not among the operations that need a ready shell, so they are named
    // here. A new operation that sends keys without needing a shell has to be added too, or it
    // will run without the pane lock.
    return operation.kind() == Kind::send || operation.kind() == Kind::interrupt || operation.requiresReadyShell();
}

}  // namespace

TmuxEnvelopeExecutor::TmuxEnvelopeExecutor(CapabilityPermissionEvaluator permissions,
                                           std::shared_ptr<CapabilityApprovalLedger> approvalLedger,
                                           std::optional<CapabilityApprovalVerifier> approvalVerifier,
                                           std::optional<std::string> configuredExecutable,
                                           TmuxPaneLeasePolicy paneLeasePolicy, TmuxExecutionSettings settings)
    : permissions_(std::move(permissions)),
      approvalLedger_(std::move(approvalLedger)),
      approvalVerifier_(std::move(approvalVerifier)),
      configuredExecutable_(std::move(configuredExecutable)),
      paneLeasePolicy_(std::move(paneLeasePolicy)),
      settings_(std::move(settings)) {
    // The runner and the clock are dereferenced later without a check, so a missing one is refused
    // at construction and not in the middle of a command.
    if (!settings_.runner) throw std::invalid_argument("A tmux executor needs a process runner.");
    if (!settings_.clock) throw std::invalid_argument("A tmux executor needs a clock.");
    // Without a ledger from the caller this executor gets a private one. Executors that must see
    // each other's consumed tickets need the same ledger or a shared spent-approval store.
    if (!approvalLedger_) approvalLedger_ = std::make_shared<CapabilityApprovalLedger>();
}

TmuxCommandAcknowledgement TmuxEnvelopeExecutor::execute(const TmuxCommandEnvelope& envelope) const {
    Outcome outcome{TmuxCommandState::failed, TalkbackSignal::failed, {}, std::nullopt};
    try {
        outcome = decide(envelope);
    } catch (const std::exception&) {
        // Nothing above is expected to throw; an answer still goes back.
        outcome = Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kTmuxRejected, std::nullopt};
    }
    // The envelope's id ties the answer to its request. The clock is read after the work has
    // ended, so createdAt is the time of the answer, not of arrival.
    return TmuxCommandAcknowledgement{envelope.id,          outcome.state, outcome.signal, std::move(outcome.message),
                                      std::move(outcome.observation), now()};
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::decide(const TmuxCommandEnvelope& envelope) const {
    // Refusals over approval or permission share this form; a missing tmux or an unusable
    // spent-approval record answers failed instead.
    const auto blocked = [](std::string message) {
        return Outcome{TmuxCommandState::blocked, TalkbackSignal::approvalRequired, std::move(message), std::nullopt};
    };

    // 1. Approval flag.
    if (envelope.requiresOwnerApproval && envelope.state != TmuxCommandState::approved) {
        // An envelope with requiresOwnerApproval false gets past this check in whatever state it
        // is, but it still needs a ticket in step 5.
        return blocked(kApprovalRequiredBeforeDispatch);
    }

    // 3. Signature: a verified approval is registered even when a later step refuses.
    if (envelope.signedApproval) {
        // A signature is optional, but one that is present must verify. With no verifier
        // configured, an envelope that carries one is refused, not handled as unsigned.
        if (!approvalVerifier_ || !approvalVerifier_->verify(*envelope.signedApproval)) {
            return blocked(kSignatureUnverifiable);
        }
        approvalLedger_->registerApproval(envelope.signedApproval->approval);
    }

    // 2 and 4. The request the owner's approval must carry.
    const CapabilityRequest request =
        tmuxCapabilityRequest(envelope.command, envelope.state == TmuxCommandState::approved);

    // 5. Ticket.
    std::optional<CapabilityApproval> ticket = envelope.approval;
    // An explicit ticket takes precedence; an envelope with just a signed approval uses the
    // approval inside it and needs no second copy.
    if (!ticket && envelope.signedApproval) ticket = envelope.signedApproval->approval;
    if (!ticket) return blocked(kTicketRequired);

    // 6. Consumption: an allowed ticket stays spent whatever follows. Every agent process has a ledger of its
    // own, so the worker's lasting record has the last word; when it cannot be checked nothing runs.
    const Timestamp consumedAt = now();
    // The ledger compares the ticket with the request rebuilt from the command itself and with
    // both Mac IDs. The same instant is passed to the lasting record below, so both judge the
    // ticket at one time.
    CapabilityApprovalDecision decision =
        approvalLedger_->consume(*ticket, request, envelope.sourceMacID, envelope.targetMacID, consumedAt);
    // The ledger goes first, so a ticket it refuses is not written to the lasting record. Without
    // a store the ledger's decision stands alone.
    if (decision == CapabilityApprovalDecision::allowed && settings_.spentApprovals) {
        try {
            if (settings_.spentApprovals->spend(ticket->id, ticket->expiresAt, consumedAt) ==
                SpentApprovalStore::Outcome::alreadySpent) {
                // Mapped to the ledger's own decision, so the sender reads the same refusal
                // whichever of the two noticed the reuse.
                decision = CapabilityApprovalDecision::alreadyConsumed;
            }
        } catch (const SpentApprovalStoreError& error) {
            // Its own text: which file could not be read and when it may go, or that too many were used.
            return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, error.what(), std::nullopt};
        }
    }
    if (decision != CapabilityApprovalDecision::allowed) {
        return blocked(std::string(kTicketRejectedPrefix) + std::string(rawValue(decision)) + ".");
    }

    // 7. Permission.
    const PermissionDecision permission = permissions_.evaluate(request);
    // Evaluated on the same request as the ticket, but after consumption, so a command refused
    // here has still used up its ticket.
    switch (permission.kind()) {
    case PermissionDecision::Kind::approvalRequired:
        return blocked(kApprovalRequiredForCapability);
    case PermissionDecision::Kind::denied:
        return blocked(permission.reason());
    case PermissionDecision::Kind::allowed:
        break;
    }

    // 8. The tmux executable.
    std::optional<std::string> tmux = configuredExecutable_;
    // A configured path is taken as it is. Otherwise the lookup uses the same environment that the
    // tmux runs receive.
    if (!tmux) tmux = ExecutableLocator::locate("tmux", settings_.environment);
    if (!tmux) return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kTmuxMissing, std::nullopt};

    // 9. Run.
    return runPlan(*tmux, envelope.command);
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::runPlan(const std::string& tmux,
                                                             const TmuxCommand& command) const {
    using Capture = TmuxExecutionPlan::Capture;
    const auto failed = [](std::string message) {
        return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, std::move(message), std::nullopt};
    };
    // The plan states which probes, runs and capture the operation needs; parts that are absent
    // are skipped below.
    const TmuxExecutionPlan plan = TmuxCommandRenderer::plan(command);

    // A capture is labelled with its pane, which only the stable id names for sure.
    if (plan.capture && plan.capture->kind == Capture::Kind::paneOutput && !command.pane().id()) {
        return failed(kCaptureNeedsPaneID);
    }

    // A typing operation holds its pane from before its first run until its last one has ended.
    std::optional<ExclusiveFileLock> paneLock;
    // Set once the lookup for the lock has already compared the pane, which spares a second
    // identity probe.
    bool identified = false;
    // Without a lock folder typing goes ahead unlocked. Operations that send no keys do not wait
    // for the lock.
    if (settings_.paneLockFolder && typesIntoPane(command.operation())) {
        std::optional<TmuxPaneID> id = command.pane().id();
        if (!id) {
            // Named by its window: tmux says which pane that is. A target it cannot find would fail the
            // first run anyway; it fails here, with the same answer, before anything is typed.
            const std::optional<TmuxPane> observed =
                observedPane(tmux, TmuxCommandRenderer::identityInvocation(command.pane()));
            if (!observed || !observed->id() || !TmuxObservationParser::identifies(*observed, command.pane())) {
                // The plan picks the message: a command with an identity probe gets the mismatch
                // answer it would have got later, the others the answer of a failed run.
                return failed(plan.identityProbe ? kIdentityMismatch : kTmuxRejected);
            }
            id = observed->id();
            identified = true;
        }
        try {
            createFolders(*settings_.paneLockFolder, mode_t(0700));
            // The file is named by the stable pane id, so a command naming the pane by id and one
            // naming it by window meet at the same lock: id 7 gives pane-7.lock for both. The
            // deadline is on the steady clock, so a change of system time does not stretch or
            // shorten the wait.
            paneLock.emplace(*settings_.paneLockFolder + "/pane-" + std::to_string(id->value()) + ".lock",
                             std::chrono::steady_clock::now() + settings_.paneLockWait);
        } catch (const FileLockTimedOut&) {
            // A pane in use is blocked with attention, like a busy shell, and not failed. The
            // ticket is spent by now, so another try needs a new approval.
            return Outcome{TmuxCommandState::blocked, TalkbackSignal::attention, kPaneLockBusy, std::nullopt};
        } catch (const FileError&) {
            return failed(kPaneLockUnusable);
        }
    }
    // A pane given by id still comes here with the lock held, because the id alone does not show
    // that the pane belongs to the approved session and window.
    if (plan.identityProbe && !identified && !identifies(tmux, *plan.identityProbe, command.pane())) {
        return failed(kIdentityMismatch);
    }
    if (plan.readinessProbe) {
        // Checked while the lock is held, so another executor with the same lock folder cannot
        // type between this check and the keys sent below.
        if (auto refusal = refuseUnlessReady(tmux, *plan.readinessProbe)) return *refusal;
    }
    if (plan.needsOwnerTerminal) {
        // The runs have a null standard input, so an operation that needs a terminal is answered
        // here before any of its runs starts.
        return Outcome{TmuxCommandState::blocked, TalkbackSignal::approvalRequired, kAttachBlocked, std::nullopt};
    }
    // Kept apart from the plain loop because success here depends on the session existing
    // afterwards, not just on the exit status of the runs.
    if (plan.sessionCheck) return ensureSession(tmux, *plan.sessionCheck, plan.runs);
    for (const TmuxInvocation& invocation : plan.runs) {
        // The first failing run ends the command; what earlier runs did is not undone.
        if (run(tmux, invocation.arguments) != 0) return failed(kTmuxRejected);
    }
    if (plan.capture) return capture(tmux, *plan.capture, command);
    // For typed lines, a zero status means that tmux took the keys, not that the typed program has
    // ended. So send answers accepted with no signal, while newWindow answers completed.
    if (command.operation().dispatchAcknowledgementState() == TmuxCommandState::accepted) {
        return Outcome{TmuxCommandState::accepted, std::nullopt, kAccepted, std::nullopt};
    }
    return Outcome{TmuxCommandState::completed, TalkbackSignal::completed, kCompleted, std::nullopt};
}

std::optional<TmuxPane> TmuxEnvelopeExecutor::observedPane(const std::string& tmux, const TmuxInvocation& probe) const {
    const BoundedRun result = runCapturing(tmux, probe.arguments, OutputRetention::head, kObservationOutputLimit);
    // Cut output is refused because the id comes last in the format: a line cut inside "id=%12"
    // could read as "id=%1", another pane.
    if (result.status != 0 || result.wasTruncated) return std::nullopt;
    try {
        return TmuxObservationParser::parsePaneIdentity(result.output);
    } catch (const RemotePaneError&) {
        return std::nullopt;
    }
}

bool TmuxEnvelopeExecutor::identifies(const std::string& tmux, const TmuxInvocation& probe,
                                      const TmuxPane& pane) const {
    // Never trusted by its exit status alone: display-message answers for another pane when it cannot find one.
    const std::optional<TmuxPane> observed = observedPane(tmux, probe);
    return observed && TmuxObservationParser::identifies(*observed, pane);
}

std::optional<TmuxEnvelopeExecutor::Outcome> TmuxEnvelopeExecutor::refuseUnlessReady(
    const std::string& tmux, const TmuxInvocation& probe) const {
    // An empty return value means go ahead; a filled one is the finished refusal for the caller to
    // pass on.
    const BoundedRun readiness = runCapturing(tmux, probe.arguments, OutputRetention::head, kReadinessOutputLimit);
    // A cut name must not be compared, since its start may equal a shell's name: "shfmt" cut after
    // two bytes would read "sh".
    if (readiness.status != 0 || readiness.wasTruncated) {
        return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kReadinessUnsafe, std::nullopt};
    }
    // The shell comparison is exact and does no trimming, so the line feed that tmux prints after
    // the name has to go first; "zsh" with a line feed would count as busy.
    const std::string current = trimWhitespaceAndNewlines(readiness.output);
    if (paneLeasePolicy_.isReadyShell(current)) return std::nullopt;
    return Outcome{TmuxCommandState::blocked, TalkbackSignal::attention,
                   "Pane is busy with " + current + "; no keys were sent.", std::nullopt};
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::ensureSession(const std::string& tmux,
                                                                   const TmuxInvocation& check,
                                                                   const std::vector<TmuxInvocation>& runs) const {
    const Outcome ready{TmuxCommandState::completed, TalkbackSignal::completed, kSessionReady, std::nullopt};
    // An existing session ends the work here, so repeating the operation does not create a second
    // one or alter the first.
    if (run(tmux, check.arguments) == 0) return ready;
    const Outcome notCreated{TmuxCommandState::failed, TalkbackSignal::failed, kSessionNotCreated, std::nullopt};
    for (const TmuxInvocation& invocation : runs) {
        if (run(tmux, invocation.arguments) != 0) return notCreated;
    }
    // new-session -d can answer 0 without a server left running: only has-session says it exists.
    return run(tmux, check.arguments) == 0 ? ready : notCreated;
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::capture(const std::string& tmux,
                                                             const TmuxExecutionPlan::Capture& capture,
                                                             const TmuxCommand& command) const {
    const auto failed = [](std::string message) {
        return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, std::move(message), std::nullopt};
    };
    switch (capture.kind) {
    case TmuxExecutionPlan::Capture::Kind::paneListing: {
        const BoundedRun listing =
            runCapturing(tmux, capture.invocation.arguments, OutputRetention::head, kObservationOutputLimit);
        if (listing.status != 0) return failed(kObservationStatusPrefix + std::to_string(listing.status) + ".");
        // A cut listing is refused whole: its last line may be partial, and panes missing from the
        // topology would look as though they no longer existed.
        if (listing.wasTruncated) return failed(kObservationExceeded);
        try {
            TmuxPaneTopology topology = TmuxObservationParser::parsePanes(listing.output);
            return Outcome{TmuxCommandState::completed, TalkbackSignal::completed, kTopologyObserved,
                           TmuxObservation::paneTopology(std::move(topology))};
        } catch (const RemotePaneError&) {
            // The answer gives the size of the listing and not its text, which holds directories
            // and command names.
            return failed(kTopologyInvalidPrefix + std::to_string(listing.output.size()) + " bytes).");
        }
    }
    case TmuxExecutionPlan::Capture::Kind::paneOutput: {
        // Unlike the listing, a cut capture is still of use. The newest lines stand at the end, so
        // the tail is kept, and the cut is reported in both the message and the observation.
        const BoundedRun output =
            runCapturing(tmux, capture.invocation.arguments, OutputRetention::tail, kObservationOutputLimit);
        if (output.status != 0) return failed(kCaptureFailed);
        // The line limit is dereferenced unchecked, which relies on the renderer planning this
        // capture for capturePane alone; other operations hold no limit.
        TmuxPaneOutput lines = TmuxObservationParser::parsePaneOutput(output.output, command.pane(),
                                                                      *command.operation().lines(), output.wasTruncated);
        return Outcome{TmuxCommandState::completed, TalkbackSignal::completed,
                       output.wasTruncated ? kCaptureTruncated : kCaptureBounded,
                       TmuxObservation::paneOutput(std::move(lines))};
    }
    }
    // The cases above return on every path, so this answers a kind that neither of them names.
    return failed(kTmuxRejected);
}

std::int32_t TmuxEnvelopeExecutor::run(const std::string& executable,
                                       const std::vector<std::string>& arguments) const {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = settings_.environment;
    // With no input to read, a tmux process cannot sit waiting for someone to type.
    request.stdinMode = StdinMode::null;
    request.stdoutMode = settings_.uncapturedOutput;
    request.stderrMode = settings_.uncapturedErrorOutput;
    const ProcessResult result = settings_.runner->run(request);
    // Callers compare the result with 0, so a process that did not start must yield something
    // else.
    if (!result.launched) return -1;
    // A process ended by a signal yields the signal number, such as 15 for SIGTERM. That is not 0
    // and so counts as failure, but the number alone does not tell it from an exit status of 15.
    return result.exited ? result.exitStatus : result.signal;
}

TmuxEnvelopeExecutor::BoundedRun TmuxEnvelopeExecutor::runCapturing(const std::string& executable,
                                                                     const std::vector<std::string>& arguments,
                                                                     OutputRetention retention,
                                                                     std::size_t maximumBytes) const {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = settings_.environment;
    request.stdinMode = StdinMode::null;
    request.stdoutMode = StdoutMode::capture;
    // Error text is dropped so that it cannot mix with the output that the parsers read.
    request.stderrMode = StderrMode::null;
    request.outputLimit = maximumBytes;
    request.keepNewestOutput = retention == OutputRetention::tail;
    ProcessResult result = settings_.runner->run(request);
    // Callers read status 0 as success, so the default status of BoundedRun must be something
    // else.
    if (!result.launched) return BoundedRun{};

    BoundedRun bounded;
    bounded.status = result.exited ? result.exitStatus : result.signal;
    std::string output = std::move(result.output);
    // The limit is applied again here, so a result longer than the requested limit is still cut
    // and marked as truncated.
    bounded.wasTruncated = result.outputTruncated || output.size() > maximumBytes;
    if (output.size() > maximumBytes) {
        // With a limit of 10 and 14 bytes of output, head keeps bytes 0 to 9 and tail drops the
        // first 4.
        output = retention == OutputRetention::head ? output.substr(0, maximumBytes)
                                                    : output.substr(output.size() - maximumBytes);
    }
    if (retention == OutputRetention::tail && bounded.wasTruncated) {
        // The newest bytes start mid-line: drop that partial first line.
        const std::size_t feed = output.find('\n');
        // A tail that starts "ld", line feed, "next" becomes "next". Without a line feed the
        // fragment stays, being all there is. A cut that falls exactly between two lines costs one
        // whole line, since the bytes do not show where it fell.
        if (feed != std::string::npos) output.erase(0, feed + 1);
    }
    // Repaired after the cuts, because a cut by bytes can split a multi-byte character; the limit
    // is therefore measured on the raw output.
    bounded.output = repairUtf8(output);
    return bounded;
}

// Ticket checks and acknowledgement times share this injected clock; the wait for the pane lock
// does not use it.
Timestamp TmuxEnvelopeExecutor::now() const { return settings_.clock->now(); }

}  // namespace harbinode
