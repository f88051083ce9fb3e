/*
 * Reads wall-clock and boot time and offers two waits, a plain sleep and a pause that a stop
 * request can cut short.
 */
#include "HarbinodePlatform/System/Clock.hpp"

#include <condition_variable>
#include <mutex>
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

bool Clock::pause(std::chrono::nanoseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    sleepFor(duration);
    return !stop.stop_requested();
}

bool SystemClock::pause(std::chrono::nanoseconds duration, std::stop_token stop) {
    // The mutex and condition are local, so no other thread notifies them. With a predicate that
    // stays false, the wait ends only when the time is up or the stop request wakes it.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // steady_clock: a wall-clock jump neither ends the pause early nor stretches it.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace harbinode
