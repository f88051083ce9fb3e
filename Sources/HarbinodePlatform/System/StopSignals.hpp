#pragma once
// SIGINT and SIGTERM taken as a request to stop, for a program that serves until it is told to: both are
// blocked in the thread that makes this object, and so in every thread it starts afterwards, and wait()
// takes the first that comes. Make it before any other thread starts.
#include <csignal>

namespace harbinode {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();  // the signal mask as it was
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits until SIGINT or SIGTERM arrives and returns its number.
    int wait();

private:
    sigset_t earlier_;
};

}  // namespace harbinode
