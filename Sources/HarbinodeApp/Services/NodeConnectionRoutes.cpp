/*
 * Builds a new NodeConnection for each connect() call from the stored folder and services; the
 * caller's shared pointer is its only owner here, and nothing is reused between runs.
 */
#include "HarbinodeApp/Services/NodeConnectionRoutes.hpp"

namespace harbinode {

NodeConnectionRoutes::NodeConnectionRoutes(std::string dataFolder, NodeConnectionServices services)
    : dataFolder_(std::move(dataFolder)), services_(std::move(services)) {}

std::string NodeConnectionRoutes::localNodeID() { return NodeConnection::localNodeID(dataFolder_); }

std::shared_ptr<const NodeConnectionInterface> NodeConnectionRoutes::connect(const Node& node) {
    return std::make_shared<NodeConnection>(node, dataFolder_, services_);
}

}  // namespace harbinode
