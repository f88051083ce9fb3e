#pragma once
// A yes/no question that work off the main thread waits on while the owner answers on the main thread. The
// model parks it in its one question slot, shows the step with the buttons, and the button's answer()
// resolves it; the waiting side then goes on.
//
//   auto question = std::make_shared<OwnerQuestion>();
//   runOnMainThread(..., [question] { decision = question; step.set(...); });
//   const bool yes = question->wait(stop);   // off the main thread
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace harbinode {

class OwnerQuestion {
public:
    // The first answer counts; later ones change nothing. Any thread.
    void resolve(bool answer);
    // Blocks until the question is answered; false at once when `stop` is requested first.
    bool wait(std::stop_token stop = {});
    // The answer, once given.
    std::optional<bool> answer() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any answered_;
    std::optional<bool> answer_;
};

}  // namespace harbinode
