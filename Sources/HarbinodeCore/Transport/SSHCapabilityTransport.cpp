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
                                               double responseTimeout, double setupTimeout)
    : target_(std::move(target)), hostKeyPin_(std::move(hostKeyPin)), privateKey_(std::move(privateKey)),
      frame_(maximumPayloadBytes), responseTimeout_(responseTimeout), connector_(std::move(connector)),
      setupTimeout_(setupTimeout) {
    if (!connector_) throw std::invalid_argument("An SSH capability transport needs a connector.");
}

NodeLoadReport SSHCapabilityTransport::loadReport() const {
    Bytes reply = exec({"--load-report", {}, kLoadReportReplyBytes, kLoadReportTimeout});
    return NodeLoadReport::fromJson(parseJson(stringOf(reply)));
}

void SSHCapabilityTransport::uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const {
    if (!WorkerCommand::isSnapshotDirectory(snapshotDirectory)) fail(Kind::invalidTarget);
    Bytes reply = exec({"--receive-snapshot " + snapshotDirectory, archive, kUploadReplyBytes, kUploadTimeout});
    if (trimWhitespaceAndNewlines(repairUtf8(stringOf(reply))) != "ok") fail(Kind::invalidTarget);
}

TmuxCommandAcknowledgement SSHCapabilityTransport::send(const TmuxCommandEnvelope& envelope) const {
    Bytes request = frame_.encode(envelope);
    Bytes reply = exec({"--stdio-tmux", std::move(request), frame_.maximumPayloadBytes() + 4, responseTimeout_});
    return frame_.decode<TmuxCommandAcknowledgement>(reply);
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
        if (!hostKeyPin_.accepts(connection->hostKey())) fail(Kind::untrustedHost);
        connection->authenticate(target_.username(), privateKey_, setupDeadline);
        channel = connection->openSession(setupDeadline);
    } catch (const SSHClientError& error) {
        if (error.kind() == SSHClientError::Kind::timedOut) fail(Kind::timedOut);
        // Only a key of the pinned type is negotiated, so a server without one presents another key.
        if (error.kind() == SSHClientError::Kind::hostKeyTypeRefused) fail(Kind::untrustedHost);
        if (error.kind() == SSHClientError::Kind::closedBeforeSession) throw SSHSessionNotStartedError(target_.host());
        throw;
    }

    // The response deadline runs from the moment the session channel is open.
    const auto deadline = deadlineAfter(exchange.timeout);
    Bytes response;
    try {
        if (SSHClock::now() >= deadline) fail(Kind::timedOut);
        if (!channel->exec(command, deadline)) fail(Kind::invalidTarget);
        // The request goes out only once the exec request has been accepted.
        channel->write(exchange.request, deadline);
        channel->sendEndOfFile();
        for (;;) {
            if (SSHClock::now() >= deadline) fail(Kind::timedOut);
            SSHOutputChunk chunk = channel->readOutput(deadline);
            if (response.size() + chunk.data.size() > exchange.maximumResponseBytes) fail(Kind::payloadTooLarge);
            response.insert(response.end(), chunk.data.begin(), chunk.data.end());
            if (chunk.ended) break;
        }
    } catch (const SSHClientError& error) {
        if (error.kind() == SSHClientError::Kind::timedOut || SSHClock::now() >= deadline) fail(Kind::timedOut);
        throw;
    }
    return response;
}

}  // namespace harbinode
