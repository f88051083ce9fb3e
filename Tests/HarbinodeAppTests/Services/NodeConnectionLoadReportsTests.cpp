// The status of real workers through the app's load reports: a worker behind sshd with the agent as its forced
// command, reached straight on port 22 or through the TLS test relay, inside a private network.
#include "HarbinodeApp/Services/NodeConnectionLoadReports.hpp"
#include "HarbinodeApp/Services/SystemServices.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/WorkerRoad.hpp"

namespace harbinode {
namespace {

using testing::insidePrivateNetwork;
using testing::expectToPassInPrivateNetwork;
using testing::ScratchHomeRunner;
using testing::WorkerRoad;

class NodeStatusOverTheRoad : public testing::ModelFixture {
protected:
    void SetUp() override { HARBINODE_REQUIRE_OR_SKIP(testing::sshdUnavailableReason()); }

    // The model with the real load reports of the road's coordinator folder and real programs for checks.
    void makeFor(const WorkerRoad& road) {
        MenuBarModel::Services s = services();
        s.loadReports = std::make_shared<NodeConnectionLoadReports>(road.coordinatorFolder(),
                                                                    systemNodeConnectionServices());
        s.processes = std::make_shared<ScratchHomeRunner>(scratch.path());
        model = std::make_unique<MenuBarModel>(data, std::move(s));
    }
    void expectSpokenStatus(const Node& worker) {
        ASSERT_TRUE(wait([&](auto done) { model->tellStatus({worker}, done); }));
        ASSERT_TRUE(model->progress.get());
        const std::string& line = *model->progress.get();
        EXPECT_EQ(line.rfind(worker.displayName() + " is ", 0), 0u) << line;
        EXPECT_NE(line.find(" gigabytes free."), std::string::npos) << line;
        EXPECT_EQ(speaker->calls, (std::vector<std::string>{"stop", "speak:" + line}));
    }
};

TEST_F(NodeStatusOverTheRoad, AWorkerReachedStraightAnswersItsLoad) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::direct);
    makeFor(road);
    expectSpokenStatus(road.node());
}

TEST_F(NodeStatusOverTheRoad, ARelayedWorkerAnswersItsLoadButCannotBeChecked) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    WorkerRoad road(WorkerRoad::Route::relayed);
    makeFor(road);
    const Node worker = road.node();
    expectSpokenStatus(worker);

    // Its endpoint's host is a label the system SSH client cannot reach.
    ASSERT_TRUE(wait([&](auto done) { model->check(worker, done); }));
    EXPECT_EQ(model->problems.get().at(worker.id()),
              "Can't reach " + worker.displayName() +
                  ". Check that Harbinode is open there and its SSH server is on, then check again.");
}

TEST(NodeConnectionLoadReports, AnEndpointThatIsNoRouteGivesNoReport) {
    testing::ScratchFolder folder;
    NodeConnectionLoadReports reports(folder.path(), systemNodeConnectionServices());
    try {
        reports.loadReport(testing::node("studio", "Studio", "studio.local"));
        FAIL() << "a report without a route";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
    }
}

}  // namespace
}  // namespace harbinode
