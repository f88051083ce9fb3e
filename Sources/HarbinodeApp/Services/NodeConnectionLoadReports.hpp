#pragma once
// The load of a paired node as its agent reports it over the node's connection: straight to its SSH server, or
// through the relay. One connection per question, so questions to several nodes can run at once.
#include "HarbinodeApp/Model/LoadReportSource.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include <string>

namespace harbinode {

class NodeConnectionLoadReports final : public LoadReportSource {
public:
    // `dataFolder` holds the pinned host keys, the client key and the relay host setting. `services` are handed
    // to every connection (systemNodeConnectionServices() gives the real ones).
    NodeConnectionLoadReports(std::string dataFolder, NodeConnectionServices services);

    // Throws what building the connection or the exchange throws (a bad endpoint, a missing host key, SSH
    // errors, the time limit).
    NodeLoadReport loadReport(const Node& node) override;

private:
    std::string dataFolder_;
    NodeConnectionServices services_;
};

}  // namespace harbinode
