// The build-and-test job end to end: a commit of one of our small Swift packages is uploaded to the test account
// through sshd and the agent, `swift test` runs in a tmux window there, and the job watches it and reads the
// result. /usr/bin/swift is the real toolchain where one is installed, else our fake (the output says which).
#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include "Support/GitRepository.hpp"
#include "Support/Pattern.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SshdServer.hpp"
#include "Support/SwiftToolchain.hpp"
#include "Support/WorkerRoad.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::matchesPattern;
using testing::crashedTestProcessPattern;
using testing::expectToPassInPrivateNetworkWithSwift;
using testing::GitRepository;
using testing::insidePrivateNetwork;
using testing::sshdUnavailableReason;
using testing::swiftInUse;
using testing::testOwnerApprovalKey;
using testing::uniqueRepositoryName;
using testing::usesFakeSwift;
using testing::WorkerRoad;
using testing::xctestResultLinePattern;

struct Ran {
    std::vector<std::string> progress;
    SwiftTestSummary summary;
    std::string name;
    std::string shortCommit;
};

// Commits the fixture package `variant` in a repository of a fresh name and runs the job on it.
Ran runJob(WorkerRoad& road, const std::string& variant) {
    GitRepository repository(uniqueRepositoryName("tally-" + variant));
    repository.copyIn(std::string(HARBINODE_SOURCE_DIR) + "/Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/" + variant);
    repository.commitAll("the package");

    auto runner = std::make_shared<SystemProcessRunner>();
    const CommitSnapshot snapshot = CommitSnapshot::head(repository.path(), *runner);
    road.removeSnapshotAtEnd(snapshot.remoteDirectory(road.server().account().name));

    const RemoteSwiftTestJob job(snapshot, std::make_shared<NodeConnection>(road.connection()), "mac-a",
                                 CapabilityApprovalSigner(testOwnerApprovalKey()), std::make_shared<SystemClock>(),
                                 runner);
    Ran ran{{}, {}, snapshot.name(), snapshot.shortCommit()};
    // A short poll keeps the test quick; the callers poll every 10 seconds.
    ran.summary = job.run(240s, 1s, [&](const std::string& line) {
        std::cout << "  progress: " << line << std::endl;
        ran.progress.push_back(line);
    });
    std::cout << "  summary: " << writeJson(ran.summary.toJson(), kWireDefault) << std::endl;
    return ran;
}

void expectTheProgressOf(const Ran& ran) {
    ASSERT_GE(ran.progress.size(), 2u);
    EXPECT_EQ(ran.progress[0], "Copying " + ran.name + " @ " + ran.shortCommit + " to worker-test");
    EXPECT_EQ(ran.progress[1], "Starting swift test on worker-test");
    std::size_t running = 0;
    for (std::size_t i = 2; i < ran.progress.size(); ++i) {
        // The toolchain's programs in front of the window while it builds and tests; never a shell.
        EXPECT_TRUE(matchesPattern(ran.progress[i], "Running on worker-test: swift[a-z-]*")) << ran.progress[i];
        ++running;
    }
    // A real build takes seconds, so the job sees it run; our fake is over before the first poll.
    if (!usesFakeSwift()) {
        EXPECT_GT(running, 0u);
    }
}

class RemoteSwiftTestJobRoad : public ::testing::Test {
protected:
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        if (!insidePrivateNetwork()) {
            std::cout << swiftInUse() << std::endl;
        }
    }
};

TEST_F(RemoteSwiftTestJobRoad, APassingPackageThroughTheRelayPassesWithItsCounts) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    const Ran ran = runJob(road, "passing");
    expectTheProgressOf(ran);
    EXPECT_TRUE(ran.summary.passed);
    EXPECT_EQ(ran.summary.testsExecuted, 2);
    EXPECT_EQ(ran.summary.failures, 0);
    EXPECT_TRUE(matchesPattern(ran.summary.headline, xctestResultLinePattern("2 tests", "0 failures"))) << ran.summary.headline;
}

TEST_F(RemoteSwiftTestJobRoad, AFailingXCTestFailsTheJob) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const Ran ran = runJob(road, "failing-xctest");
    expectTheProgressOf(ran);
    EXPECT_FALSE(ran.summary.passed);
    EXPECT_EQ(ran.summary.testsExecuted, 3);
    EXPECT_EQ(ran.summary.failures, 1);
    EXPECT_TRUE(matchesPattern(ran.summary.headline, xctestResultLinePattern("3 tests", "1 failure"))) << ran.summary.headline;
}

TEST_F(RemoteSwiftTestJobRoad, ATestProcessThatCrashesAfterAPassingSuiteFailsTheJob) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const Ran ran = runJob(road, "crashing");
    expectTheProgressOf(ran);
    EXPECT_FALSE(ran.summary.passed);
    // The counts of the suite that finished; swift's own line about the test process as headline.
    EXPECT_EQ(ran.summary.testsExecuted, 2);
    EXPECT_EQ(ran.summary.failures, 0);
    EXPECT_TRUE(matchesPattern(ran.summary.headline, crashedTestProcessPattern())) << ran.summary.headline;
}

TEST_F(RemoteSwiftTestJobRoad, AFailingSwiftTestingTestFailsTheJobThoughXCTestRanNone) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const Ran ran = runJob(road, "failing-swift-testing");
    expectTheProgressOf(ran);
    EXPECT_FALSE(ran.summary.passed);
    EXPECT_EQ(ran.summary.testsExecuted, 0);
    EXPECT_EQ(ran.summary.failures, 0);
    EXPECT_TRUE(matchesPattern(ran.summary.headline,
                               "\u2718 Test run with 2 tests in 0 suites failed after [0-9.]+ seconds with 1 issue\\."))
        << ran.summary.headline;
}

// The job's own connection, which takes the road away once the tests were launched.
class RoadGoneAfterTheLaunch : public NodeConnectionInterface {
public:
    explicit RoadGoneAfterTheLaunch(WorkerRoad& road) : road_(road), connection_(road.connection()) {}

    const std::string& macID() const override { return connection_.macID(); }
    const std::string& username() const override { return connection_.username(); }
    NodeLoadReport loadReport() const override { return connection_.loadReport(); }
    void uploadArchive(const Bytes& archive, const std::string& folder) const override {
        connection_.uploadArchive(archive, folder);
    }
    TmuxCommandAcknowledgement send(const TmuxOperation& operation, const std::string& session, const std::string& window,
                                    std::optional<TmuxPaneIndex> paneIndex, std::optional<TmuxPaneID> paneID,
                                    const std::string& sourceMacID, const CapabilityApprovalSigner& signer) const override {
        auto acknowledgement = connection_.send(operation, session, window, paneIndex, paneID, sourceMacID, signer);
        if (operation.kind() == TmuxOperation::Kind::launchTool) road_.stopRelay();
        return acknowledgement;
    }

private:
    WorkerRoad& road_;
    NodeConnection connection_;
};

// Every unanswered poll says why in a few words after the count; the sixth ends the job with the whole text.
TEST_F(RemoteSwiftTestJobRoad, AnUnansweredPollSaysWhy) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    GitRepository repository(uniqueRepositoryName("tally-passing"));
    repository.copyIn(std::string(HARBINODE_SOURCE_DIR) + "/Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/passing");
    repository.commitAll("the package");
    auto runner = std::make_shared<SystemProcessRunner>();
    const CommitSnapshot snapshot = CommitSnapshot::head(repository.path(), *runner);
    road.removeSnapshotAtEnd(snapshot.remoteDirectory(road.server().account().name));

    const RemoteSwiftTestJob job(snapshot, std::make_shared<RoadGoneAfterTheLaunch>(road), "mac-a",
                                 CapabilityApprovalSigner(testOwnerApprovalKey()), std::make_shared<SystemClock>(),
                                 runner);
    std::vector<std::string> progress;
    try {
        job.run(240s, 1s, [&](const std::string& line) { progress.push_back(line); });
        ADD_FAILURE() << "the job ended well without its road";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "worker-test could not be reached through the relay: localhost:8443 refused the connection or could "
                  "not be reached (Connection refused): check the relay host in ~/.harbinode/relay-host and that "
                  "harbinode-relay is running there.");
    }
    ASSERT_EQ(progress.size(), 8u);
    for (int miss = 1; miss <= 6; ++miss) {
        EXPECT_EQ(progress[static_cast<std::size_t>(miss) + 1],
                  "worker-test did not answer (" + std::to_string(miss) +
                      " of 6: the relay at localhost refused the connection); still waiting");
    }
}

}  // namespace
}  // namespace harbinode
