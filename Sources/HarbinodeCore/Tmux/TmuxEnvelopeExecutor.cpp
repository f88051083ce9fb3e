#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace harbinode {
namespace {

constexpr const char* kApprovalRequiredBeforeDispatch = "Owner approval is required before dispatch.";
constexpr const char* kSignatureUnverifiable = "The worker cannot verify the owner approval signature.";
constexpr const char* kTicketRequired = "A matching capability approval ticket is required.";
constexpr const char* kTicketRejectedPrefix = "Capability approval ticket rejected: ";
constexpr const char* kApprovalRequiredForCapability = "Owner approval is required for this tmux capability.";
constexpr const char* kTmuxMissing = "tmux is not installed on this Mac.";
constexpr const char* kSessionReady = "named tmux session is ready.";
constexpr const char* kSessionNotCreated = "tmux could not create the named session.";
constexpr const char* kNoObservation = "No typed pane observation was produced.";
constexpr const char* kObservationStatusPrefix = "tmux pane observation exited with status ";
constexpr const char* kObservationExceeded = "tmux pane observation exceeded its output bound.";
constexpr const char* kTopologyInvalidPrefix = "tmux returned an invalid pane topology (";
constexpr const char* kTopologyObserved = "pane topology observed.";
constexpr const char* kCaptureNeedsPaneID = "Pane capture requires the stable pane ID from observation.";
constexpr const char* kIdentityMismatch = "Pane identity does not match the approved tmux scope.";
constexpr const char* kCaptureFailed = "tmux pane capture failed.";
constexpr const char* kCaptureTruncated = "pane output captured with explicit truncation.";
constexpr const char* kCaptureBounded = "bounded pane output captured.";
constexpr const char* kNoReadinessCheck = "No typed pane readiness check was produced.";
constexpr const char* kReadinessUnsafe = "The target pane could not be checked safely.";
constexpr const char* kAttachBlocked = "Attach requires an interactive owner terminal.";
constexpr const char* kTmuxRejected = "tmux rejected the typed operation.";
constexpr const char* kAccepted = "tmux accepted the command; process completion is not yet observed.";
constexpr const char* kCompleted = "tmux operation completed.";

// Operations whose runs address the pane target itself (not just its session).
bool addressesPane(TmuxOperation::Kind kind) {
    using Kind = TmuxOperation::Kind;
    switch (kind) {
    case Kind::capturePane:
    case Kind::newPane:
    case Kind::send:
    case Kind::interrupt:
    case Kind::printWorkingDirectory:
    case Kind::changeDirectory:
    case Kind::listDirectory:
    case Kind::findFiles:
    case Kind::focus:
    case Kind::launchTool:
        return true;
    default:
        return false;
    }
}

// The pane tmux resolved lies where the command said: its session and window, and its index and
// id where the command names them.
bool withinRequestedPane(const TmuxPane& observed, const TmuxPane& requested) {
    if (!(observed.session() == requested.session()) || !(observed.window() == requested.window())) return false;
    if (requested.index() && observed.index() != requested.index()) return false;
    if (requested.id() && observed.id() != requested.id()) return false;
    return true;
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
    if (!settings_.runner) throw std::invalid_argument("A tmux executor needs a process runner.");
    if (!settings_.clock) throw std::invalid_argument("A tmux executor needs a clock.");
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
    return TmuxCommandAcknowledgement{envelope.id,          outcome.state, outcome.signal, std::move(outcome.message),
                                      std::move(outcome.observation), now()};
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::decide(const TmuxCommandEnvelope& envelope) const {
    const auto blocked = [](std::string message) {
        return Outcome{TmuxCommandState::blocked, TalkbackSignal::approvalRequired, std::move(message), std::nullopt};
    };

    // 1. Approval flag.
    if (envelope.requiresOwnerApproval && envelope.state != TmuxCommandState::approved) {
        return blocked(kApprovalRequiredBeforeDispatch);
    }

    // 3. Signature: a verified approval is registered even when a later step refuses.
    if (envelope.signedApproval) {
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
    if (!ticket && envelope.signedApproval) ticket = envelope.signedApproval->approval;
    if (!ticket) return blocked(kTicketRequired);

    // 6. Consumption: an allowed ticket stays spent whatever follows.
    const CapabilityApprovalDecision decision =
        approvalLedger_->consume(*ticket, request, envelope.sourceMacID, envelope.targetMacID, now());
    if (decision != CapabilityApprovalDecision::allowed) {
        return blocked(std::string(kTicketRejectedPrefix) + std::string(rawValue(decision)) + ".");
    }

    // 7. Permission.
    const PermissionDecision permission = permissions_.evaluate(request);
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
    if (!tmux) tmux = ExecutableLocator::locate("tmux", settings_.environment);
    if (!tmux) return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kTmuxMissing, std::nullopt};

    // 9. Run.
    return runOperation(*tmux, envelope.command);
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::runOperation(const std::string& tmux,
                                                                  const TmuxCommand& command) const {
    using Kind = TmuxOperation::Kind;
    const TmuxOperation& operation = command.operation();
    const Outcome failed{TmuxCommandState::failed, TalkbackSignal::failed, kIdentityMismatch, std::nullopt};

    switch (operation.kind()) {
    case Kind::ensureSession:
        return ensureSession(tmux, command);
    case Kind::observePanes:
        return observePanes(tmux, command);
    case Kind::capturePane:
        return capturePane(tmux, command);
    default:
        break;
    }

    // A pane named by id may live in any session, and display-message reports some other pane
    // for a target it cannot find: before anything runs, ask tmux which pane the target is.
    const bool probesIdentity =
        addressesPane(operation.kind()) && (command.pane().id().has_value() || operation.requiresReadyShell());
    if (probesIdentity && !identityMatches(tmux, command.pane())) return failed;

    if (operation.requiresReadyShell()) {
        const auto probe = TmuxCommandRenderer::readinessInvocation(command.pane());
        if (!probe) return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kNoReadinessCheck, std::nullopt};
        const BoundedRun readiness =
            runCapturing(tmux, probe->arguments, OutputRetention::head, kReadinessOutputLimit);
        if (readiness.status != 0 || readiness.wasTruncated) {
            return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kReadinessUnsafe, std::nullopt};
        }
        const std::string current = trimWhitespaceAndNewlines(readiness.output);
        if (!paneLeasePolicy_.isReadyShell(current)) {
            return Outcome{TmuxCommandState::blocked, TalkbackSignal::attention,
                           "Pane is busy with " + current + "; no keys were sent.", std::nullopt};
        }
    }
    return generalRun(tmux, command);
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::ensureSession(const std::string& tmux,
                                                                   const TmuxCommand& command) const {
    const auto invocations = TmuxCommandRenderer::invocations(command);
    const Outcome ready{TmuxCommandState::completed, TalkbackSignal::completed, kSessionReady, std::nullopt};
    if (run(tmux, invocations.front().arguments) == 0) return ready;
    // new-session -d can answer 0 without a server left running: only has-session says it exists.
    if (run(tmux, invocations.back().arguments) == 0 && run(tmux, invocations.front().arguments) == 0) return ready;
    return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kSessionNotCreated, std::nullopt};
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::observePanes(const std::string& tmux,
                                                                  const TmuxCommand& command) const {
    const auto invocations = TmuxCommandRenderer::invocations(command);
    const auto failed = [](std::string message) {
        return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, std::move(message), std::nullopt};
    };
    if (invocations.empty()) return failed(kNoObservation);
    const BoundedRun listing =
        runCapturing(tmux, invocations.front().arguments, OutputRetention::head, kObservationOutputLimit);
    if (listing.status != 0) return failed(kObservationStatusPrefix + std::to_string(listing.status) + ".");
    if (listing.wasTruncated) return failed(kObservationExceeded);
    try {
        TmuxPaneTopology topology = TmuxObservationParser::parsePanes(listing.output);
        return Outcome{TmuxCommandState::completed, TalkbackSignal::completed, kTopologyObserved,
                       TmuxObservation::paneTopology(std::move(topology))};
    } catch (const RemotePaneError&) {
        return failed(kTopologyInvalidPrefix + std::to_string(listing.output.size()) + " bytes).");
    }
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::capturePane(const std::string& tmux,
                                                                 const TmuxCommand& command) const {
    const auto failed = [](std::string message) {
        return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, std::move(message), std::nullopt};
    };
    const auto invocations = TmuxCommandRenderer::invocations(command);
    if (!command.pane().id() || invocations.empty()) return failed(kCaptureNeedsPaneID);

    const BoundedRun probe =
        runCapturing(tmux, invocations.front().arguments, OutputRetention::head, kObservationOutputLimit);
    if (probe.status != 0 || probe.wasTruncated) return failed(kIdentityMismatch);
    try {
        const TmuxPane identity = TmuxObservationParser::parsePaneIdentity(probe.output);
        if (!TmuxObservationParser::matches(identity, command.pane())) return failed(kIdentityMismatch);
    } catch (const RemotePaneError&) {
        return failed(kIdentityMismatch);
    }

    const BoundedRun capture =
        runCapturing(tmux, invocations.back().arguments, OutputRetention::tail, kObservationOutputLimit);
    if (capture.status != 0) return failed(kCaptureFailed);
    TmuxPaneOutput output = TmuxObservationParser::parsePaneOutput(capture.output, command.pane(),
                                                                   *command.operation().lines(), capture.wasTruncated);
    return Outcome{TmuxCommandState::completed, TalkbackSignal::completed,
                   capture.wasTruncated ? kCaptureTruncated : kCaptureBounded,
                   TmuxObservation::paneOutput(std::move(output))};
}

TmuxEnvelopeExecutor::Outcome TmuxEnvelopeExecutor::generalRun(const std::string& tmux,
                                                                const TmuxCommand& command) const {
    for (const TmuxInvocation& invocation : TmuxCommandRenderer::invocations(command)) {
        if (!invocation.arguments.empty() && invocation.arguments.front() == "attach") {
            return Outcome{TmuxCommandState::blocked, TalkbackSignal::approvalRequired, kAttachBlocked, std::nullopt};
        }
        if (run(tmux, invocation.arguments) != 0) {
            return Outcome{TmuxCommandState::failed, TalkbackSignal::failed, kTmuxRejected, std::nullopt};
        }
    }
    if (command.operation().dispatchAcknowledgementState() == TmuxCommandState::accepted) {
        return Outcome{TmuxCommandState::accepted, std::nullopt, kAccepted, std::nullopt};
    }
    return Outcome{TmuxCommandState::completed, TalkbackSignal::completed, kCompleted, std::nullopt};
}

bool TmuxEnvelopeExecutor::identityMatches(const std::string& tmux, const TmuxPane& pane) const {
    const TmuxInvocation probe = TmuxCommandRenderer::identityInvocation(pane);
    const BoundedRun result = runCapturing(tmux, probe.arguments, OutputRetention::head, kObservationOutputLimit);
    if (result.status != 0 || result.wasTruncated) return false;
    try {
        return withinRequestedPane(TmuxObservationParser::parsePaneIdentity(result.output), pane);
    } catch (const RemotePaneError&) {
        return false;
    }
}

std::int32_t TmuxEnvelopeExecutor::run(const std::string& executable,
                                       const std::vector<std::string>& arguments) const {
    ProcessRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = settings_.environment;
    request.stdinMode = StdinMode::null;
    request.stdoutMode = settings_.uncapturedOutput;
    request.stderrMode = settings_.uncapturedErrorOutput;
    const ProcessResult result = settings_.runner->run(request);
    if (!result.launched) return -1;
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
    request.stderrMode = StderrMode::null;
    request.outputLimit = maximumBytes;
    request.keepNewestOutput = retention == OutputRetention::tail;
    ProcessResult result = settings_.runner->run(request);
    if (!result.launched) return BoundedRun{};

    BoundedRun bounded;
    bounded.status = result.exited ? result.exitStatus : result.signal;
    std::string output = std::move(result.output);
    bounded.wasTruncated = result.outputTruncated || output.size() > maximumBytes;
    if (output.size() > maximumBytes) {
        output = retention == OutputRetention::head ? output.substr(0, maximumBytes)
                                                    : output.substr(output.size() - maximumBytes);
    }
    if (retention == OutputRetention::tail && bounded.wasTruncated) {
        // The newest bytes start mid-line: drop that partial first line.
        const std::size_t feed = output.find('\n');
        if (feed != std::string::npos) output.erase(0, feed + 1);
    }
    bounded.output = repairUtf8(output);
    return bounded;
}

Timestamp TmuxEnvelopeExecutor::now() const { return settings_.clock->now(); }

}  // namespace harbinode
