#pragma once
// Owner authentication the test answers by hand: questions wait until answer(), so a test can act while one
// is open (a second approval, the agent withdrawing its request).
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"

#include <deque>
#include <string>
#include <utility>

namespace harbinode::testing {

class ScriptedOwnerAuthenticator final : public OwnerAuthenticator {
public:
    void authenticate(const std::string& reason, Completion completion) override {
        reasons.push_back(reason);
        open_.push_back(std::move(completion));
    }

    std::size_t openQuestions() const { return open_.size(); }
    // Answers the oldest open question; false when none is open.
    bool answer(OwnerAuthentication outcome) {
        if (open_.empty()) return false;
        Completion completion = std::move(open_.front());
        open_.pop_front();
        completion(outcome);
        return true;
    }

    std::deque<std::string> reasons;

private:
    std::deque<Completion> open_;
};

}  // namespace harbinode::testing
