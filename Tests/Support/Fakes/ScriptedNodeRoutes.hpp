#pragma once
// Routes to scripted workers: each node id answers with its own ScriptedNodeConnection; a node without one has
// no route (connect throws what the test set, else an invalid-target error). Calls may come from any thread.
#include "HarbinodeApp/Model/NodeRoutes.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "Support/Fakes/ScriptedNodeConnection.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace harbinode::testing {

class ScriptedNodeRoutes final : public NodeRoutes {
public:
    std::string localNodeID() override {
        std::lock_guard lock(mutex_);
        if (localIDFailure) std::rethrow_exception(localIDFailure);
        return "mac-a";
    }

    std::shared_ptr<const NodeConnectionInterface> connect(const Node& node) override {
        std::lock_guard lock(mutex_);
        ++connections_;
        const auto found = workers_.find(node.id());
        if (found != workers_.end()) return found->second;
        if (noRoute_) std::rethrow_exception(noRoute_);
        throw SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::invalidTarget);
    }

    // The worker behind the node id, made on first use.
    std::shared_ptr<ScriptedNodeConnection> worker(const std::string& nodeID) {
        std::lock_guard lock(mutex_);
        auto& worker = workers_[nodeID];
        if (!worker) worker = std::make_shared<ScriptedNodeConnection>(nodeID);
        return worker;
    }
    void failRoutesWith(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        noRoute_ = error;
    }
    void failLocalIDWith(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        localIDFailure = error;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ScriptedNodeConnection>> workers_;
    std::exception_ptr noRoute_;
    std::exception_ptr localIDFailure;
    int connections_ = 0;
};

}  // namespace harbinode::testing
