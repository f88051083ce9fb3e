// Approved agent requests over the whole road to a real worker (sshd with the agent as forced command, tmux, the
// Swift toolchain or our fake), straight or through the TLS test relay, inside a private network: each leaves a
// signed receipt in signed-receipts.json, its PDF and JSON copy, and the agent's answer in the inbox.
#include "HarbinodeApp/Services/NodeConnectionRoutes.hpp"
#include "HarbinodeApp/Services/SystemServices.hpp"
#include "HarbinodeAppTests/Model/ApprovalFixture.hpp"
#include "HarbinodeCore/Inbox/AgentJobWaiter.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/Pattern.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SshdServer.hpp"
#include "Support/SwiftToolchain.hpp"
#include "Support/WorkerRoad.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <iostream>

namespace harbinode {
namespace {

using ::testing::StartsWith;
using testing::matchesPattern;
using testing::insidePrivateNetwork;
using testing::WorkerRoad;

class ApprovalRoad : public testing::ApprovalFixture {
protected:
    void SetUp() override { HARBINODE_REQUIRE_OR_SKIP(testing::sshdUnavailableReason()); }

    // A relayed road's TLS streams close on the network loop's thread after the model lets go of them; the
    // process must not end before they have, or their buffers count as leaked.
    void TearDown() override {
        if (!insidePrivateNetwork()) return;
        model.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::seconds(10)));
    }

    // The model on the road's coordinator folder: real routes, the real clock, the test owner's key.
    void makeFor(WorkerRoad& road) {
        data = road.coordinatorFolder();
        PersistentNodeRegistry(data + "/targets.json").registerNode(road.node());
        ApprovalKeychainStore(OwnerSigningKey::kService, secrets)
            .store(CapabilityApprovalSigner(testing::testOwnerApprovalKey()), OwnerSigningKey::kAccount);
        approvalLimit = std::chrono::seconds(200);
        MenuBarModel::Services s = services();
        s.clock = std::make_shared<SystemClock>();
        s.routes = std::make_shared<NodeConnectionRoutes>(data, systemNodeConnectionServices());
        model = std::make_unique<MenuBarModel>(data, std::move(s));
        ASSERT_TRUE(model->publishReceiptSignerKey());
    }

    // Files the request, lets one pass surface it and approves it; returns the signed receipt the agent got.
    SignedJobReceipt approveRequest(AgentJobRequest::Action action, std::optional<std::string> project,
                                    const Node& worker) {
        AgentJobRequest request(Uuid::random(), action, std::move(project), worker.displayName(), "coder",
                                std::nullopt, nowTimestamp());
        inbox().submit(request);
        processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));
        EXPECT_TRUE(wait([&](auto done) { model->runAgentRequestPass(done); }));
        EXPECT_TRUE(model->pending.get() && model->pending.get()->agentRequestID == request.id())
            << model->progress.get().value_or("");
        std::vector<std::string> lines;
        auto subscription = model->progress.subscribe([&] {
            if (model->progress.get()) lines.push_back(*model->progress.get());
        });
        EXPECT_TRUE(approve());
        for (const std::string& line : lines) std::cout << "  progress: " << line << std::endl;
        EXPECT_FALSE(model->progress.get()) << *model->progress.get();

        // Kept everywhere: shown, saved, exported, answered, and it checks out against the published key.
        EXPECT_EQ(model->receipts.get().size(), 1u);
        const SignedJobReceipt signed_ = model->receipts.get().at(0);
        // The file keeps whole seconds, which is what was signed.
        const auto saved = savedReceipts();
        EXPECT_EQ(saved.size(), 1u);
        if (!saved.empty()) {
            EXPECT_EQ(saved[0].receipt().id(), signed_.receipt().id());
            EXPECT_EQ(saved[0].signature(), signed_.signature());
            EXPECT_TRUE(saved[0].isValid());
        }
        const std::string pdf = ReceiptPDF::url(signed_, data);
        EXPECT_TRUE(std::filesystem::is_regular_file(pdf));
        EXPECT_TRUE(std::filesystem::is_regular_file(ReceiptPDF::jsonCopyPath(pdf)));
        EXPECT_EQ(signed_.receipt().agentRequestID(), request.id());
        SystemClock clock;
        const auto verdict = AgentJobWaiter(inbox(), clock)
                                 .verdict(request.id(), receiptVerifierFromFile(data + "/receipt-signer.pub"));
        EXPECT_TRUE(verdict && verdict->kind() == AgentJobVerdict::Kind::approved);
        return signed_;
    }

    void lookAtThePanes(WorkerRoad::Route route) {
        WorkerRoad road(route);
        makeFor(road);
        // The session the look reads, as a job left it.
        const auto made = road.connection().send(TmuxOperation::ensureSession(), "harbinode", "handoff", std::nullopt,
                                                 std::nullopt, "mac-a",
                                                 CapabilityApprovalSigner(testing::testOwnerApprovalKey()));
        ASSERT_EQ(made.state, TmuxCommandState::completed) << made.message;

        const SignedJobReceipt signed_ = approveRequest(AgentJobRequest::Action::observePanes, std::nullopt, road.node());
        const JobReceipt& receipt = signed_.receipt();
        EXPECT_TRUE(receipt.succeeded()) << receipt.message();
        EXPECT_EQ(receipt.sourceMacID(), "mac-a");
        EXPECT_EQ(receipt.targetMacName(), road.node().displayName());
        ASSERT_FALSE(receipt.detail().empty());
        EXPECT_THAT(receipt.detail()[0], StartsWith("harbinode \u00B7 "));
    }
};

TEST_F(ApprovalRoad, APaneLookStraightToTheWorker) {
    if (!insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();
    lookAtThePanes(WorkerRoad::Route::direct);
}

TEST_F(ApprovalRoad, APaneLookThroughTheRelay) {
    if (!insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();
    lookAtThePanes(WorkerRoad::Route::relayed);
}

TEST_F(ApprovalRoad, ABuildAndTestWithTheToolchain) {
    if (!insidePrivateNetwork()) {
        std::cout << testing::swiftInUse() << std::endl;
        return testing::expectToPassInPrivateNetworkWithSwift();
    }
    WorkerRoad road(WorkerRoad::Route::direct);
    makeFor(road);
    testing::GitRepository repository(testing::uniqueRepositoryName("tally-passing"));
    repository.copyIn(std::string(HARBINODE_SOURCE_DIR) +
                      "/Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/passing");
    const std::string commit = repository.commitAll("the package");
    road.removeSnapshotAtEnd(CommitSnapshot::head(repository.path(), *processes)
                                 .remoteDirectory(road.server().account().name));

    const SignedJobReceipt signed_ = approveRequest(AgentJobRequest::Action::buildTest, repository.path(), road.node());
    const JobReceipt& receipt = signed_.receipt();
    EXPECT_TRUE(receipt.succeeded()) << receipt.message();
    EXPECT_EQ(receipt.commit(), commit);
    EXPECT_TRUE(matchesPattern(receipt.message(), testing::xctestResultLinePattern("2 tests", "0 failures")))
        << receipt.message();
    EXPECT_TRUE(receipt.detail().empty());
}

}  // namespace
}  // namespace harbinode
