#pragma once
// Watches the main thread from its own event loop: a timer ticks every few milliseconds and notes the main
// thread's CPU time since the last tick (how long it ran without a break, whatever else the machine was doing) and
// the wall time between ticks (how long a click would have waited). Made, read and stopped on the main thread;
// it watches only while the test or the program turns the event loop.
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>

namespace harbinode::testing {

class MainThreadWatch {
public:
    explicit MainThreadWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(10));

    // Starts afresh: every figure counts from now.
    void restart();
    void stop();

    double longestRun() const { return longestRun_; }    // seconds the main thread ran between two ticks, at most
    double longestWait() const { return longestWait_; }  // seconds a tick came late, at most
    double cpuSeconds() const;                           // the main thread's CPU time since the start
    double wallSeconds() const;                          // since the start

    // The calling thread's CPU time so far, in seconds.
    static double threadSeconds();

private:
    void tick();

    std::chrono::milliseconds interval_;
    QTimer timer_;
    QElapsedTimer wall_;
    double startCPU_ = 0, lastCPU_ = 0, lastWall_ = 0, longestRun_ = 0, longestWait_ = 0;
    double stoppedCPU_ = -1, stoppedWall_ = -1;
};

}  // namespace harbinode::testing
