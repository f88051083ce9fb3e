/*
 * Blocks SIGINT and SIGTERM for the calling thread and collects one with sigwait, using one set
 * for both.
 */
#include "HarbinodePlatform/System/StopSignals.hpp"

#include <csignal>
#include <pthread.h>

namespace harbinode {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, &earlier_);
}

// Masks belong to threads, so destroy this in the thread that made it.
StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &earlier_, nullptr); }

int StopSignals::wait() {
    const sigset_t set = stopSet();
    int signal = 0;
    // sigwait returns an error number on failure; `signal` counts only after 0.
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

}  // namespace harbinode
