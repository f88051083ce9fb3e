/*
 * Checks the file functions on a real temporary folder: whole-file replacement, private modes,
 * moving bad files aside, folder creation and removal, links and listings. Besides the result of a
 * call, the tests look at what is left on disk, so that stray temporaries or lost content are
 * noticed. Absence is usually an ordinary result (nullopt or false), whereas other failures throw
 * FileError. The umask belongs to the whole process, so the fixture records it on construction and
 * puts it back after each test.
 */
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/Pattern.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace harbinode;
using harbinode::testing::matchesPattern;

namespace {

class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/harbinode-filestore-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        umask(savedUmask_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // EXPECT is used because the fatal ASSERT macros need a function that returns void. The mask
    // 07777 keeps the set-id and sticky bits along with the permissions.
    static mode_t modeOf(const std::string& p) {
        struct stat info {};
        EXPECT_EQ(stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 07777;
    }

    // Hidden names are included, so a leftover temporary file shows up; the set makes the
    // comparison independent of the order in which the folder is read.
    std::set<std::string> entries(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    void setUmask(mode_t mask) { umask(mask); }

    std::string root_;
    // The umask can be read only by setting it, so a passing value goes in and the old one is put
    // straight back.
    mode_t savedUmask_ = [] {
        const mode_t current = umask(022);
        umask(current);
        return current;
    }();
};

}  // namespace

TEST_F(FileStoreTest, WritesAtomicallyAndReplaces) {
    const std::string file = path("a/b/records.json");
    writeFileAtomically(file, "first");
    EXPECT_EQ(readFileIfExists(file), "first");
    // The explicit length of 15 counts the NUL (6 + 1 + 8); without it the string would end after
    // "second".
    writeFileAtomically(file, std::string("second\0with nul", 15));
    EXPECT_EQ(readFileIfExists(file), std::string("second\0with nul", 15));
    writeFileAtomically(file, "");
    EXPECT_EQ(readFileIfExists(file), "");
    EXPECT_EQ(entries(path("a/b")), std::set<std::string>{"records.json"});  // no temporary left
}

TEST_F(FileStoreTest, FileModesHoldUnderRestrictiveUmask) {
    createFolders(path("keys"));  // before the umask, which would leave a new folder 0500
    // This mask takes away the owner's write bit as well: 0600 would come out as 0400 and 0700 as
    // 0500. The exact modes below therefore require the functions to set them regardless of the
    // umask.
    setUmask(0277);
    writeSecretFile(path("keys/owner.key"), "secret");
    EXPECT_EQ(modeOf(path("keys/owner.key")), 0600u);
    EXPECT_EQ(readFileIfExists(path("keys/owner.key")), "secret");

    AtomicWriteOptions options;
    options.fileMode = 0600;
    options.folderMode = 0700;
    writeFileAtomically(path("store/deep/state.json"), "{}", options);
    EXPECT_EQ(modeOf(path("store/deep/state.json")), 0600u);
    EXPECT_EQ(modeOf(path("store")), 0700u);
    EXPECT_EQ(modeOf(path("store/deep")), 0700u);

    setUmask(022);
    writeFileAtomically(path("plain.json"), "{}");
    EXPECT_EQ(modeOf(path("plain.json")), 0644u);
    // Replacing a secret keeps it 0600 even where the umask would allow more.
    writeSecretFile(path("keys/owner.key"), "rotated");
    EXPECT_EQ(modeOf(path("keys/owner.key")), 0600u);
    EXPECT_EQ(readFileIfExists(path("keys/owner.key")), "rotated");
}

TEST_F(FileStoreTest, FailureLeavesNothingBehind) {
    writeFileAtomically(path("regular"), "data");
    // The parent is a regular file: with or without folder creation, nothing may appear.
    EXPECT_THROW(writeFileAtomically(path("regular/child.json"), "x"), FileError);
    AtomicWriteOptions noFolders;
    noFolders.createParentFolders = false;
    EXPECT_THROW(writeFileAtomically(path("regular/child.json"), "x", noFolders), FileError);
    EXPECT_THROW(writeSecretFile(path("regular/child.key"), "x"), FileError);
    // With folder creation switched off, a missing parent is an error, and the root listing
    // further down shows that `missing` was not created.
    EXPECT_THROW(writeFileAtomically(path("missing/child.json"), "x", noFolders), FileError);
    EXPECT_EQ(readFileIfExists(path("regular")), "data");

    // The target is a folder: the rename fails, the folder and its content stay, no temporary is left.
    createFolders(path("folder/inner"));
    EXPECT_THROW(writeFileAtomically(path("folder"), "x"), FileError);
    EXPECT_THROW(writeSecretFile(path("folder"), "x"), FileError);
    EXPECT_EQ(entries(root_), (std::set<std::string>{"folder", "regular"}));
    EXPECT_EQ(entries(path("folder")), std::set<std::string>{"inner"});
}

TEST_F(FileStoreTest, ReadsMissingAsAbsentAndFailsLoudlyOtherwise) {
    EXPECT_EQ(readFileIfExists(path("missing.json")), std::nullopt);
    createFolders(path("folder"));
    EXPECT_THROW(readFileIfExists(path("folder")), FileError);
    writeFileAtomically(path("regular"), "x");
    // A path that runs through a regular file counts as missing, whereas a folder in place of the
    // file is an error.
    EXPECT_EQ(readFileIfExists(path("regular/child.json")), std::nullopt);
    EXPECT_FALSE(fileExists(path("missing.json")));
    EXPECT_TRUE(fileExists(path("folder")));
}

TEST_F(FileStoreTest, MovesUnreadableFilesAsideWithoutLosingAny) {
    EXPECT_EQ(moveAsideUnreadable(path("absent.json")), std::nullopt);

    const std::string file = path("state.json");
    writeFileAtomically(file, "garbage 1");
    const auto first = moveAsideUnreadable(file);
    ASSERT_TRUE(first);
    EXPECT_TRUE(matchesPattern(*first, ".*/state\\.json\\.unreadable-\\d{8}T\\d{6}Z")) << *first;
    EXPECT_FALSE(fileExists(file));
    EXPECT_EQ(readFileIfExists(*first), "garbage 1");

    // Several in the same second each get their own name.
    std::set<std::string> aside{*first};
    // Running this fast, the moves are likely to share a timestamp, so the time alone cannot keep
    // the names apart. Three more files give 4 names in all; had one replaced another, the set or
    // the folder listing would come out smaller.
    for (int i = 2; i <= 4; ++i) {
        writeFileAtomically(file, "garbage " + std::to_string(i));
        const auto moved = moveAsideUnreadable(file);
        ASSERT_TRUE(moved);
        EXPECT_EQ(readFileIfExists(*moved), "garbage " + std::to_string(i));
        aside.insert(*moved);
    }
    EXPECT_EQ(aside.size(), 4u);
    EXPECT_EQ(readFileIfExists(*first), "garbage 1");
    EXPECT_EQ(entries(root_).size(), 4u);
}

TEST_F(FileStoreTest, CreatesFoldersWithModeOnlyForNewOnes) {
    EXPECT_TRUE(createFolders(path("existing")));
    const mode_t before = modeOf(path("existing"));
    // The 0700 applies to folders made by the call, so the existing one keeps its mode, here and
    // as the parent in the next call.
    EXPECT_FALSE(createFolders(path("existing"), 0700));  // says whether the folder itself is new
    EXPECT_TRUE(createFolders(path("existing/new/newer"), 0700));
    EXPECT_EQ(modeOf(path("existing")), before);
    EXPECT_EQ(modeOf(path("existing/new")), 0700u);
    EXPECT_EQ(modeOf(path("existing/new/newer")), 0700u);
    EXPECT_NO_THROW(createFolders(path("existing/new/newer/")));
    writeFileAtomically(path("file"), "x");
    EXPECT_THROW(createFolders(path("file/sub")), FileError);
}

TEST_F(FileStoreTest, RemovesAFolderTreeWithoutFollowingLinksInIt) {
    // Outside the tree: a file and a folder that links inside it point at.
    writeFileAtomically(path("outside/keep.txt"), "keep");
    writeFileAtomically(path("outside/sub/also.txt"), "also");
    const std::string tree = path("tree");
    writeFileAtomically(tree + "/a/b/file.txt", "x");
    writeFileAtomically(tree + "/top.txt", "x");
    std::filesystem::create_symlink(path("outside/keep.txt"), tree + "/a/link-to-file");
    std::filesystem::create_symlink(path("outside"), tree + "/link-to-folder");
    std::filesystem::create_symlink(path("outside"), tree + "/a/b/link-to-folder");
    // A FIFO has to be unlinked without a plain open for reading, which would block with no
    // writer.
    ASSERT_EQ(mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
    // Folders an archive left without rights for their owner, and a deep chain.
    writeFileAtomically(tree + "/locked/inner/file.txt", "x");
    // Mode 0 prevents listing the inner folder and 0500 prevents removing entries from the outer
    // one, so for an owner who is not root the removal has to restore rights on the way down.
    ASSERT_EQ(chmod((tree + "/locked/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0500), 0);
    std::string deep = tree + "/deep";
    for (int i = 0; i < 200; ++i) deep += "/d";
    createFolders(deep);
    writeFileAtomically(deep + "/bottom.txt", "x");

    removeFolderTree(tree);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
    EXPECT_EQ(readFileIfExists(path("outside/keep.txt")), "keep");
    EXPECT_EQ(readFileIfExists(path("outside/sub/also.txt")), "also");
    EXPECT_EQ(entries(path("outside")), (std::set<std::string>{"keep.txt", "sub"}));

    EXPECT_NO_THROW(removeFolderTree(path("missing")));
    // A link given as the folder itself is not followed either.
    std::filesystem::create_symlink(path("outside"), path("link"));
    EXPECT_THROW(removeFolderTree(path("link")), FileError);
    EXPECT_EQ(entries(path("outside")), (std::set<std::string>{"keep.txt", "sub"}));
}

TEST_F(FileStoreTest, NewFilesLinksAndRemoval) {
    const std::string first = path("first"), second = path("second");
    writeNewFile(first, "one");
    EXPECT_THROW(writeNewFile(first, "two"), FileError);  // never an existing name
    EXPECT_EQ(*readFileIfExists(first), "one");

    EXPECT_EQ(linkFile(first, second), LinkResult::linked);
    EXPECT_EQ(*readFileIfExists(second), "one");
    writeNewFile(path("third"), "three");
    EXPECT_EQ(linkFile(path("third"), second), LinkResult::nameTaken);  // a link never replaces
    EXPECT_EQ(*readFileIfExists(second), "one");
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    // A dangling link still occupies its name, although a check that follows links would report
    // nothing there.
    EXPECT_EQ(linkFile(path("third"), path("dangling")), LinkResult::nameTaken);
    EXPECT_THROW(linkFile(path("missing"), path("fourth")), FileError);
    EXPECT_THROW(linkFile(first, path("no-folder/fourth")), FileError);

    EXPECT_TRUE(removeFile(first));
    EXPECT_FALSE(removeFile(first));
    // Both names were for the same file, so removing the first leaves the content reachable
    // through the second; a symbolic link would now dangle.
    EXPECT_EQ(*readFileIfExists(second), "one");
    EXPECT_THROW(writeNewFile(path("no-folder/x"), "x"), FileError);
}

TEST_F(FileStoreTest, ListingGivesEveryEntryOrNothing) {
    EXPECT_EQ(listFolder(path("missing")), std::nullopt);
    writeNewFile(path("file"), "");
    EXPECT_EQ(listFolder(path("file")), std::nullopt);
    std::filesystem::create_directories(path("folder/sub"));
    writeNewFile(path("folder/.hidden"), "");
    writeNewFile(path("folder/a.json"), "");
    const auto names = listFolder(path("folder"));
    ASSERT_TRUE(names);
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{".hidden", "a.json", "sub"}));
    // The set above would hide a name listed twice, so the count is checked separately.
    EXPECT_EQ(names->size(), 3u);
    // An empty folder gives an empty list, which is distinct from the nullopt for a missing folder
    // or a regular file.
    EXPECT_EQ(listFolder(path("folder/sub")), std::vector<std::string>{});
}
