#include "HarbinodeCore/Inbox/AgentJobInboxCache.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbinode;
using harbinode::testing::idsOf;
using harbinode::testing::requestAt;
using harbinode::testing::ScratchFolder;
using harbinode::testing::writeWholeFile;

namespace {

namespace fs = std::filesystem;

const Timestamp kPassNow = *parseISO8601("2026-03-01T12:00:00Z");

// Puts a file's times a minute into the past, as for a file written long before it is read.
void settle(const std::string& path) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const struct timespec times[2] = {{info.st_atim.tv_sec - 60, 0}, {info.st_mtim.tv_sec - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Rewrites a file in place: same inode, new bytes.
void rewriteInPlace(const std::string& path, const std::string& contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

std::string encoded(const AgentJobRequest& request) { return AgentJobInbox::encode(request.toJson(DateForm::iso8601)); }

}  // namespace

// Whatever the folder holds, the cache answers as the inbox itself does, pass after pass.
TEST(AgentJobInboxCache, AnswersAsTheInboxDoes) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    AgentJobInboxCache cache(inbox);
    EXPECT_TRUE(cache.open(kPassNow).empty());

    const AgentJobRequest young = requestAt(kPassNow - 30);
    const AgentJobRequest older = requestAt(kPassNow - 60);
    const AgentJobRequest expired = requestAt(kPassNow - 3600);
    const AgentJobRequest answered = requestAt(kPassNow - 10);
    const AgentJobRequest garbageAnswer = requestAt(kPassNow - 20);
    for (const auto& r : {young, older, expired, answered, garbageAnswer}) inbox.submit(r);
    inbox.answer(answered.id(), AgentJobOutcome::declined("busy"));
    writeWholeFile(inbox.outcomePath(garbageAnswer.id()), "garbage");
    const std::string requests = inbox.directory() + "/requests/";
    writeWholeFile(requests + "notes.txt", "hello");
    ASSERT_EQ(::mkfifo((requests + "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", requests + "zero.json");
    fs::create_directories(requests + "folder.json");

    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(cache.open(kPassNow), inbox.open(kPassNow));
        EXPECT_EQ(idsOf(cache.open(kPassNow)), (std::vector<Uuid>{older.id(), young.id(), garbageAnswer.id()}));
        EXPECT_EQ(cache.outcome(answered.id()), AgentJobOutcome::declined("busy"));
        EXPECT_EQ(cache.outcome(garbageAnswer.id()), std::nullopt);
        EXPECT_EQ(cache.outcome(young.id()), std::nullopt);
        EXPECT_TRUE(cache.isOpen(young.id(), kPassNow));
        EXPECT_FALSE(cache.isOpen(answered.id(), kPassNow));
        EXPECT_FALSE(cache.isOpen(expired.id(), kPassNow));
    }
    // Answers that arrive are seen at once, whether or not the request was looked at before.
    inbox.answer(young.id(), AgentJobOutcome::withdrawn());
    EXPECT_EQ(idsOf(cache.open(kPassNow)), (std::vector<Uuid>{older.id(), garbageAnswer.id()}));
    EXPECT_EQ(cache.outcome(young.id()), AgentJobOutcome::withdrawn());
    fs::remove_all(inbox.directory());
    EXPECT_TRUE(cache.open(kPassNow).empty());
}

// A file decoded once is not decoded again while its stamp stays; a changed one, or one too fresh to trust its
// stamp, is.
TEST(AgentJobInboxCache, OnlyNewOrChangedFilesAreDecodedAgain) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    AgentJobInboxCache cache(inbox);
    std::vector<AgentJobRequest> filed;
    for (int i = 0; i < 5; ++i) {
        filed.push_back(requestAt(kPassNow - 7200 - i));
        inbox.submit(filed.back());
        settle(inbox.requestPath(filed.back().id()));
    }
    EXPECT_TRUE(cache.open(kPassNow).empty());
    EXPECT_EQ(cache.lastCounts().decoded, 5u);
    EXPECT_TRUE(cache.open(kPassNow).empty());
    EXPECT_EQ(cache.lastCounts().looked, 5u);
    EXPECT_EQ(cache.lastCounts().decoded, 0u);

    // The agent files the same request again with a new time, in place and with as many bytes: read afresh.
    const AgentJobRequest renewed = requestAt(kPassNow - 5, filed[2].id());
    ASSERT_EQ(encoded(renewed).size(), encoded(filed[2]).size());
    rewriteInPlace(inbox.requestPath(renewed.id()), encoded(renewed));
    EXPECT_EQ(cache.open(kPassNow), std::vector<AgentJobRequest>{renewed});
    EXPECT_EQ(cache.lastCounts().decoded, 1u);
    // Just written, its stamp is not trusted yet: read again until it has settled.
    EXPECT_EQ(cache.open(kPassNow), std::vector<AgentJobRequest>{renewed});
    EXPECT_EQ(cache.lastCounts().decoded, 1u);
    settle(inbox.requestPath(renewed.id()));
    cache.open(kPassNow);
    EXPECT_EQ(cache.lastCounts().decoded, 1u);
    EXPECT_EQ(cache.open(kPassNow), std::vector<AgentJobRequest>{renewed});
    EXPECT_EQ(cache.lastCounts().decoded, 0u);

    // Its answer is read once it is there, and not again while it stays.
    inbox.answer(renewed.id(), AgentJobOutcome::rejected("No Mac is paired yet."));
    settle(inbox.outcomePath(renewed.id()));
    EXPECT_TRUE(cache.open(kPassNow).empty());
    EXPECT_EQ(cache.lastCounts().decoded, 1u);
    EXPECT_TRUE(cache.open(kPassNow).empty());
    EXPECT_EQ(cache.lastCounts().decoded, 0u);
    EXPECT_EQ(cache.outcome(renewed.id()), AgentJobOutcome::rejected("No Mac is paired yet."));
    EXPECT_EQ(cache.lastCounts().decoded, 0u);

    // A file replaced by another (a new inode), and a new file, are read.
    const AgentJobRequest replaced = requestAt(kPassNow - 9, filed[0].id());
    inbox.submit(replaced);
    settle(inbox.requestPath(replaced.id()));
    const AgentJobRequest added = requestAt(kPassNow - 8);
    inbox.submit(added);
    settle(inbox.requestPath(added.id()));
    EXPECT_EQ(cache.open(kPassNow), (std::vector<AgentJobRequest>{replaced, added}));
    EXPECT_EQ(cache.lastCounts().decoded, 2u);
}
