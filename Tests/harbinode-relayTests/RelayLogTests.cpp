// What the relay prints of its pipes, driven through time by hand: every pipe its own lines in ordinary use, sums
// past the allowance of a source and of all sources, with counts that add up, and a log that grows by a few
// kilobytes a minute under an hour of flooding; and the relay program printing them.
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/Pattern.hpp"
#include "Support/RelayClients.hpp"
#include "harbinode-relay/RelayLog.hpp"
#include "harbinode-relay/RelayProgram.hpp"
#include "harbinode-relayTests/RelayProcess.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using Clock = RelayLog::Clock;
using testing::Pattern;

const Pattern kSumLine(
    "(.+): ([0-9]+) more pipes? joined and ([0-9]+) closed in the last ([0-9]+\\.[0-9]) s "
    "\\(pipes past 20 a minute from one source, or 100 from all, are summed\\)");
const Pattern kTogetherLine(
    "([0-9]+) more pipes? joined and ([0-9]+) closed in the last ([0-9]+\\.[0-9]) s from other sources "
    "\\(summed together past 16 sources with sums in a minute\\)");
const Pattern kJoinedLine("joined pipe [0-9]+ \\(pair 0123abcd\\): worker .+, coordinator .+");
const Pattern kClosedLine("closed pipe [0-9]+ after .+");

// A line of the log with what it says in sums; `source` "" for the sources summed together.
struct Sum {
    std::string source;
    std::size_t joined = 0;
    std::size_t closed = 0;
};
std::optional<Sum> sumIn(const std::string& line) {
    if (const auto match = kSumLine.match(line)) {
        return Sum{(*match)[1], std::stoul((*match)[2]), std::stoul((*match)[3])};
    }
    if (const auto match = kTogetherLine.match(line)) return Sum{"", std::stoul((*match)[1]), std::stoul((*match)[2])};
    return std::nullopt;
}

RelayEvent pipeEvent(RelayEvent::Kind kind, std::uint64_t pipe, const std::string& worker,
                     const std::string& coordinator) {
    RelayEvent event;
    event.kind = kind;
    event.pipe = pipe;
    event.pairID = "0123abcd0123abcd0123abcd";
    event.workerSource = worker;
    event.coordinatorSource = coordinator;
    event.workerPeer = worker + ":40001";
    event.coordinatorPeer = coordinator + ":40002";
    if (kind == RelayEvent::Kind::closed) {
        event.lasted = 1500ms;
        event.bytesToWorker = 4096;
        event.bytesToCoordinator = 65536;
    }
    return event;
}

// One log, its events at times from a start, and every line it printed with its time.
struct LogRun {
    struct Printed {
        Clock::duration at;
        std::string line;
    };
    RelayLog log;
    Clock::time_point start = Clock::time_point{} + 100h;
    std::vector<Printed> printed;
    std::uint64_t pipes = 0;
    std::map<std::uint64_t, std::pair<std::string, std::string>> open;

    std::vector<std::string> event(Clock::duration at, const RelayEvent& event) {
        auto lines = log.lines(event, start + at);
        for (const auto& line : lines) printed.push_back({at, line});
        return lines;
    }
    std::uint64_t join(Clock::duration at, const std::string& worker, const std::string& coordinator,
                       std::vector<std::string>* lines = nullptr) {
        const std::uint64_t pipe = ++pipes;
        open[pipe] = {worker, coordinator};
        auto said = event(at, pipeEvent(RelayEvent::Kind::joined, pipe, worker, coordinator));
        if (lines) *lines = std::move(said);
        return pipe;
    }
    std::uint64_t join(Clock::duration at, const std::string& source) { return join(at, source, source); }
    std::vector<std::string> close(Clock::duration at, std::uint64_t pipe) {
        const auto [worker, coordinator] = open.at(pipe);
        open.erase(pipe);
        return event(at, pipeEvent(RelayEvent::Kind::closed, pipe, worker, coordinator));
    }
    std::vector<std::string> rest(Clock::duration at) {
        auto lines = log.rest(start + at);
        for (const auto& line : lines) printed.push_back({at, line});
        return lines;
    }

    // How many pipes from `source` the lines say joined, one by one and in sums.
    std::size_t joinedToldFor(const std::string& source) const {
        std::size_t joined = 0;
        for (const auto& [at, line] : printed) {
            if (const auto sum = sumIn(line)) {
                if (sum->source == source) joined += sum->joined;
            } else if (line.find("worker " + source + ":") != std::string::npos ||
                       line.find("coordinator " + source + ":") != std::string::npos) {
                ++joined;
            }
        }
        return joined;
    }
    // Lines with the sums of one source (or of those summed together), with their times.
    std::vector<Printed> sumsFor(const std::string& source) const {
        std::vector<Printed> sums;
        for (const auto& entry : printed) {
            if (const auto sum = sumIn(entry.line); sum && sum->source == source) sums.push_back(entry);
        }
        return sums;
    }
};

// No 60 s hold more than two of these times (a sum while it goes on, and one when it ends).
void expectAtMostTwoAMinute(const std::vector<LogRun::Printed>& sums) {
    for (std::size_t i = 2; i < sums.size(); ++i) {
        EXPECT_GE(sums[i].at - sums[i - 2].at, RelayLog::kPeriod) << sums[i].line;
    }
}

// A flood: a pipe joins every `every` until `floods`, from `sourceOf(its number)` on both sides, and closes
// `lasts` after its join. `each` sees how many are open after each join. When the last has closed.
template <typename SourceOf, typename Each>
Clock::duration runFlood(LogRun& run, Clock::duration every, Clock::duration lasts, Clock::duration floods,
                         const SourceOf& sourceOf, const Each& each) {
    const std::uint64_t first = run.pipes + 1;
    std::uint64_t oldestOpen = first;  // pipes close in the order they joined
    const auto joins = [&](std::uint64_t pipe) { return static_cast<Clock::rep>(pipe - first) * every; };
    RelayEvent joined = pipeEvent(RelayEvent::Kind::joined, 0, "", "");
    RelayEvent closed = pipeEvent(RelayEvent::Kind::closed, 0, "", "");
    const auto as = [](RelayEvent& event, const std::string& source, std::uint64_t pipe) -> const RelayEvent& {
        event.pipe = pipe;
        if (event.workerSource != source) {
            event.workerSource = event.coordinatorSource = source;
            event.workerPeer = source + ":40001";
            event.coordinatorPeer = source + ":40002";
        }
        return event;
    };
    const auto closeUntil = [&](Clock::duration at) {
        for (; oldestOpen <= run.pipes && joins(oldestOpen) + lasts <= at; ++oldestOpen) {
            run.event(joins(oldestOpen) + lasts, as(closed, sourceOf(oldestOpen), oldestOpen));
        }
    };
    for (Clock::duration at{0}; at < floods; at += every) {
        closeUntil(at);
        const std::uint64_t pipe = ++run.pipes;
        run.event(at, as(joined, sourceOf(pipe), pipe));
        each(static_cast<std::size_t>(run.pipes - oldestOpen + 1));
    }
    const Clock::duration end = joins(run.pipes) + lasts;
    closeUntil(end);
    return end;
}

TEST(RelayLog, OrdinaryUseLogsEachPipeJoinedAndClosedAsALineOfItsOwn) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> sides;  // worker and coordinator sources, in turn
        std::size_t pipesAMinute;  // for each in `sides`
        bool atOnce;               // at the top of the minute, else spread over it
        int minutes;
        Clock::duration lasts;
    };
    const std::string office = "198.51.100.7";
    const std::string home = "2001:db8:1:2::/64";
    const std::vector<Case> cases = {
        {"a pipe that stays open for an hour", {{office, office}}, 1, false, 1, 60min},
        {"a worker polled every 10 s for an hour", {{office, home}}, 6, false, 60, 2s},
        {"a coordinator making 20 calls at once, every minute", {{office, office}}, 20, true, 10, 5s},
        {"an office and a home at 20 pipes a minute each", {{office, office}, {home, home}}, 20, false, 5, 1s},
        {"five offices at 20 pipes a minute each, 100 in all",
         {{"192.0.2.1", "192.0.2.1"}, {"192.0.2.2", "192.0.2.2"}, {"192.0.2.3", "192.0.2.3"},
          {"192.0.2.4", "192.0.2.4"}, {"192.0.2.5", "192.0.2.5"}},
         20, false, 5, 10s},
        {"sides whose source is not known", {{"", ""}}, 20, false, 3, 1s},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        struct Planned {
            Clock::duration at;
            RelayEvent event;
        };
        std::vector<Planned> plan;
        std::uint64_t pipe = 0;
        for (int minute = 0; minute < test.minutes; ++minute) {
            for (std::size_t i = 0; i < test.pipesAMinute; ++i) {
                for (std::size_t side = 0; side < test.sides.size(); ++side) {
                    const auto& [worker, coordinator] = test.sides[side];
                    const Clock::duration at = minute * 1min + side * 1ms +
                                               (test.atOnce ? i * 1ms : i * 60s / test.pipesAMinute);
                    ++pipe;
                    plan.push_back({at, pipeEvent(RelayEvent::Kind::joined, pipe, worker, coordinator)});
                    plan.push_back({at + test.lasts, pipeEvent(RelayEvent::Kind::closed, pipe, worker, coordinator)});
                }
            }
        }
        std::stable_sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        LogRun run;
        for (const auto& [at, event] : plan) {
            EXPECT_EQ(run.event(at, event), std::vector<std::string>{*relayLogLine(event)});
        }
        // Nothing kept once its minutes are over.
        const Clock::duration after = plan.back().at + 2min;
        RelayEvent hello;
        EXPECT_TRUE(run.event(after, hello).empty());
        EXPECT_EQ(run.log.sourcesHeld(), 0u);
        EXPECT_EQ(run.log.pipesHeld(), 0u);
        EXPECT_TRUE(run.rest(after).empty());
    }

    // The other events are their own lines as ever, or none.
    LogRun run;
    RelayEvent refused;
    refused.kind = RelayEvent::Kind::refusedAddress;
    refused.source = "192.0.2.9";
    refused.refused = 1;
    refused.limit = 128;
    EXPECT_EQ(run.event(0s, refused), std::vector<std::string>{*relayLogLine(refused)});
    EXPECT_TRUE(run.event(1s, RelayEvent{}).empty());
}

TEST(RelayLog, ASourcePastItsAllowanceIsSummedAtMostOnceAMinuteAndToldWhenItEnds) {
    const std::string flooder = "192.0.2.7";
    const std::string tail = " (pipes past 20 a minute from one source, or 100 from all, are summed)";
    LogRun run;
    std::vector<std::uint64_t> pipes;
    for (int i = 0; i < 30; ++i) {
        std::vector<std::string> lines;
        pipes.push_back(run.join(i * 1ms, flooder, flooder, &lines));
        SCOPED_TRACE(i);
        if (i < 20) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(kJoinedLine.matches(lines[0])) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // Each pipe's close follows its join: the logged ones are lines, the summed ones are not, while some stay open.
    for (int i = 20; i < 25; ++i) EXPECT_TRUE(run.close(10s, pipes[i]).empty());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.close(10s, pipes[i]).size(), 1u);
    // A minute after the first summed pipe, its sums come before the next line.
    const auto lines = run.close(61s, pipes[5]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], flooder + ": 10 more pipes joined and 5 closed in the last 61.0 s" + tail);
    EXPECT_TRUE(kClosedLine.matches(lines[1])) << lines[1];
    // Its last summed pipe closed: told at once.
    for (int i = 25; i < 29; ++i) EXPECT_TRUE(run.close(62s + (i - 25) * 1s, pipes[i]).empty());
    EXPECT_EQ(run.close(66s, pipes[29]),
              std::vector<std::string>{flooder + ": 0 more pipes joined and 5 closed in the last 4.0 s" + tail});
    // Its minute is over: its pipes are lines again.
    std::vector<std::string> again;
    const std::uint64_t next = run.join(70s, flooder, flooder, &again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(kJoinedLine.matches(again[0])) << again[0];
    EXPECT_EQ(run.close(71s, next).size(), 1u);
    for (int i = 6; i < 20; ++i) EXPECT_EQ(run.close(72s, pipes[i]).size(), 1u);
    EXPECT_TRUE(run.event(200s, RelayEvent{}).empty());
    EXPECT_EQ(run.log.sourcesHeld(), 0u);
    EXPECT_EQ(run.log.pipesHeld(), 0u);
}

TEST(RelayLog, TheSumsOfAFloodAddUpAndComeAtMostTwiceAMinute) {
    struct Case {
        const char* what;
        Clock::duration every;  // between joins
        Clock::duration lasts;
        Clock::duration floods;
    };
    const std::vector<Case> cases = {
        {"pipes that overlap, 10 a second", 100ms, 3s, 5min},
        {"one pipe at a time, 2 a second", 500ms, 1ms, 5min},
        {"one pipe every 2.5 s, a little past the allowance", 2500ms, 1s, 4min},
        {"pipes that stay open, 1 a second", 1s, 10min, 3min},
    };
    const std::string flooder = "2001:db8:aaaa:1::/64";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        LogRun run;
        const auto source = [&](std::uint64_t) { return flooder; };
        const Clock::duration end = runFlood(run, test.every, test.lasts, test.floods, source, [](std::size_t) {});
        const std::size_t joined = run.pipes;
        // One pipe at a time, the sum of the last ones may wait for the next event, at most a minute; the
        // source is forgotten a minute after its last sum.
        run.event(end + 1min, RelayEvent{});
        EXPECT_TRUE(run.rest(end + 1min).empty());
        run.event(end + 2min, RelayEvent{});
        EXPECT_EQ(run.log.sourcesHeld(), 0u);
        // Every pipe was told, one by one or in a sum; sums are at most two a minute, and the source's lines
        // are at most 20 joins in any minute of its own (so at most 40 in any 60 s).
        const auto sums = run.sumsFor(flooder);
        EXPECT_FALSE(sums.empty());
        expectAtMostTwoAMinute(sums);
        std::vector<Clock::duration> joins;
        std::size_t closedLines = 0;
        for (const auto& [when, line] : run.printed) {
            if (kJoinedLine.matches(line)) joins.push_back(when);
            if (kClosedLine.matches(line)) ++closedLines;
        }
        for (std::size_t i = 40; i < joins.size(); ++i) EXPECT_GE(joins[i] - joins[i - 40], RelayLog::kPeriod);
        EXPECT_EQ(run.joinedToldFor(flooder), joined);
        std::size_t closedInSums = 0;
        for (const auto& sum : sums) closedInSums += sumIn(sum.line)->closed;
        EXPECT_EQ(closedLines, joins.size());
        EXPECT_EQ(closedLines + closedInSums, joined);
    }
}

TEST(RelayLog, APipeBetweenTwoSourcesCountsForBothAndIsSummedUnderBoth) {
    const std::string office = "198.51.100.7";
    const std::string flooder = "203.0.113.9";
    LogRun run;
    // Logged, it takes from the allowance of both.
    std::vector<std::string> lines;
    const std::uint64_t first = run.join(0s, office, flooder, &lines);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(run.close(1s, first).size(), 1u);
    for (int i = 0; i < 19; ++i) {
        run.join(2s + i * 10ms, flooder, flooder, &lines);
        EXPECT_EQ(lines.size(), 1u) << i;
    }
    // The flooder's allowance is spent: a pipe between it and the office is summed under both.
    const std::uint64_t between = run.join(3s, office, flooder, &lines);
    EXPECT_TRUE(lines.empty());
    const std::uint64_t summed = run.join(4s, flooder);
    const std::string tail = " (pipes past 20 a minute from one source, or 100 from all, are summed)";
    EXPECT_EQ(run.close(5s, between),
              std::vector<std::string>{office + ": 1 more pipe joined and 1 closed in the last 2.0 s" + tail});
    EXPECT_EQ(run.close(6s, summed),
              std::vector<std::string>{flooder + ": 2 more pipes joined and 2 closed in the last 3.0 s" + tail});
    // The office's own allowance has 19 left.
    for (int i = 0; i < 19; ++i) {
        run.join(7s + i * 10ms, office, office, &lines);
        EXPECT_EQ(lines.size(), 1u) << i;
    }
    run.join(8s, office, office, &lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(run.joinedToldFor(office), 1u + 1u + 19u);
}

TEST(RelayLog, AllSourcesTogetherGetAHundredPipesAMinuteAsLinesAndSumsForSixteen) {
    LogRun run;
    std::vector<std::uint64_t> pipes;
    std::size_t lines = 0;
    const auto source = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    for (int i = 0; i < 150; ++i) {
        std::vector<std::string> said;
        pipes.push_back(run.join(i * 10ms, source(i), source(i), &said));
        lines += said.size();
    }
    EXPECT_EQ(lines, 100u);
    // Sums of their own for 16 sources, together for the rest; each told once its last pipe closes.
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        const auto said = run.close(10s + i * 10ms, pipes[i]);
        ASSERT_EQ(said.size(), i < 116 || i == 149 ? 1u : 0u);
        if (i < 100) {
            EXPECT_TRUE(kClosedLine.matches(said[0])) << said[0];
        } else if (i < 116) {
            const auto sum = sumIn(said[0]);
            ASSERT_TRUE(sum) << said[0];
            EXPECT_EQ(sum->source, source(i));
            EXPECT_EQ(sum->joined, 1u);
            EXPECT_EQ(sum->closed, 1u);
        } else if (i == 149) {
            const auto sum = sumIn(said[0]);
            ASSERT_TRUE(sum) << said[0];
            EXPECT_EQ(sum->source, "");
            EXPECT_EQ(sum->joined, 34u);
            EXPECT_EQ(sum->closed, 34u);
        }
    }
    // A minute on, all are lines again.
    std::vector<std::string> said;
    run.join(70s, source(149), source(149), &said);
    EXPECT_EQ(said.size(), 1u);
}

// Clients flood at 400 pipes a second, the one that pairs with itself for an hour; the log's bytes a minute,
// with the time each line gets.
TEST(RelayLog, AnHourOfFloodingAt400PipesASecondWritesAFewKilobytesAMinute) {
    struct Case {
        const char* what;
        std::string (*source)(std::uint64_t pipe);
        Clock::duration lasts;
        Clock::duration floods;
        std::size_t bytesAMinute;  // at most
    };
    const std::size_t kTimeWidth = std::string("2026-12-18T10:21:38Z ").size();
    const auto oneAddress = [](std::uint64_t) -> std::string { return "192.0.2.7"; };
    const std::vector<Case> cases = {
        {"one address, each pipe open 30 s", oneAddress, 30s, 60min, 5120},
        {"one address, one pipe at a time", oneAddress, 1ms, 5min, 5120},
        {"64 addresses in turn",
         [](std::uint64_t pipe) { return "10.1.0." + std::to_string(pipe % 64); }, 1s, 5min, 30720},
        {"a new IPv6 /64 for each pipe",
         [](std::uint64_t pipe) { return "2001:db8:" + std::to_string(pipe / 65536) + ":" +
                                         std::to_string(pipe % 65536) + "::/64"; },
         1s, 5min, 30720},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        LogRun run;
        std::size_t mostHeld = 0;
        std::size_t mostOpen = 0;
        std::size_t heldPastOpen = 0;
        const Clock::duration end = runFlood(run, 2500us, test.lasts, test.floods, test.source, [&](std::size_t open) {
            mostHeld = std::max(mostHeld, run.log.sourcesHeld());
            mostOpen = std::max(mostOpen, open);
            if (run.log.pipesHeld() > open) ++heldPastOpen;
        });
        const std::size_t joined = run.pipes;
        run.rest(end);
        EXPECT_EQ(heldPastOpen, 0u);

        std::map<std::int64_t, std::size_t> bytes;  // by minute
        std::size_t told = 0;
        for (const auto& [when, line] : run.printed) {
            bytes[std::chrono::duration_cast<std::chrono::minutes>(when).count()] += kTimeWidth + line.size() + 1;
            if (const auto sum = sumIn(line)) {
                told += sum->joined;
            } else if (kJoinedLine.matches(line)) {
                ++told;
            }
        }
        std::size_t most = 0;
        std::size_t total = 0;
        for (const auto& [minute, count] : bytes) {
            most = std::max(most, count);
            total += count;
        }
        std::cout << "[ figures  ] " << test.what << ": " << joined << " pipes, " << run.printed.size()
                  << " lines, " << total << " bytes, at most " << most << " bytes in a minute, at most " << mostHeld
                  << " sources and " << mostOpen << " open pipes held\n";
        EXPECT_EQ(told, joined);
        EXPECT_LE(most, test.bytesAMinute);
        EXPECT_LE(mostHeld, 4 * RelayLog::kLoggedPipesInAll + RelayLog::kSummingSources + 1);
        EXPECT_EQ(run.log.pipesHeld(), 0u);
    }
}

TEST(RelayLog, TheRelayProgramSumsPipesPastTheAllowanceAndTellsTheLastWhenItStops) {
    testing::RelayProcess relay;
    auto loop = std::make_shared<AsioNetworkLoop>();
    const RelayPairing pairing = relay.newPairing();
    for (int pipe = 1; pipe <= 25; ++pipe) {
        testing::RelayPair pipes = testing::meetAtRelay(pairing, *loop);
        pipes.coordinator->cancel();
        pipes.worker->cancel();
        if (pipe <= 20) {
            ASSERT_TRUE(relay.waitForLine("closed pipe " + std::to_string(pipe) + " .*")) << relay.out();
        }
    }
    ::kill(relay.pid(), SIGTERM);
    EXPECT_EQ(relay.process().waitForExit(10s), 0) << relay.out();
    EXPECT_EQ(relay.lines("joined pipe .*").size(), 20u) << relay.out();
    EXPECT_EQ(relay.lines("closed pipe .*").size(), 20u) << relay.out();
    // The first summed pipe's sum when it closed, or all of them with the rest at the stop.
    const auto sums = relay.lines("127\\.0\\.0\\.1: .*");
    EXPECT_GE(sums.size(), 1u);
    EXPECT_LE(sums.size(), 2u);
    Sum all;
    for (const auto& line : sums) {
        const auto sum = sumIn(line);
        ASSERT_TRUE(sum) << line;
        all.joined += sum->joined;
        all.closed += sum->closed;
    }
    EXPECT_EQ(all.joined, 5u) << relay.out();
    EXPECT_EQ(all.closed, 5u) << relay.out();
    EXPECT_TRUE(relay.out().ends_with("\nstopped\n")) << relay.out();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

}  // namespace
}  // namespace harbinode
