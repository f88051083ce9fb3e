// The whole relayed road: the coordinator's SSH transport connects to a loopback relay port, the TLS test relay
// joins it to a worker's relay loop, which hands the pipe to a real sshd whose forced command is the agent,
// and an approved observe-panes comes back from real tmux. The core is linked here only for the transport.
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeLink/RelayLocalPort.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::approvedEnvelope;
using testing::kTestWorkerID;
using testing::paneCommand;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::TestRelay;
using testing::trustedTestAuthority;

TEST(RelayRoad, ApprovedObservePanesThroughRelaySshdAgentAndTmux) {
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    trustedTestAuthority();

    SshdServer server;
    const std::string agent = server.installAgent();
    server.writeWorkerFiles();
    const auto clientKey = Ed25519PrivateKey::generate();
    server.authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey.publicKey())), agent + " --forced",
                     "harbinode-mac-a");

    TestRelay relay;
    const RelayPairing pairing("localhost", relay.port(), RelayPairing::newPairID());

    std::mutex logMutex;
    std::vector<std::string> log;
    std::promise<void> served;
    auto finished = served.get_future();
    std::jthread worker([&](std::stop_token stop) {
        AsioNetworkLoop loop;
        RelayWorker::serve(
            pairing, static_cast<std::uint16_t>(server.port()),
            [&](const std::string& line) {
                std::lock_guard lock(logMutex);
                log.push_back(line);
            },
            stop, loop);
        served.set_value();
    });
    ASSERT_TRUE(relay.waitForWaiting(pairing.pairID(), "worker", 1));

    {
        RelayLocalPort port(pairing, std::make_shared<AsioNetworkLoop>());
        const auto target = SSHTarget::make("127.0.0.1", port.port(), server.account().name, agent, agent);
        const SSHCapabilityTransport transport(target, SSHHostKeyPin::make(server.hostKeyLine()), clientKey,
                                               std::make_shared<LibsshConnector>());
        const auto envelopeFor = [](TmuxOperation operation) {
            return approvedEnvelope(paneCommand("relay-road", "main", std::move(operation)), "mac-a", kTestWorkerID,
                                    testOwnerApprovalKey());
        };

        const auto ensured = transport.send(envelopeFor(TmuxOperation::ensureSession()));
        EXPECT_EQ(rawValue(ensured.state), rawValue(TmuxCommandState::completed)) << ensured.message << "\n" << server.log();

        const auto observed = transport.send(envelopeFor(TmuxOperation::observePanes()));
        EXPECT_EQ(rawValue(observed.state), rawValue(TmuxCommandState::completed)) << observed.message;
        EXPECT_EQ(observed.message, "pane topology observed.");
        ASSERT_TRUE(observed.observation && observed.observation->topology());
        const auto& panes = observed.observation->topology()->panes();
        ASSERT_EQ(panes.size(), 1u);
        EXPECT_EQ(panes[0].pane.session().value(), "relay-road");
        EXPECT_EQ(panes[0].pane.window().value(), "main");
        port.close();
    }

    {
        // One line per SSH connection, each logged once its splice had started.
        std::lock_guard lock(logMutex);
        EXPECT_EQ(log, std::vector<std::string>(2, "joined a coordinator; handed the pipe to local SSH"));
    }
    // The worker is back at the relay; it leaves when the relay goes.
    EXPECT_TRUE(relay.waitForWaiting(pairing.pairID(), "worker", 1));
    worker.request_stop();
    relay.stop();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
    // Both SSH connections are over, so every pipe has been torn down with them.
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

}  // namespace
}  // namespace harbinode
