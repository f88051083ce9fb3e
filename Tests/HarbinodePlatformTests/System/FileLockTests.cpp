/*
 * Exercises two locks on real files in a temporary folder made for each test: ExclusiveFileLock,
 * which holds a lock file that stays behind after release, and LockedFile, which reads and
 * replaces the very file it locks. Both take an absolute steady-clock deadline and hold the lock
 * until they are destroyed, so scopes and resets decide when the next holder can go on. Waiting
 * too long ends in FileLockTimedOut, while links, FIFOs and folders give FileError without using
 * up the deadline.
 */
#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"

#include "Support/RequireOrSkip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace harbinode {
namespace {

using Clock = std::chrono::steady_clock;

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/harbinode-filelock-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array, and
        // root_ is set only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
};

TEST_F(FileLockTest, SecondHolderWaitsUntilTheFirstReleasesOrTheDeadline) {
    const std::string lockPath = path("folder.lock");
    std::optional<ExclusiveFileLock> first;
    first.emplace(lockPath, Clock::now() + std::chrono::seconds(1));
    struct stat info {};
    ASSERT_EQ(lstat(lockPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Held: a second lock gives up at its deadline.
    const auto started = Clock::now();
    EXPECT_THROW(ExclusiveFileLock(lockPath, started + std::chrono::milliseconds(200)), FileLockTimedOut);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));

    // Released while the second one waits: it gets the lock then.
    auto second = std::async(std::launch::async, [&] {
        ExclusiveFileLock lock(lockPath, Clock::now() + std::chrono::seconds(10));
        return Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Taken before the release, so the time returned by the other thread cannot be earlier unless
    // it got the lock while it was still held. get also rethrows, so a timeout in that thread
    // fails the test.
    const auto released = Clock::now();
    first.reset();
    EXPECT_GE(second.get(), released);
    EXPECT_TRUE(std::filesystem::exists(lockPath));  // left in place for the next upload
}

TEST_F(FileLockTest, OnlyARegularFileIsUsedAndNoLinkIsFollowed) {
    writeFileAtomically(path("target"), "precious");
    std::filesystem::create_symlink(path("target"), path("link.lock"));
    // Opening through this link with permission to create would bring `absent` into being; the
    // last check of the test makes sure that this did not happen.
    std::filesystem::create_symlink(path("absent"), path("dangling.lock"));
    ASSERT_EQ(mkfifo(path("fifo.lock").c_str(), 0600), 0);
    createFolders(path("folder.lock"));
    for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "folder.lock"}) {
        const auto started = Clock::now();
        EXPECT_THROW(ExclusiveFileLock(path(name), Clock::now() + std::chrono::seconds(5)), FileError) << name;
        // EXPECT_THROW also accepts derived exceptions, so the time bound is what separates an
        // immediate refusal from a wait. A FIFO is the telling case, since a plain open of one can
        // block until the other end is opened.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << name;
    }
    EXPECT_EQ(readFileIfExists(path("target")), "precious");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("absent"))));
}

TEST_F(FileLockTest, AFileOfAnotherUserIsRefused) {
    HARBINODE_REQUIRE_OR_SKIP(geteuid() != 0 ? std::optional<std::string>("needs root to give the file away")
                                             : std::nullopt);
    writeFileAtomically(path("other.lock"), "");
    // Root passes the ordinary permission checks, so the refusal has to come from looking at the
    // owner of the file.
    ASSERT_EQ(chown(path("other.lock").c_str(), 65534, 65534), 0);
    EXPECT_THROW(ExclusiveFileLock(path("other.lock"), Clock::now() + std::chrono::seconds(1)), FileError);
}

// --- A file read and replaced under its own lock. ------------------------------------------------------

TEST_F(FileLockTest, LockedFileIsMadePrivateAndReplacedWhole) {
    const std::string file = path("record");
    {
        // The block ends the lock before the file is locked again below; the later LockedFile
        // would otherwise wait for this one until its deadline. A file that does not exist yet
        // reads as empty.
        LockedFile locked(file, Clock::now() + std::chrono::seconds(5), 1024);
        EXPECT_EQ(locked.contents(), "");
        locked.replace("one\n");
        EXPECT_EQ(locked.contents(), "one\n");
    }
    struct stat info {};
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(LockedFile(file, Clock::now() + std::chrono::seconds(5), 1024).contents(), "one\n");

    // Held: another holder waits for it and gives up at its deadline.
    {
        LockedFile holder(file, Clock::now() + std::chrono::seconds(5), 1024);
        const auto started = Clock::now();
        EXPECT_THROW(LockedFile(file, started + std::chrono::milliseconds(200), 1024), FileLockTimedOut);
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
    }
    // Larger than the bound: refused, left as it is.
    writeFileAtomically(file, std::string(2000, 'x'));
    EXPECT_THROW(LockedFile(file, Clock::now() + std::chrono::seconds(5), 1024), FileError);
    EXPECT_EQ(readFileIfExists(file)->size(), 2000u);
    // No temporary copy is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) EXPECT_EQ(entry.path().string(), file);
}

TEST_F(FileLockTest, HoldersThatReplaceTheFileNeverLoseEachOthersChange) {
    // Every holder adds one line to what it read. A holder that waited on a copy that was renamed away meanwhile
    // must read the new one, or its replacement drops the lines written in between.
    const std::string file = path("counter");
    constexpr int kWriters = 8;
    constexpr int kRounds = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                // Each lock lasts for one round and covers both the read and the replacement. The
                // bound of 1 MiB is far above the final size: 8 writers times 25 rounds give 200
                // lines of 2 bytes, 400 bytes in all. One lost change would leave fewer than 200
                // line breaks.
                LockedFile locked(file, Clock::now() + std::chrono::seconds(60), 1 << 20);
                locked.replace(locked.contents() + std::to_string(w) + "\n");
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const std::string contents = *readFileIfExists(file);
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), kWriters * kRounds);
}

TEST_F(FileLockTest, LockedFileRefusesWhatIsNotARegularFileAtOnce) {
    writeFileAtomically(path("target"), "precious");
    std::filesystem::create_symlink(path("target"), path("link"));
    // /dev/zero never reaches an end, so code that followed this link and read on would be stopped
    // only by the size bound.
    std::filesystem::create_symlink("/dev/zero", path("device-link"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    createFolders(path("folder"));
    writeFileAtomically(path("large"), std::string(1025, 'x'));  // one byte over the bound
    for (const char* name : {"link", "device-link", "fifo", "folder", "large"}) {
        const auto started = Clock::now();
        try {
            LockedFile locked(path(name), Clock::now() + std::chrono::seconds(5), 1024);
            ADD_FAILURE() << name << " was used";
        } catch (const FileLockTimedOut&) {
            // FileLockTimedOut is caught ahead of FileError so that a wait is reported as a
            // failure and not accepted as a refusal.
            ADD_FAILURE() << name << " was waited for";
        } catch (const FileError&) {
        }
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << name;
    }
    EXPECT_EQ(readFileIfExists(path("target")), "precious");
    EXPECT_EQ(readFileIfExists(path("large")), std::string(1025, 'x'));
}

}  // namespace
}  // namespace harbinode
