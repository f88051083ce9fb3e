#pragma once
// Refusals told once per stretch rather than once each, so a client that keeps knocking cannot fill a log: the
// first at once, then how many more at most once a minute, and those not yet told when the stretch ends.
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace harbinode {

class RefusalTally {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kPeriod{1};

    struct Told {
        std::size_t refused = 0;  // since the last told
        bool more = false;        // not the first of the stretch
    };

    // Counts one refusal; what to tell now, if anything.
    std::optional<Told> refuse(Clock::time_point now) {
        ++untold_;
        if (told_ && now - *told_ < kPeriod) return std::nullopt;
        const Told told{std::exchange(untold_, 0), told_.has_value()};
        told_ = now;
        return told;
    }

    // The stretch is over: what was not told yet, if anything.
    std::optional<Told> end() {
        if (untold_ == 0) return std::nullopt;
        return Told{std::exchange(untold_, 0), told_.has_value()};
    }

private:
    std::size_t untold_ = 0;
    std::optional<Clock::time_point> told_;
};

}  // namespace harbinode
