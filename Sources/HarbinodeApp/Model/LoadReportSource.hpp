#pragma once
// Where the model gets a paired node's load: in the app, the node's agent over its connection.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"

namespace harbinode {

class LoadReportSource {
public:
    virtual ~LoadReportSource() = default;
    // Blocks until the node answers; throws when it cannot be reached, does not answer in time or answers
    // nonsense. Called off the main thread, for several nodes at once.
    virtual NodeLoadReport loadReport(const Node& node) = 0;
};

}  // namespace harbinode
