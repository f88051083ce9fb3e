#pragma once
// The real routes: a NodeConnection per run, straight to the worker's SSH server or through the relay, with the
// pinned host keys, the client key, self-id and the relay host setting of the data folder.
#include "HarbinodeApp/Model/NodeRoutes.hpp"

#include <string>

namespace harbinode {

class NodeConnectionRoutes final : public NodeRoutes {
public:
    // `services` go to every connection (systemNodeConnectionServices() gives the real ones).
    NodeConnectionRoutes(std::string dataFolder, NodeConnectionServices services);

    // <data folder>/self-id, else "mac-a".
    std::string localNodeID() override;
    std::shared_ptr<const NodeConnectionInterface> connect(const Node& node) override;

private:
    std::string dataFolder_;
    NodeConnectionServices services_;
};

}  // namespace harbinode
