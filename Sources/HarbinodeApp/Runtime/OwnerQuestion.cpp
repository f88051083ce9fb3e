/*
 * Passes one answer between threads through an optional guarded by a mutex.
 */
#include "HarbinodeApp/Runtime/OwnerQuestion.hpp"

namespace harbinode {

void OwnerQuestion::resolve(bool answer) {
    {
        std::lock_guard lock(mutex_);
        if (answer_) return;
        answer_ = answer;
    }
    answered_.notify_all();
}

bool OwnerQuestion::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The predicate decides the result, so an answer already given is returned even after a stop
    // request.
    if (!answered_.wait(lock, stop, [this] { return answer_.has_value(); })) return false;
    return *answer_;
}

std::optional<bool> OwnerQuestion::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

}  // namespace harbinode
