#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"

#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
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
    return SSHClock::now() + std::chrono::duration_cast<SSHClock::duration>(std::chrono::duration<double>(bounded));
}

// Whole seconds as such, others with their fraction ("20", "0.5").
std::string secondsText(double value) {
    const double bounded = std::clamp(value, 0.0, 86400.0);
    if (bounded == static_cast<double>(static_cast<long long>(bounded))) {
        return std::to_string(static_cast<long long>(bounded));
    }
    std::string text = std::to_string(bounded);
    while (text.back() == '0') text.pop_back();
    return text;
}

constexpr std::size_t kLoadReportReplyBytes = 4096;
constexpr double kLoadReportTimeout = 20;
constexpr std::size_t kUploadReplyBytes = 256;
constexpr double kUploadTimeout = 300;

}  // namespace

SSHSessionNotStartedError::SSHSessionNotStartedError(const std::string& host)
    : std::runtime_error(host + "'s SSH server closed the connection before the session started (it may be refusing "
                                "new connections while busy); nothing was sent."),
      host_(host) {}

SSHCapabilityTransport::SSHCapabilityTransport(SSHTarget target, SSHHostKeyPin hostKeyPin, Ed25519PrivateKey privateKey,
                                               std::shared_ptr<SSHConnector> connector, std::size_t maximumPayloadBytes,
                                               double responseTimeout, double setupTimeout, SSHRouteName route)
    : target_(std::move(target)), hostKeyPin_(std::move(hostKeyPin)), privateKey_(std::move(privateKey)),
      frame_(maximumPayloadBytes), responseTimeout_(responseTimeout), connector_(std::move(connector)),
      setupTimeout_(setupTimeout), route_(std::move(route)) {
    if (!connector_) throw std::invalid_argument("An SSH capability transport needs a connector.");
}

std::string SSHCapabilityTransport::subject() const {
    if (!route_.worker.empty()) return route_.worker;
    return target_.host() + ":" + std::to_string(target_.port());
}

std::string SSHCapabilityTransport::place() const {
    if (!route_.relayHost.empty()) return " through the relay at " + route_.relayHost;
    if (!route_.worker.empty()) return " at " + target_.host() + ":" + std::to_string(target_.port());
    return {};
}

std::string SSHCapabilityTransport::untrustedHost() const {
    return subject() + " presented an SSH host key other than the one pinned at pairing" + place() +
           ": if its SSH server's key changed, pair it again. Nothing was sent.";
}

void SSHCapabilityTransport::timedOut(double limit, bool requestSent) const {
    if (requestSent) {
        fail(Kind::timedOut, subject() + " did not finish answering within " + secondsText(limit) + " s" + place() +
                                 "; the request may have run there.");
    }
    const std::string check = route_.relayHost.empty()
                                  ? "check that it is on and its SSH server is running"
                                  : "check that `harbinode relay-worker` is running there";
    fail(Kind::timedOut, subject() + " did not answer within " + secondsText(limit) + " s" + place() + ": " + check +
                             ". Nothing was sent.");
}

NodeLoadReport SSHCapabilityTransport::loadReport() const {
    Bytes reply = exec({"--load-report", {}, kLoadReportReplyBytes, kLoadReportTimeout});
    return NodeLoadReport::fromJson(parseJson(stringOf(reply)));
}

void SSHCapabilityTransport::uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const {
    if (!WorkerCommand::isSnapshotDirectory(snapshotDirectory)) {
        fail(Kind::invalidTarget,
             "\u201C" + visibleControlCharacters(snapshotDirectory) +
                 "\u201D is not a snapshot folder (/home/<user>/.harbinode/snapshots/<name>-<commit>).");
    }
    Bytes reply = exec({"--receive-snapshot " + snapshotDirectory, archive, kUploadReplyBytes, kUploadTimeout});
    const std::string answer = trimWhitespaceAndNewlines(repairUtf8(stringOf(reply)));
    if (answer != "ok") {
        const std::string answered =
            answer.empty() ? "answered nothing" : "answered \u201C" + visibleControlCharacters(answer) + "\u201D";
        fail(Kind::invalidTarget, subject() + " did not take the snapshot into " + snapshotDirectory + place() +
                                      ": its agent " + answered + ". Check that " + target_.workerProgram() +
                                      " is installed there and that the pairing allows swift-build-test.");
    }
}

TmuxCommandAcknowledgement SSHCapabilityTransport::send(const TmuxCommandEnvelope& envelope) const {
    Bytes request = frame_.encode(envelope);
    Bytes reply = exec({"--stdio-tmux", std::move(request), frame_.maximumPayloadBytes() + 4, responseTimeout_});
    if (reply.empty()) {
        // An agent that cannot start, or that refuses the frame, writes no reply at all.
        fail(Kind::malformedFrame, subject() + "'s agent answered nothing" + place() + ": it answers nothing when it " +
                                       "cannot start or refuses a request. Check that " + target_.workerProgram() +
                                       " is installed there and that the worker's pairing files are in place.");
    }
    try {
        return frame_.decode<TmuxCommandAcknowledgement>(reply);
    } catch (const SSHCapabilityTransportError& error) {
        fail(error.kind(),
             subject() + "'s agent sent a reply that is not one frame" + place() + " (" + error.what() + ")");
    }
}

Bytes SSHCapabilityTransport::exec(const SSHExecExchange& exchange) const {
    // Calls share nothing and may run side by side (a load sweep asks every node at once): each keeps its whole
    // connection on one thread made for it, so no SSH session ever crosses threads, and joins that thread on
    // every outcome, so a call leaves no thread, connection or timer behind.
    Bytes result;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            result = runExchange(exchange);
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
    return result;
}

Bytes SSHCapabilityTransport::runExchange(const SSHExecExchange& exchange) const {
    const std::string command = target_.workerProgram() + " " + exchange.argument;
    std::unique_ptr<SSHConnection> connection;
    std::unique_ptr<SSHExecChannel> channel;
    try {
        auto setupDeadline = deadlineAfter(setupTimeout_);
        connection = connector_->connect({target_.host(), target_.port(), hostKeyPin_.approvedKey().type, setupDeadline});
        // The host key is compared before anything of ours is offered.
        if (!hostKeyPin_.accepts(connection->hostKey())) fail(Kind::untrustedHost, untrustedHost());
        connection->authenticate(target_.username(), privateKey_, setupDeadline);
        channel = connection->openSession(setupDeadline);
    } catch (const SSHClientError& error) {
        if (error.kind() == SSHClientError::Kind::timedOut) timedOut(setupTimeout_, false);
        // Only a key of the pinned type is negotiated, so a server without one presents another key.
        if (error.kind() == SSHClientError::Kind::hostKeyTypeRefused) fail(Kind::untrustedHost, untrustedHost());
        if (error.kind() == SSHClientError::Kind::closedBeforeSession) throw SSHSessionNotStartedError(target_.host());
        throw;
    }

    // The response deadline runs from the moment the session channel is open.
    const auto deadline = deadlineAfter(exchange.timeout);
    Bytes response;
    bool sent = false;
    try {
        if (SSHClock::now() >= deadline) timedOut(exchange.timeout, sent);
        if (!channel->exec(command, deadline)) {
            fail(Kind::invalidTarget, subject() + "'s SSH server refused to run " + target_.workerProgram() + place() +
                                          ": check that the key pairing installed is still in its authorized_keys. "
                                          "Nothing was sent.");
        }
        // The request goes out only once the exec request has been accepted; the agent acts on it only once it
        // has read to the end.
        channel->write(exchange.request, deadline);
        channel->sendEndOfFile();
        sent = true;
        for (;;) {
            if (SSHClock::now() >= deadline) timedOut(exchange.timeout, sent);
            SSHOutputChunk chunk = channel->readOutput(deadline);
            if (response.size() + chunk.data.size() > exchange.maximumResponseBytes) {
                fail(Kind::payloadTooLarge, subject() + " sent a reply of more than the " +
                                                std::to_string(exchange.maximumResponseBytes) + " bytes it may hold" +
                                                place() + ".");
            }
            response.insert(response.end(), chunk.data.begin(), chunk.data.end());
            if (chunk.ended) break;
        }
    } catch (const SSHClientError& error) {
        if (error.kind() == SSHClientError::Kind::timedOut || SSHClock::now() >= deadline) {
            timedOut(exchange.timeout, sent);
        }
        throw;
    }
    return response;
}

}  // namespace harbinode
