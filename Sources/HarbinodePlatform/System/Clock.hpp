#pragma once
// Time as the system reads it, behind one interface so tests can drive it (Tests/Support/Fakes/ManualClock.hpp).
#include "HarbinodePlatform/Values/Dates.hpp"

#include <chrono>
#include <stop_token>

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
    // Blocks for the duration or until `stop` is requested, whichever comes first; false when stop was
    // requested (before or during the wait). The default waits through sleepFor and sees the stop only
    // before and after, which suits test clocks that advance instead of blocking.
    virtual bool pause(std::chrono::nanoseconds duration, std::stop_token stop);
};

class SystemClock final : public Clock {
public:
    Timestamp now() const override;
    std::chrono::nanoseconds sinceBoot() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;
    bool pause(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

}  // namespace harbinode
