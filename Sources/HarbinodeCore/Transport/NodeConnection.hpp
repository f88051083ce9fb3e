#pragma once
// The coordinator's route to one paired worker, built per action from its registry record and the coordinator's
// data folder: straight to its SSH server on port 22, or through a loopback relay port opened for one call.
// Every call builds its own SSH transport (and relay port) and tears both down before it returns.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeLink/RelayLocalPort.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace harbinode {

class SSHCapabilityTransport;
struct SSHStalledSetup;

// What a remote job needs of a worker connection; NodeConnection is the real one.
class NodeConnectionInterface {
public:
    virtual ~NodeConnectionInterface() = default;

    virtual const std::string& macID() const = 0;
    virtual const std::string& username() const = 0;

    virtual NodeLoadReport loadReport() const = 0;
    virtual void uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const = 0;
    // One owner-approved tmux command. A command the worker refused or that failed there comes back as an
    // acknowledgement in that state, not as an error.
    virtual TmuxCommandAcknowledgement send(const TmuxOperation& operation, const std::string& session,
                                           const std::string& window, std::optional<TmuxPaneIndex> paneIndex,
                                           std::optional<TmuxPaneID> paneID, const std::string& sourceMacID,
                                           const CapabilityApprovalSigner& signer) const = 0;
};

// Outside effects of a connection. No default: leaving one out does not compile, and a null one throws
// std::invalid_argument here rather than in the middle of a call.
struct NodeConnectionServices {
    NodeConnectionServices(std::shared_ptr<SSHConnector> connector, std::shared_ptr<NetworkLoop> relayLoop,
                           std::shared_ptr<Clock> clock);

    std::shared_ptr<SSHConnector> connector;  // every call
    std::shared_ptr<NetworkLoop> relayLoop;   // the relay port of a relayed worker
    std::shared_ptr<Clock> clock;             // approval and envelope times
    // Tests shorten or move these.
    double setupTimeoutSeconds = 20;        // connecting, the SSH handshake and authentication of each call
    std::uint16_t relayPort = kRelayPort;   // the relay of a relayed worker
};

class NodeConnection final : public NodeConnectionInterface {
public:
    static constexpr int kDirectSSHPort = 22;
    static constexpr const char* kRelayedHost = "127.0.0.1";
    static constexpr std::size_t kFramePayloadBytes = 131072;
    static constexpr double kResponseTimeoutSeconds = 30;
    static constexpr double kApprovalLifetimeSeconds = kEnvelopeApprovalLifetime;
    static constexpr const char* kIdempotencyKeyPrefix = "app-";
    static constexpr const char* kSelfIDFileName = "self-id";
    static constexpr const char* kDefaultLocalNodeID = "mac-a";

    // Splits the endpoint at its first "@" after a non-empty user (a leading "@" is ignored); anything but two
    // non-empty pieces fails with SSHCapabilityTransportError(invalidTarget). A relay pair id that breaks the
    // rendezvous rule fails with LinkError(invalidInput). The relay host is the data folder's "relay-host"
    // setting. Reads no other file.
    NodeConnection(const Node& node, const std::string& coordinatorDirectory, NodeConnectionServices services);

    // The id in "<folder>/self-id" when, trimmed, it is 1 to 40 of a-z, 0-9 and "-"; "mac-a" otherwise. Never
    // throws.
    static std::string localNodeID(const std::string& coordinatorDirectory);

    const std::string& macID() const override { return macID_; }
    const std::string& host() const { return host_; }
    const std::string& username() const override { return username_; }
    const std::string& hostKeyPath() const { return hostKeyPath_; }          // <folder>/<macID>-host.pub
    const std::string& sshKeyPath() const { return sshKeyPath_; }            // <folder>/dev-ssh.key
    const std::string& approvalKeyPath() const { return approvalKeyPath_; }  // <folder>/dev-approval.key
    const std::string& workerProgram() const { return workerProgram_; }
    const std::optional<RelayPairing>& relay() const { return relay_; }

    // Each call: the host-key file (FileError when missing, unreadable or not UTF-8), the client key (created
    // when missing; its store's errors), the route, the target (invalidTarget), the pin (SSHKeyFormatError),
    // then one SSH exec; its errors pass through, their texts naming this worker and, for a relayed one, the
    // relay's host, each with its cause in a few words (failureCause). A server that closed the connection before
    // the session started is SSHSessionNotStartedError naming the endpoint's host. Through the relay the relay
    // port says more: a relay pipe that could not be opened (or not in the time the session had) is that
    // NetworkError, naming the worker and the relay; a session that did not start is the relay worker's or the
    // worker's SSH server's; a pipe the relay side cut is said so. The relay port, once opened, is closed on
    // every path.
    NodeLoadReport loadReport() const override;
    void uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const override;
    // Signs a fresh 300-second approval on a ledger of its own, then sends the envelope in state "approved"
    // with the approval only inside signedApproval and a new "app-" idempotency key. A bad name or payload
    // fails with RemotePaneError before anything is read; an envelope over 131072 bytes fails with
    // payloadTooLarge before the agent runs.
    TmuxCommandAcknowledgement send(const TmuxOperation& operation, const std::string& session,
                                   const std::string& window, std::optional<TmuxPaneIndex> paneIndex,
                                   std::optional<TmuxPaneID> paneID, const std::string& sourceMacID,
                                   const CapabilityApprovalSigner& signer) const override;

    // The fields, services aside.
    bool operator==(const NodeConnection& other) const;

private:
    // The shared preparation of one SSH exec, then the body with the transport it built, on this connection's
    // route: the relay port (if any) open only meanwhile.
    void withTransport(const std::function<void(const SSHCapabilityTransport&)>& body) const;
    // What to check when a relayed session was not set up in time, from how far its relay pipe got.
    SSHStalledSetup stalledSetup(RelayLocalPort::Stage stage) const;
    std::string relayFailureCause(const std::exception_ptr& failure) const;
    [[noreturn]] void throwRelayedFailure(const RelayLocalPort& port, std::exception_ptr failure,
                                          std::optional<RelayLocalPort::Stage> stalled) const;
    Timestamp now() const;

    std::string macID_;
    std::string host_;
    std::string username_;
    std::string hostKeyPath_;
    std::string sshKeyPath_;
    std::string approvalKeyPath_;
    std::string workerProgram_;
    std::optional<RelayPairing> relay_;
    NodeConnectionServices services_;
};

}  // namespace harbinode
