/*
 * Checks against the real clock that a sleep lasts until an absolute boot-clock deadline and that
 * a past deadline returns at once.
 */
#include "HarbinodePlatform/BootClock.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace harbinode;

TEST(BootClock, SleepsUntilTheDeadlineAndNotForAPastOne) {
    const double start = bootClockSeconds();
    EXPECT_GT(start, 0);
    sleepUntilBootClock(start + 0.15);
    const double woke = bootClockSeconds();
    EXPECT_GE(woke, start + 0.15);
    EXPECT_LT(woke, start + 2);

    const auto before = std::chrono::steady_clock::now();
    sleepUntilBootClock(woke - 10);
    // Far below what a 64-bit count of nanoseconds can hold, so a plain conversion would overflow.
    sleepUntilBootClock(-1e300);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
}
