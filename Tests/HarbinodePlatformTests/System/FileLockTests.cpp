#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"

#include "Support/RequireOrSkip.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbinode;
using Clock = std::chrono::steady_clock;

namespace {

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/harbinode-filelock-XXXXXX";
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
    EXPECT_THROW(ExclusiveFileLock(lockPath, started + std::chrono::milliseconds(200)), FileError);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));

    // Released while the second one waits: it gets the lock then.
    auto second = std::async(std::launch::async, [&] {
        ExclusiveFileLock lock(lockPath, Clock::now() + std::chrono::seconds(10));
        return Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto released = Clock::now();
    first.reset();
    EXPECT_GE(second.get(), released);
    EXPECT_TRUE(std::filesystem::exists(lockPath));  // left in place for the next upload
}

TEST_F(FileLockTest, OnlyARegularFileIsUsedAndNoLinkIsFollowed) {
    writeFileAtomically(path("target"), "precious");
    std::filesystem::create_symlink(path("target"), path("link.lock"));
    std::filesystem::create_symlink(path("absent"), path("dangling.lock"));
    ASSERT_EQ(mkfifo(path("fifo.lock").c_str(), 0600), 0);
    createFolders(path("folder.lock"));
    for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "folder.lock"}) {
        const auto started = Clock::now();
        EXPECT_THROW(ExclusiveFileLock(path(name), Clock::now() + std::chrono::seconds(5)), FileError) << name;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << name;
    }
    EXPECT_EQ(readFileIfExists(path("target")), "precious");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path("absent"))));
}

TEST_F(FileLockTest, AFileOfAnotherUserIsRefused) {
    HARBINODE_REQUIRE_OR_SKIP(geteuid() != 0 ? std::optional<std::string>("needs root to give the file away")
                                             : std::nullopt);
    writeFileAtomically(path("other.lock"), "");
    ASSERT_EQ(chown(path("other.lock").c_str(), 65534, 65534), 0);
    EXPECT_THROW(ExclusiveFileLock(path("other.lock"), Clock::now() + std::chrono::seconds(1)), FileError);
}

}  // namespace
