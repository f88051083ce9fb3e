/*
 * Runs each loop on a detached thread and counts it through a shared counter, which those threads
 * keep alive after this object is gone.
 */
#include "HarbinodeApp/Runtime/DedicatedThreads.hpp"

#include <atomic>
#include <thread>

namespace harbinode {

struct DedicatedThreads::Count {
    std::atomic<std::size_t> running = 0;
};

DedicatedThreads::DedicatedThreads() : count_(std::make_shared<Count>()) {}

void DedicatedThreads::start(std::function<void()> loop) {
    // Counted before the thread exists; otherwise a quick loop could decrement first and wrap the
    // unsigned count.
    ++count_->running;
    try {
        std::thread([count = count_, loop = std::move(loop)]() mutable {
            loop();
            loop = nullptr;  // what the loop held goes before the thread counts as ended
            --count->running;
        }).detach();
    } catch (...) {
        --count_->running;
        throw;
    }
}

std::size_t DedicatedThreads::running() const { return count_->running; }

}  // namespace harbinode
