#pragma once
// Long-lived loops (the relay worker, the phone links) run on threads of their own, never on the background
// pool: a loop that waits at the relay for hours must not hold a pool thread that load reports, pairing and
// approved runs queue behind. The threads are detached and hold what they use, so the main thread never
// waits for one; the owner ends them through their stop tokens and can count those still running.
#include <cstddef>
#include <functional>
#include <memory>

namespace harbinode {

class DedicatedThreads {
public:
    DedicatedThreads();

    // Runs `loop` on a new thread; `loop` must not touch models. Throws std::system_error when no thread can
    // be had.
    void start(std::function<void()> loop);
    // The threads started here whose loop has not returned yet.
    std::size_t running() const;

private:
    struct Count;
    std::shared_ptr<Count> count_;
};

}  // namespace harbinode
