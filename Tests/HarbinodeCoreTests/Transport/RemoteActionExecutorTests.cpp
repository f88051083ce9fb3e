/*
 * Checks the list of remote actions and their shell scripts, then the executor that hands one
 * script to ssh and turns the finished process into a result. The first tests look at names,
 * approval flags and script text, with local shells proving that the scripts parse and survive
 * quoting. The next group gives the executor a recording runner, a missing program or a small
 * shell script instead of a real ssh, so arguments, refused destinations and output handling need
 * no network. The last group runs actions through a real sshd, using a fixture that first asks
 * whether such a login is available. Executors get a clock that returns one fixed time, so whole
 * results can be compared.
 */
#include "HarbinodeCore/Transport/RemoteActionExecutor.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/ZshLoginServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::BoundedProcessRunner;
using testing::readWholeFile;
using testing::RecordingProcessRunner;
using testing::ScratchFolder;
using testing::writeWholeFile;
using testing::ZshLoginServer;
using testing::zshLoginUnavailableReason;

// Seconds counted from 2001-01-01 UTC, not from 1970. In Unix time this is 800,000,000 +
// 978,307,200 = 1,778,307,200, which is the 2026-05-09T06:13:20Z the JSON test expects.
constexpr Timestamp kNow = 800'000'000;
Timestamp fixedNow() { return kNow; }

// Reads the architecture of the machine the test runs on. The inspect test compares it with what
// the login server reports, so that test needs both to have the same architecture.
std::string thisArchitecture() {
    // The empty braces zero the struct, so a failing uname leaves an empty machine name rather
    // than random bytes.
    struct utsname names {};
    ::uname(&names);
    return names.machine;
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// --- The actions ---------------------------------------------------------------------------------

TEST(RemoteActions, RawValuesTitlesAndApprovalFlagsInOrder) {
    struct Row {
        const char* raw;
        const char* title;
        bool approval;
    };
    // The order of the rows is part of the check, because row i is compared with entry i of
    // allRemoteActions(). A new action therefore needs its row at the same position. The first
    // eight run without the owner's approval, the last seven need it.
    const std::vector<Row> rows{
        {"inspect", "Inspect Mac", false},
        {"storage", "Read storage", false},
        {"gc-status", "Check GC", false},
        {"gc-inventory", "Inspect GC city and supervisor", false},
        {"tmux-status", "Check tmux", false},
        {"github-status", "Check GitHub login", false},
        {"simulator-status", "Check simulators", false},
        {"tmux-snapshot", "Snapshot tmux topology", false},
        {"ensure-handoff-session", "Prepare handoff session", true},
        {"notify-test", "Show test notification", true},
        {"beep-test", "Play test beep", true},
        {"open-youtube", "Open YouTube", true},
        {"harbinode-tests", "Run Harbinode tests", true},
        {"codex-bootstrap", "Install Codex locally", true},
        {"demo-command-test", "Run safe demo commands", true},
    };
    // This must be an ASSERT: the loop below indexes allRemoteActions() by the size of the table,
    // and a shorter list would be read past its end.
    ASSERT_EQ(allRemoteActions().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RemoteAction action = allRemoteActions()[i];
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(rawValue(action), rows[i].raw);
        EXPECT_EQ(title(action), rows[i].title);
        EXPECT_EQ(requiresOwnerApproval(action), rows[i].approval);
        // The way back is checked from the raw text and from JSON, so the two readers cannot drift
        // apart from the writers.
        EXPECT_EQ(remoteActionFromRaw(rows[i].raw), action);
        EXPECT_EQ(remoteActionFromJson(toJson(action)), action);
    }
}

TEST(RemoteActions, OnlyExactRawValuesMakeAnAction) {
    // Index 12 is the thirteenth row of the table in the test above, so this line also has to
    // change when an action is inserted before it.
    EXPECT_EQ(remoteActionFromRaw("harbinode-tests"), allRemoteActions()[12]);
    // These are near misses: empty text, another case, a trailing space, an underscore for the
    // hyphen, the camel-case form, and a title-like form with a space. The lookup neither trims
    // nor folds case.
    for (const char* text : {"", "Inspect", "inspect ", "gc_status", "tmuxStatus", "open youtube"}) {
        EXPECT_EQ(remoteActionFromRaw(text), std::nullopt) << text;
    }
    // Reading from JSON throws where the plain lookup returns nullopt. An unknown text and a value
    // of the wrong JSON type give the same kind of error.
    EXPECT_THROW(remoteActionFromJson(Json("Inspect")), JsonDecodeError);
    EXPECT_THROW(remoteActionFromJson(Json(3)), JsonDecodeError);
}

// Every script is valid zsh, and the one quoted word the remote shell receives reads back as the
// script itself, quotes and line feeds included.
TEST(RemoteActions, ScriptsParseInZshAndSurviveQuoting) {
    HARBINODE_REQUIRE_OR_SKIP(::access("/bin/zsh", X_OK) == 0 ? std::nullopt
                                                                : std::optional<std::string>("/bin/zsh is missing"));
    SystemProcessRunner runner;
    for (RemoteAction action : allRemoteActions()) {
        SCOPED_TRACE(rawValue(action));
        ProcessRequest parse;
        parse.executable = "/bin/zsh";
        // With -n zsh reads the commands without running them, so scripts that install software or
        // open a browser have no effect here. Standard error is captured so that a syntax error
        // shows up in the failure message.
        parse.arguments = {"-n", "-c", std::string(script(action))};
        parse.stderrMode = StderrMode::capture;
        parse.timeout = std::chrono::seconds(10);
        const ProcessResult parsed = runner.run(parse);
        EXPECT_TRUE(parsed.succeeded()) << parsed.errorOutput;

        ProcessRequest echo;
        echo.executable = "/bin/sh";
        // The shell strips one level of quoting, as the remote shell will, and printf %s adds no
        // line feed of its own. The output therefore has to equal the script byte for byte.
        echo.arguments = {"-c", "printf %s " + posixSingleQuoted(script(action))};
        echo.timeout = std::chrono::seconds(10);
        EXPECT_EQ(runner.run(echo).output, script(action));
    }
}

TEST(RemoteActions, DemoScriptIsThirteenLinesWithItsDoubleBackslash) {
    const std::string demo(script(RemoteAction::demoCommandTest));
    // Twelve line feeds and none at the end make thirteen lines.
    EXPECT_EQ(std::count(demo.begin(), demo.end(), '\n'), 12);
    EXPECT_NE(demo.back(), '\n');
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test. Later tests use the same form.
    EXPECT_EQ(demo.rfind("set -e\n", 0), 0u);
    // With the C++ escapes removed, the needle has two backslashes before the n. A script that
    // kept only one of them would fail here.
    EXPECT_TRUE(contains(demo, "'printf \"hbn-demo\\\\n\"'")) << demo;
    EXPECT_TRUE(contains(demo, "\nsleep 1\n\"$tmux\" capture-pane -p -t \"$pane\" -S -12"));
}

TEST(RemoteActions, DownloadsComeFromTheConfiguredHosts) {
    const std::string codex(script(RemoteAction::codexBootstrap));
    const std::string node = kRemoteActionNodeDownloadHost;
    EXPECT_TRUE(contains(codex, "curl -fsSL \"" + node + "/dist/$version/$archive\" -o \"$tmp/$archive\"; "));
    EXPECT_TRUE(contains(codex, "curl -fsSL \"" + node + "/dist/$version/SHASUMS256.txt\" -o \"$tmp/SHASUMS256.txt\"; "));
    // The checksum is checked before the node folder is replaced.
    EXPECT_LT(codex.find("shasum -a 256 -c -"), codex.find("rm -rf \"$node\""));
    EXPECT_EQ(script(RemoteAction::openYouTube), std::string("open -a Safari ") + kRemoteActionVideoSiteAddress);
    EXPECT_EQ(std::string(kRemoteActionVideoSiteAddress).rfind("https://", 0), 0u);
}

// --- The executor without a network ----------------------------------------------------------------

TEST(RemoteActionExecutor, RunsSSHWithExactlyTheFixedOptionsAndTheQuotedLoginShellScript) {
    RecordingProcessRunner runner;
    const RemoteActionExecutor executor(runner, SSHProgram{}, [] { return kNow; });
    executor.run(RemoteAction::tmuxSnapshot, "owner@studio.local");
    ASSERT_EQ(runner.requests.size(), 1u);
    const ProcessRequest& request = runner.requests[0];
    EXPECT_EQ(request.executable, "/usr/bin/ssh");
    // The options stand before the destination, because ssh takes what follows it as the remote
    // command. ssh joins zsh, -lc and the script with spaces into one line, which is why the
    // script must be quoted as a single word. BatchMode keeps ssh from waiting for a password, and
    // a silent connection is dropped after about 15 x 8 = 120 seconds.
    EXPECT_EQ(request.arguments,
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o",
                                        "ServerAliveInterval=15", "-o", "ServerAliveCountMax=8", "owner@studio.local",
                                        "zsh", "-lc", posixSingleQuoted(script(RemoteAction::tmuxSnapshot))}));
    EXPECT_EQ(request.stdoutMode, StdoutMode::capture);
    EXPECT_EQ(request.stderrMode, StderrMode::toStdout);
    // Neither the size nor the duration of a run is bounded by the request, so a long action is
    // not cut off. A dead connection is left to the ServerAlive options above.
    EXPECT_EQ(request.outputLimit, std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(request.timeout);
}

// The destination has to be checked before the runner is called, which the empty request list at
// the end proves. The list holds texts without a user part, inner blanks, shell characters, a
// second line, and words that begin with a hyphen, also after a leading space or tab, since ssh
// reads a leading hyphen as an option.
TEST(RemoteActionExecutor, RefusedDestinationsNeverStartSSH) {
    const std::vector<std::string> refused{
        "", "   ", "studio.local", "owner@studio local", "owner @studio", "owner@studio;id", "owner@studio/x",
        "owner@$(id)", "-F/tmp/evil@studio", " -oProxyCommand=sh@studio", "\t-E/tmp/log@studio", "-@studio",
        "owner@studio\nother@host",
    };
    RecordingProcessRunner runner;
    const RemoteActionExecutor executor(runner, SSHProgram{}, fixedNow);
    for (const std::string& host : refused) {
        try {
            executor.run(RemoteAction::inspect, host);
            // Reached only when run did not throw. ADD_FAILURE records the host and lets the loop
            // go on, so one run of the test reports each wrongly accepted text.
            ADD_FAILURE() << "accepted [" << host << "]";
        } catch (const RemoteActionError& error) {
            EXPECT_EQ(error.kind(), RemoteActionError::Kind::invalidHost);
            EXPECT_STREQ(error.what(), "Remote action target must be a validated user@host destination.");
        }
    }
    EXPECT_TRUE(runner.requests.empty());
}

TEST(RemoteActionExecutor, PassesAnAcceptedDestinationOnUntrimmed) {
    RecordingProcessRunner runner;
    const RemoteActionExecutor executor(runner, SSHProgram{}, fixedNow);
    for (const std::string host : {" owner@studio.local", "owner@studio.local\n", "o_w.n-er@10.0.0.7:22"}) {
        const RemoteActionResult result = executor.run(RemoteAction::storage, host);
        // The four -o pairs fill positions 0 to 7, so position 8 is the destination. It must still
        // carry its leading space or trailing line feed, and so must the host in the result.
        EXPECT_EQ(runner.requests.back().arguments[8], host);
        EXPECT_EQ(result.host, host);
    }
}

TEST(RemoteActionExecutor, ANonZeroExitIsAResultWithTheTrimmedOutput) {
    struct Case {
        ProcessResult process;
        bool succeeded;
        std::string output;
    };
    ProcessResult killed = RecordingProcessRunner::exited(0, "partial\n");
    // This result starts as an exit with status 0 and is then marked as ended by a signal. Success
    // must therefore depend on the exited flag as well as on the status, or a killed run would
    // count as a success.
    killed.exited = false;
    killed.signal = 9;
    // Only the outer white space goes: in the first row the double space and the inner line feed
    // stay. Output that is all blank becomes empty and is not replaced by a message. Each byte
    // that is not valid UTF-8 turns into its own U+FFFD, so two bad bytes give two marks.
    const std::vector<Case> cases{
        {RecordingProcessRunner::exited(0, "\n  Filesystem  Size\n/dev/x 1G \n\n"), true, "Filesystem  Size\n/dev/x 1G"},
        {RecordingProcessRunner::exited(255, "ssh: connect to host studio port 22: Connection refused\r\n"), false,
         "ssh: connect to host studio port 22: Connection refused"},
        {RecordingProcessRunner::exited(127, "zsh:1: command not found: afplay\n"), false,
         "zsh:1: command not found: afplay"},
        {RecordingProcessRunner::exited(1, " \n\t\n"), false, ""},
        {RecordingProcessRunner::exited(0, std::string("ok \xff\xfe end")), true, "ok \uFFFD\uFFFD end"},
        {killed, false, "partial"},
    };
    for (const Case& c : cases) {
        RecordingProcessRunner runner;
        runner.result = c.process;
        // Counts the calls of the clock, because a run should take its time stamp from a single
        // reading.
        int clockReads = 0;
        const RemoteActionExecutor executor(runner, SSHProgram{}, [&] {
            ++clockReads;
            return kNow;
        });
        const RemoteActionResult result = executor.run(RemoteAction::beepTest, "owner@studio");
        EXPECT_EQ(result, (RemoteActionResult{RemoteAction::beepTest, "owner@studio", c.succeeded, c.output, kNow}));
        EXPECT_EQ(clockReads, 1);
    }
}

// A client that ran and failed gives a result, but one that could not be started has no exit
// status to report. The runner's ProcessStartError then passes through the executor to the caller.
TEST(RemoteActionExecutor, AClientThatCannotStartIsAnError) {
    SystemProcessRunner system;
    const RemoteActionExecutor executor(system, SSHProgram{"/nonexistent/hbn-ssh", {}}, fixedNow);
    EXPECT_THROW(executor.run(RemoteAction::inspect, "owner@studio"), ProcessStartError);
}

// Output far beyond a pipe's buffer, on both streams at once, is read whole and the run ends normally.
TEST(RemoteActionExecutor, ReadsALongOutputOnBothStreamsToTheEnd) {
    ScratchFolder scratch;
    const std::string fakeSSH = scratch.file("ssh");
    const std::string argumentsFile = scratch.file("arguments");
    // The fake client first saves its arguments, each ended by a NUL, because a NUL cannot occur
    // inside an argument while line feeds do occur in the script. Then it writes 300,000 letters o
    // to standard output, 300,000 letters e to standard error, and a last short line.
    writeWholeFile(fakeSSH, "#!/bin/sh\n"
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + argumentsFile + "'\n"
                            "head -c 300000 /dev/zero | tr '\\0' o\n"
                            "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                            "echo; echo the-end\n");
    ::chmod(fakeSSH.c_str(), 0755);

    BoundedProcessRunner runner;
    const RemoteActionExecutor executor(runner, SSHProgram{fakeSSH, {"-F", "/dev/null"}}, fixedNow);
    const RemoteActionResult result = executor.run(RemoteAction::demoCommandTest, "owner@studio");
    EXPECT_TRUE(result.succeeded);
    // 600,000 letters, one line feed from the empty echo and the seven characters of the-end. The
    // final line feed is trimmed and so does not count.
    EXPECT_EQ(result.output.size(), 600000u + 1 + 7);
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), 'o'), 300000);
    // The two extra letters come from the words the and end in the last line.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), 'e'), 300000 + 2);
    EXPECT_EQ(result.output.substr(result.output.size() - 8), "\nthe-end");

    // The program received the script as one argument, quoted for the remote shell.
    const std::string received = readWholeFile(argumentsFile);
    // The program's own arguments, -F and /dev/null, come before the fixed options. The NULs are
    // added as single characters, because a literal containing one would be cut off there when it
    // becomes a string.
    const std::string expected = std::string("-F") + '\0' + "/dev/null" + '\0' + "-o" + '\0' + "BatchMode=yes" + '\0' +
                                 "-o" + '\0' + "ConnectTimeout=15" + '\0' + "-o" + '\0' + "ServerAliveInterval=15" +
                                 '\0' + "-o" + '\0' + "ServerAliveCountMax=8" + '\0' + "owner@studio" + '\0' + "zsh" +
                                 '\0' + "-lc" + '\0' + posixSingleQuoted(script(RemoteAction::demoCommandTest)) + '\0';
    EXPECT_EQ(received, expected);
}

TEST(RemoteActionResult, JsonHasTheFiveKeysInBothDateForms) {
    // The host has a leading space on purpose: it must come through JSON and back unchanged, as
    // the executor also reports it unchanged.
    const RemoteActionResult result{RemoteAction::ensureHandoffSession, " owner@studio", false, "no tmux", kNow};
    const Json number = result.toJson(DateForm::number);
    EXPECT_EQ(number, parseJson(R"({"action":"ensure-handoff-session","host":" owner@studio","succeeded":false,)"
                                  R"("output":"no tmux","generatedAt":800000000})"));
    EXPECT_EQ(RemoteActionResult::fromJson(number, DateForm::number), result);
    const Json iso = result.toJson(DateForm::iso8601);
    EXPECT_EQ(iso["generatedAt"], "2026-05-09T06:13:20Z");
    EXPECT_EQ(RemoteActionResult::fromJson(iso, DateForm::iso8601), result);

    // Each copy is damaged in one place only, so the error can be traced to the unknown action or
    // to the missing key.
    Json unknown = number;
    unknown["action"] = "reboot";
    EXPECT_THROW(RemoteActionResult::fromJson(unknown, DateForm::number), JsonDecodeError);
    Json missing = number;
    missing.erase("succeeded");
    EXPECT_THROW(RemoteActionResult::fromJson(missing, DateForm::number), JsonDecodeError);
}

// --- Against a real sshd, logging in to an account whose shell is zsh -------------------------------

class RemoteActionsOverSSH : public ::testing::Test {
protected:
    // The server has to exist before the executor, which takes its ssh program and options from
    // login_->ssh(). When there is a reason against the login, no server is created.
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(zshLoginUnavailableReason());
        login_ = std::make_unique<ZshLoginServer>();
        executor_ = std::make_unique<RemoteActionExecutor>(runner_, login_->ssh(), fixedNow);
    }

    RemoteActionResult run(RemoteAction action) { return executor_->run(action, login_->destination()); }

    // The per-user tmux the handoff scripts look for.
    void installToolsTmux() {
        // exec puts the real tmux in place of the shell, so its exit status comes back directly,
        // and the quoted $@ keeps arguments with spaces whole.
        login_->server().writeInHome("Harbinode/tools/local/bin/tmux", "#!/bin/sh\nexec /usr/bin/tmux \"$@\"\n", 0755);
    }

    // The executor works on the caller's runner and not on a copy, as the recording tests show.
    // runner_ is declared first so that it is destroyed last, after the executor.
    BoundedProcessRunner runner_;
    std::unique_ptr<ZshLoginServer> login_;
    std::unique_ptr<RemoteActionExecutor> executor_;
};

// The steps build on each other in one account: no tmux server, then one with a session, then a
// per-user tmux that only echoes. The echoing one hides the real tmux from the script, so it has
// to stay last.
TEST_F(RemoteActionsOverSSH, StorageAndTmuxStatusSucceedWithTheirOutput) {
    const RemoteActionResult storage = run(RemoteAction::storage);
    EXPECT_TRUE(storage.succeeded) << storage.output;
    // The table header must be the very first text, so a login that printed a greeting would fail
    // here.
    EXPECT_EQ(storage.output.rfind("Filesystem", 0), 0u) << storage.output;
    EXPECT_EQ(storage.host, login_->destination());

    // No server yet: list-sessions complains, and the script still succeeds.
    const RemoteActionResult idle = run(RemoteAction::tmuxStatus);
    EXPECT_TRUE(idle.succeeded) << idle.output;
    // This expects tmux 3.x on the server and the version as the first line; another major version
    // fails the test.
    EXPECT_EQ(idle.output.rfind("tmux 3.", 0), 0u) << idle.output;

    ASSERT_TRUE(login_->tmux({"new-session", "-d", "-s", "seen", "-n", "one"}).succeeded());
    const RemoteActionResult status = run(RemoteAction::tmuxStatus);
    EXPECT_TRUE(status.succeeded) << status.output;
    EXPECT_EQ(status.output.rfind("tmux 3.", 0), 0u) << status.output;
    EXPECT_TRUE(contains(status.output, "\nseen: 1 windows")) << status.output;

    // The per-user tmux comes first when it exists.
    login_->server().writeInHome("Harbinode/tools/local/bin/tmux", "#!/bin/sh\necho \"tools tmux $*\"\n", 0755);
    const RemoteActionResult tools = run(RemoteAction::tmuxStatus);
    EXPECT_TRUE(tools.succeeded) << tools.output;
    // The echoing tmux reveals the calls the script makes and their order: first -V, then
    // list-sessions.
    EXPECT_EQ(tools.output, "tools tmux -V\ntools tmux list-sessions");
}

TEST_F(RemoteActionsOverSSH, DemoCommandsRunInAVisibleTmuxWindow) {
    const RemoteActionResult demo = run(RemoteAction::demoCommandTest);
    ASSERT_TRUE(demo.succeeded) << demo.output;
    EXPECT_TRUE(contains(demo.output, "hbn-demo")) << demo.output;
    // The = before the name makes tmux match it exactly; without it a session whose name merely
    // starts with hbn-demo would also do.
    ASSERT_TRUE(login_->tmux({"has-session", "-t", "=hbn-demo"}).succeeded());
    // The three typed commands ran in the window's first pane.
    const auto pane = login_->waitForPaneText("=hbn-demo:=visible.0", "\n/tmp\n");
    // The test must stop here when the text never appeared, because the next lines dereference
    // pane. The message shows what the pane held instead.
    ASSERT_TRUE(pane) << login_->tmux({"capture-pane", "-p", "-t", "=hbn-demo:=visible.0"}).output;
    // The line feeds on both sides demand a whole line, so the printed result counts and the typed
    // command does not.
    EXPECT_TRUE(contains(*pane, "\n" + login_->home() + "\n")) << *pane;
    EXPECT_TRUE(contains(*pane, "\nhbn-demo\n")) << *pane;

    // A second run reuses the session and window.
    const RemoteActionResult again = run(RemoteAction::demoCommandTest);
    EXPECT_TRUE(again.succeeded) << again.output;
    // The complete window list is compared, so a second window opened by the repeated run would
    // add a line and fail.
    EXPECT_EQ(login_->tmux({"list-windows", "-t", "=hbn-demo:", "-F", "#{window_name}"}).output, "visible\n");
}

TEST_F(RemoteActionsOverSSH, HandoffSessionAndSnapshotThroughThePerUserTmux) {
    // The tmux status test works without a per-user tmux, but this script does not fall back to
    // the system one. It fails and names the path it wanted until installToolsTmux has put a
    // program there.
    const RemoteActionResult missing = run(RemoteAction::ensureHandoffSession);
    EXPECT_FALSE(missing.succeeded);
    EXPECT_TRUE(contains(missing.output, "Harbinode/tools/local/bin/tmux")) << missing.output;

    installToolsTmux();
    const RemoteActionResult ensured = run(RemoteAction::ensureHandoffSession);
    EXPECT_TRUE(ensured.succeeded) << ensured.output;
    EXPECT_EQ(ensured.output, "");
    EXPECT_TRUE(login_->tmux({"has-session", "-t", "=harbinode:=handoff"}).succeeded());
    // Running the action again must also succeed, since the session and window already exist then.
    EXPECT_TRUE(run(RemoteAction::ensureHandoffSession).succeeded);

    // Asks tmux for one property of the handoff pane and keeps the first line. If there is no line
    // feed, find returns npos and substr gives the whole text.
    auto show = [&](const std::string& format) {
        const std::string text = login_->tmux({"display-message", "-p", "-t", "=harbinode:=handoff", format}).output;
        return text.substr(0, text.find('\n'));
    };
    // The window's login shell has started (bounded wait), so the pane's command is settled.
    for (int i = 0; i < 200 && show("#{pane_current_command}") != "zsh"; ++i) {
        // At most 200 rounds of 50 ms, about 10 seconds plus the tmux calls. After that the test
        // goes on, and the comparison with command=zsh below reports the failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const RemoteActionResult snapshot = run(RemoteAction::tmuxSnapshot);
    EXPECT_TRUE(snapshot.succeeded) << snapshot.output;
    // The window id and the pane title depend on the server, so they are asked from tmux. The
    // other values are fixed: one window, one pane, and nobody attached because the session was
    // created in the background.
    EXPECT_EQ(snapshot.output, "session=harbinode windows=1 attached=0\n"
                               "window=" + show("#{window_id}") + " session=harbinode name=handoff panes=1\n"
                               "pane=harbinode:0.0 title=" + show("#{pane_title}") + " command=zsh active=1");
}

// What Linux lacks of the scripts' commands shows in the output; only the last command decides success.
TEST_F(RemoteActionsOverSSH, MissingCommandsGiveTheirFailureOutput) {
    struct Case {
        RemoteAction action;
        bool succeeded;
        // Texts the output must contain. An empty list has a stronger meaning: the output must
        // then be empty too, which the loop below checks in a branch of its own.
        std::vector<std::string> needles;
    };
    const std::vector<Case> cases{
        {RemoteAction::notifyTest, false, {"command not found: osascript"}},
        {RemoteAction::beepTest, false, {"command not found: afplay"}},
        {RemoteAction::harbinodeTests, false, {"no such file or directory", "Harbinode/agent-src"}},
        {RemoteAction::simulatorStatus, true, {"command not found: xcrun"}},
        {RemoteAction::githubStatus, true, {"command not found: gh"}},
        {RemoteAction::gcStatus, true, {}},
        {RemoteAction::gcInventory, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.action));
        const RemoteActionResult result = run(c.action);
        EXPECT_EQ(result.succeeded, c.succeeded) << result.output;
        if (c.needles.empty()) {
            EXPECT_EQ(result.output, "");
        }
        for (const std::string& needle : c.needles) EXPECT_TRUE(contains(result.output, needle)) << result.output;
    }

    // Both streams end up in the output; ssh carries them apart, so their order is not kept.
    const RemoteActionResult inspect = run(RemoteAction::inspect);
    EXPECT_TRUE(inspect.succeeded) << inspect.output;
    std::vector<std::string> lines;
    std::stringstream stream(inspect.output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Both lists are sorted, so the order of arrival does not matter, and compared whole, so an
    // extra or missing line still fails.
    std::sort(lines.begin(), lines.end());
    // The first line is the error for the missing sw_vers; the other two are the machine's
    // architecture and the account name.
    std::vector<std::string> expected{"zsh:1: command not found: sw_vers", thisArchitecture(), login_->account()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << inspect.output;
}

// Here ssh itself starts and then exits with an error, so the caller gets a failed result with
// ssh's message and not an exception. The result still names the destination that was asked for.
TEST_F(RemoteActionsOverSSH, ALoginTheServerRefusesIsAFailedResult) {
    const RemoteActionResult refused = executor_->run(RemoteAction::storage, "nobody-here@worker");
    EXPECT_FALSE(refused.succeeded);
    EXPECT_TRUE(contains(refused.output, "Permission denied")) << refused.output;
    EXPECT_EQ(refused.host, "nobody-here@worker");
}

}  // namespace
}  // namespace harbinode
