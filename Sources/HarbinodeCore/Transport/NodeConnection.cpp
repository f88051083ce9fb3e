/*
 * Runs each request to a worker over an SSH transport opened for that call alone, either straight
 * to the node's host or through a relay. loadReport, uploadArchive and send hand their work to
 * withTransport, which reads the keys, picks the route and lends out the transport. On the relayed
 * route the SSH client sees only a loopback port, so after a failure throwRelayedFailure combines
 * its error with what the RelayLocalPort recorded, to name the relay or the worker as the place
 * that failed.
 */
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/FailureCause.hpp"
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace harbinode {

namespace {

// At most one split, empty pieces dropped: a "@" in front is skipped, and once the user has been ended by a
// "@", everything after that "@" is the host, further "@" included.
std::vector<std::string> splitEndpoint(std::string_view endpoint) {
    // "dev@box" gives "dev" and "box", "@dev@box" gives the same, and "dev@box@lan" gives "dev"
    // and "box@lan".
    std::size_t start = endpoint.find_first_not_of('@');
    if (start == std::string_view::npos) return {};
    std::size_t at = endpoint.find('@', start);
    if (at == std::string_view::npos) return {std::string(endpoint.substr(start))};
    std::vector<std::string> pieces{std::string(endpoint.substr(start, at - start))};
    // "dev@" yields a single piece, which the constructor refuses because it wants two.
    if (at + 1 < endpoint.size()) pieces.emplace_back(endpoint.substr(at + 1));
    return pieces;
}

bool isLocalNodeID(std::string_view text) {
    return !text.empty() && text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
           });
}

std::string readPinText(const std::string& path) {
    std::optional<std::string> text = readSafeFileIfExists(path, kOneLineFileRule);
    // No pin means no connection: withTransport reads it before it opens anything.
    if (!text) throw FileError("The host key file " + path + " does not exist.");
    // Text that the repair would change is not UTF-8. It is refused, so that a repaired text never
    // becomes the pin.
    if (repairUtf8(*text) != *text) throw FileError("The host key file " + path + " is not UTF-8 text.");
    return trimWhitespaceAndNewlines(*text);
}

}  // namespace

NodeConnectionServices::NodeConnectionServices(std::shared_ptr<SSHConnector> connector,
                                               std::shared_ptr<NetworkLoop> relayLoop, std::shared_ptr<Clock> clock)
    : connector(std::move(connector)), relayLoop(std::move(relayLoop)), clock(std::move(clock)) {
    // The parameters share the members' names and have been moved from, so without this-> the test
    // would read emptied pointers and throw each time.
    if (!this->connector || !this->relayLoop || !this->clock) {
        throw std::invalid_argument("A node connection needs an SSH connector, a network loop and a clock.");
    }
}

NodeConnection::NodeConnection(const Node& node, const std::string& coordinatorDirectory,
                               NodeConnectionServices services)
    : services_(std::move(services)) {
    std::vector<std::string> pieces = splitEndpoint(node.endpoint());
    if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty()) {
        // Control characters in the id and endpoint are made visible before they enter a message
        // that may reach a terminal.
        throw SSHCapabilityTransportError(
            SSHCapabilityTransportError::Kind::invalidTarget,
            "The endpoint \u201C" + visibleControlCharacters(node.endpoint()) + "\u201D of " +
                visibleControlCharacters(node.id()) + " in targets.json is not \u201Cuser@host\u201D.");
    }
    macID_ = node.id();
    username_ = pieces[0];
    host_ = pieces[1];
    // The host key file carries the node's id, so each worker has a pin of its own, while the SSH
    // and approval keys are shared by the nodes of one coordinator folder.
    hostKeyPath_ = coordinatorDirectory + "/" + macID_ + "-host.pub";
    sshKeyPath_ = coordinatorDirectory + "/dev-ssh.key";
    approvalKeyPath_ = coordinatorDirectory + "/dev-approval.key";
    // Homes live under /home on this platform.
    workerProgram_ = node.workerProgram().value_or("/home/" + username_ + "/Harbinode/tools/local/bin/harbinode-agent");
    // relay_ is set only for a node with a pairing id, and its presence alone decides the route in
    // withTransport; host_ is then not the address connected to.
    if (node.relayPairID()) {
        relay_.emplace(relayHostInDataFolder(coordinatorDirectory), services_.relayPort, *node.relayPairID());
    }
}

std::string NodeConnection::localNodeID(const std::string& coordinatorDirectory) {
    // Missing or unreadable: the default id.
    const SafeFileRead text = readSafeFile(coordinatorDirectory + "/" + kSelfIDFileName, kOneLineFileRule);
    // A file that was not read gives "", which isLocalNodeID refuses, so a missing file, an empty
    // one and a malformed id all end at the default.
    std::string id = text.status == SafeFileRead::Status::read ? trimWhitespaceAndNewlines(text.contents) : "";
    return isLocalNodeID(id) ? id : kDefaultLocalNodeID;
}

// services_ is left out: connections with the same names, keys and route are equal whatever loop
// or clock they run on.
bool NodeConnection::operator==(const NodeConnection& other) const {
    return macID_ == other.macID_ && host_ == other.host_ && username_ == other.username_ &&
           hostKeyPath_ == other.hostKeyPath_ && sshKeyPath_ == other.sshKeyPath_ &&
           approvalKeyPath_ == other.approvalKeyPath_ && workerProgram_ == other.workerProgram_ &&
           relay_ == other.relay_;
}

Timestamp NodeConnection::now() const { return services_.clock->now(); }

// Words for a relayed session whose setup stalled, as a longer advice and a short cause. Once the
// pipe is joined, the worker's SSH server is the one to check; before that, its relay worker is.
// relay_ must be set.
SSHStalledSetup NodeConnection::stalledSetup(RelayLocalPort::Stage stage) const {
    const std::string& relay = relay_->host();
    switch (stage) {
    case RelayLocalPort::Stage::joined:
        return {"its relay worker took the connection, but the SSH session was not set up; check that the SSH server "
                "on " + macID_ + " is running and answering",
                "its SSH server did not set up the session"};
    // With no default label, a compiler that checks enum switches can point out a stage added
    // later. For connecting and securing, throwRelayedFailure puts a relay connect failure in
    // place of the SSH error.
    case RelayLocalPort::Stage::none:
    case RelayLocalPort::Stage::connecting:
    case RelayLocalPort::Stage::securing:
    case RelayLocalPort::Stage::waiting:
    case RelayLocalPort::Stage::failed:
        break;
    }
    return {"check that `harbinode relay-worker` is running there and waits on this pairing's id",
            "no relay worker of its pairing waits at the relay at " + relay};
}

// The short counterpart of the long messages in throwRelayedFailure. The failure is rethrown only
// to sort it by type; it does not leave this method. relay_ must be set.
std::string NodeConnection::relayFailureCause(const std::exception_ptr& failure) const {
    const std::string relay = "the relay at " + relay_->host();
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& error) {
        switch (error.kind()) {
        case NetworkError::Kind::certificateRejected: return "the relay's TLS certificate was not accepted";
        case NetworkError::Kind::secureSetupFailed: return "no secure connection to " + relay + " could be set up";
        case NetworkError::Kind::timedOut:
            // One kind covers two timeouts, and the code tells them apart: a relay that was
            // reached but did not complete the secure setup, and one that was not reached at all.
            if (error.code() == secureSetupTimeoutCode()) return relay + " did not finish the secure connection";
            return relay + " could not be reached";
        case NetworkError::Kind::connectionFailed:
            if (isConnectionRefused(error.code())) return relay + " refused the connection";
            return relay + " could not be reached";
        case NetworkError::Kind::transferFailed:
        case NetworkError::Kind::listenFailed:
            return "the connection to " + relay + " failed";
        }
    } catch (const RelayError& error) {
        if (error == RelayError::refused()) return relay + " did not join it with its relay worker";
    } catch (...) {
    }
    // What is left over ends here: relay errors other than refused, and exceptions of other types.
    return "the connection to " + relay + " closed";
}

// A call through the relay that failed: the SSH client saw only its loopback connection end or stall, and the
// relay port says where the pipe behind it stood.
[[noreturn]] void NodeConnection::throwRelayedFailure(const RelayLocalPort& port, std::exception_ptr failure,
                                                      std::optional<RelayLocalPort::Stage> stalled) const {
    // The relay was not reached in the time the session had: the relay open's own failure, as it will be told.
    std::exception_ptr relayFailure = port.relayFailure();
    // These two stages mean that the session's time ran out while the relay was still being
    // opened, so a timeout is built with the code that relayFailureCause tells apart.
    if (stalled == RelayLocalPort::Stage::connecting) {
        relayFailure = std::make_exception_ptr(relayConnectFailure(*relay_, networkTimeoutCode()));
    } else if (stalled == RelayLocalPort::Stage::securing) {
        relayFailure = std::make_exception_ptr(relayConnectFailure(*relay_, secureSetupTimeoutCode()));
    } else if (stalled && *stalled != RelayLocalPort::Stage::failed) {
        // At waiting or joined the opening of the relay is not to blame, and stalledSetup has
        // already supplied the words, so the SSH failure goes up unchanged. A stall at failed goes
        // on below with the port's own error.
        std::rethrow_exception(failure);
    }
    if (relayFailure) {
        const std::string cause = relayFailureCause(relayFailure);
        try {
            std::rethrow_exception(relayFailure);
        } catch (const NetworkError& error) {
            // Kind and code are kept, so a caller that catches NetworkError can still tell a
            // refusal from a timeout.
            throwWithCause(NetworkError(error.kind(), error.code(),
                                        macID_ + " could not be reached through the relay: " + error.what()),
                           cause);
        } catch (const RelayError& error) {
            throwWithCause(std::runtime_error(macID_ + " could not be reached through the relay at " + relay_->host() +
                                              ": " + error.what()),
                           cause);
        } catch (...) {
            // A throw inside one handler is not caught by the handlers beside it, so the two
            // errors above leave the method. Only a relay failure of another type gets here, and
            // the SSH failure is given back for it.
            std::rethrow_exception(failure);
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SSHSessionNotStartedError&) {
        // The loopback address means nothing to the owner: the relay worker took the pipe, and behind it the
        // worker's SSH server did not take the session.
        throwWithCause(SSHSessionNotStartedError(
                           host_, macID_ + "'s relay worker could not hand the connection to its SSH server, or that "
                                           "server closed it: check that the SSH server is running on " + macID_ +
                                           " (`harbinode relay-worker` there says which). Nothing was sent."),
                       "its relay worker could not hand the connection to its SSH server");
    } catch (...) {
        // The pipe was open and the failure is of another kind, so the question is whether the
        // relay connection was cut. Without a cut, the bare throw passes the exception on with its
        // own type.
        const std::optional<RelayLocalPort::Cut> cut = port.cut();
        if (!cut) throw;
        const std::string why = cut->error ? cut->error.message() : "the relay ended it";
        // The request may have reached the worker before the cut, so the text leaves that open; a
        // caller that repeats it could run it twice.
        throwWithCause(std::runtime_error("The connection through the relay at " + relay_->host() +
                                          " was cut before " + macID_ + " answered (" + why +
                                          "); the request may have run there."),
                       "the connection through the relay at " + relay_->host() + " was cut");
    }
}

// Opens a transport, runs body once and lets the transport go. body must copy out what it needs,
// since the reference ends with the call.
void NodeConnection::withTransport(const std::function<void(const SSHCapabilityTransport&)>& body) const {
    // Both keys are read anew for every call and before a relay port is opened, so a missing file
    // fails without any connection.
    const std::string pinText = readPinText(hostKeyPath_);
    Ed25519PrivateKey clientKey = SSHDevelopmentIdentityStore(sshKeyPath_).privateKey();
    const auto call = [&](const std::string& host, int port, SSHRouteName route) {
        SSHTarget target = SSHTarget::make(host, port, username_, workerProgram_, workerProgram_);
        // The pin is the same on both routes: through the relay the address is the loopback one,
        // but the key expected is still the worker's.
        SSHHostKeyPin pin = SSHHostKeyPin::make(pinText);
        const SSHCapabilityTransport transport(std::move(target), std::move(pin), clientKey, services_.connector,
                                               kFramePayloadBytes, kResponseTimeoutSeconds,
                                               services_.setupTimeoutSeconds, std::move(route));
        body(transport);
    };
    if (!relay_) return call(host_, kDirectSSHPort, SSHRouteName{macID_, {}, {}});

    // Closed by its destructor on every path, errors included.
    RelayLocalPort port(*relay_, services_.relayLoop);
    // Stays empty unless the stall callback runs; throwRelayedFailure then goes by the port's own
    // records.
    std::optional<RelayLocalPort::Stage> stalled;
    SSHRouteName route{macID_, relay_->host(), [&] {
                           // The stage is kept as it was at the stall, because the port may have
                           // moved on by the time the exception is caught. The advice and the
                           // later error thus rest on the same stage.
                           stalled = port.latestStage();
                           return stalledSetup(*stalled);
                       }};
    try {
        call(kRelayedHost, port.port(), std::move(route));
    } catch (...) {
        throwRelayedFailure(port, std::current_exception(), stalled);
    }
    // Reached only on success, since throwRelayedFailure does not return.
    port.close();
}

NodeLoadReport NodeConnection::loadReport() const {
    std::optional<NodeLoadReport> report;
    withTransport([&](const SSHCapabilityTransport& transport) { report = transport.loadReport(); });
    // withTransport either runs the body to its end or throws, so the value is set here.
    return *report;
}

void NodeConnection::uploadArchive(const Bytes& archive, const std::string& snapshotDirectory) const {
    withTransport(
        [&](const SSHCapabilityTransport& transport) { transport.uploadArchive(archive, snapshotDirectory); });
}

TmuxCommandAcknowledgement NodeConnection::send(const TmuxOperation& operation, const std::string& session,
                                                const std::string& window, std::optional<TmuxPaneIndex> paneIndex,
                                                std::optional<TmuxPaneID> paneID, const std::string& sourceMacID,
                                                const CapabilityApprovalSigner& signer) const {
    // Command and envelope are made before withTransport, so a throw while building them leaves
    // the worker uncontacted.
    const TmuxCommand command(TmuxPane(TmuxSessionID(session), TmuxWindowID(window), paneIndex, paneID), operation);
    // Approved on a ledger of this call only: the worker's own ledger is the one that spends the ticket.
    const TmuxCommandEnvelope envelope = issueApprovedEnvelope(
        command, tmuxCapabilityRequest(command, false), sourceMacID, macID_, signer, kIdempotencyKeyPrefix, now());

    std::optional<TmuxCommandAcknowledgement> acknowledgement;
    withTransport([&](const SSHCapabilityTransport& transport) { acknowledgement = transport.send(envelope); });
    return *acknowledgement;
}

}  // namespace harbinode
