/*
 * Sets up a worker and a coordinator's data folder on one machine, so tests can drive the
 * coordinator's connection code against a real sshd. The constructor starts the parts in the order
 * they depend on each other: sshd and agent, the keys, then, when relayed, the relay and the loop
 * that waits there. node() and connection() describe that setup to the code under test, while
 * present() goes round NodeConnection and sends one finished envelope itself. The relay loop runs
 * on its own thread and shares relayLog_ with the test under mutex_.
 */
#include "Support/WorkerRoad.hpp"

#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeLink/RelayLocalPort.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "Support/TestRelay.hpp"

#include <stdexcept>

namespace harbinode::testing {

WorkerRoad::WorkerRoad(Route route, SshdServer::Options options) : route_(route) {
    // A direct node record carries an address without a port, so sshd has to listen on the fixed
    // direct port, whatever port the caller's options name.
    if (route == Route::direct) options.port = NodeConnection::kDirectSSHPort;
    server_ = std::make_unique<SshdServer>(options);
    agent_ = server_->installAgent();
    server_->writeWorkerFiles();

    writeWholeFile(coordinator_.file(std::string(kTestWorkerID) + "-host.pub"), server_->hostKeyLine() + "\n");
    // present() later reads the private key from the same dev-ssh.key, so the key authorized here
    // is the one that logs in.
    const std::string clientKey = SSHDevelopmentIdentityStore(coordinator_.file("dev-ssh.key")).openSSHPublicKey();
    server_->authorize(clientKey, agent_ + " --forced", "harbinode-coordinator");

    if (route == Route::relayed) {
        trustedTestAuthority();
        TestRelay::Options relayOptions;
        relayOptions.port = kRelayPort;
        relay_ = std::make_unique<TestRelay>(relayOptions);
        pairID_ = RelayPairing::newPairID();
        const RelayPairing pairing(relayHostInDataFolder(coordinator_.path()), kRelayPort, pairID_);
        const auto sshPort = static_cast<std::uint16_t>(server_->port());
        relayWorker_ = std::jthread([this, pairing, sshPort](std::stop_token stop) {
            AsioNetworkLoop loop;
            RelayWorker::serve(
                pairing, sshPort,
                [this](const std::string& line) {
                    std::lock_guard lock(mutex_);
                    relayLog_.push_back(line);
                },
                stop, loop);
        });
        if (!relay_->waitForWaiting(pairID_, "worker", 1)) {
            // A throwing constructor skips the destructor, and the jthread's own join could wait
            // on a loop still held by its open waiting at the relay. Loop and relay are therefore
            // stopped before the throw.
            stopRelay();
            throw std::runtime_error("the relay worker did not reach the relay");
        }
    }
}

void WorkerRoad::stopRelay() {
    // Returns at once on the direct route, where relay_ is null, and after an earlier call, so the
    // destructor can follow a test's own stopRelay().
    if (!relayWorker_.joinable()) return;
    relayWorker_.request_stop();
    // The loop's open waiting at the relay ends when the relay goes.
    relay_->stop();
    relayWorker_.join();
}

WorkerRoad::~WorkerRoad() {
    stopRelay();
    for (const std::string& path : removals_) server_->removeFromHome(path);
}

Node WorkerRoad::node() const {
    if (route_ == Route::direct) {
        return Node(kTestWorkerID, "Test worker", server_->account().name + "@127.0.0.1", WorkRole::builder, TextSet{},
                    NodeStatus::reachable, std::nullopt, std::nullopt, agent_);
    }
    return Node(kTestWorkerID, "Test worker", server_->account().name + "@" + kTestWorkerID + ".relay",
                WorkRole::builder, TextSet{}, NodeStatus::reachable, std::nullopt, pairID_, agent_);
}

NodeConnection WorkerRoad::connection() const {
    return connection(NodeConnectionServices{std::make_shared<LibsshConnector>(), std::make_shared<AsioNetworkLoop>(),
                                             std::make_shared<SystemClock>()});
}

NodeConnection WorkerRoad::connection(NodeConnectionServices services) const {
    return NodeConnection(node(), coordinator_.path(), std::move(services));
}

TmuxCommandAcknowledgement WorkerRoad::present(const TmuxCommandEnvelope& envelope) const {
    const auto sendOn = [&](const std::string& host, int port) {
        const SSHCapabilityTransport transport(
            SSHTarget::make(host, port, server_->account().name, agent_, agent_), SSHHostKeyPin::make(server_->hostKeyLine()),
            SSHDevelopmentIdentityStore(coordinator_.file("dev-ssh.key")).privateKey(), std::make_shared<LibsshConnector>(),
            NodeConnection::kFramePayloadBytes, NodeConnection::kResponseTimeoutSeconds);
        return transport.send(envelope);
    };
    if (route_ == Route::direct) return sendOn(server_->host(), server_->port());
    // The local port has to outlive the send, as the SSH session runs through it; it stays in
    // scope until sendOn has its answer.
    RelayLocalPort port(RelayPairing(relayHostInDataFolder(coordinator_.path()), kRelayPort, pairID_),
                        std::make_shared<AsioNetworkLoop>());
    return sendOn(NodeConnection::kRelayedHost, port.port());
}

void WorkerRoad::narrowJobWindows(int columns) {
    const std::string width = std::to_string(columns);
    // The -x width shapes the first window and default-size the ones opened later: 40 columns give
    // 40x24. If hbn-jobs already exists, new-session fails and the loop throws.
    const std::vector<std::vector<std::string>> steps = {
        {"tmux", "new-session", "-d", "-s", "hbn-jobs", "-n", "main", "-x", width, "-y", "24"},
        {"tmux", "set-option", "-t", "=hbn-jobs:", "default-size", width + "x24"},
    };
    for (const auto& step : steps) {
        const ProcessResult result = server_->runAsAccount(step);
        if (!result.succeeded()) throw std::runtime_error("tmux " + step[1] + " failed: " + result.errorOutput);
    }
}

std::string WorkerRoad::jobPanes() const {
    const ProcessResult windows = server_->runAsAccount({"tmux", "list-windows", "-t", "=hbn-jobs:", "-F", "#{window_name}"});
    // A tmux failure becomes part of the text instead of an exception, so the message of a failed
    // expectation can still be printed.
    if (!windows.succeeded()) return "(no job session: " + windows.errorOutput + ")";
    std::string shown;
    for (const std::string_view name : nonEmptyLines(windows.output)) {
        const ProcessResult capture =
            server_->runAsAccount({"tmux", "capture-pane", "-p", "-t", "=hbn-jobs:=" + std::string(name), "-S", "-200"});
        shown += "--- window " + std::string(name) + "\n" + (capture.succeeded() ? capture.output : capture.errorOutput);
    }
    return shown;
}

void WorkerRoad::removeAtEnd(const std::string& path) { removals_.push_back(path); }

void WorkerRoad::removeSnapshotAtEnd(const std::string& folder) {
    removeAtEnd(folder);
    removeAtEnd(folder + ".lock");
}

std::vector<std::string> WorkerRoad::relayLog() const {
    // The loop's thread may be appending, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return relayLog_;
}

}  // namespace harbinode::testing
