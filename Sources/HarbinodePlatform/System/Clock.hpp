#pragma once
// Time as the system reads it, behind one interface so tests can drive it (Tests/Support/Fakes/ManualClock.hpp).
#include "HarbinodePlatform/Values/Dates.hpp"

#include <chrono>

namespace harbinode {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time; it can jump when the system time is set.
    virtual Timestamp now() const = 0;
    // Time since boot, suspended time included; never goes back. For deadlines and intervals.
    virtual std::chrono::nanoseconds sinceBoot() const = 0;
    // Blocks the calling thread for the duration (a test clock advances instead).
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    Timestamp now() const override;
    std::chrono::nanoseconds sinceBoot() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;
};

}  // namespace harbinode
