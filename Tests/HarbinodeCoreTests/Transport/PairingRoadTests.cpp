// The whole pairing road: a worker and a coordinator that share only a code meet at the TLS test relay on 8443,
// see one check number, exchange offer and answer and write their files into two homes of their own. Then the
// worker takes jobs on the lasting pair id, a real sshd accepts the coordinator's key through the
// authorized_keys line the worker wrote, and the coordinator's next call, a node connection built from its own
// pairing files, reaches the agent through the relay; the agent grants exactly what the worker's owner allowed.
// It runs inside a private network, where 8443 is free.
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeCore/Transport/PairingFiles.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Worker/WorkerCommand.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::TestAccount;
using testing::TestRelay;
using testing::trustedTestAuthority;
using testing::writeWholeFile;

namespace fs = std::filesystem;

// The worker's files were written by this test; on a worker its own account writes them.
void giveHomeTo(const TestAccount& account) {
    ASSERT_EQ(::lchown(account.home.c_str(), account.uid, account.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(account.home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
    }
}

TEST(PairingRoad, PairedCoordinatorReachesTheAgentWithinWhatTheWorkerAllowed) {
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    trustedTestAuthority();

    // The worker's account and home are this test's own; sshd reads the authorized_keys pairing writes there.
    SshdServer::Options sshdOptions;
    sshdOptions.ownAccountShell = "/bin/sh";
    sshdOptions.authorizedKeysFile = "%h/.ssh/authorized_keys";
    SshdServer server(sshdOptions);
    const TestAccount& worker = server.account();
    const std::string agent = server.installAgent();
    ScratchFolder coordinatorHome;
    const std::string directory = coordinatorHome.file(".harbinode");
    writeWholeFile(coordinatorHome.file(".harbinode/self-id"), "studio-mac\n");
    TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);
    // Both sides read the relay host setting from a folder without one: "localhost", on 8443.
    const PairingRelay meeting{relayHost(coordinatorHome.path())};

    // What each side says of itself.
    const SSHDevelopmentIdentityStore clientKey(directory + "/dev-ssh.key");
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());
    const PairingIdentity coordinatorSide{NodeConnection::localNodeID(directory), "Studio", clientKey.openSSHPublicKey(),
                                          owner.publicKeyRepresentation(), std::nullopt, std::nullopt};
    const PairingIdentity workerSide{"build-box", "Build Box", server.hostKeyLine(), std::nullopt, worker.name, agent};

    // The worker shows a code; its owner compares the number and allows the offer.
    std::promise<PairingCode> shown;
    std::stop_source stopWorker;
    std::string workerNumber;
    WorkerPairingHandshake::Prompts workerPrompts;
    workerPrompts.confirmNumber = [&](const std::string& number, const PairingHello&) {
        workerNumber = number;
        return true;
    };
    workerPrompts.allowOffer = [](const PairingOffer&, const PairingHello&) { return true; };
    auto hosting = std::async(std::launch::async, [&] {
        const PairingCode code = PairingCode::random();
        shown.set_value(code);
        AsioNetworkLoop loop;
        return WorkerPairingHandshake::run(code, workerSide, meeting, loop, workerPrompts, stopWorker.get_token());
    });
    auto code = shown.get_future();
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);

    // The coordinator's owner types it and asks only to look at panes.
    std::string coordinatorNumber;
    CoordinatorPairingHandshake::Prompts coordinatorPrompts;
    coordinatorPrompts.confirmNumber = [&](const std::string& number, const PairingHello&) {
        coordinatorNumber = number;
        return true;
    };
    std::stop_source stopCoordinator;
    auto joining = std::async(std::launch::async, [&] {
        AsioNetworkLoop loop;
        return CoordinatorPairingHandshake::run(code.get().description(), coordinatorSide, {"observe-panes"}, meeting,
                                                loop, coordinatorPrompts, stopCoordinator.get_token());
    });
    if (joining.wait_for(20s) != std::future_status::ready || hosting.wait_for(20s) != std::future_status::ready) {
        stopWorker.request_stop();
        stopCoordinator.request_stop();
        FAIL() << "the pairing did not finish in time";
    }
    const CoordinatorPairingResult joined = joining.get();
    const WorkerPairingResult hosted = hosting.get();
    ASSERT_EQ(joined.end, PairingEnd::paired);
    ASSERT_EQ(hosted.end, PairingEnd::paired);
    EXPECT_EQ(workerNumber, coordinatorNumber);
    EXPECT_EQ(workerNumber.size(), 6u);

    // Each side writes its files: the worker into its account's home (as that account), the coordinator
    // into its data folder.
    WorkerPairingFiles(worker.home, agent).apply(hosted.coordinator, "build-box", hosted.pairID, hosted.allowed);
    giveHomeTo(worker);
    const Node registered = CoordinatorPairingFiles(directory, std::make_shared<SystemClock>())
                                .apply(joined.worker, joined.pairID, joined.capabilities);
    EXPECT_EQ(registered.endpoint(), worker.name + "@build-box.relay");
    EXPECT_EQ(registered.relayPairID(), hosted.pairID);
    EXPECT_EQ(registered.capabilities(), TextSet{"observe-panes"});
    EXPECT_EQ(readWholeFile(worker.home + "/.harbinode/allowed-capabilities"), "observe-panes\n");

    // A session on the worker for the coordinator to look at, on the socket the agent's tmux uses.
    const ProcessResult session =
        server.runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "paired", "-n", "main"});
    ASSERT_TRUE(session.succeeded()) << session.errorOutput;

    // The worker takes jobs on the lasting pair id it stored.
    const RelayPairing lasting(relayHost(worker.home), kRelayPort,
                               trimWhitespaceAndNewlines(readWholeFile(worker.home + "/.harbinode/relay-pair")));
    std::jthread takingJobs([&](std::stop_token stop) {
        AsioNetworkLoop loop;
        RelayWorker::serve(lasting, static_cast<std::uint16_t>(server.port()), [](const std::string&) {}, stop, loop);
    });
    ASSERT_TRUE(relay.waitForWaiting(lasting.pairID(), "worker", 1));

    {
        // The coordinator's next call: a node connection from the registry and the files pairing wrote.
        const auto nodes = PersistentNodeRegistry(directory + "/targets.json").allNodes();
        ASSERT_EQ(nodes.size(), 1u);
        const NodeConnection connection(nodes[0], directory,
                                        NodeConnectionServices{std::make_shared<LibsshConnector>(),
                                                               std::make_shared<AsioNetworkLoop>(),
                                                               std::make_shared<SystemClock>()});
        ASSERT_TRUE(connection.relay());
        const std::string source = NodeConnection::localNodeID(directory);

        const auto observed =
            connection.send(TmuxOperation::observePanes(), "paired", "main", std::nullopt, std::nullopt, source, owner);
        EXPECT_EQ(rawValue(observed.state), rawValue(TmuxCommandState::completed)) << observed.message << "\n"
                                                                                   << server.log();
        ASSERT_TRUE(observed.observation && observed.observation->topology());
        EXPECT_EQ(observed.observation->topology()->panes().at(0).pane.session().value(), "paired");

        // Approved by the owner, yet beyond what the worker's owner allowed.
        const auto typed = connection.send(TmuxOperation::send("echo not allowed"), "paired", "main", std::nullopt,
                                           std::nullopt, source, owner);
        EXPECT_EQ(rawValue(typed.state), rawValue(TmuxCommandState::blocked));
        EXPECT_EQ(typed.message, kAccessExceedsGrantDenial);

        // A folder the transport itself accepts, so the refusal is the agent's.
        const std::string folder = worker.home + "/.harbinode/snapshots/app-0123456789abcdef0123456789abcdef01234567";
        ASSERT_TRUE(WorkerCommand::isSnapshotDirectory(folder));
        try {
            connection.uploadArchive(bytesOf(std::string(1024, '\0')), folder);
            ADD_FAILURE() << "the upload was accepted";
        } catch (const SSHCapabilityTransportError& error) {
            EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
        }
        EXPECT_FALSE(fs::exists(worker.home + "/.harbinode/snapshots"));
    }

    takingJobs.request_stop();
    relay.stop();
    takingJobs.join();
}

}  // namespace
}  // namespace harbinode
