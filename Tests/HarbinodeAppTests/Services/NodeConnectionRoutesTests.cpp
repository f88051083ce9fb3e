// The app's routes to workers: this machine's id from self-id, and a connection built from the node's record
// and the data folder, or the reason there is none.
#include "HarbinodeApp/Services/NodeConnectionRoutes.hpp"
#include "HarbinodeApp/Services/SystemServices.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::ScratchFolder;

Node worker(const std::string& endpoint) { return Node("studio", "Studio", endpoint, WorkRole::builder, {}); }

TEST(NodeConnectionRoutes, ConnectsThroughTheDataFolderOrSaysWhyNot) {
    ScratchFolder folder;
    NodeConnectionRoutes routes(folder.path(), systemNodeConnectionServices());
    EXPECT_EQ(routes.localNodeID(), "mac-a");
    testing::writeWholeFile(folder.file("self-id"), "coordinator-1\n");
    EXPECT_EQ(routes.localNodeID(), "coordinator-1");

    const auto connection = routes.connect(worker("ana@studio.local"));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->macID(), "studio");
    EXPECT_EQ(connection->username(), "ana");

    try {
        routes.connect(worker("studio.local"));
        FAIL() << "a route without a user";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::invalidTarget);
    }
}

}  // namespace
}  // namespace harbinode
