#pragma once
// What harbinode-relay prints of its events. Each pipe joined and each pipe closed is a line of its own in
// ordinary use, but a client pairing with itself could write thousands a minute, so lines are rationed: a source
// (an address, an IPv6 /64) gets them for kLoggedPipesPerSource pipes in its minute and all sources together for
// kLoggedPipesInAll. A pipe past either is summed under each source it comes from: how many more pipes joined
// and closed there, told at most once a minute while they keep coming, and as soon as the source holds none of
// them open, so the end of a flood is told when it comes. Only when all since its last sum joined and closed
// again within its minute (one pipe at a time) do they wait: they are told with the relay's first event after
// that minute, or when it stops. Whether a pipe is a line or a sum is decided at its join and holds for its
// close. Past kSummingSources sources with sums in a minute, further ones are summed together.
//
// It holds a record of a source only while that source's minute lasts or it has sums (so at most
// 4 * kLoggedPipesInAll + kSummingSources + 1 of them), and a pipe's number only while it is open; it is not
// thread-safe (the relay's thread alone uses it).
#include "harbinode-relay/RelayServer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace harbinode {

class RelayLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kPeriod{1};
    static constexpr std::size_t kLoggedPipesPerSource = 20;  // in a source's minute
    static constexpr std::size_t kLoggedPipesInAll = 100;     // in a minute, all sources together
    static constexpr std::size_t kSummingSources = 16;        // with sums of their own in a minute

    // The lines for `event`, which happened at `now` (never before the event before it), after the sums that
    // came due since the event before.
    std::vector<std::string> lines(const RelayEvent& event, Clock::time_point now);

    // The relay has stopped: the sums not yet told.
    std::vector<std::string> rest(Clock::time_point now);

    std::size_t sourcesHeld() const { return sources_.size(); }
    std::size_t pipesHeld() const { return logged_.size() + summedTogether_.size(); }

private:
    struct Source {
        std::optional<Clock::time_point> minuteStart;  // of its logged pipes
        std::size_t logged = 0;                        // pipes logged line by line in that minute
        std::size_t open = 0;                          // its summed pipes not yet closed
        std::size_t joined = 0;                        // summed and not yet told
        std::size_t closed = 0;
        Clock::time_point since;                       // of the first not yet told
        std::optional<Clock::time_point> told;         // the last sum told
        std::optional<Clock::time_point> review;       // its entry in reviews_
        bool summing = false;  // counted in summing_: has summed pipes open, sums untold or told in a minute
    };

    void join(const RelayEvent& event, Clock::time_point now, std::vector<std::string>& out);
    void close(const RelayEvent& event, Clock::time_point now, std::vector<std::string>& out);
    void count(const std::string& name, Source& source, bool joined, Clock::time_point now);
    // Tells its sums when they are due, then schedules its next review or forgets it.
    void settle(const std::string& name, Source& source, Clock::time_point now, std::vector<std::string>& out);
    void tell(const std::string& name, Source& source, Clock::time_point now, std::vector<std::string>& out);

    std::unordered_map<std::string, Source> sources_;  // "" for the sources summed together
    std::set<std::pair<Clock::time_point, std::string>> reviews_;
    std::size_t summing_ = 0;
    std::optional<Clock::time_point> minuteStart_;  // of the pipes logged from all sources
    std::size_t loggedInAll_ = 0;
    std::unordered_set<std::uint64_t> logged_;          // open pipes logged line by line
    std::unordered_set<std::uint64_t> summedTogether_;  // open pipes summed under ""
};

}  // namespace harbinode
