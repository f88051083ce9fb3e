#pragma once
// The coordinator's road to a worker agent: one SSH exec per call, one length-prefixed JSON frame each way.
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityFrame.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace harbinode {

class NodeLoadReport;
struct TmuxCommandEnvelope;
struct TmuxCommandAcknowledgement;

// The worker's SSH server ended the connection before the handshake and authentication were done, as a busy sshd
// does with new connections. Nothing was sent, so trying again is safe; the text says so and names the host, or
// the relay route's name for a relayed worker.
class SSHSessionNotStartedError : public std::runtime_error {
public:
    explicit SSHSessionNotStartedError(const std::string& host);
    // With a text of the caller's, who knows more of the way to `host`.
    SSHSessionNotStartedError(const std::string& host, const std::string& description);
    const std::string& host() const { return host_; }

private:
    std::string host_;
};

// What to check when a call through the relay could not set up its session in time, and the same in a few
// words.
struct SSHStalledSetup {
    std::string check;
    std::string cause;
};

// Whom a transport's errors name: the worker as the owner knows it, and the relay when the call goes through
// one. Left empty, they name the target's host and port.
struct SSHRouteName {
    std::string worker;     // the worker's id
    std::string relayHost;  // the relay's host, for a call through the relay
    // Through the relay: asked when the session was not set up in time, from how far the relay got. Absent:
    // the relay worker of the pairing is what to check.
    std::function<SSHStalledSetup()> stalledSetup;
};

// Settings for one exchange after the worker program: what is written and what may come back.
struct SSHExecExchange {
    std::string argument;
    Bytes request;
    std::size_t maximumResponseBytes = 0;
    double timeout = 0;  // seconds, counted from the moment the session channel is open
};

class SSHCapabilityTransport {
public:
    // Every call connects through `connector` (required: std::invalid_argument without one). Connecting, the
    // handshake and authentication are bounded too (20 seconds unless given). Its errors name `route`.
    SSHCapabilityTransport(SSHTarget target, SSHHostKeyPin hostKeyPin, Ed25519PrivateKey privateKey,
                           std::shared_ptr<SSHConnector> connector,
                           std::size_t maximumPayloadBytes = kSSHFrameMaximumPayloadBytes, double responseTimeout = 30,
                           double setupTimeout = 20, SSHRouteName route = {});

    const SSHTarget& target() const { return target_; }
    const SSHCapabilityFrame& frame() const { return frame_; }
    double responseTimeout() const { return responseTimeout_; }

    // "--load-report", 4096 bytes in 20 seconds, ISO-8601 dates. Decoding errors pass through; an empty reply is
    // a JsonDecodeError that names the worker and what to check.
    NodeLoadReport loadReport() const;
    // "--receive-snapshot <dir>", 256 bytes in 300 seconds; the reply must be "ok" once trimmed.
    void uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const;
    // "--stdio-tmux": one frame each way within the response timeout. A reply that is not one frame (an agent
    // that refused the request writes none) fails with malformedFrame or payloadTooLarge naming the worker.
    TmuxCommandAcknowledgement send(const TmuxCommandEnvelope& envelope) const;

    // The one exchange the calls share: the worker's standard output. Runs on a thread of its own, joined
    // before it returns. Throws SSHCapabilityTransportError, SSHSessionNotStartedError when the server closed the
    // connection before the session started, or SSHClientError for another connection or authentication failure.
    // Each carries its cause in a few words (failureCause).
    Bytes exec(const SSHExecExchange& exchange) const;

private:
    struct Reply {
        Bytes output;
        std::string errorLine;  // the first line the worker wrote to standard error
    };
    Reply execute(const SSHExecExchange& exchange) const;
    Reply runExchange(const SSHExecExchange& exchange) const;
    // What an agent that answered no usable reply is told as: `plain` when it wrote nothing to standard error;
    // else `head` goes on with the first line it wrote there and what to check, ending with `alsoCheck`.
    std::string noAnswer(const std::string& plain, const std::string& head, const std::string& errorLine,
                         const std::string& alsoCheck) const;
    // The worker as the texts name it, and the way to it (" through the relay at <host>", or empty).
    std::string subject() const;
    std::string place() const;
    std::string untrustedHost() const;
    // A deadline passed: before the request reached the agent (nothing was sent) or after.
    [[noreturn]] void timedOut(double seconds, bool requestSent) const;

    SSHTarget target_;
    SSHHostKeyPin hostKeyPin_;
    Ed25519PrivateKey privateKey_;
    SSHCapabilityFrame frame_;
    double responseTimeout_;
    std::shared_ptr<SSHConnector> connector_;
    double setupTimeout_;
    SSHRouteName route_;
};

}  // namespace harbinode
