// The worker's lasting record of spent approvals: once per id across every holder of the file, only unexpired
// entries kept, and a file that cannot be used refuses rather than allows.
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"

#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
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

    // Entries leave as the file is rewritten once their approval can no longer be used: a millisecond before its
    // expiry "a" stays, at its expiry it goes.
    EXPECT_EQ(store.spend(c, kStart + 900, kStart + 299.999), Outcome::recorded);
    EXPECT_EQ(idsIn(store.path()), (std::vector<Uuid>{a, b, c}));
    EXPECT_EQ(store.spend(d, kStart + 900, kStart + 300), Outcome::recorded);
    EXPECT_EQ(idsIn(store.path()), (std::vector<Uuid>{b, c, d}));
    // 300 seconds after the last of them was spent, none is left.
    EXPECT_EQ(store.spend(e, kStart + 1500, kStart + 1200), Outcome::recorded);
    EXPECT_EQ(idsIn(store.path()), (std::vector<Uuid>{e}));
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
        EXPECT_EQ(readWholeFile(path), contents);
    }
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
