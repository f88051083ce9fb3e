/*
 * Reads CLOCK_BOOTTIME as seconds in a double and sleeps until an absolute time on that same
 * clock.
 */
#include "HarbinodePlatform/BootClock.hpp"

#include <cmath>
#include <ctime>

namespace harbinode {

double bootClockSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepUntilBootClock(double deadline) {
    // The negated test also returns at once for a NaN deadline, which compares false with
    // everything.
    if (!(deadline > bootClockSeconds())) return;
    // A year past any real wait keeps the conversion in range.
    const double bounded = std::fmin(deadline, bootClockSeconds() + 366.0 * 86400.0);
    timespec until{};
    // Whole seconds and the rest are split: 12.25 gives 12 s and 250000000 ns.
    until.tv_sec = static_cast<time_t>(std::floor(bounded));
    until.tv_nsec = static_cast<long>((bounded - std::floor(bounded)) * 1e9);
    if (until.tv_nsec >= 1000000000L) until.tv_nsec = 999999999L;
    clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr);
}

}  // namespace harbinode
