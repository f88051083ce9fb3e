// The worker's lasting record of spent approvals: once per id across every holder of the file, a line appended per
// spend and expired entries dropped now and then, never past its bound, and a file that cannot be used refuses
// rather than allows, saying which file it is and when it may go.
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"

#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;
using Outcome = SpentApprovalStore::Outcome;
using SpendKind = SpentApprovalStoreError::Kind;

constexpr Timestamp kStart = 800000000.25;

std::vector<Uuid> idsIn(const std::string& path) {
    std::vector<Uuid> ids;
    for (const auto& entry : SpentApprovalStore::decode(readWholeFile(path))) ids.push_back(entry.id);
    return ids;
}

std::optional<SpendKind> failureOf(const SpentApprovalStore& store, const Uuid& id) {
    try {
        store.spend(id, kStart + 300, kStart);
    } catch (const SpentApprovalStoreError& error) {
        return error.kind();
    }
    return std::nullopt;
}

std::string textOf(const SpentApprovalStore& store, const Uuid& id) {
    try {
        store.spend(id, kStart + 300, kStart);
    } catch (const SpentApprovalStoreError& error) {
        return error.what();
    }
    return "";
}

TEST(SpentApprovalStore, SpendsEachIdOnceAndDropsWhatHasExpired) {
    ScratchFolder home;
    // The data folder is made when missing.
    const SpentApprovalStore store(home.file(".harbinode/spent-approvals"));
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random(), d = Uuid::random(), e = Uuid::random();

    EXPECT_EQ(store.spend(a, kStart + 300, kStart), Outcome::recorded);
    EXPECT_EQ(store.spend(a, kStart + 300, kStart + 1), Outcome::alreadySpent);
    EXPECT_EQ(store.spend(b, kStart + 600, kStart + 1), Outcome::recorded);
    EXPECT_EQ(idsIn(store.path()), (std::vector<Uuid>{a, b}));
    EXPECT_EQ(readWholeFile(store.path()), a.upperString() + " 1778307500250\n" + b.upperString() + " 1778307800250\n")
        << "id, then the expiry in Unix milliseconds";
    struct stat info {};
    ASSERT_EQ(::lstat(store.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(home.file(".harbinode").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A spend adds its line to the file it found (one flush, no rewrite), expired entries and all.
    ASSERT_EQ(::lstat(store.path().c_str(), &info), 0);
    const ino_t first = info.st_ino;
    EXPECT_EQ(store.spend(c, kStart + 900, kStart + 299.999), Outcome::recorded);
    EXPECT_EQ(store.spend(d, kStart + 900, kStart + 300), Outcome::recorded);
    EXPECT_EQ(store.spend(e, kStart + 1500, kStart + 1200), Outcome::recorded);
    std::vector<Uuid> spent{a, b, c, d, e};
    // 123 more, expiring at kStart + 1500 + i: 128 entries in all.
    for (int i = 0; spent.size() < 2 * SpentApprovalStore::kExpiredBeforeRewrite; ++i) {
        spent.push_back(Uuid::random());
        EXPECT_EQ(store.spend(spent.back(), kStart + 1500 + i, kStart + 1200), Outcome::recorded);
    }
    EXPECT_EQ(idsIn(store.path()), spent);
    ASSERT_EQ(::lstat(store.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, first) << "appended, not rewritten";

    // Once at least 64 have expired and they are half the record, the next spend rewrites the record without them
    // (an entry goes at its expiry, to the millisecond). A millisecond before kStart + 1558, 63 have: a to e and the
    // loop's first 58. At kStart + 1559, 65 of the 129.
    const Uuid last = Uuid::random();
    EXPECT_EQ(store.spend(last, kStart + 2000, kStart + 1557.999), Outcome::recorded);
    EXPECT_EQ(idsIn(store.path()).size(), spent.size() + 1) << "63 expired: appended";
    ASSERT_EQ(::lstat(store.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, first);
    const Uuid next = Uuid::random();
    EXPECT_EQ(store.spend(next, kStart + 2000, kStart + 1559), Outcome::recorded);
    std::vector<Uuid> kept(spent.begin() + 5 + 60, spent.end());
    kept.push_back(last);
    kept.push_back(next);
    EXPECT_EQ(idsIn(store.path()), kept);
    ASSERT_EQ(::lstat(store.path().c_str(), &info), 0);
    EXPECT_NE(info.st_ino, first) << "rewritten whole";
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SpentApprovalStore, ALineThatIsNotAnApprovalRefusesAndChangesNothing) {
    const std::string id = Uuid::random().upperString();
    for (const std::string& contents :
         {std::string("garbage\n"), id + "\n", id + " -5\n", id + " 12.5\n", id + "  123\n", id + " 123 \n",
          std::string("not-a-uuid 123\n"), id + " 123\n\n", id + " 1234567890123456789\n"}) {
        ScratchFolder home;
        const std::string path = home.file("spent-approvals");
        writeWholeFile(path, contents);
        EXPECT_EQ(failureOf(SpentApprovalStore(path), Uuid::random()), SpendKind::undecodable) << contents;
        EXPECT_EQ(textOf(SpentApprovalStore(path), Uuid::random()),
                  "The worker could not read its record of spent approvals (" + path +
                      " holds a line that is not an approval), so nothing was run. " + path +
                      " can be removed once five minutes have passed since the last approved command.");
        EXPECT_EQ(readWholeFile(path), contents);
    }
}

// A spend whose append a crash cut short leaves a last line without its line feed; its command never ran, so the
// line is no entry, and the record is not broken by it.
TEST(SpentApprovalStore, AnUnfinishedLastLineIsNoEntryAndGoesAtTheNextSpend) {
    const Uuid kept = Uuid::random();
    const Uuid cut = Uuid::random();
    const std::string whole = kept.upperString() + " 1778307500250\n";
    for (const std::string& unfinished : {cut.upperString() + " 1778307500250", cut.upperString().substr(0, 10),
                                          std::string("garbage")}) {
        SCOPED_TRACE(unfinished);
        ScratchFolder home;
        const std::string path = home.file("spent-approvals");
        writeWholeFile(path, whole + unfinished);
        EXPECT_EQ(idsIn(path), std::vector<Uuid>{kept});
        const SpentApprovalStore store(path);
        EXPECT_EQ(store.spend(kept, kStart + 300, kStart), Outcome::alreadySpent);
        EXPECT_EQ(store.spend(cut, kStart + 300, kStart), Outcome::recorded);
        EXPECT_EQ(readWholeFile(path), whole + cut.upperString() + " 1778307500250\n");
    }
}

// The record never grows past its bound. When the approvals still live would pass it, that one command is refused,
// and the worker takes commands again as they expire, with no one's help. At the real bound: about 82,000 live
// approvals.
TEST(SpentApprovalStore, AFullRecordRefusesOneCommandAndTakesThemAgainAsApprovalsExpire) {
    ScratchFolder home;
    const std::string path = home.file("spent-approvals");
    const std::int64_t expiry = 1778307500250;  // kStart + 300
    const std::size_t lineBytes = SpentApprovalStore::encode({{Uuid::random(), expiry}}).size();
    const std::size_t count = SpentApprovalStore::kMaximumFileBytes / lineBytes;
    const Bytes random = secureRandomBytes(count * 16);  // drawn at once: a draw per id costs a second here
    std::vector<SpentApprovalStore::Entry> live(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(random.begin() + static_cast<std::ptrdiff_t>(i * 16), 16, live[i].id.bytes.begin());
        live[i].expiresAtUnixMilliseconds = expiry;
    }
    const std::string full = SpentApprovalStore::encode(live);
    writeWholeFile(path, full);
    const SpentApprovalStore store(path);

    try {
        store.spend(Uuid::random(), kStart + 300, kStart + 10);
        ADD_FAILURE() << "spent past the bound";
    } catch (const SpentApprovalStoreError& error) {
        EXPECT_EQ(error.kind(), SpendKind::full);
        EXPECT_EQ(std::string(error.what()),
                  "Too many approvals were used on this worker in the last five minutes, so nothing was run. It "
                  "takes approved commands again as those approvals expire.");
    }
    EXPECT_EQ(readWholeFile(path), full);

    // Five minutes on, they have expired: the next spend drops them first and is recorded.
    const Uuid later = Uuid::random();
    EXPECT_EQ(store.spend(later, kStart + 600, kStart + 300), Outcome::recorded);
    EXPECT_EQ(idsIn(path), std::vector<Uuid>{later});
}

TEST(SpentApprovalStore, WhatIsNotARegularFileOfThisUserIsRefusedAtOnce) {
    ScratchFolder home;
    writeWholeFile(home.file("precious"), "the owner's notes\n");
    const auto prepare = [&](const std::string& kind, const std::string& path) {
        if (kind == "link to a file") std::filesystem::create_symlink(home.file("precious"), path);
        if (kind == "link to a device") std::filesystem::create_symlink("/dev/zero", path);
        if (kind == "dangling link") std::filesystem::create_symlink(home.file("absent"), path);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (kind == "folder") std::filesystem::create_directory(path);
        if (kind == "another user's file") {
            writeWholeFile(path, "");
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
    };
    for (const std::string kind :
         {"link to a file", "link to a device", "dangling link", "fifo", "folder", "another user's file"}) {
        if (kind == "another user's file" && ::geteuid() != 0) continue;
        const std::string path = home.file("spent-" + std::to_string(kind.size()) + kind.substr(0, 3));
        prepare(kind, path);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(SpentApprovalStore(path), Uuid::random()), SpendKind::unusable) << kind;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << kind;
        // Which file, why, and when it may go.
        const std::string text = textOf(SpentApprovalStore(path), Uuid::random());
        EXPECT_EQ(text.rfind("The worker could not read its record of spent approvals (", 0), 0u) << text;
        EXPECT_NE(text.find(path), text.rfind(path)) << "the file is named in the reason and the advice: " << text;
        EXPECT_TRUE(text.ends_with("), so nothing was run. " + path +
                                   " can be removed once five minutes have passed since the last approved command."))
            << text;
    }
    EXPECT_EQ(readWholeFile(home.file("precious")), "the owner's notes\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home.file("absent"))));
}

TEST(SpentApprovalStore, ALockHeldTooLongIsBusy) {
    ScratchFolder home;
    const std::string path = home.file("spent-approvals");
    LockedFile holder(path, std::chrono::steady_clock::now() + std::chrono::seconds(5), 1024);
    const SpentApprovalStore store(path, std::chrono::milliseconds(200));
    EXPECT_EQ(failureOf(store, Uuid::random()), SpendKind::busy);
    EXPECT_EQ(readWholeFile(path), "");
}

TEST(SpentApprovalStore, OfManyHoldersAtOnceOneSpendsAnIdAndNoEntryIsLost) {
    ScratchFolder home;
    const SpentApprovalStore store(home.file("spent-approvals"), std::chrono::seconds(60));
    const Uuid shared = Uuid::random();
    constexpr int kHolders = 16;
    std::atomic<int> recorded{0};
    std::vector<Uuid> own(kHolders);
    for (auto& id : own) id = Uuid::random();
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            if (store.spend(shared, kStart + 300, kStart) == Outcome::recorded) ++recorded;
            EXPECT_EQ(store.spend(own[i], kStart + 300, kStart), Outcome::recorded);
        });
    }
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(recorded.load(), 1);
    const std::vector<Uuid> ids = idsIn(store.path());
    EXPECT_EQ(ids.size(), kHolders + 1u);
    for (const Uuid& id : own) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1);
}

}  // namespace
}  // namespace harbinode
