// One copy of the app per data folder: the lock, the hand-over to the running copy, and what a copy that is gone
// leaves behind.
#include "HarbinodePlatform/Desktop/SingleInstance.hpp"
#include "Support/Desktop/EventLoop.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::runEventsUntil;
using testing::ScratchFolder;

// The later copy's hand-over runs on a thread of its own, as in its own process; this thread plays the running
// copy's event loop meanwhile.
bool handOverWhileRunningEvents(const SingleInstance& later, std::chrono::milliseconds limit) {
    auto handed = std::async(std::launch::async, [&later, limit] { return later.handOver(limit); });
    runEventsUntil([&] { return handed.wait_for(0ms) == std::future_status::ready; }, limit + 5s);
    return handed.get();
}

TEST(SingleInstance, ALaterCopyHandsOverToTheRunningOneWhichShowsItself) {
    ScratchFolder folder;
    int shows = 0;
    auto first = std::make_unique<SingleInstance>(folder.path());
    ASSERT_TRUE(first->isFirst());
    ASSERT_TRUE(first->listen([&] { ++shows; }));
    EXPECT_EQ(std::filesystem::status(folder.file("app.lock")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    for (int start = 1; start <= 2; ++start) {
        SingleInstance later(folder.path());
        EXPECT_FALSE(later.isFirst());
        EXPECT_FALSE(later.listen([] {}));
        EXPECT_TRUE(handOverWhileRunningEvents(later, 10s));
        EXPECT_EQ(shows, start);
    }

    // Gone, as a copy that died: the lock is free and the socket it left is replaced.
    first.reset();
    testing::writeWholeFile(folder.file("app.socket"), "");
    SingleInstance next(folder.path());
    EXPECT_TRUE(next.isFirst());
    EXPECT_TRUE(next.listen([&] { shows += 10; }));
    SingleInstance later(folder.path());
    EXPECT_TRUE(handOverWhileRunningEvents(later, 10s));
    EXPECT_EQ(shows, 12);
}

TEST(SingleInstance, AHandOverNobodyAnswersEndsAtItsLimit) {
    ScratchFolder folder;
    SingleInstance first(folder.path());  // holds the lock but is not listening yet
    ASSERT_TRUE(first.isFirst());
    SingleInstance later(folder.path());
    ASSERT_FALSE(later.isFirst());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(handOverWhileRunningEvents(later, 600ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SingleInstance, AFolderWithoutAUsableLockDoesNotKeepTheAppFromStarting) {
    ScratchFolder folder;
    std::filesystem::create_directory(folder.file("app.lock"));  // not a regular file
    for (const std::string& place : {folder.file("missing"), folder.path()}) {
        SingleInstance instance(place);
        EXPECT_TRUE(instance.isFirst()) << place;
        EXPECT_FALSE(instance.listen([] {})) << place;
    }
}

}  // namespace
}  // namespace harbinode
