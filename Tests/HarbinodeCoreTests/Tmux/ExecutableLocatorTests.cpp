/*
 * Checks the search for a program along the PATH of a given environment, using real files, folders
 * and links in a scratch folder. The first entry holding an executable file wins, and without a
 * match the result is empty.
 */
#include "HarbinodeCore/Tmux/ExecutableLocator.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace harbinode {
namespace {

using testing::ScratchFolder;

namespace fs = std::filesystem;

std::string makeFile(const std::string& path, bool executable) {
    harbinode::testing::writeWholeFile(path, "#!/bin/sh\n");
    // Replacing the permissions makes the outcome independent of the umask: 0700 for an executable
    // file, 0600 otherwise.
    fs::permissions(path, executable ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write),
                    fs::perm_options::replace);
    return path;
}

TEST(ExecutableLocator, MissingOrEmptyPath) {
    EXPECT_FALSE(ExecutableLocator::locate("sh", {}));
    EXPECT_FALSE(ExecutableLocator::locate("sh", {{"PATH", ""}}));
    EXPECT_FALSE(ExecutableLocator::locate("sh", {{"path", "/bin"}}));  // the key is case-sensitive
    EXPECT_FALSE(ExecutableLocator::locate("no-such-program-here", {{"PATH", "/usr/bin:/bin"}}));
}

TEST(ExecutableLocator, SearchOrderAndQualification) {
    ScratchFolder scratch;
    const std::string a = scratch.file("a"), b = scratch.file("b"), c = scratch.file("c"), d = scratch.file("d");
    fs::create_directories(a + "/tmux");  // a folder named tmux never qualifies
    makeFile(b + "/tmux", false);         // nor does a file that cannot be executed
    makeFile(c + "/tmux", true);
    makeFile(d + "/tmux", true);
    fs::create_directories(scratch.file("e"));
    fs::create_symlink(c + "/tmux", scratch.file("e/tmux"));  // links are followed

    EXPECT_EQ(ExecutableLocator::locate("tmux", {{"PATH", a + ":" + b + ":" + c + ":" + d}}), c + "/tmux");
    // Empty entries do not end the search, and d wins because it is listed before c.
    EXPECT_EQ(ExecutableLocator::locate("tmux", {{"PATH", "::" + d + "::" + c + "::"}}), d + "/tmux");
    // The result is the path of the link itself, not of the file it points to.
    EXPECT_EQ(ExecutableLocator::locate("tmux", {{"PATH", a + ":" + scratch.file("e")}}), scratch.file("e/tmux"));
    EXPECT_FALSE(ExecutableLocator::locate("tmux", {{"PATH", a + ":" + b}}));
    fs::create_symlink(scratch.file("missing"), scratch.file("dangling"));
    EXPECT_FALSE(ExecutableLocator::locate("dangling", {{"PATH", scratch.path()}}));
}

TEST(ExecutableLocator, RelativeFolderCountsFromTheCurrentFolder) {
    ScratchFolder scratch;
    makeFile(scratch.file("bin/tool"), true);
    const auto previous = fs::current_path();
    // The current folder belongs to the whole process, so it is restored before ASSERT_TRUE, which
    // may leave the test early.
    fs::current_path(scratch.path());
    const auto found = ExecutableLocator::locate("tool", {{"PATH", "bin"}});
    fs::current_path(previous);
    ASSERT_TRUE(found);
    // The path is resolved after the folder was switched back, so a bare "bin/tool" would fail
    // here.
    EXPECT_EQ(fs::canonical(*found), fs::canonical(scratch.file("bin/tool")));
}

}  // namespace
}  // namespace harbinode
