/*
 * Turns relay events into log lines: a join gets its own line until a source, or all sources
 * together, reach their limit for the minute, and later joins are counted into sums. An event
 * first runs the reviews that have fallen due, then is joined, closed or formatted directly. Every
 * change to a source's record ends in settle, which tells a sum, books the next review or forgets
 * the record. No timer runs here, so a due sum waits for the next event or for rest, which tells
 * whatever is still untold.
 */
#include "harbinode-relay/RelayLog.hpp"

#include "harbinode-relay/RelayProgram.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace harbinode {

namespace {

const std::string kTogether;  // no source is named ""
constexpr RelayLog::Clock::duration kMinute = RelayLog::kPeriod;  // in the clock's own ticks

// Up to two source names, without copying them.
class Names {
public:
    // There is no bounds check, so callers must add at most two names. Only pointers are kept, so
    // the strings must outlive this object.
    void add(const std::string& name) { names_[count_++] = &name; }
    const std::string* const* begin() const { return names_.data(); }
    const std::string* const* end() const { return names_.data() + count_; }
    bool empty() const { return count_ == 0; }

private:
    std::array<const std::string*, 2> names_{};
    std::size_t count_ = 0;
};

// What a pipe is charged to: each distinct one of its sides' sources, none when they are not known.
Names sourcesOf(const RelayEvent& event) {
    Names names;
    if (!event.workerSource.empty()) names.add(event.workerSource);
    // A pipe with the same source on both sides is charged once; otherwise its join would count
    // twice against that source's limit.
    if (!event.coordinatorSource.empty() && event.coordinatorSource != event.workerSource) {
        names.add(event.coordinatorSource);
    }
    return names;
}

// The start is inside the minute and the end is not: from a start at 0 s, 59.9 s is within and 60
// s is not. An unset start is never within.
bool within(const std::optional<RelayLog::Clock::time_point>& start, RelayLog::Clock::time_point now) {
    return start && now - *start < kMinute;
}

std::string secondsIn(RelayLog::Clock::duration lasted) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << std::chrono::duration<double>(lasted).count();
    return text.str();
}

std::string sumLine(const std::string& name, std::size_t joined, std::size_t closed, RelayLog::Clock::duration lasted) {
    const std::string counts = std::to_string(joined) + (joined == 1 ? " more pipe" : " more pipes") + " joined and " +
                               std::to_string(closed) + " closed in the last " + secondsIn(lasted) + " s";
    if (name.empty()) {
        return counts + " from other sources (summed together past " + std::to_string(RelayLog::kSummingSources) +
               " sources with sums in a minute)";
    }
    return name + ": " + counts + " (pipes past " + std::to_string(RelayLog::kLoggedPipesPerSource) +
           " a minute from one source, or " + std::to_string(RelayLog::kLoggedPipesInAll) + " from all, are summed)";
}

}  // namespace

std::vector<std::string> RelayLog::lines(const RelayEvent& event, Clock::time_point now) {
    std::vector<std::string> out;
    // Reviews run before the event, so minutes that have ended free their places before a join is
    // judged. The loop ends because settle only books times later than now.
    while (!reviews_.empty() && reviews_.begin()->first <= now) {
        // Copied because the erase below destroys the string held in the set.
        const std::string name = reviews_.begin()->second;
        reviews_.erase(reviews_.begin());
        // A booked review implies a record: settle forgets a source only when it has no next
        // review.
        Source& source = sources_.at(name);
        source.review.reset();
        settle(name, source, now, out);
    }
    switch (event.kind) {
        case RelayEvent::Kind::joined: join(event, now, out); break;
        case RelayEvent::Kind::closed: close(event, now, out); break;
        default:
            if (auto line = relayLogLine(event)) out.push_back(std::move(*line));
            break;
    }
    return out;
}

std::vector<std::string> RelayLog::rest(Clock::time_point now) {
    // Names are collected first because settle may erase records, which would break a loop over
    // the map itself.
    std::vector<std::string> names;
    for (const auto& [name, source] : sources_) {
        if (source.joined + source.closed > 0) names.push_back(name);
    }
    // Sources in order, those summed together last.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return !a.empty() && (b.empty() || a < b);
    });
    std::vector<std::string> out;
    for (const auto& name : names) {
        Source& source = sources_.at(name);
        tell(name, source, now, out);
        settle(name, source, now, out);
    }
    return out;
}

void RelayLog::join(const RelayEvent& event, Clock::time_point now, std::vector<std::string>& out) {
    const Names sources = sourcesOf(event);
    // The minute starts with the first pipe logged after the previous one ran out; it does not
    // slide.
    bool lineOfItsOwn = !within(minuteStart_, now) || loggedInAll_ < kLoggedPipesInAll;
    std::array<Source*, 2> known{};
    std::size_t notSumming = 0;
    std::size_t index = 0;
    for (const std::string* name : sources) {
        // Looked up without inserting, so a pipe that goes to the shared sum leaves no empty
        // records behind for its sources.
        const auto found = sources_.find(*name);
        if (found == sources_.end()) {
            ++notSumming;
        } else {
            known[index] = &found->second;
            if (within(found->second.minuteStart, now) && found->second.logged >= kLoggedPipesPerSource) {
                // One source at its limit is enough to have the pipe summed under both.
                lineOfItsOwn = false;
            }
            if (!found->second.summing) ++notSumming;
        }
        ++index;
    }
    // Records are made here, after the last look; making one moves no other.
    const auto record = [&](std::size_t at, const std::string& name) -> Source& {
        return known[at] ? *known[at] : sources_[name];
    };

    if (lineOfItsOwn) {
        if (!within(minuteStart_, now)) {
            minuteStart_ = now;
            loggedInAll_ = 0;
        }
        ++loggedInAll_;
        index = 0;
        for (const std::string* name : sources) {
            Source& source = record(index++, *name);
            if (!within(source.minuteStart, now)) {
                source.minuteStart = now;
                source.logged = 0;
            }
            ++source.logged;
            settle(*name, source, now, out);
        }
        // Remembered so that its close gets a line of its own too, even if its sources are being
        // summed by then.
        logged_.insert(event.pipe);
        if (auto line = relayLogLine(event)) out.push_back(std::move(*line));
        return;
    }

    // A pipe is never split between its own sources and the shared sum. With one place left and
    // two sources not yet summing, the total would pass the limit by one, so the whole pipe is
    // summed together.
    if (sources.empty() || summing_ + notSumming > kSummingSources) {
        summedTogether_.insert(event.pipe);
        Source& together = sources_[kTogether];
        ++together.open;
        count(kTogether, together, true, now);
        settle(kTogether, together, now, out);
        return;
    }
    index = 0;
    for (const std::string* name : sources) {
        Source& source = record(index++, *name);
        // Raised before settle, which would otherwise find no pipe open and could tell the sum at
        // once.
        ++source.open;
        count(*name, source, true, now);
        settle(*name, source, now, out);
    }
}

void RelayLog::close(const RelayEvent& event, Clock::time_point now, std::vector<std::string>& out) {
    Names under;
    // Pipes summed under their own sources are in neither set. Their close is matched by source
    // name, so it must carry the same sources as the join; requiring an open count above zero
    // keeps that count from wrapping.
    if (logged_.erase(event.pipe) == 0) {
        if (!summedTogether_.empty() && summedTogether_.erase(event.pipe) > 0) {
            under.add(kTogether);
        } else {
            for (const std::string* name : sourcesOf(event)) {
                const auto found = sources_.find(*name);
                if (found != sources_.end() && found->second.open > 0) under.add(*name);
            }
        }
    }
    // A pipe logged line by line, or one whose join this log never saw.
    if (under.empty()) {
        if (auto line = relayLogLine(event)) out.push_back(std::move(*line));
        return;
    }
    for (const std::string* name : under) {
        Source& source = sources_.at(*name);
        --source.open;
        count(*name, source, false, now);
        settle(*name, source, now, out);
    }
}

void RelayLog::count(const std::string& name, Source& source, bool joined, Clock::time_point now) {
    // Tested before the increment, so the period starts at the first pipe not yet told.
    if (source.joined + source.closed == 0) source.since = now;
    ++(joined ? source.joined : source.closed);
    if (!source.summing && !name.empty()) {
        source.summing = true;
        ++summing_;
    }
}

// May erase the record, so callers must not use their Source reference afterwards.
void RelayLog::settle(const std::string& name, Source& source, Clock::time_point now, std::vector<std::string>& out) {
    if (source.joined + source.closed > 0) {
        const bool due = now - source.since >= kMinute;
        // None of its summed pipes open any more: told at once when a sum counted some of them open, or none was
        // told in the last minute. Not when a sum was told and all since joined and closed again, as one pipe at
        // a time does: those wait until due.
        const bool ended = source.open == 0 && (!within(source.told, now) || source.closed > source.joined);
        if (due || ended) tell(name, source, now, out);
    }
    // Counted afresh because tell may just have cleared both counts.
    const bool untold = source.joined + source.closed > 0;
    // A source keeps its place for a minute after its last sum, which bounds how many sources have
    // sums within a minute.
    const bool summing = source.open > 0 || untold || within(source.told, now);
    if (source.summing && !summing) {
        source.summing = false;
        --summing_;
    }

    std::optional<Clock::time_point> next;
    const auto atLatest = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (untold) atLatest(source.since + kMinute);
    if (within(source.minuteStart, now)) atLatest(*source.minuteStart + kMinute);
    // Also brings forward a waiting sum: told at 0 s, with one pipe joining at 20 s and closing at
    // 21 s, the review falls at 60 s instead of 80 s, and settle then tells it as ended.
    if (source.summing && source.open == 0 && within(source.told, now)) atLatest(*source.told + kMinute);
    // Each record has at most one entry in reviews_, found by its exact time and name, so the old
    // pair goes before the new one is added.
    if (source.review != next) {
        if (source.review) reviews_.erase({*source.review, name});
        if (next) reviews_.emplace(*next, name);
        source.review = next;
    }
    // Nothing to tell, its minute over and none of its summed pipes open: forgotten.
    if (!next && source.open == 0) sources_.erase(name);
}

void RelayLog::tell(const std::string& name, Source& source, Clock::time_point now, std::vector<std::string>& out) {
    // Gives the time really elapsed, which exceeds a minute when no event came to trigger the
    // review. Open pipes stay counted for later closes.
    out.push_back(sumLine(name, source.joined, source.closed, now - source.since));
    source.joined = 0;
    source.closed = 0;
    source.told = now;
}

}  // namespace harbinode
