// Programs the agent starts on the desktop: the URL opener, the terminal launcher and the sound player.
#include "HarbinodePlatform/System/DetachedProcess.hpp"
#include "HarbinodePlatform/System/SoundPlayer.hpp"
#include "HarbinodePlatform/System/TerminalLauncher.hpp"
#include "HarbinodePlatform/System/URLOpener.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;

// Writes an executable shell script, creating its folder first because the tests name bin folders
// that do not exist yet. A second call with the same path swaps the script's behaviour for the
// next launch.
void writeProgram(const std::string& path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeWholeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Waits (bounded) for a file a detached program writes.
std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) {
            std::string contents = testing::readWholeFile(path);
            // A shell redirection creates its target empty before the command writes to it, so
            // finding the file is not enough. The final line break is taken as the sign that the
            // text is complete; a file without one is polled until the limit.
            if (!contents.empty() && contents.back() == '\n') return contents;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Records its arguments one per line into <records>/<name>, then runs `tail`.
void writeRecorder(const std::string& folder, const std::string& name, const std::string& records,
                   const std::string& tail = "exit 0\n") {
    // The arguments go to a .tmp name first and are then renamed within the same folder, so a
    // reader polling for the final name finds either nothing or the whole record. mv is given by
    // its full path because the tests use a PATH that holds just their own bin folder.
    writeProgram(folder + "/" + name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + records + "/" + name +
                                          ".tmp'\n/bin/mv '" + records + "/" + name + ".tmp' '" + records + "/" + name +
                                          "'\n" + tail);
}

TEST(ProgramSearch, FollowsThePathRules) {
    ScratchFolder scratch;
    writeProgram(scratch.file("b/tool"), "exit 0\n");
    writeProgram(scratch.file("c/tool"), "exit 0\n");
    std::filesystem::create_directories(scratch.file("a/tool"));  // a folder of that name is skipped
    testing::writeWholeFile(scratch.file("n/tool"), "not executable");
    // The search goes left to right: a/tool is a folder, n/tool has no execute permission, b/tool
    // matches, and c/tool is not needed. The empty entries between and around the colons
    // contribute no match.
    EXPECT_EQ(findProgramOnPath("tool", "::" + scratch.file("a") + "::" + scratch.file("n") + ":" + scratch.file("b") +
                                            ":" + scratch.file("c") + "::"),
              scratch.file("b/tool"));
    EXPECT_FALSE(findProgramOnPath("tool", "").has_value());
    EXPECT_FALSE(findProgramOnPath("tool", scratch.file("a")).has_value());
}

TEST(DetachedLaunch, ReportsImmediateFailuresOnly) {
    ScratchFolder scratch;
    const std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
    struct Case {
        const char* body;
        DetachedLaunchOutcome expected;
    };
    // Both a non-zero exit status and death by a signal count as a failed launch when they happen
    // within the limit. `$$` is the shell's own process id, so the third script kills itself.
    const Case cases[] = {
        {"exit 0\n", DetachedLaunchOutcome::started},
        {"exit 5\n", DetachedLaunchOutcome::failed},
        {"kill -9 $$\n", DetachedLaunchOutcome::failed},
    };
    for (const auto& c : cases) {
        writeProgram(scratch.file("program"), c.body);
        EXPECT_EQ(launchDetached(scratch.file("program"), {}, environment, 5s), c.expected) << c.body;
    }
    EXPECT_EQ(launchDetached(scratch.file("missing"), {}, environment, 1s), DetachedLaunchOutcome::failed);
}

TEST(DetachedLaunch, LeavesALongRunningProgramAloneInItsOwnSession) {
    ScratchFolder scratch;
    // Two deliberately inheritable descriptors with numbers the shell does not use itself.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Descriptors made by dup2 do not carry the close-on-exec flag, so 50 and 51 would survive
    // exec in the child unless the launcher deals with them.
    const int leaked[2] = {::dup2(pipeEnds[0], 50), ::dup2(pipeEnds[1], 51)};
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ASSERT_EQ(leaked[0], 50);
    ASSERT_EQ(leaked[1], 51);
    // The shell's own descriptors are listed, not those of ls, because `$$` stays the shell's id.
    // The final exec turns that same process into sleep, so the recorded id belongs to the
    // long-running program and can be inspected and killed.
    const std::string script = "ls /proc/$$/fd > '" + scratch.file("fds") + "'; echo $$ > '" + scratch.file("pid") +
                               "'; exec sleep 30";
    const auto started = std::chrono::steady_clock::now();
    // The program is still running when the 300 ms are over, which counts as started. The 3 s
    // bound below shows that the call does not wait for the 30 s sleep to end.
    EXPECT_EQ(launchDetached("/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, 300ms),
              DetachedLaunchOutcome::started);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    auto pidText = waitForFile(scratch.file("pid"));
    ASSERT_TRUE(pidText);
    const pid_t pid = static_cast<pid_t>(std::stol(*pidText));
    // A process whose session id equals its own id leads that session, so it no longer belongs to
    // the session of the test.
    EXPECT_EQ(::getsid(pid), pid);
    auto fds = waitForFile(scratch.file("fds"));
    ASSERT_TRUE(fds);
    EXPECT_EQ(fds->find("50\n"), std::string::npos) << *fds;
    EXPECT_EQ(fds->find("51\n"), std::string::npos) << *fds;
    EXPECT_EQ(fds->rfind("0\n1\n", 0), 0u) << *fds;
    ::kill(pid, SIGKILL);
    ::close(leaked[0]);
    ::close(leaked[1]);
}

TEST(SystemTerminalLauncher, StartsTheEmulatorWithTheShellLine) {
    ScratchFolder scratch;
    const std::string records = scratch.file("records");
    std::filesystem::create_directories(records);
    writeRecorder(scratch.file("bin"), "x-terminal-emulator", records);
    SystemTerminalLauncher launcher({{"PATH", scratch.file("bin")}}, 2s);
    // The recorder prints one line per argument, so the expected text below also shows that this
    // line arrives as a single argument with its blanks and quotes intact.
    const std::string line = "exec env 'PATH=/usr/bin:/usr/bin:/bin' '/usr/bin/tmux' 'attach-session' '-t' 'build'";
    EXPECT_EQ(launcher.launch(line), TerminalLaunchResult::started);
    EXPECT_EQ(waitForFile(records + "/x-terminal-emulator"), "-e\n/bin/sh\n-c\n" + line + "\n");

    writeRecorder(scratch.file("bin"), "x-terminal-emulator", records, "exit 2\n");
    EXPECT_EQ(launcher.launch(line), TerminalLaunchResult::failed);

    EXPECT_EQ(SystemTerminalLauncher({{"PATH", scratch.file("nothing")}}).launch(line), TerminalLaunchResult::notFound);
    EXPECT_EQ(SystemTerminalLauncher({}).launch(line), TerminalLaunchResult::notFound);
}

TEST(SystemURLOpener, AcceptsOnlyWhenXdgOpenSucceeds) {
    ScratchFolder scratch;
    const std::string records = scratch.file("records");
    std::filesystem::create_directories(records);
    SystemProcessRunner runner;
    writeRecorder(scratch.file("bin"), "xdg-open", records);
    SystemURLOpener opener(runner, {{"PATH", scratch.file("bin")}}, 5s);
    EXPECT_TRUE(opener.open("https://example.com/?q=a b"));
    // No waiting is needed here, unlike with the detached programs: open reports whether xdg-open
    // succeeded, so the script has finished and its record is in place.
    EXPECT_EQ(testing::readWholeFile(records + "/xdg-open"), "https://example.com/?q=a b\n");

    writeRecorder(scratch.file("bin"), "xdg-open", records, "exit 1\n");
    EXPECT_FALSE(opener.open("https://example.com/"));

    writeRecorder(scratch.file("bin"), "xdg-open", records, "exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SystemURLOpener(runner, {{"PATH", scratch.file("bin")}}, 300ms).open("https://example.com/"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_FALSE(SystemURLOpener(runner, {{"PATH", scratch.file("nothing")}}).open("https://example.com/"));
}

TEST(SystemSoundPlayer, PlaysKnownSoundsWhenAPlayerExists) {
    ScratchFolder scratch;
    const std::string records = scratch.file("records");
    const std::string sounds = scratch.file("sounds");
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(sounds);
    for (const char* file : {"dialog-error.oga", "message.oga", "complete.oga", "dialog-warning.oga"}) {
        testing::writeWholeFile(sounds + "/" + file, "ogg");
    }
    writeRecorder(scratch.file("bin"), "paplay", records);
    SystemSoundPlayer player({{"PATH", scratch.file("bin")}}, sounds);
    struct Case {
        const char* name;
        const char* file;
    };
    for (const Case& c : {Case{"Basso", "dialog-error.oga"}, Case{"Pop", "message.oga"}, Case{"Glass", "complete.oga"},
                          Case{"Sosumi", "dialog-warning.oga"}}) {
        // Without this, waitForFile could return the record of the previous sound before the new
        // player has written its own.
        std::filesystem::remove(records + "/paplay");
        player.play(c.name);
        EXPECT_EQ(waitForFile(records + "/paplay"), sounds + "/" + c.file + "\n") << c.name;
    }
    // Unknown names, missing files and a missing player play nothing.
    std::filesystem::remove(records + "/paplay");
    player.play("Funk");
    std::filesystem::remove(sounds + "/message.oga");
    player.play("Pop");
    SystemSoundPlayer({{"PATH", scratch.file("nothing")}}, sounds).play("Basso");
    // The record of a started player appears only some time after play returns, so a wrongly
    // started one gets time to leave it. One check then covers all three calls above.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(records + "/paplay"));
}

}  // namespace
}  // namespace harbinode
