/*
 * Measures how long the thread that runs it stays busy without a break and how late a repeating
 * timer fires. Each tick compares the CPU and wall clocks with the readings the previous tick
 * left, so one long stretch shows up as one large difference. Stopping freezes the totals and
 * restarting clears everything.
 */
#include "Support/Desktop/MainThreadWatch.hpp"

#include <algorithm>
#include <ctime>

namespace harbinode::testing {

MainThreadWatch::MainThreadWatch(std::chrono::milliseconds interval) : interval_(interval) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(interval.count()));
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    restart();
}

double MainThreadWatch::threadSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void MainThreadWatch::restart() {
    longestRun_ = 0;
    longestWait_ = 0;
    // A negative value marks a watch still running; a measured total is never below zero.
    stoppedCPU_ = -1;
    stoppedWall_ = -1;
    startCPU_ = lastCPU_ = threadSeconds();
    wall_.start();
    lastWall_ = 0;
    timer_.start();
}

void MainThreadWatch::stop() {
    if (stoppedCPU_ >= 0) return;
    // Counts the stretch since the last timer tick, which would otherwise be lost.
    tick();
    timer_.stop();
    stoppedCPU_ = threadSeconds() - startCPU_;
    stoppedWall_ = static_cast<double>(wall_.nsecsElapsed()) / 1e9;
}

double MainThreadWatch::cpuSeconds() const { return stoppedCPU_ >= 0 ? stoppedCPU_ : threadSeconds() - startCPU_; }

double MainThreadWatch::wallSeconds() const {
    return stoppedWall_ >= 0 ? stoppedWall_ : static_cast<double>(wall_.nsecsElapsed()) / 1e9;
}

void MainThreadWatch::tick() {
    const double cpu = threadSeconds();
    const double wall = static_cast<double>(wall_.nsecsElapsed()) / 1e9;
    longestRun_ = std::max(longestRun_, cpu - lastCPU_);
    // With a 10 ms interval, a tick 35 ms after the last one was 0.025 s late. An early tick gives
    // a negative number, which the maximum drops.
    longestWait_ = std::max(longestWait_, wall - lastWall_ - static_cast<double>(interval_.count()) / 1000);
    lastCPU_ = cpu;
    lastWall_ = wall;
}

}  // namespace harbinode::testing
