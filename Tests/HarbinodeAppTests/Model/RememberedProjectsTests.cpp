// projects.json: newest first, 30 at most, git checkouts only, errors swallowed.
#include "HarbinodeApp/Model/RememberedProjects.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// Exercises the list of project folders kept in projects.json, using real folders on disk. Each
// test gets its own scratch folder, with the data folder and the checkouts side by side in it.
// RememberedProjects::remember rewrites the file with the given path in front, and list reads it
// back, leaving out folders that have no .git. Because the two filter at different moments, tests
// compare the listing with the raw text of the file where that matters.
class RememberedProjectsTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // Must stay declared after scratch: members are initialized in order of declaration, and this
    // one calls into it.
    std::string data = scratch.file("data");

    void SetUp() override { std::filesystem::create_directories(data); }

    // A folder with a .git folder (or a .git file, as in a worktree or submodule).
    std::string checkout(const std::string& name, bool gitFile = false) {
        const std::string folder = scratch.file("src/" + name);
        std::filesystem::create_directories(folder);
        if (gitFile)
            writeWholeFile(folder + "/.git", "gitdir: /elsewhere\n");
        else
            std::filesystem::create_directories(folder + "/.git");
        return folder;
    }
    std::string file() { return readWholeFile(RememberedProjects::filePath(data)); }
};

TEST_F(RememberedProjectsTest, NewestFirstWithoutDuplicatesInTheCompactForm) {
    const std::string atlas = checkout("atlas");
    const std::string beacon = checkout("beacon", /*gitFile=*/true);
    RememberedProjects::remember(data, atlas);
    RememberedProjects::remember(data, beacon + "/");  // the trailing slash is not part of the path
    EXPECT_EQ(RememberedProjects::list(data), (std::vector<std::string>{beacon, atlas}));

    RememberedProjects::remember(data, atlas);  // moves to the front, the list does not grow
    EXPECT_EQ(RememberedProjects::list(data), (std::vector<std::string>{atlas, beacon}));

    std::string escaped = "[\"" + atlas + "\",\"" + beacon + "\"]";
    // Builds the expected text with each "/" written as "\/". The insertion pushes the slash found
    // at index 0 to index 1, so the search goes on from 2; a smaller step would find the same
    // slash forever.
    for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
    EXPECT_EQ(file(), escaped);
}

TEST_F(RememberedProjectsTest, KeepsTheThirtyNewest) {
    std::vector<std::string> folders;
    // Makes p0 to p30, one more than the limit, so that exactly one entry, p0, has to go.
    for (int i = 0; i < 31; ++i) {
        folders.push_back(checkout("p" + std::to_string(i)));
        RememberedProjects::remember(data, folders.back());
    }
    const auto list = RememberedProjects::list(data);
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front(), folders[30]);
    EXPECT_EQ(list.back(), folders[1]);  // the oldest dropped
    const std::string written = file();
    // Thirty entries have 29 commas between them, which shows that the limit holds for the file
    // itself and not just for what list returns.
    EXPECT_EQ(std::count(written.begin(), written.end(), ','), 29);
}

TEST_F(RememberedProjectsTest, FoldersThatAreNoCheckoutsAreWrittenButNotListed) {
    const std::string atlas = checkout("atlas");
    const std::string plain = scratch.file("src/notes");
    std::filesystem::create_directories(plain);
    RememberedProjects::remember(data, atlas);
    RememberedProjects::remember(data, plain);
    EXPECT_NE(file().find("notes"), std::string::npos);  // remembered as given
    EXPECT_EQ(RememberedProjects::list(data), std::vector<std::string>{atlas});

    // A checkout whose .git went away leaves the list at once and the file at the next write.
    std::filesystem::remove_all(atlas + "/.git");
    EXPECT_TRUE(RememberedProjects::list(data).empty());
    const std::string beacon = checkout("beacon");
    // Before this write the file holds notes and atlas, neither of them a checkout now. The write
    // drops both, although a path being remembered is itself written without that check, as notes
    // was above.
    RememberedProjects::remember(data, beacon);
    EXPECT_EQ(file().find("atlas"), std::string::npos);
    EXPECT_EQ(file().find("notes"), std::string::npos);
    EXPECT_EQ(RememberedProjects::list(data), std::vector<std::string>{beacon});
}

TEST_F(RememberedProjectsTest, PathsAreComparedAsExactText) {
    const std::string lower = checkout("atlas");
    // Where the file system ignores case, both names lead to one folder. The test passes there
    // too, since the two texts differ and each leads to a .git.
    const std::string upper = checkout("Atlas");
    RememberedProjects::remember(data, lower);
    RememberedProjects::remember(data, upper);
    EXPECT_EQ(RememberedProjects::list(data), (std::vector<std::string>{upper, lower}));
}

TEST_F(RememberedProjectsTest, AnUnreadableFileReadsAsEmptyAndIsReplaced) {
    const std::string atlas = checkout("atlas");
    // One bad element spoils the whole file: the array with a 7 in it yields nothing, not even the
    // valid atlas path before it. The last text is an array cut off in the middle of a string.
    for (const std::string& contents : std::vector<std::string>{"", "{\"projects\":[]}", "[\"" + atlas + "\",7]",
                                                               "not json", "[\"" + atlas}) {
        SCOPED_TRACE(contents);
        writeWholeFile(RememberedProjects::filePath(data), contents);
        EXPECT_TRUE(RememberedProjects::list(data).empty());
    }
    std::filesystem::remove(RememberedProjects::filePath(data));
    EXPECT_TRUE(RememberedProjects::list(data).empty());

    writeWholeFile(RememberedProjects::filePath(data), "{\"projects\":[]}");
    RememberedProjects::remember(data, atlas);
    EXPECT_EQ(RememberedProjects::list(data), std::vector<std::string>{atlas});
}

TEST_F(RememberedProjectsTest, WriteFailuresAreSwallowedAndLeaveTheOldFile) {
    const std::string atlas = checkout("atlas");
    const std::string missing = scratch.file("no-such-folder");
    RememberedProjects::remember(missing, atlas);  // the data folder is not created here
    EXPECT_FALSE(std::filesystem::exists(missing));

    RememberedProjects::remember(data, atlas);
    const std::string before = file();
    if (::geteuid() != 0) {  // root writes anyway
        ::chmod(data.c_str(), 0500);
        // Mode 0500 takes away the right to create or rename entries in the data folder. The new
        // checkout can still be made, because it lies under src, outside that folder. The mode
        // must be restored afterwards, or later writes to the folder would fail as well.
        RememberedProjects::remember(data, checkout("beacon"));
        ::chmod(data.c_str(), 0700);
        EXPECT_EQ(file(), before);
    }
    // A folder in place of the file reads as nothing; the next remembering sets it aside, whole, and writes the
    // list anew.
    const std::string other = scratch.file("other");
    // The inner folder x serves as a marker: finding it under the new name shows that the folder
    // was moved with its contents, not emptied or made afresh.
    std::filesystem::create_directories(other + "/projects.json/x");
    EXPECT_TRUE(RememberedProjects::list(other).empty());
    RememberedProjects::remember(other, atlas);
    EXPECT_EQ(RememberedProjects::list(other), std::vector<std::string>{atlas});
    const auto entries = testing::folderEntries(other);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "projects.json");
    EXPECT_TRUE(entries[1].starts_with("projects.json.unreadable-"));
    EXPECT_TRUE(std::filesystem::is_directory(other + "/" + entries[1] + "/x"));
}

}  // namespace
}  // namespace harbinode
