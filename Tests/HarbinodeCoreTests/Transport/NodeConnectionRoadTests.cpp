// Node connections over the whole road to a real worker: sshd with the agent as the forced command, tmux behind
// it, bsdtar unpacking snapshots into the test account's home; straight to port 22, or through the TLS test
// relay on 8443 and a relay worker loop. Both run inside a private network, where those ports are free.
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/GitRepository.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/SshdServer.hpp"
#include "Support/WorkerRoad.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <sys/stat.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::connectionInHandshake;
using testing::expectToPassInPrivateNetwork;
using testing::GitRepository;
using testing::insidePrivateNetwork;
using testing::RawSocket;
using testing::readWholeFile;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::uniqueRepositoryName;
using testing::WorkerRoad;
using testing::writeWholeFile;

std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every kind of call once, as a coordinator makes them.
void travelTheRoad(WorkerRoad& road) {
    const NodeConnection connection = road.connection();
    const CapabilityApprovalSigner owner(testOwnerApprovalKey());
    const auto send = [&](TmuxOperation operation, const std::string& window,
                          std::optional<TmuxPaneIndex> index = std::nullopt, std::optional<TmuxPaneID> id = std::nullopt) {
        return connection.send(operation, "road", window, index, id, NodeConnection::localNodeID(road.coordinatorFolder()),
                               owner);
    };

    const auto ensured = send(TmuxOperation::ensureSession(), "main");
    EXPECT_EQ(rawValue(ensured.state), "completed") << ensured.message << "\n" << road.server().log();
    const auto opened = send(TmuxOperation::newWindow(), "jobs");
    EXPECT_EQ(rawValue(opened.state), "completed") << opened.message;

    const auto observed = send(TmuxOperation::observePanes(), "main");
    EXPECT_EQ(rawValue(observed.state), "completed") << observed.message;
    ASSERT_TRUE(observed.observation && observed.observation->topology());
    const auto& panes = observed.observation->topology()->panes();
    ASSERT_EQ(panes.size(), 2u);
    EXPECT_EQ(panes[0].pane.window().value(), "jobs");
    EXPECT_EQ(panes[1].pane.window().value(), "main");

    const auto captured = send(TmuxOperation::capturePane(TmuxCaptureLineLimit(200)), "jobs", panes[0].pane.index(), panes[0].id);
    EXPECT_EQ(rawValue(captured.state), "completed") << captured.message;
    ASSERT_TRUE(captured.observation && captured.observation->output());
    EXPECT_EQ(captured.observation->output()->pane.window().value(), "jobs");

    const NodeLoadReport report = connection.loadReport();
    EXPECT_GT(report.cpuCount, 0);
    EXPECT_NEAR(report.collectedAt, nowTimestamp(), 120);

    // A commit of a repository lands in the account's snapshot folder with only what was committed.
    GitRepository repository(uniqueRepositoryName("road"));
    writeWholeFile(repository.file("Package.swift"), "// committed\n");
    writeWholeFile(repository.file("Sources/App/main.swift"), "print(1)\n");
    repository.commitAll("first");
    writeWholeFile(repository.file("Package.swift"), "// changed\n");
    writeWholeFile(repository.file("notes.txt"), "untracked\n");
    SystemProcessRunner git;
    const CommitSnapshot snapshot = CommitSnapshot::head(repository.path(), git);
    const std::string folder = snapshot.remoteDirectory(road.server().account().name);
    ASSERT_EQ(folder, road.server().account().home + "/.harbinode/snapshots/" + repository.path().substr(
                                                          repository.path().rfind('/') + 1) + "-" + snapshot.commit());
    road.removeSnapshotAtEnd(folder);
    snapshot.upload(connection, git);
    EXPECT_EQ(filesUnder(folder), (std::vector<std::string>{"Package.swift", "Sources/App/main.swift"}));
    EXPECT_EQ(readWholeFile(folder + "/Package.swift"), "// committed\n");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, road.server().account().uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

class NodeConnectionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    }
};

TEST_F(NodeConnectionRoad, StraightToSshdOnPort22) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::direct);
    travelTheRoad(road);
}

TEST_F(NodeConnectionRoad, ThroughTheRelayAndARelayWorker) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    {
        WorkerRoad road(WorkerRoad::Route::relayed);
        travelTheRoad(road);
        // One joined pipe per call: four commands, the load report and the upload.
        EXPECT_EQ(road.relayLog(), std::vector<std::string>(6, "joined a coordinator; handed the pipe to local SSH"));
    }
    // Every relay port and pipe of those calls has been torn down with them.
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST_F(NodeConnectionRoad, ARefusingWorkerAnswersAndAWrongHostKeyIsUntrusted) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::direct);
    const NodeConnection connection = road.connection();

    // The worker pinned the test owner's key; an approval signed by another owner is refused there, and the
    // refusal comes back as the worker's answer.
    const CapabilityApprovalSigner otherOwner(Ed25519PrivateKey::generate());
    const auto refused = connection.send(TmuxOperation::ensureSession(), "road", "main", std::nullopt, std::nullopt,
                                         "mac-a", otherOwner);
    EXPECT_EQ(rawValue(refused.state), "blocked");
    EXPECT_EQ(refused.message, "The worker cannot verify the owner approval signature.");

    writeWholeFile(connection.hostKeyPath(), road.server().otherHostKeyLine() + "\n");
    try {
        connection.loadReport();
        FAIL() << "a worker with another host key was trusted";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::untrustedHost);
    }
}

// Straight, the busy server by its address; through the relay, by the worker's id, with its relay worker that
// took the connection and the SSH server behind it to check.
TEST_F(NodeConnectionRoad, ABusyServerSaysSoNamingTheRoute) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    SshdServer::Options busy;
    busy.maxStartups = "1:100:1";
    const std::pair<WorkerRoad::Route, std::string> routes[] = {
        {WorkerRoad::Route::direct,
         "127.0.0.1's SSH server closed the connection before the session started (it may be refusing new connections "
         "while busy); nothing was sent."},
        {WorkerRoad::Route::relayed,
         "worker-test's relay worker could not hand the connection to its SSH server, or that server closed it: check "
         "that the SSH server is running on worker-test (`harbinode relay-worker` there says which). Nothing was "
         "sent."}};
    for (const auto& [route, text] : routes) {
        WorkerRoad road(route, busy);
        const NodeConnection connection = road.connection();
        {
            // Another call in its handshake holds the server's one unauthenticated slot.
            const std::optional<RawSocket> other = connectionInHandshake(road.server());
            ASSERT_TRUE(other) << road.server().log();
            try {
                connection.loadReport();
                ADD_FAILURE() << text << ": a busy server answered";
            } catch (const SSHSessionNotStartedError& error) {
                EXPECT_EQ(std::string(error.what()), text);
            }
        }
        // Once the server has room, the same call goes through.
        std::optional<NodeLoadReport> report;
        for (int attempt = 0; attempt < 50 && !report; ++attempt) {
            try {
                report = connection.loadReport();
            } catch (const SSHSessionNotStartedError&) {
                std::this_thread::sleep_for(200ms);
            }
        }
        EXPECT_TRUE(report) << text;
    }
}

}  // namespace
}  // namespace harbinode
