/*
 * Runs one agent command on a worker per call, over an SSH connection made for that call, and
 * returns what the agent wrote. Load reports, snapshot uploads, tmux envelopes and raw exchanges
 * all go through execute, which moves runExchange onto a thread of its own. There the steps are
 * fixed: connect, compare the host key, authenticate, open a session, run the command, write the
 * request, end the input, read to the end. Failures are reworded with the worker's name, its place
 * and a short cause, and a time-out also says whether the request may have run.
 */
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"

#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/FailureCause.hpp"
#include "HarbinodeCore/Worker/WorkerCommand.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace harbinode {

namespace {

using Kind = SSHCapabilityTransportError::Kind;

SSHClock::time_point deadlineAfter(double seconds) {
    // Callers pass at most minutes; anything beyond a day is treated as a day.
    double bounded = std::clamp(seconds, 0.0, 86400.0);
    // The limit counts fractions of a second, so it is cast to the clock's own ticks; the clamp
    // above keeps that cast in range.
    return SSHClock::now() + std::chrono::duration_cast<SSHClock::duration>(std::chrono::duration<double>(bounded));
}

// Whole seconds as such, others with their fraction ("20", "0.5").
std::string secondsText(double value) {
    const double bounded = std::clamp(value, 0.0, 86400.0);
    if (bounded == static_cast<double>(static_cast<long long>(bounded))) {
        return std::to_string(static_cast<long long>(bounded));
    }
    // Only fractions get here, so stripping zeros cannot turn 20 into 2. to_string writes six
    // decimals: 0.5 becomes "0.500000" and is cut back to "0.5".
    std::string text = std::to_string(bounded);
    while (text.back() == '0') text.pop_back();
    return text;
}

// Being noreturn, it can end a switch case or a function that returns a value with no break or
// return after it.
[[noreturn]] void failWithCause(Kind kind, const std::string& description, std::string cause) {
    throwWithCause(SSHCapabilityTransportError(kind, description), std::move(cause));
}

// What a worker wrote to standard error, quoted as one visible line, closed as a sentence.
std::string quotedLine(const std::string& line) {
    // Broken UTF-8 is repaired before control characters are made visible. A line ending in "not
    // found" gets a full stop after the closing quote, one ending in "Stopped!" gets none.
    const std::string shown = visibleControlCharacters(repairUtf8(line));
    const char last = shown.empty() ? '.' : shown.back();
    return "\u201C" + shown + "\u201D" + (last == '.' || last == '!' || last == '?' ? "" : ".");
}

// Reply caps are in bytes and time limits in seconds, counted from the open session. The upload's
// 300 seconds have to cover writing the whole archive as well as waiting for its short answer.
constexpr std::size_t kLoadReportReplyBytes = 4096;
constexpr double kLoadReportTimeout = 20;
constexpr std::size_t kUploadReplyBytes = 256;
constexpr double kUploadTimeout = 300;

}  // namespace

// runExchange throws this when the connection closes during setup, before the command is asked
// for, so its type alone tells a caller that the request never left.
SSHSessionNotStartedError::SSHSessionNotStartedError(const std::string& host)
    : SSHSessionNotStartedError(host, host + "'s SSH server closed the connection before the session started (it may "
                                             "be refusing new connections while busy); nothing was sent.") {}

SSHSessionNotStartedError::SSHSessionNotStartedError(const std::string& host, const std::string& description)
    : std::runtime_error(description), host_(host) {}

SSHCapabilityTransport::SSHCapabilityTransport(SSHTarget target, SSHHostKeyPin hostKeyPin, Ed25519PrivateKey privateKey,
                                               std::shared_ptr<SSHConnector> connector, std::size_t maximumPayloadBytes,
                                               double responseTimeout, double setupTimeout, SSHRouteName route)
    : target_(std::move(target)), hostKeyPin_(std::move(hostKeyPin)), privateKey_(std::move(privateKey)),
      frame_(maximumPayloadBytes), responseTimeout_(responseTimeout), connector_(std::move(connector)),
      setupTimeout_(setupTimeout), route_(std::move(route)) {
    // The member is tested because the parameter has already been moved from. runExchange uses the
    // connector without a check of its own.
    if (!connector_) throw std::invalid_argument("An SSH capability transport needs a connector.");
}

// Messages open with this and add place() later. With no worker name it is already the address,
// such as "host:22", and place() is then empty unless a relay is set, so the address is not
// printed twice.
std::string SSHCapabilityTransport::subject() const {
    if (!route_.worker.empty()) return route_.worker;
    return target_.host() + ":" + std::to_string(target_.port());
}

// A relay comes first: the target's own address is left out of the message when the connection
// goes through one.
std::string SSHCapabilityTransport::place() const {
    if (!route_.relayHost.empty()) return " through the relay at " + route_.relayHost;
    if (!route_.worker.empty()) return " at " + target_.host() + ":" + std::to_string(target_.port());
    return {};
}

std::string SSHCapabilityTransport::untrustedHost() const {
    return subject() + " presented an SSH host key other than the one pinned at pairing" + place() +
           ": if its SSH server's key changed, pair it again. Nothing was sent.";
}

// Ends by throwing on both paths, which the switch in runExchange relies on. The flag picks the
// message: after the request has gone out the worker may have acted on it, so the text must not
// suggest that nothing happened.
void SSHCapabilityTransport::timedOut(double limit, bool requestSent) const {
    const std::string seconds = secondsText(limit) + " s";
    if (requestSent) {
        failWithCause(Kind::timedOut,
                      subject() + " did not finish answering within " + seconds + place() +
                          "; the request may have run there.",
                      "no whole reply within " + seconds);
    }
    // This advice fits a direct connection. With a relay it is replaced by what the route's own
    // callback finds, or by a fixed hint about the relay worker when the route has no callback.
    SSHStalledSetup stalled{"check that it is on and its SSH server is running", "no answer within " + seconds};
    if (!route_.relayHost.empty()) {
        stalled = route_.stalledSetup
                      ? route_.stalledSetup()
                      : SSHStalledSetup{"check that `harbinode relay-worker` is running there and waits on this "
                                        "pairing's id",
                                        "no relay worker of its pairing waits at the relay at " + route_.relayHost};
    }
    failWithCause(Kind::timedOut,
                  subject() + " did not answer within " + seconds + place() + ": " + stalled.check +
                      ". Nothing was sent.",
                  stalled.cause);
}

// Takes two wordings of one failure: `plain` is a complete text for when the agent wrote no error
// line, while `head` is left open so the quoted line can follow it. `alsoCheck` finishes the last
// sentence and brings its own full stop.
std::string SSHCapabilityTransport::noAnswer(const std::string& plain, const std::string& head,
                                             const std::string& errorLine, const std::string& alsoCheck) const {
    if (errorLine.empty()) return plain;
    // It said why: the program it ran is the one to check against the key's forced command.
    return head + "; it wrote " + quotedLine(errorLine) + " Check that " + target_.workerProgram() +
           " is installed there as the agent its key runs (the forced command in its authorized_keys) and " + alsoCheck;
}

NodeLoadReport SSHCapabilityTransport::loadReport() const {
    Reply reply = execute({"--load-report", {}, kLoadReportReplyBytes, kLoadReportTimeout});
    if (reply.output.empty()) {
        // Still the decoding error an empty report is, with what to check.
        const std::string head = subject() + "'s agent answered no load report" + place();
        throwWithCause(JsonDecodeError(noAnswer(head + ". Check that " + target_.workerProgram() +
                                                    " is installed there and that the worker's pairing files are in "
                                                    "place.",
                                                head, reply.errorLine, "that the worker's pairing files are in place.")),
                       "its agent answered no load report");
    }
    // The report is bare JSON without a length header, unlike the tmux reply, so it is parsed
    // straight from the output.
    return NodeLoadReport::fromJson(parseJson(stringOf(reply.output)));
}

void SSHCapabilityTransport::uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const {
    // The folder is joined unquoted into the command line below, so a path of another shape is
    // turned down before a connection is made.
    if (!WorkerCommand::isSnapshotDirectory(snapshotDirectory)) {
        fail(Kind::invalidTarget,
             "\u201C" + visibleControlCharacters(snapshotDirectory) +
                 "\u201D is not a snapshot folder (/home/<user>/.harbinode/snapshots/<name>-<commit>).");
    }
    // The archive is written as it is, with no length in front; the end of the input marks where
    // it stops.
    Reply reply = execute({"--receive-snapshot " + snapshotDirectory, archive, kUploadReplyBytes, kUploadTimeout});
    // Trimming lets "ok" with a line end count as success. Anything else fails, an empty answer
    // included.
    const std::string answer = trimWhitespaceAndNewlines(repairUtf8(stringOf(reply.output)));
    if (answer != "ok") {
        const std::string head = subject() + " did not take the snapshot into " + snapshotDirectory + place() +
                                 ": its agent answered " +
                                 (answer.empty() ? "nothing" : "\u201C" + visibleControlCharacters(answer) + "\u201D");
        failWithCause(Kind::invalidTarget,
                      noAnswer(head + ". Check that " + target_.workerProgram() +
                                   " is installed there and that the pairing allows swift-build-test.",
                               head, reply.errorLine, "that the pairing allows swift-build-test."),
                      "its agent did not take the snapshot");
    }
}

TmuxCommandAcknowledgement SSHCapabilityTransport::send(const TmuxCommandEnvelope& envelope) const {
    // Encoding comes first, so an envelope over the cap fails without opening a connection.
    Bytes request = frame_.encode(envelope);
    // The 4 extra bytes are the frame's header: a payload cap of 131072 allows a reply of 131076
    // bytes.
    Reply reply = execute({"--stdio-tmux", std::move(request), frame_.maximumPayloadBytes() + 4, responseTimeout_});
    if (reply.output.empty()) {
        // An agent that cannot start, or that refuses the frame, writes no reply at all.
        const std::string head = subject() + "'s agent answered nothing" + place();
        failWithCause(Kind::malformedFrame,
                      noAnswer(head + ": it answers nothing when it cannot start or refuses a request. Check that " +
                                   target_.workerProgram() +
                                   " is installed there and that the worker's pairing files are in place.",
                               head, reply.errorLine, "that the worker's pairing files are in place."),
                      "its agent answered nothing");
    }
    try {
        // Only framing errors are reworded below, and they keep their kind. A whole frame whose
        // JSON does not decode passes its own error through.
        return frame_.decode<TmuxCommandAcknowledgement>(reply.output);
    } catch (const SSHCapabilityTransportError& error) {
        failWithCause(error.kind(),
                      subject() + "'s agent sent a reply that is not one frame" + place() + " (" + error.what() + ")",
                      "its agent's reply was not one frame");
    }
}

// Returns the output alone, so the agent's error line is dropped and an empty answer is not
// treated as a failure here.
Bytes SSHCapabilityTransport::exec(const SSHExecExchange& exchange) const { return execute(exchange).output; }

SSHCapabilityTransport::Reply SSHCapabilityTransport::execute(const SSHExecExchange& exchange) const {
    // Calls share nothing and may run side by side (a load sweep asks every node at once): each keeps its whole
    // connection on one thread made for it, so no SSH session ever crosses threads, and joins that thread on
    // every outcome, so a call leaves no thread, connection or timer behind.
    Reply result;
    // An exception that left the thread's function would terminate the process, so it is carried
    // over and thrown again on the calling thread.
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            result = runExchange(exchange);
        } catch (...) {
            error = std::current_exception();
        }
    });
    // The lambda holds references to this function's locals, so they may be read, and the function
    // left, only after the join.
    worker.join();
    if (error) std::rethrow_exception(error);
    return result;
}

SSHCapabilityTransport::Reply SSHCapabilityTransport::runExchange(const SSHExecExchange& exchange) const {
    const std::string command = target_.workerProgram() + " " + exchange.argument;
    // Both outlive the setup block because the exchange below needs them. Declared in this order,
    // the channel is destroyed before the connection it was opened from.
    std::unique_ptr<SSHConnection> connection;
    std::unique_ptr<SSHExecChannel> channel;
    try {
        // One deadline covers connecting, authenticating and opening the session together, so a
        // slow first step leaves less time for the others.
        auto setupDeadline = deadlineAfter(setupTimeout_);
        connection = connector_->connect({target_.host(), target_.port(), hostKeyPin_.approvedKey().type, setupDeadline});
        // The host key is compared before anything of ours is offered.
        if (!hostKeyPin_.accepts(connection->hostKey())) {
            failWithCause(Kind::untrustedHost, untrustedHost(), "it presented another SSH host key");
        }
        connection->authenticate(target_.username(), privateKey_, setupDeadline);
        channel = connection->openSession(setupDeadline);
    } catch (const SSHClientError& error) {
        switch (error.kind()) {
        // There is no break because timedOut does not return; if it did, control would fall into
        // the host key case.
        case SSHClientError::Kind::timedOut: timedOut(setupTimeout_, false);
        // Only a key of the pinned type is negotiated, so a server without one presents another key.
        case SSHClientError::Kind::hostKeyTypeRefused:
            failWithCause(Kind::untrustedHost, untrustedHost(), "it presented another SSH host key");
        case SSHClientError::Kind::closedBeforeSession:
            throwWithCause(SSHSessionNotStartedError(target_.host()),
                           "its SSH server closed the connection before the session started");
        // The kind is kept in this case and the next, so callers can still branch on it while the
        // text gains the worker's name and what to check.
        case SSHClientError::Kind::connectionFailed:
            throwWithCause(SSHClientError(error.kind(), subject() + " could not be reached" + place() + " (" +
                                                            error.what() + "): check that it is on and its SSH server "
                                                            "is running. Nothing was sent."),
                           "its SSH server could not be reached");
        case SSHClientError::Kind::authenticationFailed:
            throwWithCause(SSHClientError(error.kind(), subject() + "'s SSH server refused this coordinator's key "
                                                        "for " + target_.username() + place() + ": pair it again, or "
                                                        "put that key back in the authorized_keys of " +
                                                        target_.username() + " there. Nothing was sent."),
                           "its SSH server refused this coordinator's key");
        default: throw;
        }
    }

    // The response deadline runs from the moment the session channel is open.
    const auto deadline = deadlineAfter(exchange.timeout);
    Reply response;
    // Stays false until the input has been closed, and decides which of the two time-out messages
    // is given.
    bool sent = false;
    try {
        // A limit of zero is already past here, so the call ends before the command is requested.
        if (SSHClock::now() >= deadline) timedOut(exchange.timeout, sent);
        if (!channel->exec(command, deadline)) {
            failWithCause(Kind::invalidTarget,
                          subject() + "'s SSH server refused to run " + target_.workerProgram() + place() +
                              ": check that the key pairing installed is still in its authorized_keys. Nothing was "
                              "sent.",
                          "its SSH server refused to run the agent");
        }
        // The request goes out only once the exec request has been accepted; the agent acts on it only once it
        // has read to the end.
        channel->write(exchange.request, deadline);
        // The agent reads to the end of its input, so without this it would go on waiting and the
        // reply would not come.
        channel->sendEndOfFile();
        sent = true;
        for (;;) {
            // Checked on each round, so output that trickles in steadily cannot stretch the
            // exchange past its deadline.
            if (SSHClock::now() >= deadline) timedOut(exchange.timeout, sent);
            SSHOutputChunk chunk = channel->readOutput(deadline);
            // Compared before appending, so the buffer does not grow past the cap. With a cap of
            // 256, a reply of exactly 256 bytes passes and one of 257 fails.
            if (response.output.size() + chunk.data.size() > exchange.maximumResponseBytes) {
                failWithCause(Kind::payloadTooLarge,
                              subject() + " sent a reply of more than the " +
                                  std::to_string(exchange.maximumResponseBytes) + " bytes it may hold" + place() + ".",
                              "its reply was too long");
            }
            response.output.insert(response.output.end(), chunk.data.begin(), chunk.data.end());
            // The chunk that reports the end may carry data too, which is why it is appended
            // before the loop stops.
            if (chunk.ended) break;
        }
        // Read once the output has ended; noAnswer quotes it when the reply is empty or not the
        // expected one.
        response.errorLine = channel->firstErrorLine();
    } catch (const SSHClientError& error) {
        // A client error of another kind that surfaces at or after the deadline is also reported
        // as a time-out. Earlier ones are passed on unchanged.
        if (error.kind() == SSHClientError::Kind::timedOut || SSHClock::now() >= deadline) {
            timedOut(exchange.timeout, sent);
        }
        throw;
    }
    return response;
}

}  // namespace harbinode
