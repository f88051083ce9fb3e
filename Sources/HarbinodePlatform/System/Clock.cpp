#include "HarbinodePlatform/System/Clock.hpp"

#include <thread>
#include <time.h>

namespace harbinode {

Timestamp SystemClock::now() const { return nowTimestamp(); }

std::chrono::nanoseconds SystemClock::sinceBoot() const {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void SystemClock::sleepFor(std::chrono::nanoseconds duration) {
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace harbinode
