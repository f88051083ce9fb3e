#pragma once
// How an approved action reaches its target: this machine's id as workers know it, and one connection per run.
// In the app, NodeConnection over the data folder (Services/NodeConnectionRoutes); tests script the workers.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"

#include <memory>
#include <string>

namespace harbinode {

class NodeRoutes {
public:
    virtual ~NodeRoutes() = default;
    // The source id of every envelope this machine sends. Never throws.
    virtual std::string localNodeID() = 0;
    // A connection to the node, built without touching the network. Throws when no route can be built (an
    // endpoint that is no SSH target, a relay pair id that breaks the rendezvous rule). Called off the main
    // thread.
    virtual std::shared_ptr<const NodeConnectionInterface> connect(const Node& node) = 0;
};

}  // namespace harbinode
