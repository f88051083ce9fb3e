// send and action: the rules in-process with a recording runner, then the built program against a real
// sshd that logs a zsh account in, with real tmux behind it.
#include "HarbinodeCore/Transport/RemoteActionExecutor.hpp"
#include "HarbinodeCore/Transport/RemotePaneClient.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ZshLoginServer.hpp"
#include "harbinode/CommandLineRemote.hpp"
#include "harbinodeTests/CommandLineOverSSH.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::kUsageStart;
using testing::kPaneError;
using testing::RecordingProcessRunner;
using testing::runTool;
using testing::runToolThroughSSH;
using testing::ScratchFolder;
using testing::ToolRun;
using testing::ZshLoginServer;
using testing::zshLoginUnavailableReason;

// Pairs what the command printed and returned with the process requests it made, so a test can
// also prove that a refused command started nothing: `started` is then empty.
struct RecordedRun {
    ToolRun run;
    std::vector<ProcessRequest> started;
};

// Runs the tool in-process with a fresh scratch home and a recording runner, whose prepared
// `result` stands in for what ssh would have returned. The default is a clean exit with status 0,
// so a test names a result only when the outcome of the remote run matters.
RecordedRun runRecorded(const std::vector<std::string>& args, ProcessResult result = RecordingProcessRunner::exited(0)) {
    ScratchFolder home;
    RecordingProcessRunner runner;
    runner.result = std::move(result);
    CommandLineServices services = systemCommandLineServices(home.path());
    // The services hold a plain pointer to the local runner, so they must not be used after this
    // function returns.
    services.processes = &runner;
    // These two leading arguments are what the approval test looks for at the front of the
    // recorded ssh command line.
    services.ssh = SSHProgram{"/usr/bin/ssh", {"-F", "/test/ssh_config"}};
    // Braced initialisers are evaluated left to right, so the tool has finished before
    // `runner.requests` is copied. With the two the other way round the copy would be empty.
    RecordedRun recorded{runTool(args, services), runner.requests};
    return recorded;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(ActionCommand, ApprovalGoesByTheActionsPlaceBeforeTheHostIsRead) {
    for (RemoteAction action : allRemoteActions()) {
        const std::string name(rawValue(action));
        // This compares enum positions, so the declaration order of RemoteAction is part of the
        // rule: an action placed after `tmuxSnapshot` is expected to need approval, one placed
        // before it is not. Reordering the enum changes what this test demands.
        const bool needsApproval = action > RemoteAction::tmuxSnapshot;
        EXPECT_EQ(requiresOwnerApproval(action), needsApproval) << name;
        // No --host at all: an action that needs approval stops at the flag, the others at the host.
        const RecordedRun unapproved = runRecorded({"action", "--name", name});
        // Both refusals end with 2 and differ in where they speak: the missing flag is reported on
        // standard error with nothing on standard output, the missing host by the usage text on
        // standard output.
        EXPECT_EQ(unapproved.run.status, 2) << name;
        if (needsApproval) {
            EXPECT_EQ(unapproved.run.err, "harbinode: owner approval flag is required for action " + name + "\n");
            EXPECT_EQ(unapproved.run.out, "");
        } else {
            // `rfind(text, 0)` can match only at position 0, so a result of 0 means "starts with".
            EXPECT_EQ(unapproved.run.out.rfind(kUsageStart, 0), 0u) << name;
        }
        EXPECT_TRUE(unapproved.started.empty());

        // The flag is passed for every action, so this also shows that actions which don't need
        // approval accept it.
        const RecordedRun approved = runRecorded({"action", "--name", name, "--host", "owner@studio", "--approved"},
                                                 RecordingProcessRunner::exited(0, "done"));
        EXPECT_EQ(approved.run.status, 0) << name << approved.run.err;
        // The remote output "done" has no line break of its own; the tool ends it with one.
        EXPECT_EQ(approved.run.out, "done\n");
        // An ASSERT, because the lines below index the first request and would read past the end
        // of an empty vector.
        ASSERT_EQ(approved.started.size(), 1u);
        const auto& arguments = approved.started[0].arguments;
        EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 2),
                  (std::vector<std::string>{"-F", "/test/ssh_config"}));
        // ssh hands its command to the remote login shell as text, so the whole script travels as
        // one single-quoted last argument and that shell doesn't expand or split it.
        EXPECT_EQ(arguments.back(), posixSingleQuoted(script(action))) << name;
    }
    // "inspect" and the other reading actions need no flag.
    const RecordedRun inspect = runRecorded({"action", "--host", "owner@studio", "--name", "inspect"});
    EXPECT_EQ(inspect.run.status, 0) << inspect.run.err;
    EXPECT_EQ(inspect.started.size(), 1u);
}

TEST(ActionCommand, UnknownNamesBadHostsAndFailedRuns) {
    // Names are matched exactly: a capital letter, or an underscore where `tmux-status` has a
    // hyphen, is enough to miss. `--approved` is given throughout, so a missing flag can't be the
    // cause of the refusal.
    for (const std::string name : {"Inspect", "nope", "", "tmux_status", "--host"}) {
        const RecordedRun run = runRecorded({"action", "--name", name, "--host", "owner@studio", "--approved"});
        EXPECT_EQ(run.run.status, 2) << name;
        EXPECT_EQ(run.run.out.rfind(kUsageStart, 0), 0u) << name;
        EXPECT_TRUE(run.started.empty());
    }
    // A bad host is a failed action with status 1, not a usage error. The first two values begin
    // with a dash, which ssh could take for options; the third carries a shell separator; the last
    // has no user part.
    for (const std::string host : {"--approved", "-oProxyCommand=x", "owner@studio;reboot", "studio"}) {
        const RecordedRun run = runRecorded({"action", "--name", "storage", "--host", host, "--approved"});
        EXPECT_EQ(run.run.status, 1) << host;
        EXPECT_EQ(run.run.err, "harbinode: Remote action target must be a validated user@host destination.\n") << host;
        EXPECT_TRUE(run.started.empty()) << host;
    }

    // A run that ended badly prints its output and ends with 1; the remote text shows its controls.
    const RecordedRun failed = runRecorded({"action", "--name", "tmux-status", "--host", "owner@studio"},
                                           RecordingProcessRunner::exited(3, "tmux 3.3a\n\tno server\x1b]0;x\x07\r"));
    EXPECT_EQ(failed.run.status, 1);
    // The remote status 3 has become 1. The escape and bell characters are spelled out, while the
    // final carriage return is gone instead of appearing as \x0d: the end is trimmed before
    // controls are made visible.
    EXPECT_EQ(failed.run.out, "tmux 3.3a\n\tno server\\x1b]0;x\\x07\n");
    EXPECT_EQ(failed.run.err, "");

    ProcessResult notStarted;
    notStarted.launched = false;
    notStarted.launchError = "No such file or directory";
    const RecordedRun missing = runRecorded({"action", "--name", "storage", "--host", "owner@studio"}, notStarted);
    EXPECT_EQ(missing.run.status, 1);
    EXPECT_EQ(missing.run.err.rfind("harbinode: ", 0), 0u);
}

TEST(SendCommand, ReadsAllFourOptionsThenValidatesThem) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;  // "usage" for the usage text
    };
    // Presence is checked before content: a bad host with no text gives usage and 2, not the pane
    // error. An option takes the next word whatever it is, so in `--host --session s` the host is
    // "--session", yet the session is still found as "s"; hence status 1, not 2.
    const std::vector<Case> cases = {
        {"401 characters", {"--host", "o@h", "--session", "s", "--window", "w", "--text", std::string(401, 'x')}, 1,
         kPaneError},
        {"a line break", {"--host", "o@h", "--session", "s", "--window", "w", "--text", "ls\nreboot"}, 1, kPaneError},
        {"a tab", {"--host", "o@h", "--session", "s", "--window", "w", "--text", "a\tb"}, 1, kPaneError},
        {"empty text", {"--host", "o@h", "--session", "s", "--window", "w", "--text", ""}, 1, kPaneError},
        {"host taken from the next option", {"--host", "--session", "s", "--window", "w", "--text", "ls"}, 1,
         kPaneError},
        {"unsafe session", {"--host", "o@h", "--session", "a b", "--window", "w", "--text", "ls"}, 1, kPaneError},
        {"no user", {"--host", "studio", "--session", "s", "--window", "w", "--text", "ls"}, 1, kPaneError},
        {"bad host, missing text", {"--host", "-x", "--session", "s", "--window", "w"}, 2, "usage"},
        {"missing window", {"--host", "o@h", "--session", "s", "--text", "ls"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"send"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RecordedRun run = runRecorded(args);
        EXPECT_EQ(run.run.status, c.status) << c.name;
        if (c.err == "usage") {
            EXPECT_EQ(run.run.out.rfind(kUsageStart, 0), 0u) << c.name;
        } else {
            EXPECT_EQ(run.run.err, c.err) << c.name;
            EXPECT_EQ(run.run.out, "") << c.name;
        }
        EXPECT_TRUE(run.started.empty()) << c.name;
    }

    // Exactly 400 characters pass where 401 failed above, and the options come in reverse order to
    // show that order doesn't matter.
    const RecordedRun sent =
        runRecorded({"send", "--text", std::string(400, 'y'), "--window", "main", "--session", "build", "--host", "o@h"});
    EXPECT_EQ(sent.run.status, 0) << sent.run.err;
    EXPECT_EQ(sent.run.out, "sent to o@h:build:main\n");
    ASSERT_EQ(sent.started.size(), 1u);

    const RecordedRun refused = runRecorded({"send", "--host", "o@h", "--session", "s", "--window", "w", "--text", "ls"},
                                            RecordingProcessRunner::exited(1, "", "can't find session: s\n"));
    EXPECT_EQ(refused.run.status, 1);
    // The remote complaint gets the tool's prefix, and its own line break isn't doubled.
    EXPECT_EQ(refused.run.err, "harbinode: can't find session: s\n");
    EXPECT_EQ(refused.run.out, "");
}

TEST(RemoteOutput, KeepsLineBreaksAndTabsAndShowsOtherControls) {
    EXPECT_EQ(visibleRemoteOutput(""), "");
    EXPECT_EQ(visibleRemoteOutput("a\nb\tc\n"), "a\nb\tc\n");
    // The carriage return is shown even directly before a line break that is kept. U+2028 is shown
    // by its code point, and 0xff, which is never valid in UTF-8, as a raw byte.
    EXPECT_EQ(visibleRemoteOutput("\x1b[2J\r\n\u2028\xff"), "\\x1b[2J\\x0d\n\\u2028\\xff");
}

// --- The built program against a real sshd and a zsh login -------------------------------------------

class RemoteCommandsOverSSH : public ::testing::Test {
protected:
    // The server is created only after the requirement check, so `login` stays null until then;
    // `tool` dereferences it and must not be called earlier.
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(zshLoginUnavailableReason());
        login = std::make_unique<ZshLoginServer>();
    }

    ProcessResult tool(const std::vector<std::string>& arguments) const {
        const ProcessResult result = runToolThroughSSH(login->ssh().leadingArguments.at(1), arguments, home.path());
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(result.launched) << result.launchError;
        // Status 97 is kept apart for a failed mount namespace, so a setup problem isn't mistaken
        // for a failure of the command under test.
        EXPECT_NE(result.exitStatus, 97) << "the private mount namespace: " << result.errorOutput;
        return result;
    }

    ScratchFolder home;
    std::unique_ptr<ZshLoginServer> login;
};

TEST_F(RemoteCommandsOverSSH, SendTypesALineIntoTheExactPane) {
    ASSERT_TRUE(login->tmux({"new-session", "-d", "-s", "build", "-n", "main", "/bin/cat"}).succeeded());
    // Quotes, a variable, a slash and a semicolon: any shell on the way that interpreted the text
    // would change it.
    const std::string text = "echo 'quoted' \"$HOME\" a/b; done";
    ProcessResult run = tool({"send", "--host", login->destination(), "--session", "build", "--window", "main",
                              "--text", text});
    EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "sent to " + login->destination() + ":build:main\n");
    // The line is expected twice, once echoed by the terminal as it is typed and once printed by
    // `cat` after Enter. The `=` signs make tmux match the names exactly.
    const auto pane = login->waitForPaneText("=build:=main", text + "\n" + text + "\n");
    EXPECT_TRUE(pane) << login->tmux({"capture-pane", "-p", "-t", "=build:=main"}).output;

    // A prefix of the session reaches nothing: tmux's own complaint, status 1.
    run = tool({"send", "--host", login->destination(), "--session", "bui", "--window", "main", "--text", "nope"});
    // By default tmux accepts a unique prefix, so without exact matching "bui" would have reached
    // "build" and typed into it.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(contains(run.errorOutput, "harbinode: can't find session")) << run.errorOutput;

    // A login the server refuses.
    run = tool({"send", "--host", "nobody-here@worker", "--session", "build", "--window", "main", "--text", "x"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_TRUE(contains(run.errorOutput, "Permission denied")) << run.errorOutput;
}

TEST_F(RemoteCommandsOverSSH, ActionsPrintTheirOutputAndEndByTheRemoteStatus) {
    ProcessResult run = tool({"action", "--name", "inspect", "--host", login->destination()});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errorOutput;
    EXPECT_TRUE(contains(run.output, login->account() + "\n")) << run.output;

    // Unlisted in the usage line, accepted all the same; its commands run in a tmux window.
    run = tool({"action", "--name", "demo-command-test", "--approved", "--host", login->destination()});
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errorOutput;
    EXPECT_TRUE(contains(run.output, "hbn-demo")) << run.output;
    // Asks tmux itself, so the session must really exist and not merely be named in the output.
    EXPECT_TRUE(login->tmux({"has-session", "-t", "=hbn-demo"}).succeeded());

    // Ran, but failed: this machine has no afplay. The output is printed and the status is 1.
    run = tool({"action", "--approved", "--name", "beep-test", "--host", login->destination()});
    EXPECT_EQ(run.exitStatus, 1);
    // The wording is zsh's, which shows that the login shell ran the script.
    EXPECT_TRUE(contains(run.output, "command not found: afplay")) << run.output;
    EXPECT_EQ(run.errorOutput, "");

    run = tool({"action", "--name", "beep-test", "--host", login->destination()});
    // The host is valid here, so the missing flag alone stops the action.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.errorOutput, "harbinode: owner approval flag is required for action beep-test\n");
}

}  // namespace
}  // namespace harbinode
