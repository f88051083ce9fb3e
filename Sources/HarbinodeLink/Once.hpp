#pragma once
// A once-only guard for calls that several events can finish: the first outcome is delivered, later ones do
// nothing. The check, the marking and the delivery happen under one lock, so a late event can never overtake.
#include <mutex>
#include <utility>

namespace harbinode {

class Once {
public:
    // Runs `deliver` if nothing was delivered before; true when it ran.
    template <class Deliver>
    bool deliver(Deliver&& deliverOutcome) {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        done_ = true;
        std::forward<Deliver>(deliverOutcome)();
        return true;
    }

private:
    std::mutex mutex_;
    bool done_ = false;
};

}  // namespace harbinode
