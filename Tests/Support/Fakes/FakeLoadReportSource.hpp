#pragma once
// Load reports the test sets per node id; a node without one fails as an unreachable node does. With a
// rendezvous set, every call waits (a bounded time) until that many calls are in flight at once, so a survey
// that asks one node after the other fails instead of passing.
#include "HarbinodeApp/Model/LoadReportSource.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbinode::testing {

class FakeLoadReportSource final : public LoadReportSource {
public:
    NodeLoadReport loadReport(const Node& node) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(node.id());
        ++inFlight_;
        mostAtOnce_ = std::max(mostAtOnce_, inFlight_);
        changed_.notify_all();
        if (rendezvous_)
            changed_.wait_for(lock, std::chrono::seconds(5), [&] { return mostAtOnce_ >= *rendezvous_; });
        --inFlight_;
        auto found = reports_.find(node.id());
        if (found == reports_.end()) throw std::runtime_error(node.displayName() + " did not answer");
        return found->second;
    }

    void set(const std::string& nodeID, const NodeLoadReport& report) {
        std::lock_guard lock(mutex_);
        reports_.insert_or_assign(nodeID, report);
    }
    void meetAt(std::size_t callers) {
        std::lock_guard lock(mutex_);
        rendezvous_ = callers;
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, NodeLoadReport> reports_;
    std::optional<std::size_t> rendezvous_;
    std::size_t inFlight_ = 0;
    std::size_t mostAtOnce_ = 0;
    std::vector<std::string> asked_;
};

}  // namespace harbinode::testing
