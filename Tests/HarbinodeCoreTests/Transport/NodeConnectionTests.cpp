// A node connection built from registry records, and its calls against a scripted SSH server: the envelope it
// signs for each command, the route it takes and the refusals that end a call before anything runs.
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/FailureCause.hpp"
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/Fakes/ManualClock.hpp"
#include "Support/Fakes/UnusedNetworkLoop.hpp"
#include "Support/RawSocket.hpp"
#include "Support/SilentPort.hpp"
#include "Support/TestRelay.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <type_traits>

namespace harbinode {
namespace {

using testing::matchesPattern;
using testing::ManualClock;
using testing::ScratchFolder;
using testing::UnusedLoop;
using testing::writeWholeFile;
using Kind = SSHCapabilityTransportError::Kind;

// 43 characters is the length a pair id must have: the construction tests below see 42 and 44
// refused.
const std::string kRelayPairID(43, 'p');

// Without a relay pair id a connection built from this record goes straight to the endpoint's
// host. With one, its calls go through the relay. Without a worker program the agent path is
// derived from the user name.
Node node(std::string endpoint, std::optional<std::string> relayPairID = std::nullopt,
          std::optional<std::string> workerProgram = std::nullopt) {
    return Node("worker-b", "Worker B", std::move(endpoint), WorkRole::builder, TextSet{}, NodeStatus::reachable,
                std::nullopt, std::move(relayPairID), std::move(workerProgram));
}

// For connections whose calls the test never makes.
NodeConnectionServices unusedServices() {
    // Throws on use, so a test that is meant to stay at construction fails if it starts a call
    // after all.
    struct UnusedConnector : SSHConnector {
        std::unique_ptr<SSHConnection> connect(const SSHConnectRequest&) override {
            throw std::runtime_error("no SSH call expected");
        }
    };
    return {std::make_shared<UnusedConnector>(), std::make_shared<UnusedLoop>(), std::make_shared<ManualClock>()};
}

// Gives the kind of the transport error the call threw, or nullopt when it threw nothing. Other
// exception types are not caught and fail the test, so nullopt can be read as success.
template <class Call>
std::optional<Kind> transportErrorOf(Call&& call) {
    try {
        call();
    } catch (const SSHCapabilityTransportError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// --- A scripted SSH server ------------------------------------------------------------------------------------

struct Exchange {
    // Host and port are set at connect; the fields below are filled in as the call goes on. One
    // that is still empty therefore tells how far the call came.
    std::string host;
    int port = 0;
    std::string username;
    std::string command;
    // The raw bytes of standard input. For a tmux command they include the 4-byte length in front
    // of the envelope.
    Bytes request;
};

// What the server does and what it saw. The connector, its connections and their channels hold
// this by reference, so a test can change the behaviour between calls, and the script has to
// outlive them.
struct ServerScript {
    SSHPublicKey hostKey;
    bool refusesKey = false;
    bool refusesExec = false;
    std::string errorLine;  // the first line the program writes to standard error
    // Gets the exchange as filled in so far, so the answer can depend on the command. Left unset,
    // the program writes nothing.
    std::function<Bytes(const Exchange&)> reply;
    // Runs before a connection exists. A test throws from it to make the connection set-up fail.
    std::function<void(const Exchange&)> onConnect;
    // A connection refers to the last element, and adding another may move the elements. One call
    // therefore has to be over before the next one connects.
    std::vector<Exchange> exchanges;
    std::mutex mutex;
};

// Acts as the program on the worker: it records the command and its input, then gives the scripted
// reply in one piece.
class ScriptedChannel : public SSHExecChannel {
public:
    ScriptedChannel(ServerScript& script, Exchange& exchange) : script_(script), exchange_(exchange) {}
    // A refused exec is reported by returning false, not by throwing. The connection under test
    // turns it into an invalidTarget error.
    bool exec(const std::string& command, SSHClock::time_point) override {
        exchange_.command = command;
        return !script_.refusesExec;
    }
    void write(const Bytes& data, SSHClock::time_point) override {
        // Appends, because a request may arrive in more than one write.
        exchange_.request.insert(exchange_.request.end(), data.begin(), data.end());
    }
    // Nothing waits for the end of the input here; the reply is produced by the first read.
    void sendEndOfFile() override {}
    // The first read carries the whole reply and the end of output together; later reads give an
    // empty end. The reply function thus runs once per channel, on the input written by then.
    SSHOutputChunk readOutput(SSHClock::time_point) override {
        if (done_) return {{}, true};
        done_ = true;
        return {script_.reply ? script_.reply(exchange_) : Bytes{}, true};
    }
    std::string firstErrorLine() override { return script_.errorLine; }

private:
    ServerScript& script_;
    Exchange& exchange_;
    bool done_ = false;
};

class ScriptedConnection : public SSHConnection {
public:
    ScriptedConnection(ServerScript& script, Exchange& exchange) : script_(script), exchange_(exchange) {}
    SSHPublicKey hostKey() const override { return script_.hostKey; }
    void authenticate(const std::string& username, const Ed25519PrivateKey&, SSHClock::time_point) override {
        // Recorded before the refusal, so the user name can be seen for a refused key as well.
        exchange_.username = username;
        // Throws the client's own error type. The call does not convert it into an
        // SSHCapabilityTransportError, which is why the refused-key case further down expects no
        // Kind.
        if (script_.refusesKey) {
            throw SSHClientError(SSHClientError::Kind::authenticationFailed,
                                 "the server refused public-key authentication for " + username);
        }
    }
    std::unique_ptr<SSHExecChannel> openSession(SSHClock::time_point) override {
        return std::make_unique<ScriptedChannel>(script_, exchange_);
    }

private:
    ServerScript& script_;
    Exchange& exchange_;
};

// Opens no socket: it notes the address it was asked for and returns a connection that plays the
// script.
class ScriptedConnector : public SSHConnector {
public:
    explicit ScriptedConnector(ServerScript& script) : script_(script) {}
    std::unique_ptr<SSHConnection> connect(const SSHConnectRequest& request) override {
        // The lock is held while onConnect runs, so that function must not start another call
        // against the same script.
        std::lock_guard lock(script_.mutex);
        // Recorded before onConnect, so an attempt that fails there still counts. An empty list of
        // exchanges therefore proves that no connection was tried.
        script_.exchanges.push_back(Exchange{request.host, request.port, {}, {}, {}});
        if (script_.onConnect) script_.onConnect(script_.exchanges.back());
        return std::make_unique<ScriptedConnection>(script_, script_.exchanges.back());
    }

private:
    ServerScript& script_;
};

// A real network loop whose loopback listeners report when they are closed.
class ListenerRecordingLoop : public NetworkLoop {
public:
    // What stays known of a listener after the call that owned it is over. The flag is shared with
    // the listener because the listener is gone by the time a test looks.
    struct Opened {
        std::uint16_t port = 0;
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    };

    std::shared_ptr<ByteStream> connectTLS(const std::string& host, std::uint16_t port, ReadyHandler ready) override {
        return real_->connectTLS(host, port, std::move(ready));
    }
    std::shared_ptr<TCPStream> connectTCP(const std::string& host, std::uint16_t port, ReadyHandler ready) override {
        return real_->connectTCP(host, port, std::move(ready));
    }
    std::unique_ptr<LoopbackListener> listenOnLoopback(std::uint16_t port, AcceptHandler accept) override {
        // Wraps the real listener and takes the port from it, which is the one in use even where
        // the system chose the number.
        auto listener = std::make_unique<Listener>(real_->listenOnLoopback(port, std::move(accept)));
        std::lock_guard lock(mutex_);
        opened_.push_back(Opened{listener->port(), listener->closed});
        return listener;
    }
    // Returns a copy made under the lock. The closed flags in it are still the shared ones, so a
    // copy taken earlier sees a later close.
    std::vector<Opened> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    struct Listener : LoopbackListener {
        explicit Listener(std::unique_ptr<LoopbackListener> real) : inner(std::move(real)) {}
        std::uint16_t port() const override { return inner->port(); }
        // The flag is set by close() alone. A listener that is merely destroyed leaves it false,
        // so the tests check that the call closes its port explicitly.
        void close() override {
            *closed = true;
            inner->close();
        }
        std::unique_ptr<LoopbackListener> inner;
        std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    };

    std::shared_ptr<AsioNetworkLoop> real_ = std::make_shared<AsioNetworkLoop>();
    mutable std::mutex mutex_;
    std::vector<Opened> opened_;
};

// Sets up a worker that accepts everything: the pinned key matches the server's, and the reply is
// a framed acknowledgement. A test then changes the one thing it is about. The script is declared
// before the connector that refers to it, so it is destroyed after it.
class NodeConnectionCalls : public ::testing::Test {
protected:
    void SetUp() override {
        script.hostKey = ed25519SSHPublicKey(hostKey.publicKey());
        // The pin has blanks in front, a comment after the key and a line feed at the end, so each
        // call that succeeds also shows that these are accepted.
        writeWholeFile(folder.file("worker-b-host.pub"), "  " + openSSHPublicKeyLine(script.hostKey) + " worker-b\n");
        // Encodes the answer when the reply is asked for, not here, so a test can assign another
        // answer after SetUp.
        script.reply = [this](const Exchange&) { return SSHCapabilityFrame().encode(answer); };
    }

    // Connections made here share one connector, loop and clock, so exchanges and listeners from
    // several connections add up in the same lists.
    NodeConnection connection(const Node& n) {
        return NodeConnection(n, folder.path(), NodeConnectionServices{connector, loop, clock});
    }
    NodeConnection direct() { return connection(node("ana@studio.local")); }

    // Undoes the frame and decodes the envelope from the recorded bytes. at() throws if there was
    // no such call, so a missing exchange fails the test.
    TmuxCommandEnvelope sentEnvelope(std::size_t exchange = 0) const {
        return SSHCapabilityFrame().decode<TmuxCommandEnvelope>(script.exchanges.at(exchange).request);
    }

    ScratchFolder folder;
    ServerScript script;
    // Fixed seeds, 7 here and 9 for the owner below, keep the host key and the owner key the same
    // in each run and different from each other.
    Ed25519PrivateKey hostKey = Ed25519PrivateKey::fromRaw(Bytes(32, 7));
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(script);
    std::shared_ptr<ListenerRecordingLoop> loop = std::make_shared<ListenerRecordingLoop>();
    // The half second shows that fractions of a second survive the encoding of the envelope and
    // the approval.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(800000000.5);
    CapabilityApprovalSigner owner{Ed25519PrivateKey::fromRaw(Bytes(32, 9))};
    TmuxCommandAcknowledgement answer{Uuid::random(), TmuxCommandState::completed, std::nullopt, "ok.", std::nullopt, 1};
};

// --- Construction -------------------------------------------------------------------------------------------

TEST(NodeConnectionConstruction, SplitsTheEndpointAtItsFirstAtAfterTheUser) {
    struct Case {
        std::string endpoint;
        // No value means that the constructor has to refuse the endpoint.
        std::optional<std::pair<std::string, std::string>> split;  // user, host
    };
    // The split works as if leading "@" were dropped first and the next "@" then divided the rest.
    // "@@ana@studio" becomes "ana@studio", which gives ana and studio, while "ana@host@more" keeps
    // "host@more" as its host. "@studio" has no "@" left to split at, and "ana@" has an empty
    // host.
    const std::vector<Case> cases = {
        {"ana@studio.local", std::pair{"ana", "studio.local"}},
        {"@ana@studio.local", std::pair{"ana", "studio.local"}},
        {"@@ana@studio", std::pair{"ana", "studio"}},
        {"ana@@studio", std::pair{"ana", "@studio"}},
        {"ana@host@more", std::pair{"ana", "host@more"}},
        {"ana@worker-b.relay", std::pair{"ana", "worker-b.relay"}},
        {"anastudio", std::nullopt},
        {"@studio", std::nullopt},
        {"ana@", std::nullopt},
        {"@", std::nullopt},
        {"", std::nullopt},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        if (!c.split) {
            // No call is made, so the error comes from the constructor itself.
            EXPECT_EQ(transportErrorOf([&] { NodeConnection(node(c.endpoint), folder.path(), unusedServices()); }),
                      Kind::invalidTarget);
            continue;
        }
        // A host such as "@studio" or "host@more" passes here although it is no valid host name.
        // The stricter target check comes when a call runs.
        NodeConnection connection(node(c.endpoint), folder.path(), unusedServices());
        EXPECT_EQ(connection.username(), c.split->first);
        EXPECT_EQ(connection.host(), c.split->second);
    }
}

TEST(NodeConnectionConstruction, KeyFilesAndTheAgentPathComeFromTheFolderAndTheUser) {
    // The constructor puts the paths together from the folder, the node's id and the user. The key
    // files themselves are first needed when a call runs.
    NodeConnection connection(node("ana@studio.local"), "/data/hbn", unusedServices());
    EXPECT_EQ(connection.macID(), "worker-b");
    EXPECT_EQ(connection.hostKeyPath(), "/data/hbn/worker-b-host.pub");
    EXPECT_EQ(connection.sshKeyPath(), "/data/hbn/dev-ssh.key");
    EXPECT_EQ(connection.approvalKeyPath(), "/data/hbn/dev-approval.key");
    EXPECT_EQ(connection.workerProgram(), "/home/ana/Harbinode/tools/local/bin/harbinode-agent");
    EXPECT_FALSE(connection.relay());

    // A program path in the node's record takes the place of the one derived from the user name.
    NodeConnection given(node("ana@studio.local", std::nullopt, "/opt/hbn/harbinode-agent"), "/data/hbn",
                         unusedServices());
    EXPECT_EQ(given.workerProgram(), "/opt/hbn/harbinode-agent");
    EXPECT_FALSE(given == connection);
    // The two connections have separately made services and are still equal, so equality looks at
    // the node and the folder and not at the services.
    EXPECT_TRUE(NodeConnection(node("ana@studio.local"), "/data/hbn", unusedServices()) == connection);
    EXPECT_FALSE(NodeConnection(node("ana@studio.local"), "/data/other", unusedServices()) == connection);
}

TEST(NodeConnectionConstruction, EveryServiceIsRequired) {
    // Checked by the compiler: services cannot be left out by writing an empty pair of braces.
    static_assert(!std::is_default_constructible_v<NodeConnectionServices>);
    const NodeConnectionServices all = unusedServices();
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE(missing);
        // Each round leaves out one service: 0 the connector, 1 the relay loop, 2 the clock. The
        // other two are present, so the missing one causes the refusal.
        EXPECT_THROW(NodeConnectionServices(missing == 0 ? nullptr : all.connector,
                                            missing == 1 ? nullptr : all.relayLoop, missing == 2 ? nullptr : all.clock),
                     std::invalid_argument);
    }
}

TEST(NodeConnectionConstruction, ARelayPairingUsesTheFoldersRelayHostOnPort8443) {
    ScratchFolder folder;
    // The folder has no relay-host file yet, which makes "localhost" the relay's host.
    NodeConnection relayed(node("ana@worker-b.relay", kRelayPairID), folder.path(), unusedServices());
    ASSERT_TRUE(relayed.relay());
    EXPECT_EQ(*relayed.relay(), RelayPairing("localhost", 8443, kRelayPairID));

    // The blank in front and the line feed are trimmed from the name. A new connection is built to
    // see the file, as the pairing belongs to the connection.
    writeWholeFile(folder.file("relay-host"), " relay.example.net\n");
    EXPECT_EQ(NodeConnection(node("ana@worker-b.relay", kRelayPairID), folder.path(), unusedServices()).relay()->host(),
              "relay.example.net");
}

TEST(NodeConnectionConstruction, AnInvalidRelayPairIDFailsAtConstruction) {
    ScratchFolder folder;
    // One character short, one too many, the right length with a "+" that is not allowed, and
    // empty. The empty one shows that a pair id that is present but blank is an error and is not
    // taken as a node without a relay.
    for (std::string pairID : {std::string(42, 'p'), std::string(44, 'p'), std::string(42, 'p') + "+", std::string()}) {
        EXPECT_THROW(NodeConnection(node("ana@worker-b.relay", pairID), folder.path(), unusedServices()), LinkError)
            << pairID;
    }
}

TEST(NodeConnectionLocalID, SelfIDFileOrMacA) {
    struct Case {
        std::optional<std::string> contents;
        std::string id;
    };
    // Blanks around the id are trimmed, and 40 characters is the longest that counts. An
    // upper-case letter, an underscore, a blank inside or a 41st character makes the file count as
    // absent, which gives "mac-a" and no error.
    const std::vector<Case> cases = {
        {"  studio-2 \n", "studio-2"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::nullopt, "mac-a"},
        {"", "mac-a"},
        {"Studio", "mac-a"},
        {"studio_2", "mac-a"},
        {std::string(41, 'a'), "mac-a"},
        {"stu dio", "mac-a"},
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        if (c.contents) writeWholeFile(folder.file("self-id"), *c.contents);
        EXPECT_EQ(NodeConnection::localNodeID(folder.path()), c.id) << c.contents.value_or("(no file)");
    }
    // A folder under the file's name exists but cannot be read as a file; that too falls back to
    // "mac-a" and does not throw.
    ScratchFolder unreadable;
    ::mkdir(unreadable.file("self-id").c_str(), 0700);
    EXPECT_EQ(NodeConnection::localNodeID(unreadable.path()), "mac-a");
}

// --- Calls -----------------------------------------------------------------------------------------------------

TEST_F(NodeConnectionCalls, SendSignsAFreshApprovalIntoAnApprovedEnvelope) {
    const NodeConnection c = direct();
    // Pane index and pane id are both given, so the test can find each of them again in the
    // command that was sent.
    const auto acknowledgement = c.send(TmuxOperation::observePanes(), "build", "main", TmuxPaneIndex(1), TmuxPaneID(7),
                                        "mac-a", owner);
    // The acknowledgement comes back whole, as the worker framed it.
    EXPECT_EQ(acknowledgement, answer);

    ASSERT_EQ(script.exchanges.size(), 1u);
    const Exchange& exchange = script.exchanges[0];
    EXPECT_EQ(exchange.host, "studio.local");
    // A node without a relay pair id is called on port 22; the endpoint holds no port.
    EXPECT_EQ(exchange.port, 22);
    EXPECT_EQ(exchange.username, "ana");
    EXPECT_EQ(exchange.command, "/home/ana/Harbinode/tools/local/bin/harbinode-agent --stdio-tmux");

    const TmuxCommandEnvelope envelope = sentEnvelope();
    EXPECT_EQ(envelope.state, TmuxCommandState::approved);
    EXPECT_TRUE(envelope.requiresOwnerApproval);
    // The approval travels in signedApproval; the unsigned field stays empty.
    EXPECT_FALSE(envelope.approval);
    EXPECT_EQ(envelope.sourceMacID, "mac-a");
    EXPECT_EQ(envelope.targetMacID, "worker-b");
    EXPECT_EQ(envelope.command, TmuxCommand(TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(1),
                                                     TmuxPaneID(7)),
                                            TmuxOperation::observePanes()));
    // "app-" and a random version 4 UUID in upper case: the third group begins with 4 and the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(matchesPattern(envelope.idempotencyKey,
                               "app-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))
        << envelope.idempotencyKey;
    EXPECT_EQ(envelope.createdAt, 800000000.5);

    ASSERT_TRUE(envelope.signedApproval);
    const CapabilityApproval& approval = envelope.signedApproval->approval;
    // Verified on the decoded envelope, so the signature still holds after the way through the
    // frame and JSON.
    EXPECT_TRUE(CapabilityApprovalVerifier(owner.publicKeyRepresentation()).verify(*envelope.signedApproval));
    EXPECT_EQ(approval.sourceMacID, "mac-a");
    EXPECT_EQ(approval.targetMacID, "worker-b");
    EXPECT_EQ(approval.issuedAt, 800000000.5);
    // An approval is valid for 300 seconds from its issue: 800000000.5 + 300 = 800000300.5.
    EXPECT_EQ(approval.expiresAt, 800000300.5);
    // What the worker derives from the command it gets: the digest covers neither the pane nor the flag.
    EXPECT_EQ(approval.requestDigest,
              CapabilityApproval::digest(CapabilityRequest{"tmux", AccessLevel::read, ResourceScope::tmux("build"), true,
                                                           "observe-panes"}));
}

TEST_F(NodeConnectionCalls, EverySendIsANewApprovalEnvelopeAndKey) {
    const NodeConnection c = direct();
    c.send(TmuxOperation::interrupt(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
    c.send(TmuxOperation::interrupt(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
    // The clock does not move between the two calls and their arguments are equal, so the
    // differences checked below come from newly made ids and not from the time.
    const TmuxCommandEnvelope first = sentEnvelope(0), second = sentEnvelope(1);
    EXPECT_EQ(first.command, second.command);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.idempotencyKey, second.idempotencyKey);
    EXPECT_NE(first.signedApproval->approval.id, second.signedApproval->approval.id);
}

TEST_F(NodeConnectionCalls, RequestedAccessFollowsTheOperation) {
    // For a tool launch the access comes from the plan. It is set to administrator here because no
    // other operation in the table reaches that level.
    const ToolLaunchPlan administered("swift-test", "/usr/bin/swift", {"/usr/bin"}, {"test"}, AccessLevel::administrator);
    // Looking at a session needs read, changing its layout or mouse mode needs write, and anything
    // typed into a pane or acting on a client needs execute. Listing a directory or finding files
    // counts as execute too, although it only reads.
    const std::vector<std::pair<TmuxOperation, AccessLevel>> cases = {
        {TmuxOperation::snapshot(), AccessLevel::read},
        {TmuxOperation::observePanes(), AccessLevel::read},
        {TmuxOperation::capturePane(TmuxCaptureLineLimit(200)), AccessLevel::read},
        {TmuxOperation::ensureSession(), AccessLevel::write},
        {TmuxOperation::newWindow(), AccessLevel::write},
        {TmuxOperation::newPane(), AccessLevel::write},
        {TmuxOperation::mouseMode(true), AccessLevel::write},
        {TmuxOperation::send("echo hi"), AccessLevel::execute},
        {TmuxOperation::interrupt(), AccessLevel::execute},
        {TmuxOperation::attach(), AccessLevel::execute},
        {TmuxOperation::printWorkingDirectory(), AccessLevel::execute},
        {TmuxOperation::changeDirectory("/src"), AccessLevel::execute},
        {TmuxOperation::listDirectory("/src"), AccessLevel::execute},
        {TmuxOperation::findFiles("/src", "*.swift"), AccessLevel::execute},
        {TmuxOperation::focus("/dev/pts/3"), AccessLevel::execute},
        {TmuxOperation::launchTool(administered), AccessLevel::administrator},
    };
    const NodeConnection c = direct();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [operation, access] = cases[i];
        c.send(operation, "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
        // The digest does not cover the approval flag, so false here gives the same digest as true
        // does in the observe-panes test above.
        const CapabilityRequest request{"tmux", access, ResourceScope::tmux("build"), false,
                                        std::string(operation.capabilityOperation())};
        // Each send adds one exchange, so call i is found at index i. Comparing digests checks the
        // access level without reading it from the approval, which holds the digest of the
        // request.
        EXPECT_EQ(sentEnvelope(i).signedApproval->approval.requestDigest, CapabilityApproval::digest(request))
            << operation.capabilityOperation();
    }
}

TEST_F(NodeConnectionCalls, ARefusedCommandIsAnAcknowledgementNotAnError) {
    // Replaces the answer the fixture's reply encodes. A blocked command was still answered by the
    // worker, so send returns it; exceptions are for calls that did not get an acknowledgement.
    answer = TmuxCommandAcknowledgement{Uuid::random(), TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                                        "Capability approval ticket rejected: expired", std::nullopt, 2};
    EXPECT_EQ(direct().send(TmuxOperation::newWindow(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner),
              answer);
}

TEST_F(NodeConnectionCalls, BadNamesAndPayloadsFailBeforeAnythingIsRead) {
    ::unlink(folder.file("worker-b-host.pub").c_str());  // reading it would fail otherwise
    const NodeConnection c = direct();
    // A blank in the session name, a window name that begins with "=", and a tab in the text to
    // send. With the pin file gone, a RemotePaneError and not a FileError shows that these are
    // checked before the file is read.
    EXPECT_THROW(c.send(TmuxOperation::interrupt(), "bu ild", "main", std::nullopt, std::nullopt, "mac-a", owner), RemotePaneError);
    EXPECT_THROW(c.send(TmuxOperation::interrupt(), "build", "=main", std::nullopt, std::nullopt, "mac-a", owner), RemotePaneError);
    EXPECT_THROW(c.send(TmuxOperation::send("a\tb"), "build", "main", std::nullopt, std::nullopt, "mac-a", owner), RemotePaneError);
    EXPECT_TRUE(script.exchanges.empty());
}

TEST_F(NodeConnectionCalls, EnvelopesUpTo131072BytesAreSentAndLargerOnesNeverLeave) {
    // The session name is the one part of the envelope whose length is free; the clock keeps the times fixed.
    // Only the "/" of the random signature's base64, written "\/", moves the length by a few bytes per call.
    const NodeConnection c = direct();
    const auto sendWithSession = [&](std::size_t length, const NodeConnection& on) {
        on.send(TmuxOperation::observePanes(), std::string(length, 's'), "main", std::nullopt, std::nullopt, "mac-a", owner);
    };
    // The envelope around the session at its shortest: of a few calls, the one whose signature had the fewest "/".
    std::size_t around = std::numeric_limits<std::size_t>::max();
    for (int call = 0; call < 30; ++call) {
        sendWithSession(10, c);
        // Takes off the 4-byte length and the 10 characters of the session name, which leaves the
        // bytes of the envelope around the name.
        around = std::min(around, script.exchanges.back().request.size() - 4 - 10);
    }
    // The session length that fills the limit when the signature is at its shortest. If the rest
    // took 1500 bytes, this would be 129572, and 1500 + 129572 = 131072.
    const std::size_t exact = 131072 - around;

    bool sentExactly = false;
    // Each "/" beyond the fewest seen adds one byte and pushes the envelope over the limit, so an
    // attempt may be refused. Signing again gives another signature, and the loop goes on until
    // one fits exactly.
    for (int attempt = 0; attempt < 200 && !sentExactly; ++attempt) {
        const std::size_t before = script.exchanges.size();
        const auto error = transportErrorOf([&] { sendWithSession(exact, c); });
        if (error) {
            EXPECT_EQ(error, Kind::payloadTooLarge);
            EXPECT_EQ(script.exchanges.size(), before);  // refused before connecting
            continue;
        }
        const std::size_t body = script.exchanges.back().request.size() - 4;
        EXPECT_LE(body, 131072u);
        // A signature with even fewer "/" than those measured gives a shorter body. It is sent as
        // well but does not prove the limit, so the loop continues.
        sentExactly = body == 131072;
    }
    EXPECT_TRUE(sentExactly);

    const std::size_t sent = script.exchanges.size();
    // With 40 more bytes the few that a signature with fewer "/" saves do not matter, so one
    // attempt is enough to see the refusal.
    EXPECT_EQ(transportErrorOf([&] { sendWithSession(exact + 40, c); }), Kind::payloadTooLarge);
    EXPECT_EQ(script.exchanges.size(), sent);

    // Through the relay the port was opened for the call, and is closed again.
    const NodeConnection relayed = connection(node("ana@worker-b.relay", kRelayPairID));
    EXPECT_EQ(transportErrorOf([&] { sendWithSession(exact + 40, relayed); }), Kind::payloadTooLarge);
    EXPECT_EQ(script.exchanges.size(), sent);
    // One listener in all: the direct calls before opened none, since only a relayed call needs a
    // loopback port.
    ASSERT_EQ(loop->opened().size(), 1u);
    EXPECT_TRUE(*loop->opened()[0].closed);
}

TEST_F(NodeConnectionCalls, ARelayedCallGoesToItsOwnLoopbackPortWhichClosesAfterwards) {
    bool openDuringCall = false;
    // Looks at the listener at the moment of connecting. After the call it is closed in any case,
    // so a later check could not tell whether it was open when it was needed.
    script.onConnect = [&](const Exchange&) { openDuringCall = !loop->opened().empty() && !*loop->opened().back().closed; };
    const NodeConnection c = connection(node("ana@worker-b.relay", kRelayPairID));
    c.send(TmuxOperation::observePanes(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
    ASSERT_EQ(loop->opened().size(), 1u);
    // The SSH client is pointed at the loopback listener and its port, not at the "worker-b.relay"
    // of the endpoint.
    EXPECT_EQ(script.exchanges.at(0).host, "127.0.0.1");
    EXPECT_EQ(script.exchanges.at(0).port, loop->opened()[0].port);
    EXPECT_TRUE(openDuringCall);
    EXPECT_TRUE(*loop->opened()[0].closed);

    // A failing call closes its port too, and the next call opens one of its own.
    script.reply = [](const Exchange&) { return Bytes{1, 2}; };
    // Two bytes cannot hold the 4-byte length of a frame, so the call fails after the connection
    // was made, when its port is already in use.
    EXPECT_EQ(transportErrorOf([&] {
                  c.send(TmuxOperation::observePanes(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
              }),
              Kind::malformedFrame);
    // Two listeners after two calls: the port of the first call is not used again.
    ASSERT_EQ(loop->opened().size(), 2u);
    EXPECT_TRUE(*loop->opened()[1].closed);
}

TEST_F(NodeConnectionCalls, HostKeyFileAndPinProblemsEndTheCallBeforeConnecting) {
    const NodeConnection c = direct();
    // A load report takes no arguments that could be refused, so what fails is the pin file.
    const auto call = [&] { c.loadReport(); };

    ::unlink(folder.file("worker-b-host.pub").c_str());
    EXPECT_THROW(call(), FileError);
    // The bytes ff fe are not valid UTF-8. A file that is not text gives the same FileError as one
    // that is missing.
    writeWholeFile(folder.file("worker-b-host.pub"), "\xff\xfe not text");
    EXPECT_THROW(call(), FileError);
    // This is readable text, so the failure moves on from the file to the key inside it and has
    // another error type.
    writeWholeFile(folder.file("worker-b-host.pub"), "ssh-ed25519 not-base64!");
    EXPECT_THROW(call(), SSHKeyFormatError);
    EXPECT_TRUE(script.exchanges.empty());

    // A garbage pin is found once the route is up: the relay port opened for it is closed again.
    const NodeConnection relayed = connection(node("ana@worker-b.relay", kRelayPairID));
    // The pin file still holds the bad key line written above.
    EXPECT_THROW(relayed.loadReport(), SSHKeyFormatError);
    ASSERT_EQ(loop->opened().size(), 1u);
    EXPECT_TRUE(*loop->opened()[0].closed);
}

TEST_F(NodeConnectionCalls, TheTargetRulesApplyWhenACallRuns) {
    // Accepted at construction, refused by the target check of the call.
    for (std::string endpoint : {"ana@host@more", "ana@bad_host", "-ana@studio"}) {
        // A second "@" in the host, an underscore in the host, and a user name that begins with
        // "-". All three can be split into user and host, which is enough for the constructor.
        const NodeConnection c = connection(node(endpoint));
        EXPECT_EQ(transportErrorOf([&] { c.loadReport(); }), Kind::invalidTarget) << endpoint;
    }
    // User and host are valid here; the ".." in the agent path is what gets the call refused.
    const NodeConnection dotted = connection(node("ana@studio", std::nullopt, "/opt/../harbinode-agent"));
    EXPECT_EQ(transportErrorOf([&] { dotted.loadReport(); }), Kind::invalidTarget);
    EXPECT_TRUE(script.exchanges.empty());
}

TEST_F(NodeConnectionCalls, LoadReportAndUploadRunTheirOwnExecs) {
    const NodeLoadReport report(NodeLoadReport::Heat::fair, true, 80, 1.5, 8, 1, 123456789, 800000000);
    // Answers by the command's ending: a load report is JSON without a frame around it, and an
    // upload is confirmed with a line saying "ok".
    script.reply = [&](const Exchange& exchange) {
        if (exchange.command.ends_with("--load-report")) return bytesOf(writeJson(report.toJson(), kWireDefault));
        return bytesOf("ok\n");
    };
    const NodeConnection c = direct();
    EXPECT_EQ(c.loadReport(), report);
    // The last part is a name, a dash and 40 characters in the form of a commit id.
    const std::string folderOnWorker = "/home/ana/.harbinode/snapshots/app-" + std::string(40, 'a');
    c.uploadArchive(bytesOf("tar stream"), folderOnWorker);

    ASSERT_EQ(script.exchanges.size(), 2u);
    EXPECT_EQ(script.exchanges[0].command, "/home/ana/Harbinode/tools/local/bin/harbinode-agent --load-report");
    // The request is all in the command line; nothing is written to the agent's input.
    EXPECT_TRUE(script.exchanges[0].request.empty());
    EXPECT_EQ(script.exchanges[1].command,
              "/home/ana/Harbinode/tools/local/bin/harbinode-agent --receive-snapshot " + folderOnWorker);
    // The archive goes to the agent's input as it is, without the length in front that a tmux
    // command has.
    EXPECT_EQ(stringOf(script.exchanges[1].request), "tar stream");

    // The folder rule is checked before connecting.
    EXPECT_EQ(transportErrorOf([&] { c.uploadArchive(bytesOf("x"), "/Users/ana/.harbinode/snapshots/app-" + std::string(40, 'a')); }),
              Kind::invalidTarget);
    // Still the two exchanges from above: the upload to a folder under /Users made no connection.
    EXPECT_EQ(script.exchanges.size(), 2u);
}

// What a failed call says: the worker by its id, the way to it (its SSH address, or the relay's host), and
// what to check there; and the same in a few words, for a line with room for the cause only.
TEST_F(NodeConnectionCalls, AFailedCallNamesTheWorkerItsRouteAndWhatToCheck) {
    writeWholeFile(folder.file("relay-host"), "relay.example.org\n");
    // Made from another seed than the fixture's host key, so it does not match the pin in the
    // folder.
    const SSHPublicKey otherKey = ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(Bytes(32, 8)).publicKey());
    const std::string agent = "/home/ana/Harbinode/tools/local/bin/harbinode-agent";
    const std::string snapshots = "/home/ana/.harbinode/snapshots/app-" + std::string(40, 'a');
    struct Case {
        const char* name;
        bool relayed;
        // Makes the server fail in the case's way. It runs after the script has been put back to a
        // worker that accepts everything.
        std::function<void()> script;
        std::function<void(const NodeConnection&)> call;
        // No value means that the call throws some other type than SSHCapabilityTransportError, as
        // for a refused key.
        std::optional<Kind> kind;
        std::string text;
        std::string cause;
    };
    const auto send = [&](const NodeConnection& c) {
        c.send(TmuxOperation::observePanes(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
    };
    const auto upload = [&](const NodeConnection& c) { c.uploadArchive(bytesOf("tar"), snapshots); };
    // Throws at once, so the case does not wait. The 20 s in the expected text is the limit that
    // applied, not the time that passed.
    const auto setupTimesOut = [&] {
        script.onConnect = [](const Exchange&) { throw SSHClientError(SSHClientError::Kind::timedOut, "connecting"); };
    };
    const auto answersNothing = [&] { script.reply = [](const Exchange&) { return Bytes{}; }; };
    // A relayed worker is described by the relay's host and a direct one by host and port 22. Text
    // the worker sent is quoted with control characters written out, so an ESC byte arrives as the
    // four characters \x1b and cannot act on a terminal. The reply over the cap is the largest
    // payload plus 5 bytes: 4 for the length and one too many.
    const std::vector<Case> cases = {
        {"no answer through the relay", true, setupTimesOut, send, Kind::timedOut,
         "worker-b did not answer within 20 s through the relay at relay.example.org: check that `harbinode "
         "relay-worker` is running there and waits on this pairing's id. Nothing was sent.",
         "no relay worker of its pairing waits at the relay at relay.example.org"},
        {"no answer straight", false, setupTimesOut, send, Kind::timedOut,
         "worker-b did not answer within 20 s at studio.local:22: check that it is on and its SSH server is running. "
         "Nothing was sent.",
         "no answer within 20 s"},
        {"another host key", true, [&] { script.hostKey = otherKey; }, send, Kind::untrustedHost,
         "worker-b presented an SSH host key other than the one pinned at pairing through the relay at "
         "relay.example.org: if its SSH server's key changed, pair it again. Nothing was sent.",
         "it presented another SSH host key"},
        {"a key it does not hold", true, [&] { script.refusesKey = true; }, send, std::nullopt,
         "worker-b's SSH server refused this coordinator's key for ana through the relay at relay.example.org: pair "
         "it again, or put that key back in the authorized_keys of ana there. Nothing was sent.",
         "its SSH server refused this coordinator's key"},
        {"exec refused", false, [&] { script.refusesExec = true; }, send, Kind::invalidTarget,
         "worker-b's SSH server refused to run " + agent + " at studio.local:22: check that the key pairing "
         "installed is still in its authorized_keys. Nothing was sent.",
         "its SSH server refused to run the agent"},
        {"an agent that answers nothing", true, answersNothing, send, Kind::malformedFrame,
         "worker-b's agent answered nothing through the relay at relay.example.org: it answers nothing when it cannot "
         "start or refuses a request. Check that " + agent + " is installed there and that the worker's pairing "
         "files are in place.",
         "its agent answered nothing"},
        {"an agent that answers nothing and says why", false,
         [&] {
             // The error line is used together with an empty reply: the message then quotes it and
             // points to the forced command.
             answersNothing();
             script.errorLine = "harbinode-agent: this key may only run Harbinode requests.";
         },
         send, Kind::malformedFrame,
         "worker-b's agent answered nothing at studio.local:22; it wrote \u201Charbinode-agent: this key may only run "
         "Harbinode requests.\u201D Check that " + agent + " is installed there as the agent its key runs (the forced "
         "command in its authorized_keys) and that the worker's pairing files are in place.",
         "its agent answered nothing"},
        {"a reply that is no frame", false, [&] { script.reply = [](const Exchange&) { return Bytes{1, 2}; }; }, send,
         Kind::malformedFrame,
         "worker-b's agent sent a reply that is not one frame at studio.local:22 (A frame begins with a 4-byte "
         "length, but only 2 bytes came.)",
         "its agent's reply was not one frame"},
        {"a reply over the cap", false,
         [&] { script.reply = [](const Exchange&) { return Bytes(kSSHFrameMaximumPayloadBytes + 5, 'x'); }; }, send,
         Kind::payloadTooLarge, "worker-b sent a reply of more than the 131076 bytes it may hold at studio.local:22.",
         "its reply was too long"},
        {"an upload not taken", true, [&] { script.reply = [](const Exchange&) { return bytesOf("no\x1b[2J\n"); }; },
         upload, Kind::invalidTarget,
         "worker-b did not take the snapshot into " + snapshots + " through the relay at relay.example.org: its agent "
         "answered \u201Cno\\x1b[2J\u201D. Check that " + agent + " is installed there and that the pairing allows "
         "swift-build-test.",
         "its agent did not take the snapshot"},
        {"an upload not taken, and why", true,
         [&] {
             answersNothing();
             // The trailing BEL byte has to come out as \x07 in the message, as control characters
             // in a reply do.
             script.errorLine = "bsdtar: Damaged tar archive\x07";
         },
         upload, Kind::invalidTarget,
         "worker-b did not take the snapshot into " + snapshots + " through the relay at relay.example.org: its agent "
         "answered nothing; it wrote \u201Cbsdtar: Damaged tar archive\\x07\u201D. Check that " + agent +
             " is installed there as the agent its key runs (the forced command in its authorized_keys) and that the "
             "pairing allows swift-build-test.",
         "its agent did not take the snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's script, so what the case before changed is undone first.
        // Without this a refused key, for instance, would hide the failures of later cases.
        script.hostKey = ed25519SSHPublicKey(hostKey.publicKey());
        script.refusesKey = false;
        script.refusesExec = false;
        script.errorLine.clear();
        script.onConnect = nullptr;
        script.reply = [this](const Exchange&) { return SSHCapabilityFrame().encode(answer); };
        c.script();
        // this-> is needed because the variable being declared has the same name and hides the
        // fixture's method.
        const NodeConnection connection = c.relayed ? this->connection(node("ana@worker-b.relay", kRelayPairID)) : direct();
        try {
            c.call(connection);
            ADD_FAILURE() << "the call went through";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
            // std::current_exception() is empty outside a handler, so the short cause has to be
            // asked for in here.
            EXPECT_EQ(failureCause(std::current_exception()), c.cause);
            const auto* transportError = dynamic_cast<const SSHCapabilityTransportError*>(&error);
            EXPECT_EQ(transportError ? std::optional<Kind>(transportError->kind()) : std::nullopt, c.kind);
        }
    }
}

// A port that takes TCP connections and then says nothing, as a relay whose process is stopped.
class FrozenPort {
public:
    // Port 0 lets the system choose a free port. The accepted streams are kept in a list so that
    // they stay open without being read or answered.
    FrozenPort() {
        listener_ = loop_->listenOnLoopback(0, [this](std::shared_ptr<TCPStream> stream) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(stream));
        });
    }
    ~FrozenPort() {
        // The listener is closed before the held streams are cancelled, so new connections are not
        // being taken in meanwhile. The lock is needed because the accept handler adds to the same
        // list.
        listener_->close();
        std::lock_guard lock(mutex_);
        for (auto& stream : held_) stream->cancel();
    }
    // The accept handler has captured this object's address, so the object must not be copied.
    FrozenPort(const FrozenPort&) = delete;
    FrozenPort& operator=(const FrozenPort&) = delete;
    std::uint16_t port() const { return listener_->port(); }

private:
    // Declared first, because the constructor listens on it, and so destroyed last, after the
    // listener and the streams that came from it.
    std::shared_ptr<AsioNetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
    std::unique_ptr<LoopbackListener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<TCPStream>> held_;
};

// The real road through the relay with the worker's end missing: no relay, a relay whose certificate this
// machine does not trust, a relay that drops the connection attempt, one that takes it and then says nothing, a
// relay where no relay worker waits, and a relay worker whose SSH server never speaks. Each says which worker,
// which relay and what to check, the last four after the (here shortened) limit on the SSH handshake; and the
// same in a few words.
TEST(NodeConnectionThroughTheRelay, AWorkerOutOfReachSaysWhyByName) {
    testing::trustedTestAuthority();
    ScratchFolder coordinator;
    // No server in this test presents this key. The pin file just has to hold a valid one, since a
    // call fails on a bad pin before it connects.
    const Ed25519PrivateKey hostKey = Ed25519PrivateKey::generate();
    writeWholeFile(coordinator.file("worker-b-host.pub"),
                   openSSHPublicKeyLine(ed25519SSHPublicKey(hostKey.publicKey())) + "\n");
    ScratchFolder folder;
    // An authority of the test's own that is not added to the trusted ones, so the certificate of
    // the relay using it cannot be verified.
    testing::TestCertificateAuthority stranger(folder.path(), "stranger-ca");
    testing::TestRelay::Options untrusted;
    untrusted.authority = &stranger;
    testing::TestRelay strangerRelay(untrusted);
    testing::TestRelay relay;
    const testing::SilentPort silent;
    const FrozenPort frozen;
    const std::uint16_t nowhere = testing::unusedLoopbackPort();
    const auto at = [](std::uint16_t port) { return "localhost:" + std::to_string(port); };
    // A relay worker that hands every coordinator to an SSH server that never speaks.
    const std::string handedPairID = RelayPairing::newPairID();
    const RelayPairing handed("localhost", relay.port(), handedPairID);
    // Serves on a thread and a loop of its own until it is asked to stop, while the cases below
    // run on the test's thread. The frozen port is given to it as the SSH server's port.
    std::jthread relayWorker([&](std::stop_token stop) {
        AsioNetworkLoop loop;
        RelayWorker::serve(handed, frozen.port(), {}, stop, loop);
    });
    // Waits until the relay knows this worker. If the last case ran earlier, it would report that
    // no relay worker waits.
    ASSERT_TRUE(relay.waitForWaiting(handedPairID, "worker", 1));
    struct Case {
        std::uint16_t port;
        std::string text;
        std::string cause;
        // A new id for each case that names none, so no relay worker waits on it. Just the last
        // case uses the id the relay worker above serves.
        std::string pairID = RelayPairing::newPairID();
    };
    // The first four fail on the way to the relay, before a pipe to a worker exists. The last two
    // use the same working relay and differ in the pair id, which decides whether a relay worker
    // takes the connection.
    const Case cases[] = {
        {nowhere,
         "worker-b could not be reached through the relay: " + at(nowhere) +
             " refused the connection or could not be reached (Connection refused): check the relay host in "
             "~/.harbinode/relay-host and that harbinode-relay is running there.",
         "the relay at localhost refused the connection"},
        {strangerRelay.port(),
         "worker-b could not be reached through the relay: The relay's TLS certificate was not accepted for localhost "
         "(unable to get local issuer certificate): check that the certificate is for localhost and that the CA that "
         "signed it is in this machine's system trust store (README, On real machines, step 2).",
         "the relay's TLS certificate was not accepted"},
        {silent.port(),
         "worker-b could not be reached through the relay: " + at(silent.port()) +
             " refused the connection or could not be reached (Connection timed out): check the relay host in "
             "~/.harbinode/relay-host and that harbinode-relay is running there.",
         "the relay at localhost could not be reached"},
        {frozen.port(),
         "worker-b could not be reached through the relay: The relay at " + at(frozen.port()) +
             " took the connection but did not finish the secure connection in time: check that harbinode-relay is "
             "running there and answering.",
         "the relay at localhost did not finish the secure connection"},
        {relay.port(),
         "worker-b did not answer within 1 s through the relay at localhost: check that `harbinode relay-worker` is "
         "running there and waits on this pairing's id. Nothing was sent.",
         "no relay worker of its pairing waits at the relay at localhost"},
        {relay.port(),
         "worker-b did not answer within 1 s through the relay at localhost: its relay worker took the connection, "
         "but the SSH session was not set up; check that the SSH server on worker-b is running and answering. "
         "Nothing was sent.",
         "its SSH server did not set up the session", handedPairID},
    };
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        // The SSH client and the network loop are the real ones here. The clock is still a manual
        // one, so it cannot be what ends a call that hangs.
        NodeConnectionServices services(std::make_shared<LibsshConnector>(), std::make_shared<AsioNetworkLoop>(),
                                        std::make_shared<ManualClock>(800000000.5));
        // One second in place of the usual 20, which is also the number the last two messages
        // give.
        services.setupTimeoutSeconds = 1;
        // Takes the place of port 8443. The host stays "localhost", as the coordinator's folder
        // has no relay-host file.
        services.relayPort = c.port;
        const NodeConnection connection(node("ana@worker-b.relay", c.pairID), coordinator.path(), services);
        const auto started = std::chrono::steady_clock::now();
        try {
            connection.send(TmuxOperation::observePanes(), "build", "main", std::nullopt, std::nullopt, "mac-a", owner);
            ADD_FAILURE() << "the call went through";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
            EXPECT_EQ(failureCause(std::current_exception()), c.cause);
        }
        // Leaves room above the one-second limit and still fails for a case that waited for the
        // usual 20 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // The certificate is refused while the secure connection is being set up, so no hello with a
    // pair id reached that relay.
    EXPECT_TRUE(strangerRelay.hellos().empty());
    // The call's coordinator pipe does not stay waiting at the relay after it.
    for (const auto& hello : relay.hellos()) {
        // Waits for the count to fall to 0 and does not read it once, as the relay may notice the
        // closed connection a little later.
        EXPECT_TRUE(relay.waitForWaiting(hello.pairID, "coordinator", 0));
    }
    // Ends serve(), so the thread can finish. It is declared after the relay and the frozen port
    // and is therefore joined before those two are destroyed.
    relayWorker.request_stop();
}

}  // namespace
}  // namespace harbinode
