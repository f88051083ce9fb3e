/*
 * Each question builds a temporary NodeConnection from the stored folder and services, asks it
 * once and lets it go, so no connection outlives its answer.
 */
#include "HarbinodeApp/Services/NodeConnectionLoadReports.hpp"

namespace harbinode {

NodeConnectionLoadReports::NodeConnectionLoadReports(std::string dataFolder, NodeConnectionServices services)
    : dataFolder_(std::move(dataFolder)), services_(std::move(services)) {}

NodeLoadReport NodeConnectionLoadReports::loadReport(const Node& node) {
    return NodeConnection(node, dataFolder_, services_).loadReport();
}

}  // namespace harbinode
