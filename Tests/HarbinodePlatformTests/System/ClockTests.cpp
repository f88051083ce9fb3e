// The system clock, and the manual clock tests drive time with.
#include "HarbinodePlatform/System/Clock.hpp"
#include "Support/Fakes/ManualClock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <stop_token>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, ReadsWallAndBootTimeAndSleeps) {
    SystemClock clock;
    const double unixNow = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(unixSeconds(clock.now()), unixNow, 2.0);

    const auto bootBefore = clock.sinceBoot();
    const Timestamp wallBefore = clock.now();
    clock.sleepFor(30ms);
    EXPECT_GE(clock.sinceBoot() - bootBefore, 30ms);
    EXPECT_GE(clock.now() - wallBefore, 0.029);
    clock.sleepFor(-5s);  // a deadline already past does not wait
    EXPECT_LT(clock.sinceBoot() - bootBefore, 5s);
}

TEST(SystemClock, PauseRunsItsCourseOrEndsAtTheStop) {
    SystemClock clock;
    using Steady = std::chrono::steady_clock;

    std::stop_source running;
    auto start = Steady::now();
    EXPECT_TRUE(clock.pause(50ms, running.get_token()));
    EXPECT_GE(Steady::now() - start, 50ms);

    // A stop during the pause ends it at once.
    std::stop_source stopped;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stopped.request_stop();
    });
    start = Steady::now();
    EXPECT_FALSE(clock.pause(10s, stopped.get_token()));
    EXPECT_GE(Steady::now() - start, 90ms);
    EXPECT_LT(Steady::now() - start, 3s);

    // A stop already requested does not wait at all.
    start = Steady::now();
    EXPECT_FALSE(clock.pause(10s, stopped.get_token()));
    EXPECT_LT(Steady::now() - start, 1s);
}

TEST(ManualClock, PauseAdvancesUnlessStopped) {
    testing::ManualClock clock(1000.0, 10s);
    std::stop_source source;
    EXPECT_TRUE(clock.pause(1s, source.get_token()));
    EXPECT_EQ(clock.now(), 1001.0);
    source.request_stop();
    EXPECT_FALSE(clock.pause(1s, source.get_token()));
    EXPECT_EQ(clock.now(), 1001.0);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s}));
}

TEST(ManualClock, MovesOnlyWhenTold) {
    testing::ManualClock clock(1000.0, 10s);
    EXPECT_EQ(clock.now(), 1000.0);
    clock.sleepFor(1500ms);  // returns at once, time moved
    EXPECT_EQ(clock.now(), 1001.5);
    EXPECT_EQ(clock.sinceBoot(), 11500ms);
    clock.setWallClock(500.0);  // the owner set the time back; boot time keeps going forward
    clock.advance(1s);
    EXPECT_EQ(clock.now(), 501.0);
    EXPECT_EQ(clock.sinceBoot(), 12500ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1500ms}));
}

}  // namespace
}  // namespace harbinode
