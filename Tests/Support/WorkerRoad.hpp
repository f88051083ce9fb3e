#pragma once
// A worker reachable the way a coordinator reaches a paired one, for tests and benchmarks that run inside a private
// network (Support/PrivateNetwork): the test account behind a real sshd whose forced command is the built agent,
// a coordinator data folder holding the worker's pinned host key and a client key the worker accepts, and
// either the direct route (sshd on 127.0.0.1:22) or the relayed one (the TLS test relay on 127.0.0.1:8443 and a
// relay worker loop handing each joined pipe to sshd).
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbinode::testing {

class TestRelay;

class WorkerRoad {
public:
    enum class Route { direct, relayed };

    // Throws std::runtime_error when a part does not start. The server's options, the port aside, are `server`.
    explicit WorkerRoad(Route route, SshdServer::Options server = {});
    // Stops the relay loop and the relay, and removes what removeAtEnd named.
    ~WorkerRoad();
    WorkerRoad(const WorkerRoad&) = delete;
    WorkerRoad& operator=(const WorkerRoad&) = delete;

    Route route() const { return route_; }
    SshdServer& server() { return *server_; }
    const std::string& coordinatorFolder() const { return coordinator_.path(); }
    const std::string& agent() const { return agent_; }

    // The worker's registry record: id "worker-test", the account at 127.0.0.1, or at "worker-test.relay" with
    // the relay pair id.
    Node node() const;
    // With the real services: libssh, a network loop for the relay port, the system clock.
    NodeConnection connection() const;
    NodeConnection connection(NodeConnectionServices services) const;
    // Delivers this envelope as it stands, approval and all, over the road's route in one SSH exec of its own
    // (a coordinator's connection signs a new approval for every call). The transport's errors pass through.
    TmuxCommandAcknowledgement present(const TmuxCommandEnvelope& envelope) const;

    // Opens the job session ("hbn-jobs") on the worker's tmux ahead of a job, its windows `columns` wide, as
    // when the owner has attached to it from a narrow terminal. Throws std::runtime_error when tmux refuses.
    void narrowJobWindows(int columns);
    // What each window of the job session shows, its last 200 rows of history too, each headed by the window's
    // name: what a failed expectation about a job prints.
    std::string jobPanes() const;

    // A path in the test account's home, removed when the road ends (the home is shared by every test).
    void removeAtEnd(const std::string& path);
    // A snapshot folder and the lock file the agent keeps beside it.
    void removeSnapshotAtEnd(const std::string& folder);
    // Lines the relay worker loop logged.
    std::vector<std::string> relayLog() const;
    // Stops the relay worker loop and the relay: the relayed route is gone from here on.
    void stopRelay();

private:

    Route route_;
    ScratchFolder coordinator_;
    std::unique_ptr<SshdServer> server_;
    std::string agent_;
    std::unique_ptr<TestRelay> relay_;
    std::string pairID_;
    mutable std::mutex mutex_;
    std::vector<std::string> relayLog_;
    std::jthread relayWorker_;
    std::vector<std::string> removals_;
};

}  // namespace harbinode::testing
