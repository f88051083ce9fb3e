#pragma once
// A clock that moves only when a test says so. sleepFor advances it at once and records the request,
// so code that waits can be run without waiting. Safe to share between threads.
#include "HarbinodePlatform/System/Clock.hpp"

#include <mutex>
#include <vector>

namespace harbinode::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(Timestamp start = 800000000.0, std::chrono::nanoseconds boot = std::chrono::hours(1))
        : now_(start), boot_(boot) {}

    Timestamp now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::nanoseconds sinceBoot() const override {
        std::lock_guard lock(mutex_);
        return boot_;
    }
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        if (duration > std::chrono::nanoseconds::zero()) advanceLocked(duration);
    }

    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        advanceLocked(duration);
    }
    // Sets the wall clock alone, as when the owner changes the system time.
    void setWallClock(Timestamp t) {
        std::lock_guard lock(mutex_);
        now_ = t;
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    void advanceLocked(std::chrono::nanoseconds duration) {
        now_ += std::chrono::duration<double>(duration).count();
        boot_ += duration;
    }

    mutable std::mutex mutex_;
    Timestamp now_;
    std::chrono::nanoseconds boot_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace harbinode::testing
