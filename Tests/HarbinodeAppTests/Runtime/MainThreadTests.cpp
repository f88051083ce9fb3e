// Background work and the hand-back to the main thread's loop.
#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "Support/Desktop/EventLoop.hpp"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::runEventsFor;
using testing::runEventsUntil;

// Tests the passing of work to other threads and of results back to the main thread through the Qt
// event loop. The work given to runInBackground runs on another thread, while its completion
// callback waits until the loop runs on the main thread. The owner or context object bounds the
// life of a callback: once it is destroyed, the callback is dropped. Variables touched by the work
// are therefore atomic, and those touched only by completion callbacks are plain.
TEST(MainThread, BackgroundWorkRunsOffTheMainThreadAndHandsBackThroughTheLoop) {
    ASSERT_TRUE(isMainThread());
    QObject owner;
    // Starts at the opposite of the expected value, so the check for false can pass only if the
    // work has run and written it.
    std::atomic<bool> workOnMain{true};
    std::atomic<bool> workDone{false};
    std::optional<int> result;
    bool doneOnMain = false;

    runInBackground(
        &owner,
        [&] {
            workOnMain = isMainThread();
            workDone = true;
            return 42;
        },
        [&](BackgroundResult<int> r) {
            doneOnMain = isMainThread();
            result = r.value();
        });

    // The result waits for the loop: nothing writes the model behind its back.
    for (int i = 0; i < 1000 && !workDone; ++i) std::this_thread::sleep_for(5ms);  // the loop does not run here
    ASSERT_TRUE(workDone.load());
    // The work sets workDone just before it returns, so this pause gives a wrongly early callback
    // time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(result.has_value());

    ASSERT_TRUE(runEventsUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 42);
    EXPECT_FALSE(workOnMain.load());
    EXPECT_TRUE(doneOnMain);
}

TEST(MainThread, ManyJobsRunAtOnceAndEachResultArrivesOnce) {
    // Asking every node at once must not queue behind the core count.
    constexpr int kJobs = 12;
    QObject owner;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::vector<int> results;
    for (int i = 0; i < kJobs; ++i) {
        runInBackground(
            &owner,
            [&, i] {
                const int now = ++running;
                int seen = mostAtOnce.load();
                // Raises the maximum without a lock. A failed exchange reloads seen: with now at 5
                // and seen at 3, another thread storing 6 makes the exchange fail, seen becomes 6,
                // and the loop ends without lowering the maximum.
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {}
                // Holds each job long enough for all twelve to overlap; quick jobs could finish
                // one after another and hide a limit.
                std::this_thread::sleep_for(200ms);
                --running;
                return i;
            },
            [&](BackgroundResult<int> r) { results.push_back(r.value()); });
    }
    ASSERT_TRUE(runEventsUntil([&] { return results.size() == kJobs; }));
    // Keeps the loop running after the twelfth result, so that a result delivered twice would be
    // counted.
    runEventsFor(100ms);
    EXPECT_EQ(results.size(), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(mostAtOnce.load(), kJobs);
}

TEST(MainThread, FailuresArriveAsErrors) {
    QObject owner;
    std::optional<std::string> error;
    bool voidDone = false;
    runInBackground(
        &owner, []() -> int { throw std::runtime_error("Studio did not answer."); },
        [&](BackgroundResult<int> r) {
            EXPECT_FALSE(r.succeeded());
            try {
                // Reading the value of a failed result throws the work's exception again, here on
                // the main thread, with its type and text kept.
                r.value();
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        });
    runInBackground(&owner, [] {}, [&](BackgroundResult<void> r) { voidDone = r.succeeded(); });
    ASSERT_TRUE(runEventsUntil([&] { return error.has_value() && voidDone; }));
    EXPECT_EQ(*error, "Studio did not answer.");
}

TEST(MainThread, AResultForAnOwnerThatIsGoneIsDropped) {
    auto owner = std::make_unique<QObject>();
    std::atomic<bool> release{false};
    std::atomic<bool> workDone{false};
    bool delivered = false;
    runInBackground(
        owner.get(),
        [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            workDone = true;
            return 1;
        },
        [&](BackgroundResult<int>) { delivered = true; });
    // The owner goes while the work is still held by release, so the result is certain to be ready
    // only after its owner is gone.
    owner.reset();
    release = true;
    ASSERT_TRUE(runEventsUntil([&] { return workDone.load(); }));
    runEventsFor(200ms);
    EXPECT_FALSE(delivered);
}

TEST(MainThread, AnyThreadCanQueueWorkForTheMainThread) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    std::thread worker([&] {
        runOnMainThread(nullptr, [&] {
            ranOnMain = isMainThread();
            ran = true;
        });
    });
    // Joining first makes sure the work has been queued, so ran being false shows that it waits
    // for the loop instead of running on the calling thread.
    worker.join();
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(runEventsUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnMain.load());

    // A context destroyed before the loop runs drops the work.
    bool dropped = true;
    {
        QObject context;
        runOnMainThread(&context, [&] { dropped = false; });
    }
    runEventsFor(100ms);
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace harbinode
