// The pairing model on the real road, inside a private network (the relay on 8443, sshd on 127.0.0.1:22) with
// private mounts: the worker model sends /etc/ssh/ssh_host_ed25519_key.pub, so the test binds the key of its
// own sshd over that path for this run only. A coordinator model pairs with a worker model, the worker turns
// "Take jobs" on, and the coordinator's connection from its registry looks at a pane of the worker's tmux
// through the relay. The readiness probe on port 22 itself: refused at once, dropped handshakes at 2 seconds.
#include "HarbinodeAppTests/Model/PairingFixture.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SilentPort.hpp"
#include "Support/SshdServer.hpp"

#include <unistd.h>

#include <future>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::PrivateNetworkOptions;
using testing::runEventsUntil;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::TestAccount;
using Kind = PairingStep::Kind;
namespace fs = std::filesystem;

// Binds `source` over `target` in this process's private mount namespace.
void bindOver(const std::string& source, const std::string& target) {
    ProcessRequest request;
    request.executable = "/usr/bin/mount";
    request.arguments = {"--bind", source, target};
    request.stderrMode = StderrMode::capture;
    request.timeout = 10s;
    const ProcessResult result = SystemProcessRunner().run(request);
    ASSERT_TRUE(result.succeeded()) << result.errorOutput;
}

// The worker's files were written by this test's process; on a worker its own account writes them.
void giveHomeTo(const TestAccount& account) {
    ASSERT_EQ(::lchown(account.home.c_str(), account.uid, account.gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(account.home))
        ASSERT_EQ(::lchown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
}

class PairingModelRoad : public testing::ModelFixture {
protected:
    static PrivateNetworkOptions privateNetwork() {
        PrivateNetworkOptions options;
        options.privateMounts = true;
        return options;
    }

    PairingModel::Services pairingServices(std::optional<std::string> name) {
        PairingModel::Services s;
        s.network = std::make_shared<AsioNetworkLoop>();
        s.notifier = std::make_shared<Notifier>(center);
        s.clock = clock;
        s.homeFolder = scratch.path();
        s.localName = [name] { return name; };
        s.environment = {{"PATH", "/usr/bin:/bin"}};
        return s;
    }
};

TEST_F(PairingModelRoad, TakeJobsLetsThePairedCoordinatorLookAtAPaneThroughTheRelay) {
    HARBINODE_REQUIRE_OR_SKIP(testing::sshdUnavailableReason());
    if (!testing::insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork(privateNetwork());
    testing::trustedTestAuthority();

    SshdServer::Options sshdOptions;
    sshdOptions.port = NodeConnection::kDirectSSHPort;
    sshdOptions.ownAccountShell = "/bin/sh";
    sshdOptions.authorizedKeysFile = "%h/.ssh/authorized_keys";
    SshdServer server(sshdOptions);
    const TestAccount& account = server.account();
    const std::string agent = server.installAgent();
    ASSERT_TRUE(fs::exists(PairingModel::kHostKeyPath)) << "the SSH server's host key file is missing";
    ScratchFolder keys;
    testing::writeWholeFile(keys.file("host.pub"), server.hostKeyLine() + " root@build-box\n");
    bindOver(keys.file("host.pub"), PairingModel::kHostKeyPath);

    testing::TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    testing::TestRelay relay(relayOptions);

    // The coordinator: this fixture's menu-bar model. The worker: the account's own data folder and home.
    make();
    processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));
    PairingModel coordinator(*model, pairingServices("Studio"));
    MenuBarModel workerMenuBar(account.home + "/.harbinode", services());
    PairingModel::Services workerServices = pairingServices("Build Box");
    workerServices.homeFolder = account.home;
    workerServices.agentPath = agent;
    workerServices.loginName = account.name;
    PairingModel worker(workerMenuBar, workerServices);

    bool taken = false;
    bool added = false;
    ASSERT_TRUE(worker.startTakingJobs([&] { taken = true; }));
    const std::string code = worker.takeStep.get().as<PairingStep::ShowingCode>()->code;
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());
    ASSERT_TRUE(coordinator.addMac(code, {PairingModel::kObservePanes}, owner, [&] { added = true; }));
    ASSERT_TRUE(runEventsUntil([&] { return worker.takeStep.get().kind() == Kind::confirmCheck; }, 20s));
    ASSERT_TRUE(runEventsUntil([&] { return coordinator.addStep.get().kind() == Kind::confirmCheck; }, 20s));
    worker.answer(true);
    coordinator.answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return worker.takeStep.get().kind() == Kind::approveCapabilities; }, 20s));
    worker.answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return taken && added; }, 30s));
    ASSERT_EQ(worker.takeStep.get().kind(), Kind::finished) << worker.takeStep.get().note();
    ASSERT_EQ(coordinator.addStep.get().kind(), Kind::finished) << coordinator.addStep.get().note();
    EXPECT_EQ(worker.remoteLoginOn.get(), true);  // sshd answers on 22
    // The worker's app reads its own pair file, as its owner; this test's app is root's, so it reads it before the
    // home is given to the account that sshd and tmux run as.
    worker.setAcceptingJobs(true);
    ASSERT_TRUE(worker.acceptingJobs.get());
    giveHomeTo(account);

    // A session on the worker for the coordinator to look at.
    const ProcessResult session =
        server.runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "paired", "-n", "main"});
    ASSERT_TRUE(session.succeeded()) << session.errorOutput;
    ASSERT_EQ(model->nodes.get().size(), 1u);
    const Node node = model->nodes.get().front();
    ASSERT_TRUE(node.relayPairID());
    ASSERT_TRUE(relay.waitForWaiting(*node.relayPairID(), "worker", 1));

    // The coordinator's next call, from what its pairing wrote; the SSH exchange runs off the main thread
    // while the loop takes the worker's note.
    auto look = std::async(std::launch::async, [&] {
        const NodeConnection connection(node, data,
                                        NodeConnectionServices{std::make_shared<LibsshConnector>(),
                                                               std::make_shared<AsioNetworkLoop>(),
                                                               std::make_shared<SystemClock>()});
        return connection.send(TmuxOperation::observePanes(), "paired", "main", std::nullopt, std::nullopt,
                               NodeConnection::localNodeID(data), owner);
    });
    ASSERT_TRUE(runEventsUntil([&] { return look.wait_for(0s) == std::future_status::ready; }, 60s));
    const TmuxCommandAcknowledgement observed = look.get();
    EXPECT_EQ(rawValue(observed.state), rawValue(TmuxCommandState::completed)) << observed.message << "\n"
                                                                               << server.log();
    ASSERT_TRUE(observed.observation && observed.observation->topology());
    EXPECT_EQ(observed.observation->topology()->panes().at(0).pane.session().value(), "paired");

    ASSERT_TRUE(runEventsUntil([&] { return !center->posted.empty(); }));
    EXPECT_EQ(center->posted[0].second.title, "A paired Mac connected");
    ASSERT_TRUE(worker.lastJobNote.get());
    EXPECT_EQ(worker.lastJobNote.get()->rfind(RelayWorker::kJoinedLine, 0), 0u);

    worker.setAcceptingJobs(false);
    relay.stop();  // ends the relay worker's pipe still waiting there
}

TEST_F(PairingModelRoad, ReadinessProbeOnPort22ReadsRefusedAtOnceAndDroppedAtTwoSeconds) {
    if (!testing::insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();
    make();
    PairingModel pairing(*model, pairingServices("Build Box"));

    const auto probe = [&] {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        pairing.checkRemoteLogin([&] { done = true; });
        EXPECT_TRUE(runEventsUntil([&] { return done; }, 10s));
        return std::chrono::steady_clock::now() - start;
    };

    // Nothing on port 22: refused, at once.
    EXPECT_LT(probe(), 1s);
    EXPECT_EQ(pairing.remoteLoginOn.get(), false);

    // Handshakes on 22 dropped, as by a firewall: off once the 2 seconds are up.
    testing::SilentPort silent(NodeConnection::kDirectSSHPort);
    const auto took = probe();
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(pairing.remoteLoginOn.get(), false);
}

}  // namespace
}  // namespace harbinode
