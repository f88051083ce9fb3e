// The build-and-test job against a scripted worker and a driven clock: its steps and texts, the polling loop with
// its miss count and time-out, and the reading of the test result out of the captured lines.
#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include "Support/Fakes/ManualClock.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/Fakes/ScriptedNodeConnection.hpp"
#include "Support/PaneRows.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TmuxServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

namespace harbinode {

// A failed comparison shows the summary, not its bytes.
void PrintTo(const SwiftTestSummary& summary, std::ostream* out) { *out << summary.toJson().dump(); }

namespace {

using namespace std::chrono_literals;
using testing::matchesPattern;
using testing::ManualClock;
using testing::RecordingProcessRunner;
using testing::ScratchFolder;
using testing::ScriptedNodeConnection;
using testing::TmuxServer;
using testing::writeWholeFile;
using Call = ScriptedNodeConnection::Call;

// Forty hex digits, the full length of a SHA-1 commit name. The first seven, 0123456, are the
// short form expected in window names and progress lines; the whole is expected in the snapshot
// folder's name and as git's last argument.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Fixture for the job's loop. The job shares `connection`, `clock` and `runner` with the test,
// which scripts them beforehand and inspects them afterwards. A test that replaces `connection`
// must do so before it calls `makeJob` and `script`: the job keeps the pointer it was given, and
// `script` sets its answers on the object that the member points to at that moment.
class RemoteSwiftTestJobLoop : public ::testing::Test {
protected:
    // Each call draws a new window name and a new token. A test whose answers mention
    // `job.window()` or `reportOf(job, ...)` therefore has to keep one job and run that same one;
    // a second call gives a job that takes neither the window nor the report for its own.
    RemoteSwiftTestJob makeJob(const std::string& repository = "/src/app") {
        return RemoteSwiftTestJob(CommitSnapshot(repository, kCommit), connection, "mac-a",
                                  CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(Bytes(32, 3))), clock, runner);
    }

    // Both times are in seconds. With the defaults the deadline leaves room for 60 / 10 = 6 polls.
    // The lines gather in `progress`, which is not cleared between two runs in one test.
    SwiftTestSummary run(const RemoteSwiftTestJob& job, double timeout = 60, double poll = 10) {
        return job.run(RemoteSwiftTestJob::Seconds(timeout), RemoteSwiftTestJob::Seconds(poll),
                       [this](const std::string& line) { progress.push_back(line); });
    }

    // Answers observe-panes with `observe` (by its number, from 1) and capture-pane with `capture`; the
    // other steps complete.
    void script(std::function<TmuxCommandAcknowledgement(int poll, const Call&)> observe,
                std::function<TmuxCommandAcknowledgement(int poll, const Call&)> capture = nullptr) {
        // The two answer functions are copied into the closure, but what they hold by reference,
        // mostly the test's `job`, must outlive the run. `polls` is reached through `this`, so a
        // test that runs several jobs sets it back to 0 itself.
        connection->respond = [this, observe, capture](const Call& call) {
            switch (call.operation.kind()) {
            case TmuxOperation::Kind::observePanes:
                // The count goes up before the answer is worked out, so the first poll is number
                // 1, and a poll whose answer throws is counted too. The misses in the tests below
                // rely on that.
                return observe(++polls, call);
            case TmuxOperation::Kind::capturePane:
                // The number is not raised here: a capture gets the number of the observation it
                // follows, so a script can tie both answers to one turn of the loop.
                if (capture) return capture(polls, call);
                // Without a capture script the pane shows no rows. It then holds neither a report
                // nor the end of a run, so a window at a shell does not end the job by itself
                // unless the tests were seen running first.
                return ScriptedNodeConnection::output(call.session, call.window, {});
            case TmuxOperation::Kind::launchTool:
                return ScriptedNodeConnection::acknowledgement(TmuxCommandState::accepted, "Tool launched.");
            default:
                return ScriptedNodeConnection::acknowledgement(TmuxCommandState::completed);
            }
        };
    }

    // The line the job's launch line prints once swift ends.
    static std::string reportOf(const RemoteSwiftTestJob& job, int status) {
        // For status 137 this gives "swift exited with status 137 (", the job's 16 hex digits, ",
        // 80 columns)". The token ties the line to one job: a report that carries another token is
        // not taken as this job's result.
        return "swift exited with status " + std::to_string(status) + " (" + job.exitStatusToken() + ", 80 columns)";
    }

    std::vector<std::string> progressStartingWith(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const auto& line : progress) {
            // `rfind` with position 0 can match at the start of the line only, so this is a prefix
            // test that does not search the rest of the line.
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    std::shared_ptr<ScriptedNodeConnection> connection = std::make_shared<ScriptedNodeConnection>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // git stands in: every run succeeds with a few bytes.
    std::shared_ptr<RecordingProcessRunner> runner = [] {
        // The initializer runs this lambda once for each fixture object, so a test may change its
        // runner's `result` without touching another test's.
        auto stub = std::make_shared<RecordingProcessRunner>();
        stub->result = RecordingProcessRunner::exited(0, "tar bytes");
        return stub;
    }();
    std::vector<std::string> progress;
    // The number of observe-panes calls so far, raised by the closure that `script` installs.
    // Tests that set `connection->respond` themselves leave it at 0.
    int polls = 0;
};

// A whole run in two polls. At the first, swift-build is in front of the job's window, which gives
// the one "Running on" line. At the second, zsh is back and the capture holds the job's report, so
// the job reads the result and ends. The list begins with a foreign window, so the job has to find
// its own by name and not by position.
TEST_F(RemoteSwiftTestJobLoop, StepsTextsAndTheCaptureOfTheObservedPane) {
    auto job = makeJob();
    script(
        [&](int poll, const Call& call) {
            // Another window first, then the job's own; the first poll sees the build, the second a shell.
            return ScriptedNodeConnection::topology(
                call.session, {{"aaa", "sh"}, {job.window(), poll == 1 ? "swift-build" : "zsh"}});
        },
        [&](int poll, const Call& call) {
            std::vector<std::string> lines = {"Building for debugging..."};
            // Only the second capture holds a result and a report. The prompt below them shows
            // that the report need not be the last row.
            if (poll == 2) {
                lines.push_back("\t Executed 3 tests, with 0 failures (0 unexpected) in 0.1 (0.1) seconds");
                lines.push_back(reportOf(job, 0));
                lines.push_back("user@worker:~$");
            }
            return ScriptedNodeConnection::output(call.session, call.window, lines);
        });

    const SwiftTestSummary summary = run(job);
    // Swift's status 0 and a result line without failures make the pass. The headline is that line
    // without the tab and blank XCTest puts in front of it.
    EXPECT_EQ(summary, (SwiftTestSummary{true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.1 (0.1) seconds"}));

    // There is no line for the second poll: a shell that ends the job is not announced as
    // something running.
    EXPECT_EQ(progress, (std::vector<std::string>{"Copying app @ 0123456 to worker-b", "Starting swift test on worker-b",
                                                  "Running on worker-b: swift-build"}));
    // A capture follows each observation, also while the build is still in front. The four steps
    // before them are sent once each, in this order.
    EXPECT_EQ(connection->operationNames(),
              (std::vector<std::string>{"ensure-session", "new-window", "interrupt", "launch-tool", "observe-panes",
                                        "capture-pane", "observe-panes", "capture-pane"}));
    for (const Call& call : connection->calls) {
        EXPECT_EQ(call.session, "hbn-jobs");
        EXPECT_EQ(call.sourceMacID, "mac-a");
    }
    // A missing session is made with a window of another name, so the job's window name stays unique.
    EXPECT_EQ(connection->calls[0].window, "main");
    for (std::size_t i = 1; i < connection->calls.size(); ++i) EXPECT_EQ(connection->calls[i].window, job.window());
    // Steps name no pane, except the capture, which names the observed pane's index and id.
    EXPECT_FALSE(connection->calls[4].paneIndex || connection->calls[4].paneID);
    // Call 4 is the first observation, after the four set-up steps, so call 5 is the capture of
    // that same turn.
    const Call& capture = connection->calls[5];
    EXPECT_EQ(capture.operation.lines()->value(), 200);
    EXPECT_EQ(capture.paneIndex, TmuxPaneIndex(1));
    EXPECT_EQ(capture.paneID, TmuxPaneID(41));

    // The plan that the worker renders (under the bash that reports swift's exit status with the job's token).
    const ToolLaunchPlan& plan = *connection->calls[3].operation.plan();
    // The package path is the folder the archive is uploaded to, so swift tests exactly the
    // uploaded commit. The token is part of the plan; without it the worker's launch line could
    // not print a report this job recognises.
    EXPECT_EQ(plan, ToolLaunchPlan("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin", "/usr/sbin", "/sbin"},
                                   {"test", "--package-path", "/home/ana/.harbinode/snapshots/app-" + kCommit},
                                   AccessLevel::execute, job.exitStatusToken()));
    // The token comes first and the program after it, each word in single quotes of its own, so
    // that the shell passes on every argument unchanged.
    EXPECT_TRUE(plan.renderedCommand().ends_with(" '" + job.exitStatusToken() + "' '/usr/bin/swift' 'test' "
                                                 "'--package-path' '/home/ana/.harbinode/snapshots/app-" + kCommit + "'"));
    EXPECT_EQ(plan.toolID(), "swift-test");
    EXPECT_EQ(plan.requestedAccess(), AccessLevel::execute);

    // The archive went to the snapshot folder of the connection's user; git's error output is never read.
    ASSERT_EQ(connection->uploads.size(), 1u);
    EXPECT_EQ(stringOf(connection->uploads[0].first), "tar bytes");
    EXPECT_EQ(connection->uploads[0].second, "/home/ana/.harbinode/snapshots/app-" + kCommit);
    ASSERT_EQ(runner->requests.size(), 1u);
    // `git archive` with a commit name packs what was committed, so changes in the working tree
    // that are not committed do not reach the worker.
    EXPECT_EQ(runner->requests[0].arguments,
              (std::vector<std::string>{"-C", "/src/app", "archive", "--format=tar", kCommit}));
    EXPECT_EQ(runner->requests[0].stderrMode, StderrMode::null);

    // 3 s after the new window, 1 s after the interrupt, then one poll interval per turn.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 1s, 10s, 10s}));
}

TEST_F(RemoteSwiftTestJobLoop, WindowNamesAreBuildShortCommitAndFourRandomHexDigits) {
    // Windows and tokens are held to different rules below. Four hex digits allow 65,536 names, so
    // two of eight jobs share one about once in 2,300 runs, and the test asks only that not all
    // are alike. Sixteen digits allow 2^64 tokens, so there a repeat may count as a failure.
    std::set<std::string> windows, tokens;
    for (int i = 0; i < 8; ++i) {
        const auto job = makeJob();
        EXPECT_TRUE(matchesPattern(job.window(), "build-0123456-[0-9a-f]{4}")) << job.window();
        EXPECT_TRUE(matchesPattern(job.exitStatusToken(), "[0-9a-f]{16}")) << job.exitStatusToken();
        windows.insert(job.window());
        tokens.insert(job.exitStatusToken());
    }
    EXPECT_GT(windows.size(), 1u);
    // Each job its own token.
    EXPECT_EQ(tokens.size(), 8u);
}

// The deadline is checked before a poll and not before the launch: with no time at all the set-up
// steps and the launch are still sent, and nothing is observed. The answer to the launch is the
// last one the job waits for.
TEST_F(RemoteSwiftTestJobLoop, ZeroTimeOutReturnsRightAfterTheLaunchWithoutAPoll) {
    script([](int, const Call& call) { return ScriptedNodeConnection::topology(call.session, {}); });
    EXPECT_EQ(run(makeJob(), 0), (SwiftTestSummary{false, std::nullopt, std::nullopt, "Timed out after 0.0 seconds."}));
    EXPECT_EQ(connection->operationNames().back(), "launch-tool");
    EXPECT_EQ(polls, 0);
}

TEST_F(RemoteSwiftTestJobLoop, AShellThatNeverComesBackEndsInTheTimeOut) {
    // fish is a ready shell for a launch, but never counts as the end of the tests.
    auto job = makeJob();
    // There is no capture script, so each capture is empty. Polls at 10, 20 and 30 seconds make
    // the three the test expects, after which the time is up.
    script([&](int, const Call& call) { return ScriptedNodeConnection::topology(call.session, {{job.window(), "fish"}}); });
    const SwiftTestSummary summary = run(job, 30, 10);
    EXPECT_EQ(summary, (SwiftTestSummary{false, std::nullopt, std::nullopt, "Timed out after 30.0 seconds."}));
    EXPECT_EQ(polls, 3);
    // The running command is reported at each poll, even when it is the same as before, hence
    // three equal lines.
    EXPECT_EQ(progressStartingWith("Running on "), std::vector<std::string>(3, "Running on worker-b: fish"));
}

// The count of misses starts again after an answer. Polls 1 to 5 fail, poll 6 answers, polls 7 to
// 11 fail and poll 12 ends the job. Ten misses in all would be too many if they were added up, as
// six in a row end the job.
TEST_F(RemoteSwiftTestJobLoop, FiveMissesAnAnswerAndFiveMoreGoOn) {
    auto job = makeJob();
    script(
        [&](int poll, const Call& call) {
            if ((poll >= 1 && poll <= 5) || (poll >= 7 && poll <= 11)) throw std::runtime_error("no route");
            return ScriptedNodeConnection::topology(call.session, {{job.window(), poll == 6 ? "swift-test" : "bash"}});
        },
        [&](int, const Call& call) {
            // This capture already holds the report at poll 6, when swift-test is still in front.
            // That the job goes on to poll 12 shows that it takes the report only once the window
            // is back at a shell.
            return ScriptedNodeConnection::output(call.session, call.window, {"Executed 1 test, with 1 failure", reportOf(job, 1)});
        });
    const SwiftTestSummary summary = run(job, 1800, 10);
    EXPECT_EQ(summary, (SwiftTestSummary{false, 1, 1, "Executed 1 test, with 1 failure"}));
    EXPECT_EQ(polls, 12);
    const std::vector<std::string> misses = progressStartingWith("worker-b did not answer");
    ASSERT_EQ(misses.size(), 10u);
    EXPECT_EQ(misses[0], "worker-b did not answer (1 of 6: no route); still waiting");
    EXPECT_EQ(misses[4], "worker-b did not answer (5 of 6: no route); still waiting");
    // The sixth miss of the run is number 1 again, since poll 6 was answered in between.
    EXPECT_EQ(misses[5], "worker-b did not answer (1 of 6: no route); still waiting");
    EXPECT_EQ(misses[9], "worker-b did not answer (5 of 6: no route); still waiting");
}

TEST_F(RemoteSwiftTestJobLoop, SixMissesInARowEndTheJobWithTheSixthError) {
    script([](int poll, const Call&) -> TmuxCommandAcknowledgement {
        // The sixth error differs in kind from the first five, so the check below can tell that
        // the job throws the last error and not the first one it met.
        throw SSHCapabilityTransportError(poll == 6 ? SSHCapabilityTransportError::Kind::untrustedHost
                                                    : SSHCapabilityTransportError::Kind::timedOut);
    });
    try {
        run(makeJob());
        FAIL() << "the job went on after six misses";
    } catch (const SSHCapabilityTransportError& error) {
        EXPECT_EQ(error.kind(), SSHCapabilityTransportError::Kind::untrustedHost);
    }
    EXPECT_EQ(polls, 6);
    // Each says why, in a few words; a failure without a cause of its own by its first sentence.
    EXPECT_EQ(progress[progress.size() - 2],
              "worker-b did not answer (5 of 6: the worker did not answer in time); still waiting");
    // The sixth miss is announced like the others before the error leaves the job, so this line
    // still ends in "still waiting" although no poll follows.
    EXPECT_EQ(progress.back(),
              "worker-b did not answer (6 of 6: the worker presented an SSH host key other than the one pinned at "
              "pairing; if its SSH server's key changed, pair it again); still waiting");
}

// Three polls: a shell with nothing of a run, then swift in front, then a shell again. The second
// capture already shows the report, but the job ends at the third poll, when the shell is back.
// There is no result line, so the headline comes from the status; 137 is 128 + 9, a shell's way to
// give a program ended by signal 9.
TEST_F(RemoteSwiftTestJobLoop, AFinishedWindowBeforeAnyRunNeedsTheReportOrTheEndOfARunToEnd) {
    // The first poll already sees a shell (the launch has not shown yet) and captures nothing that ends a run: the
    // job goes on; it ends once the report is there, which gives swift's status (here a run killed early).
    auto job = makeJob();
    script(
        [&](int poll, const Call& call) {
            return ScriptedNodeConnection::topology(call.session, {{job.window(), poll == 2 ? "swift" : "sh"}});
        },
        [&](int poll, const Call& call) {
            if (poll == 1) return ScriptedNodeConnection::output(call.session, call.window, {"$ env 'PATH=...'"});
            return ScriptedNodeConnection::output(call.session, call.window, {"Compiling", "Killed", reportOf(job, 137), "$", ""});
        });
    EXPECT_EQ(run(job), (SwiftTestSummary{false, std::nullopt, std::nullopt, "swift test exited with status 137"}));
    EXPECT_EQ(polls, 3);
}

TEST_F(RemoteSwiftTestJobLoop, AWindowBackAtAShellWithoutTheReportFailsSayingSo) {
    // An agent that types the bare swift line (it knows no token) prints no report. Once the job saw the tests run,
    // or the window shows the end of a run, that is a failure that says so, whatever the tests printed.
    const std::string passed = "Executed 3 tests, with 0 failures (0 unexpected) in 0.1 (0.1) seconds";
    // One way for a window to be back at a shell without a report from this job. `polls` says how
    // soon the job must notice: at poll 2 where the tests were seen running first, at poll 1 where
    // the rows alone show the end of a run.
    struct Case {
        const char* name;
        std::vector<std::string> running;  // the window's command at each poll
        std::vector<std::string> lines;
        int polls;
    };
    const std::vector<Case> cases = {
        {"seen running, a passing result line", {"swift", "bash"}, {"\t " + passed, "$"}, 2},
        {"seen running, nothing at all", {"swift", "zsh"}, {}, 2},
        {"already at a shell, a passing result line", {"sh"}, {"\t " + passed, "$"}, 1},
        {"already at a shell, a build that failed", {"sh"}, {"error: no such module 'Foo'", "$"}, 1},
        {"another job's report", {"swift", "sh"}, {"\t " + passed, "swift exited with status 0 (0123456789abcdef, 80 columns)"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before `makeJob`, so that the job and the script below use the same new connection.
        // `polls` goes back to 0 because the script picks its answers by that number.
        connection = std::make_shared<ScriptedNodeConnection>();
        polls = 0;
        auto job = makeJob();
        script(
            [&](int poll, const Call& call) {
                // Polls count from 1, and the last command stands for all later polls: with
                // {"swift", "bash"}, poll 1 gives index 0, and polls 2 and 3 give index 1. The
                // list must not be empty, since 0 - 1 would wrap to a huge index.
                return ScriptedNodeConnection::topology(call.session, {{job.window(), c.running[std::min<std::size_t>(poll, c.running.size()) - 1]}});
            },
            [&](int, const Call& call) { return ScriptedNodeConnection::output(call.session, call.window, c.lines); });
        // The counts are absent even where the rows say "Executed 3 tests, with 0 failures":
        // without swift's status nothing of the result is passed on, so a passing line cannot be
        // mistaken for a pass.
        EXPECT_EQ(run(job), (SwiftTestSummary{false, std::nullopt, std::nullopt,
                                              "swift test ended on worker-b without reporting its exit status (is the agent "
                                              "there up to date?)"}));
        EXPECT_EQ(polls, c.polls);
    }

    // Already at a shell and nothing of a run: the line may not have run yet, so the job waits for the deadline.
    connection = std::make_shared<ScriptedNodeConnection>();
    polls = 0;
    auto job = makeJob();
    script([&](int, const Call& call) { return ScriptedNodeConnection::topology(call.session, {{job.window(), "sh"}}); },
           [](int, const Call& call) { return ScriptedNodeConnection::output(call.session, call.window, {"$ env 'PATH=...'"}); });
    // The same shell as in the cases above, but its rows show only the launch line and no end of a
    // run. The job takes the run as not yet begun and polls at 10, 20 and 30 seconds until the
    // time is up.
    EXPECT_EQ(run(job, 30, 10).headline, "Timed out after 30.0 seconds.");
    EXPECT_EQ(polls, 3);
}

// Answers that came but say nothing about the job's window are not misses. Six come in a row here,
// which as misses would end the job with an error; instead it runs into its time-out. The cycle
// starts with a failed observation (1 % 3), then one without panes, then one that lists another
// window only.
TEST_F(RemoteSwiftTestJobLoop, AMissingWindowOrObservationKeepsPollingToTheDeadline) {
    script([](int poll, const Call& call) {
        switch (poll % 3) {
        case 0: return ScriptedNodeConnection::topology(call.session, {{"someone-else", "sh"}});
        case 1: return ScriptedNodeConnection::acknowledgement(TmuxCommandState::failed, "tmux is not installed on this Mac.");
        default: return ScriptedNodeConnection::acknowledgement(TmuxCommandState::completed);
        }
    });
    EXPECT_EQ(run(makeJob(), 60, 10).headline, "Timed out after 60.0 seconds.");
    EXPECT_EQ(polls, 6);
    // No capture is sent in these six turns, because there is no observed pane that it could name.
    EXPECT_EQ(connection->operationNames().back(), "observe-panes");
}

// Where a step stops the job. The last operation in `sent` is the one that failed, so nothing may
// be sent after it. A capture that throws ends the job at once, unlike an observation that throws,
// which only counts as a miss.
TEST_F(RemoteSwiftTestJobLoop, RefusedStepsAndFailedCallsEndTheJob) {
    struct Case {
        const char* name;
        TmuxOperation::Kind failing;
        bool throws;  // the call fails, instead of being refused
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"new window refused", TmuxOperation::Kind::newWindow, false, {"ensure-session", "new-window"}},
        {"launch refused", TmuxOperation::Kind::launchTool, false, {"ensure-session", "new-window", "interrupt", "launch-tool"}},
        {"ensure-session fails", TmuxOperation::Kind::ensureSession, true, {"ensure-session"}},
        {"interrupt fails", TmuxOperation::Kind::interrupt, true, {"ensure-session", "new-window", "interrupt"}},
        {"capture fails", TmuxOperation::Kind::capturePane, true,
         {"ensure-session", "new-window", "interrupt", "launch-tool", "observe-panes", "capture-pane"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This local hides the fixture's member, so each case starts with an empty list of calls.
        // The answer function needs the job's window name, so it is set after the job is made.
        auto connection = std::make_shared<ScriptedNodeConnection>();
        RemoteSwiftTestJob job(CommitSnapshot("/src/app", kCommit), connection, "mac-a",
                               CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(Bytes(32, 3))), clock, runner);
        connection->respond = [&](const Call& call) {
            if (call.operation.kind() == c.failing) {
                if (c.throws) throw std::runtime_error("call failed");
                return ScriptedNodeConnection::acknowledgement(TmuxCommandState::blocked, "Pane is busy: swift-test");
            }
            if (call.operation.kind() == TmuxOperation::Kind::observePanes) {
                // The job's window is reported as busy with swift-test, so the case of the failing
                // capture reaches its capture in the first turn.
                return ScriptedNodeConnection::topology(call.session, {{job.window(), "swift-test"}});
            }
            return ScriptedNodeConnection::acknowledgement(TmuxCommandState::completed);
        };
        try {
            job.run(60s, 10s, [](const std::string&) {});
            ADD_FAILURE() << "the job went on";
        } catch (const RemoteJobError& error) {
            // A refused step becomes a `RemoteJobError` that carries the worker's own text. A call
            // that throws comes out as the error it threw, which the other handler takes.
            EXPECT_FALSE(c.throws);
            EXPECT_EQ(error.kind(), RemoteJobError::Kind::refused);
            EXPECT_STREQ(error.what(), "Pane is busy: swift-test");
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(c.throws) << error.what();
        }
        EXPECT_EQ(connection->operationNames(), c.sent);
    }
}

TEST_F(RemoteSwiftTestJobLoop, AnswersOfEnsureSessionAndInterruptAreNotExamined) {
    auto job = makeJob();
    connection->respond = [&](const Call& call) {
        switch (call.operation.kind()) {
        case TmuxOperation::Kind::ensureSession:
        case TmuxOperation::Kind::interrupt:
            // The failed answers of these two steps are passed over, and the job goes on to the
            // launch. That holds for answers only: an exception from either step ends the job, as
            // the cases of the test before this one show.
            return ScriptedNodeConnection::acknowledgement(TmuxCommandState::failed, "no");
        case TmuxOperation::Kind::observePanes:
            // The first poll already finds a shell, and the capture has the report, so one turn is
            // enough to end the job with a pass.
            return ScriptedNodeConnection::topology(call.session, {{job.window(), "sh"}});
        case TmuxOperation::Kind::capturePane:
            return ScriptedNodeConnection::output(call.session, call.window, {"Executed 2 tests, with 0 failures", reportOf(job, 0)});
        default:
            return ScriptedNodeConnection::acknowledgement(TmuxCommandState::accepted);
        }
    };
    EXPECT_TRUE(run(job).passed);
}

// The archive is made and uploaded before the first tmux step, so a failure of either leaves no
// session or window behind. In the first half git fails and nothing is uploaded; in the second git
// works again and the upload itself throws.
TEST_F(RemoteSwiftTestJobLoop, UploadFailuresEndTheJobBeforeAnyStep) {
    runner->result = RecordingProcessRunner::exited(128);  // git: not a repository
    EXPECT_THROW(run(makeJob()), RemotePaneError);
    EXPECT_TRUE(connection->calls.empty());
    EXPECT_TRUE(connection->uploads.empty());

    runner->result = RecordingProcessRunner::exited(0, "tar bytes");
    connection->uploadFailure = std::make_exception_ptr(SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::invalidTarget));
    EXPECT_THROW(run(makeJob()), SSHCapabilityTransportError);
    EXPECT_TRUE(connection->calls.empty());
    // The progress line is given out before the upload is tried, and "Starting swift test" does
    // not follow it.
    EXPECT_EQ(progress.back(), "Copying app @ 0123456 to worker-b");
}

TEST_F(RemoteSwiftTestJobLoop, ASnapshotPathTooLongForALaunchArgumentFailsAfterTheNewWindow) {
    // 69 characters plus user and folder name: above 131 for the two, the argument passes 200 characters.
    auto longUser = std::make_shared<ScriptedNodeConnection>("worker-b", std::string(52, 'u'));
    // The path is "/home/", the user, "/.harbinode/snapshots/", the folder name, "-" and the
    // commit: 6 + 52 + 22 + 80 + 1 + 40 = 201 characters, one more than an argument may have.
    connection = longUser;
    EXPECT_THROW(run(makeJob("/src/" + std::string(80, 'r'))), RemotePaneError);
    // The plan is built only after the interrupt, so by then the upload is done and three steps
    // are sent; only the launch is missing.
    EXPECT_EQ(connection->operationNames(), (std::vector<std::string>{"ensure-session", "new-window", "interrupt"}));
    EXPECT_EQ(connection->uploads.size(), 1u);

    // One character less in the user name makes exactly 200, which is still allowed. The time-out
    // of 0 below ends the run right after the launch.
    auto fits = std::make_shared<ScriptedNodeConnection>("worker-b", std::string(51, 'u'));
    connection = fits;
    EXPECT_EQ(run(makeJob("/src/" + std::string(80, 'r')), 0).headline, "Timed out after 0.0 seconds.");
}

// The stop is asked for while poll 2 is being answered. That turn is finished, and the wait before
// poll 3 throws, so exactly two polls are counted. The test calls `job.run` itself because the
// fixture's `run` passes no stop token.
TEST_F(RemoteSwiftTestJobLoop, AStopRequestEndsTheJobAtItsNextWait) {
    auto job = makeJob();
    std::stop_source stop;
    script([&](int poll, const Call& call) {
        if (poll == 2) stop.request_stop();
        return ScriptedNodeConnection::topology(call.session, {{job.window(), "swift-test"}});
    });
    EXPECT_THROW(job.run(1800s, 10s, [](const std::string&) {}, stop.get_token()), RemoteJobCancelled);
    EXPECT_EQ(polls, 2);
}

// --- Reading the result -------------------------------------------------------------------------------------

TEST(SwiftTestSummaryParse, SwiftsStatusDecidesAndTheLinesCanOnlyFailARun) {
    using Lines = std::vector<std::string>;
    // Status 0 alone is no pass: if no line in view tells a result, the run fails with this
    // headline, so a capture that lost the result cannot be taken for success.
    const std::string noResult = "swift test exited with status 0, but no test result was in view";
    struct Case {
        const char* name;
        Lines lines;
        int status;
        SwiftTestSummary expected;
    };
    // Two sources are weighed. A status other than 0 fails the run whatever was printed; at status
    // 0 a line that tells of failures still fails it. Counts and headline are chosen apart: a
    // result line of 5 tests and 0 failures with status 1 keeps the counts 5 and 0, but the
    // headline becomes "swift test exited with status 1", as the line itself would read like a
    // pass.
    const std::vector<Case> cases = {
        {"a failure", {"\t Executed 12 tests, with 1 failure (0 unexpected) in 3.2 (3.3) seconds"}, 1,
         SwiftTestSummary{false, 12, 1, "Executed 12 tests, with 1 failure (0 unexpected) in 3.2 (3.3) seconds"}},
        {"no failure", {"Executed 12 tests, with 0 failures (0 unexpected) in 3.2 (3.3) seconds  "}, 0,
         SwiftTestSummary{true, 12, 0, "Executed 12 tests, with 0 failures (0 unexpected) in 3.2 (3.3) seconds"}},
        {"digits before the result count for nothing", {"12:00:05 Executed 12 tests, with 1 failure"}, 1,
         SwiftTestSummary{false, 12, 1, "12:00:05 Executed 12 tests, with 1 failure"}},
        {"singular forms", {"Executed 1 test, with 1 failure"}, 1, SwiftTestSummary{false, 1, 1, "Executed 1 test, with 1 failure"}},
        {"the last result line wins",
         {"Executed 2 tests, with 1 failure", "more output", "Executed 5 tests, with 0 failures", "$"}, 0,
         SwiftTestSummary{true, 5, 0, "Executed 5 tests, with 0 failures"}},
        {"a count past 64 bits makes no result line",
         {"Executed 3 tests, with 1 failure", "Executed 99999999999999999999 tests, with 0 failures"}, 1,
         SwiftTestSummary{false, 3, 1, "Executed 3 tests, with 1 failure"}},
        {"the first error line wins over later ones", {"Compiling", " \terror: no such module 'Foo'\t", "error: second"}, 1,
         SwiftTestSummary{false, std::nullopt, std::nullopt, "error: no such module 'Foo'"}},
        {"a result line wins over error lines", {"error: fails", "Executed 1 test, with 0 failures"}, 0,
         SwiftTestSummary{true, 1, 0, "Executed 1 test, with 0 failures"}},
        {"a passing result line, and swift failed", {"error: fails", "Executed 5 tests, with 0 failures"}, 1,
         SwiftTestSummary{false, 5, 0, "swift test exited with status 1"}},
        {"a failing result line, though swift passed", {"Executed 5 tests, with 2 failures"}, 0,
         SwiftTestSummary{false, 5, 2, "Executed 5 tests, with 2 failures"}},
        {"case counts", {"executed 3 tests, with 0 failures", "Error: x"}, 1,
         SwiftTestSummary{false, std::nullopt, std::nullopt, "swift test exited with status 1"}},
        {"nothing of a result, and swift failed", {"Building for debugging...", "Build complete!"}, 1,
         SwiftTestSummary{false, std::nullopt, std::nullopt, "swift test exited with status 1"}},
        {"nothing of a result, and swift passed", {"Building for debugging...", "Build complete!"}, 0,
         SwiftTestSummary{false, std::nullopt, std::nullopt, noResult}},
        {"no lines", {}, 0, SwiftTestSummary{false, std::nullopt, std::nullopt, noResult}},
        {"no lines, killed", {}, 137, SwiftTestSummary{false, std::nullopt, std::nullopt, "swift test exited with status 137"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwiftTestSummary::parse(c.lines, c.status), c.expected) << c.name;
        // Nothing printed passes a run that swift failed.
        if (c.status == 0) {
            // The passing cases are read once more with status 1, so the same rows that just
            // passed must now fail.
            EXPECT_FALSE(SwiftTestSummary::parse(c.lines, 1).passed) << c.name;
        }
    }
}

TEST(SwiftTestSummaryParse, AFailedSwiftTestingRunNeverPasses) {
    // The closing lines of Swift 6.3's `swift test` for a package whose Swift Testing test fails: XCTest ran
    // nothing and reports no failure before Swift Testing reports its own.
    const std::vector<std::string> failed = {
        "Test Suite 'All tests' passed at 2026-12-16 18:03:35.125",
        "\t Executed 0 tests, with 0 failures (0 unexpected) in 0.0 (0.0) seconds",
        "\u25c7 Test run started.",
        "\u2718 Test expectsTheWrongSum() recorded an issue at TallySwiftTests.swift:9:5: Expectation failed: (tally([2, 2]) \u2192 4) == 5",
        "\u2718 Test expectsTheWrongSum() failed after 0.001 seconds with 1 issue.",
        "\u2714 Test addsEveryValue() passed after 0.001 seconds.",
        "\u2718 Test run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue.",
    };
    // XCTest's own line gives the counts, 0 tests and 0 failures, so the counts show no failure.
    // The headline has to come from Swift Testing's closing line, and not from the lines about
    // single tests before it.
    EXPECT_EQ(SwiftTestSummary::parse(failed, 1),
              (SwiftTestSummary{false, 0, 0, "\u2718 Test run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue."}));
    // Such a line fails a run that swift passed, too.
    EXPECT_EQ(SwiftTestSummary::parse(failed, 0), SwiftTestSummary::parse(failed, 1));

    // A passing Swift Testing run leaves XCTest's result alone.
    const std::vector<std::string> passed = {"\t Executed 2 tests, with 0 failures (0 unexpected) in 0.005 (0.005) seconds",
                                             "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."};
    // Swift Testing's run adds nothing to the numbers: the count stays at XCTest's 2 and does not
    // become 3.
    EXPECT_EQ(SwiftTestSummary::parse(passed, 0),
              (SwiftTestSummary{true, 2, 0, "Executed 2 tests, with 0 failures (0 unexpected) in 0.005 (0.005) seconds"}));

    // Without XCTest's line (an older toolchain, a cut capture) the failed run alone decides, over error lines.
    EXPECT_EQ(SwiftTestSummary::parse({"error: x", "\u2718 Test run with 1 test failed after 0.1 seconds with 2 issues."}, 1),
              (SwiftTestSummary{false, std::nullopt, std::nullopt, "\u2718 Test run with 1 test failed after 0.1 seconds with 2 issues."}));
}

// --- What a pane shows ---------------------------------------------------------------------------------------

using Lines = std::vector<std::string>;

// The rows a pane `width` columns wide shows for `lines`; the pane test below holds the model against tmux.
Lines asPane(const Lines& lines, std::size_t width) { return testing::paneRows(lines, width); }

// Joins the parts in the order given, so that a test can put whole stretches of output together
// with single lines in braces.
Lines concatenated(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::string kXctestBundle = "/home/harbinode-test/.harbinode/snapshots/tally-crashing-5f3a-0123456789abcdef"
                                  "0123456789abcdef01234567/.build/x86_64-unknown-linux-gnu/debug/TallyPackageTests.xctest";
// 16 characters, the bundle's 165 and 38 more make 219. A pane of 80 columns shows the line in
// three rows and one of 40 columns in six, and the expected headlines need it back in one piece.
const std::string kCrashedProcess = "error: Process '" + kXctestBundle + "' exited with unexpected signal code 4";

// Thirteen lines that several tests cut by position. The first 6 end with the start of
// 'debug.xctest', before a test has run; the first 5 end with the start of 'All tests'; without
// the last 2 the suite TallyXCTests is still open. A line added or removed here shifts those cuts.
// As it stands, 'debug.xctest' and 'All tests' have begun and not ended.
const Lines kBuilt = {
    "user@worker:~$ env 'PATH=/usr/bin:/bin:/usr/sbin:/sbin' '/usr/bin/swift' 'test' '--package-path' "
    "'/home/harbinode-test/.harbinode/snapshots/tally-crashing-5f3a-0123456789abcdef0123456789abcdef01234567'",
    "Building for debugging...",
    "[31/32] Linking TallyPackageTests.xctest",
    "Build complete! (19.59s)",
    "Test Suite 'All tests' started at 2026-12-17 04:45:42.644",
    "Test Suite 'debug.xctest' started at 2026-12-17 04:45:42.716",
    "Test Suite 'TallyXCTests' started at 2026-12-17 04:45:42.716",
    "Test Case 'TallyXCTests.testAddsEveryValue' started at 2026-12-17 04:45:42.716",
    "Test Case 'TallyXCTests.testAddsEveryValue' passed (0.002 seconds)",
    "Test Case 'TallyXCTests.testEmptyIsZero' started at 2026-12-17 04:45:42.718",
    "Test Case 'TallyXCTests.testEmptyIsZero' passed (0.0 seconds)",
    "Test Suite 'TallyXCTests' passed at 2026-12-17 04:45:42.718",
    "\t Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds",
};
// Starts a test and does not end it. Followed by `kAllTestsPassed` it is an ordinary run; without
// that, its second line is what tells that the test process died.
const Lines kSecondSuiteStarts = {
    "Test Suite 'UncheckedIndexTests' started at 2026-12-17 04:45:42.718",
    "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' started at 2026-12-17 04:45:42.719",
};
// The stretch that Swift's backtrace puts between the dying test and swift's own line about the
// process. It has no result line and no line with "error:", so the headline cannot come from here.
// The frame that is split over several literals is one line, much wider than the panes in the
// tests.
const Lines kCrashReport = {
    "*** Signal 4: Backtracing from 0x7f3f3996df7f... done ***",
    "",
    "*** Program crashed: Illegal instruction at 0x00007f3f3996df7f ***",
    "",
    "Platform: x86_64 Linux (Debian GNU/Linux 12 (bookworm))",
    "",
    "Thread 0 \"TallyPackageTes\" crashed:",
    "",
    "0      0x00007f3f3996df7f _assertionFailure(_:_:file:line:flags:) + 367 in libswiftCore.so",
    "1 [ra] 0x000055697ce858bb implicit closure #2 in implicit closure #1 in variable initialization expression of "
    "static UncheckedIndexTests.__allTests__UncheckedIndexTests + 26 in TallyPackageTests.xctest at "
    "/home/harbinode-test/.harbinode/snapshots/tally-crashing-5f3a-0123456789abcdef0123456789abcdef01234567/.build/"
    "x86_64-unknown-linux-gnu/debug/TallyPackageDiscoveredTests.derived/TallyTests.swift",
    "...",
    "",
    "Backtrace took 0.04s",
    "",
};
// Swift Testing still reports a passed run of 0 tests after an XCTest process died, so its last
// line proves nothing about XCTest. Many cases leave that last line off, which gives a run that
// has begun and has not ended, and then add tests of their own.
const Lines kSwiftTestingRanNone = {
    "\u25c7 Test run started.",
    "\u21b3 Testing Library Version: 6.3.1 (937120cbc281cf2)",
    "\u21b3 Target Platform: x86_64-unknown-linux-gnu",
    "\u2714 Test run with 0 tests in 0 suites passed after 0.001 seconds.",
};
// Ends the test and the suite opened by `kSecondSuiteStarts`, then the two outer suites. Of its
// three result lines the last one counts: 3 tests, the 2 of `kBuilt` and this suite's 1.
const Lines kAllTestsPassed = {
    "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' passed (0.135 seconds)",
    "Test Suite 'UncheckedIndexTests' passed at 2026-12-17 04:46:26.746",
    "\t Executed 1 test, with 0 failures (0 unexpected) in 0.135 (0.135) seconds",
    "Test Suite 'debug.xctest' passed at 2026-12-17 04:46:26.746",
    "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds",
    "Test Suite 'All tests' passed at 2026-12-17 04:46:26.746",
    "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds",
};
// The two empty rows are what a pane shows below its prompt, so the reader meets rows without text
// at the end.
const Lines kPrompt = {"user@worker:~$", "", ""};

TEST(SwiftTestSummaryParse, ATestProcessThatDiedIsNoPass) {
    // What `swift test` of Swift 6.3.1 shows when a test process dies, cut short where it repeats.
    const std::string allTests = "Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds";
    struct Case {
        const char* name;
        Lines lines;
        SwiftTestSummary expected;
        // Left out, the status follows from `expected`. It is given for the test that calls
        // exit(0), where swift reports success and the rows alone must fail the run.
        std::optional<int> status = std::nullopt;  // swift's: 0 for a pass, 1 for a failure, unless given
    };
    // Which line explains a death. Swift's line about a process with a signal number comes first,
    // even after a passing result. Without it, the test that started and never ended is the
    // headline, and a printed "error: unknown option" does not take its place. Lines that only
    // resemble swift's, indented or without a number after "signal code", do no harm when the run
    // went on to pass.
    const std::vector<Case> cases = {
        {"an index out of range after the first suite",
         concatenated({kBuilt, kSecondSuiteStarts, {"Swift/ContiguousArrayBuffer.swift:692: Fatal error: Index out of range"},
                       kCrashReport, {kCrashedProcess}, kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, 2, 0, kCrashedProcess}},
        {"a fatalError",
         concatenated({kBuilt, kSecondSuiteStarts, {"TallyTests/UncheckedIndexTests.swift:7: Fatal error: gave up"},
                       kCrashReport, {kCrashedProcess}, kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, 2, 0, kCrashedProcess}},
        {"a bad pointer in the first suite that ran: no result line at all",
         concatenated({Lines(kBuilt.begin(), kBuilt.begin() + 6), kSecondSuiteStarts, kCrashReport, {kCrashedProcess},
                       kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, std::nullopt, std::nullopt, kCrashedProcess}},
        {"an uncaught signal or a call to exit in XCTest: swift says nothing",
         concatenated({kBuilt, kSecondSuiteStarts, kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, 2, 0, "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' started at 2026-12-17 04:45:42.719"}},
        {"SIGKILL in the first suite that ran: no result line and no word",
         concatenated({Lines(kBuilt.begin(), kBuilt.begin() + 6), kSecondSuiteStarts, kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, std::nullopt, std::nullopt,
                          "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' started at 2026-12-17 04:45:42.719"}},
        {"a Swift Testing test that calls exit(0): swift test itself ends with status 0",
         concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test leaves() started."}, kPrompt}),
         SwiftTestSummary{false, 3, 0, "\u25c7 Test leaves() started."}, 0},
        {"a Swift Testing test that calls fatalError",
         concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test gives() started.", "TallyTests/TallySwiftTests.swift:10: Fatal error: gave up"}, kCrashReport,
                       {"error: Process '" + kXctestBundle + " --testing-library swift-testing' exited with unexpected signal code 4"},
                       kPrompt}),
         SwiftTestSummary{false, 3, 0,
                          "error: Process '" + kXctestBundle + " --testing-library swift-testing' exited with unexpected signal code 4"}},
        {"error lines only before the last result line: read as before",
         concatenated({{"error: could not fetch a dependency; using the cached copy"}, kBuilt, kSecondSuiteStarts, kAllTestsPassed,
                       kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{true, 3, 0, allTests}},
        {"a passing Swift Testing test that prints an error line of its own",
         concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test rejectsAnUnknownOption() started.", "error: unknown option '--frobnicate'",
                        "  error: Process 'tally' exited with status 2", "error: Process 'tally' exited with unexpected signal code",
                        "\u2714 Test rejectsAnUnknownOption() passed after 0.001 seconds.",
                        "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."},
                       kPrompt}),
         SwiftTestSummary{true, 3, 0, allTests}},
        {"an abort in Swift Testing",
         concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test gives() started.", "error: gave up"}, kCrashReport,
                       {"error: Process '" + kXctestBundle + " --testing-library swift-testing' exited with unexpected signal code 6  "},
                       kPrompt}),
         SwiftTestSummary{false, 3, 0,
                          "error: Process '" + kXctestBundle + " --testing-library swift-testing' exited with unexpected signal code 6"}},
        {"an XCTest test that prints an error line and is killed: the test that never ended is the headline",
         concatenated({kBuilt, kSecondSuiteStarts, {"error: unknown option '--frobnicate'"}, kSwiftTestingRanNone, kPrompt}),
         SwiftTestSummary{false, 2, 0, "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' started at 2026-12-17 04:45:42.719"}},
        {"a Swift Testing test whose argument label reads error: passes",
         concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test decodes(error:) started.", "\u2714 Test decodes(error:) passed after 0.001 seconds.",
                        "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."},
                       kPrompt}),
         SwiftTestSummary{true, 3, 0, allTests}},
    };
    for (const Case& c : cases) {
        for (const std::size_t width : {80u, 40u}) {
            // The same lines at two widths must give the same summary. The expected headlines are
            // whole lines, so the reader has to undo the wrapping, and it is not told the width
            // here.
            const Lines rows = asPane(c.lines, width);
            EXPECT_EQ(SwiftTestSummary::parse(rows, c.status.value_or(c.expected.passed ? 0 : 1)), c.expected)
                << c.name << ", " << width << " columns";
            EXPECT_FALSE(SwiftTestSummary::parse(rows, 1).passed) << c.name << ", " << width << " columns";
        }
    }
}

// --- Captures of the job's window, read as the job reads them --------------------------------------------------

const std::string kToken = "0123456789abcdef";

// What the job reads of its window `width` columns wide when swift printed `lines`, then the launch line reported
// its exit status `status` and the shell printed a prompt: the last 200 rows, the report found in them, and the
// rows above it.
SwiftTestSummary readWindow(const Lines& lines, int status, std::size_t width) {
    // Of this plan only the token matters: `reportedExitStatus` is to accept the report with
    // `kToken` and pass over one with another token, which the cases with a printed report rely
    // on.
    const ToolLaunchPlan plan("swift-test", "/usr/bin/swift", {"/usr/bin"}, {"test"}, AccessLevel::execute, kToken);
    const std::string report =
        "swift exited with status " + std::to_string(status) + " (" + kToken + ", " + std::to_string(width) + " columns)";
    // The report and the prompt go through the pane model together with the output, so they stand
    // directly below its last row, as they do in a real window.
    Lines rows = asPane(concatenated({lines, {report, "harbinode-test@worker:~$"}}), width);
    // Keeps the bottom of the window, as a capture of 200 lines does. Of 250 rows the first 50 are
    // lost, and with them possibly the start of a run or XCTest's result.
    if (rows.size() > 200) rows.erase(rows.begin(), rows.end() - 200);
    const auto reported = plan.reportedExitStatus(rows);
    // Stops here when no report is found, since the lines below read through `reported`; the empty
    // summary then fails the caller's comparison as well.
    if (!reported) {
        ADD_FAILURE() << "no report";
        return {};
    }
    EXPECT_EQ(reported->status, status);
    EXPECT_EQ(reported->columns, width);
    // The rows are cut off above the report, so neither the report nor the prompt can be read as
    // test output. Status and width are those read from the report, and the width lets the parser
    // tell a wrapped row from a short one.
    return SwiftTestSummary::parse(Lines(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(reported->row)),
                                   reported->status, reported->columns);
}

// swift's line about the Swift Testing process of the package at `folder` that died.
std::string deadSwiftTestingLine(const std::string& folder, int signal) {
    // The folder stands in the line twice, so one more character in its name makes the line two
    // longer. The test that fills a pane's last row uses this to reach an exact length.
    return "error: Process '" + folder + "/.build/x86_64-unknown-linux-gnu/debug/TallyPackageTests.xctest --package-path " +
           folder + " --testing-library swift-testing' exited with unexpected signal code " + std::to_string(signal);
}

// A snapshot folder of the test account whose name is `length` characters long.
std::string snapshotFolder(std::size_t length) {
    // "tally-" takes 6 of the characters, so `length` must be at least 6; a smaller one would wrap
    // around in the unsigned subtraction. A length of 34 gives 28 times "x".
    const std::string name = "tally-" + std::string(length - 6, 'x');
    return "/home/harbinode-test/.harbinode/snapshots/" + name + "-" + kCommit;
}

// Ends the two outer suites that `kBuilt` leaves open, so the two together are a complete XCTest
// run.
const Lines kXCTestPassedTwo = {
    "Test Suite 'debug.xctest' passed at 2026-12-17 04:45:42.718",
    "\t Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds",
    "Test Suite 'All tests' passed at 2026-12-17 04:45:42.718",
    "\t Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds",
};
const std::string kTwoPassed = "Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds";
// A Swift Testing test that passes and leaves a handler that crashes the process on its way out.
const Lines kLeavesAMess = {
    "\u25c7 Test run started.",
    "\u21b3 Testing Library Version: 6.3.1 (937120cbc281cf2)",
    "\u21b3 Target Platform: x86_64-unknown-linux-gnu",
    "\u25c7 Test leavesAMessOnExit() started.",
    "\u2714 Test leavesAMessOnExit() passed after 0.001 seconds.",
    "\u2714 Test run with 1 test in 0 suites passed after 0.002 seconds.",
    "",
    "*** Signal 11: Backtracing from 0x55e4758c0a1b... done ***",
    "",
    "*** Program crashed: Bad pointer dereference at 0x0000000000000008 ***",
    "",
    "Backtrace took 0.04s",
    "",
};

// Reads whole windows through `readWindow`, so the report is found, the 200 rows are cut and the
// width is passed on. The dead lines are built to sit exactly at the edge of a pane, where a full
// row and a wrapped row look the same.
TEST(SwiftTestSummaryOfAWindow, SwiftsExitStatusDecidesWhateverThePanePrinted) {
    // At 80 and 120 columns a folder name of 34 and 14 characters makes the dead line of a crash at exit fill its
    // last row exactly: the report, then the prompt, follow it.
    const std::string deadAt80 = deadSwiftTestingLine(snapshotFolder(34), 11);
    // With a name of n characters the line is 332 + 2n long: 400 for 34, five full rows of 80, and
    // 360 for 14, three full rows of 120. The asserts guard these sums, because with any other
    // length the cases would no longer test a full last row.
    const std::string deadAt120 = deadSwiftTestingLine(snapshotFolder(14), 11);
    ASSERT_EQ(deadAt80.size() % 80, 0u);
    ASSERT_EQ(deadAt120.size() % 120, 0u);
    // One column short: the dead line wraps at 120 columns on the blank before "signal", and no row fills the pane.
    const std::string deadOneShort = "error: Process '/w/" + std::string(51, 'x') +
                                     "/TallyPackageTests.xctest' exited with unexpected signal code 11";
    // Index 119 is the 120th column. The blank there ends the first row and is dropped, which
    // leaves 119 visible columns, and "signal code 11" starts the next row.
    ASSERT_EQ(deadOneShort.find(" signal"), 119u);
    std::size_t widest = 0;
    // Shows that no row reaches 120 columns, so the pane's width cannot be learned from its rows;
    // the reader has to take it from the report.
    for (const std::string& row : asPane(concatenated({kXCTestPassedTwo, kLeavesAMess, {deadOneShort}}), 120)) {
        widest = std::max(widest, terminalColumns(row));
    }
    ASSERT_EQ(widest, 119u);

    // Enough lines to push XCTest's result out of the 200 rows. From the bottom these are the
    // prompt, the report, the closing line, 120 passed lines and 77 started lines, numbers 44 to
    // 120. So the counts are absent, and Swift Testing's closing line carries the pass; 43 passed
    // tests have no started line in view.
    Lines manyTests = concatenated({kBuilt, kXCTestPassedTwo, {kSwiftTestingRanNone[0], kSwiftTestingRanNone[1], kSwiftTestingRanNone[2]}});
    for (int i = 1; i <= 120; ++i) manyTests.push_back("\u25c7 Test addsTheValue" + std::to_string(i) + "() started.");
    for (int i = 1; i <= 120; ++i) manyTests.push_back("\u2714 Test addsTheValue" + std::to_string(i) + "() passed after 0.029 seconds.");
    manyTests.push_back("\u2714 Test run with 120 tests in 0 suites passed after 0.042 seconds.");

    const std::string xctestFailed = "Executed 3 tests, with 1 failure (0 unexpected) in 0.006 (0.006) seconds";
    // XCTest's real result, 3 tests with 1 failure, comes first and a test prints a passing one
    // later. Taking simply the last result line would read the printed one. The printed report has
    // a token that is not `kToken`, so it must not be found either.
    const Lines spoofing = concatenated({
        Lines(kBuilt.begin(), kBuilt.end() - 2),
        {"Test Case 'TallyXCTests.testExpectsTheWrongSum' started at 2026-12-17 04:45:42.718",
         "/src/Tests/TallyTests/TallyXCTests.swift:14: error: TallyXCTests.testExpectsTheWrongSum : XCTAssertEqual failed: (\"4\") is not equal to (\"5\") -",
         "Test Case 'TallyXCTests.testExpectsTheWrongSum' failed (0.003 seconds)",
         "Test Suite 'TallyXCTests' failed at 2026-12-17 04:45:42.720", "\t " + xctestFailed,
         "Test Suite 'All tests' failed at 2026-12-17 04:45:42.720", "\t " + xctestFailed},
        Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
        // A test of a tool that reads XCTest's output prints that output, and a report with a token of its own.
        {"\u25c7 Test printsAPassingResultLine() started.",
         "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.001 (0.001) seconds",
         "swift exited with status 0 (fedcba9876543210, 80 columns)",
         "\u2714 Test printsAPassingResultLine() passed after 0.001 seconds.",
         "\u2714 Test run with 1 test in 0 suites passed after 0.002 seconds."},
    });
    // Swift Testing's own lines can reach the pane after what its tests print: the run's first line comes later.
    const std::string spoofedResult = "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.001 (0.001) seconds";
    // The cut keeps the 11 lines of `kBuilt` that `spoofing` starts with and the 7 XCTest lines
    // after them, 18 in all; a line added to those 7 changes the number here. The printed result
    // now stands before "Test run started", so that line cannot be what separates real from
    // printed: XCTest's result for 'All tests' is already there.
    const Lines spoofingAhead = concatenated({
        Lines(spoofing.begin(), spoofing.begin() + static_cast<std::ptrdiff_t>(kBuilt.size() - 2 + 7)),
        {spoofedResult, "swift exited with status 0 (fedcba9876543210, 80 columns)"},
        Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
        {"\u25c7 Test printsAPassingResultLine() started.", "\u2714 Test printsAPassingResultLine() passed after 0.001 seconds.",
         "\u2714 Test run with 1 test in 0 suites passed after 0.002 seconds."},
    });
    // XCTest died after a suite; a Swift Testing test then prints a result line, and a suite's line before it.
    const Lines spoofingACrash = concatenated({
        kBuilt, kSecondSuiteStarts, kCrashReport, {kCrashedProcess},
        {"Test Suite 'TallyXCTests' passed at 2026-12-17 04:45:42.720", spoofedResult},
        kSwiftTestingRanNone,
    });
    const std::string buildError = "/src/Sources/Tally/Tally.swift:2:5: error: cannot find 'valuez' in scope";
    // Three rows here contain "error:", and the build ends with "error: fatalError". The first
    // one, the compiler's line with file and position, is expected as the headline, because it
    // says what went wrong.
    const Lines buildFailed = {kBuilt[0], "Building for debugging...", buildError, "1 | public func tally(_ values: [Int]) -> Int {",
                               "2 |     valuez.reduce(0, +)", "  |     `- error: cannot find 'valuez' in scope", "3 | }", "4 |",
                               "error: fatalError"};
    const std::string swiftTestingFailed = "\u2718 Test run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue.";
    // The first 5 lines of `kBuilt` end where 'All tests' starts, so XCTest reports 0 tests and 0
    // failures. The single failure is in Swift Testing, and only its closing line shows it as the
    // run's result.
    const Lines swiftTestingFailure = concatenated({
        Lines(kBuilt.begin(), kBuilt.begin() + 5),
        {"Test Suite 'All tests' passed at 2026-12-16 18:03:35.125", "\t Executed 0 tests, with 0 failures (0 unexpected) in 0.0 (0.0) seconds",
         "\u25c7 Test run started.",
         "\u2718 Test expectsTheWrongSum() recorded an issue at TallySwiftTests.swift:9:5: Expectation failed: (tally([2, 2]) \u2192 4) == 5",
         "\u2718 Test expectsTheWrongSum() failed after 0.001 seconds with 1 issue.", "\u2714 Test addsEveryValue() passed after 0.001 seconds.",
         swiftTestingFailed},
    });
    const std::string allTests = "Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds";

    struct Case {
        std::string name;
        Lines lines;
        int status;
        // Most cases are read at both widths. The dead lines are read only at the width whose edge
        // they were built for.
        std::vector<std::size_t> widths;
        SwiftTestSummary expected;
    };
    // The two cases with exit(0) report status 0 and must still fail, by the test that started and
    // did not end. In the others the expected headline must be a line that swift or its test
    // libraries wrote, not one that a test printed in their manner.
    const std::vector<Case> cases = {
        {"a crash at exit whose line fills 80 columns", concatenated({kBuilt, kXCTestPassedTwo, kLeavesAMess, {deadAt80}}), 1, {80},
         {false, 2, 0, deadAt80}},
        {"a crash at exit whose line fills 120 columns", concatenated({kBuilt, kXCTestPassedTwo, kLeavesAMess, {deadAt120}}), 1, {120},
         {false, 2, 0, deadAt120}},
        {"a crash at exit one column short", concatenated({kXCTestPassedTwo, kLeavesAMess, {deadOneShort}}), 1, {120},
         {false, 2, 0, deadOneShort}},
        {"120 Swift Testing tests after 2 XCTests", manyTests, 0, {80, 120},
         {true, std::nullopt, std::nullopt, "\u2714 Test run with 120 tests in 0 suites passed after 0.042 seconds."}},
        {"a failing XCTest and a test that prints a passing result line and a report", spoofing, 1, {80, 120},
         {false, 3, 1, xctestFailed}},
        {"the same, what the test printed ahead of Swift Testing's first line", spoofingAhead, 1, {80, 120},
         {false, 3, 1, xctestFailed}},
        {"a crash in XCTest, then a test that prints a suite's line and a result line", spoofingACrash, 1, {80, 120},
         {false, 2, 0, kCrashedProcess}},
        {"a crash in the second suite", concatenated({kBuilt, kSecondSuiteStarts,
                                                      {"Swift/ContiguousArrayBuffer.swift:692: Fatal error: Index out of range"},
                                                      kCrashReport, {kCrashedProcess}, kSwiftTestingRanNone}),
         1, {80, 120}, {false, 2, 0, kCrashedProcess}},
        {"a passing test that prints an error line", concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed,
                                                                   Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                                                                   {"\u25c7 Test rejectsAnUnknownOption() started.",
                                                                    "error: unknown option '--frobnicate'",
                                                                    "\u2714 Test rejectsAnUnknownOption() passed after 0.001 seconds.",
                                                                    "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."}}),
         0, {80, 120}, {true, 3, 0, allTests}},
        {"a build that failed", buildFailed, 1, {80, 120}, {false, std::nullopt, std::nullopt, buildError}},
        {"a failing Swift Testing test", swiftTestingFailure, 1, {80, 120}, {false, 0, 0, swiftTestingFailed}},
        {"a Swift Testing test that calls exit(0)", concatenated({kBuilt, kSecondSuiteStarts, kAllTestsPassed,
                                                                  Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                                                                  {"\u25c7 Test leaves() started."}}),
         0, {80, 120}, {false, 3, 0, "\u25c7 Test leaves() started."}},
        {"an XCTest that calls exit(0)", concatenated({kBuilt, kSecondSuiteStarts, kSwiftTestingRanNone}), 0, {80, 120},
         {false, 2, 0, "Test Case 'UncheckedIndexTests.testReadsPastTheEnd' started at 2026-12-17 04:45:42.719"}},
    };
    for (const Case& c : cases) {
        for (const std::size_t width : c.widths) {
            SCOPED_TRACE(c.name + ", " + std::to_string(width) + " columns");
            EXPECT_EQ(readWindow(c.lines, c.status, width), c.expected);
        }
    }
}

TEST(SwiftTestSummaryParse, AWrappedResultLineIsReadWhole) {
    const std::string passed = "Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds";
    const Lines swiftTestingPassed = {"\u25c7 Test run started.", "\u25c7 Test negativeValuesCount() started.",
                                      "\u2714 Test negativeValuesCount() passed after 0.001 seconds.",
                                      "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."};
    // The tab and blank take 9 columns and the result 73. With them the line is 82 columns wide
    // and wraps at all five widths, at 81 by a single letter; without them it wraps at 20 and 40
    // only.
    for (const std::string lead : {"\t ", ""}) {
        for (const std::size_t width : {20u, 40u, 79u, 80u, 81u}) {
            const Lines rows = asPane(concatenated({Lines(kBuilt.begin(), kBuilt.end() - 1), {lead + passed}, swiftTestingPassed, kPrompt}), width);
            EXPECT_EQ(SwiftTestSummary::parse(rows, 0), (SwiftTestSummary{true, 2, 0, passed}))
                << width << " columns" << (lead.empty() ? "" : ", after a tab");
        }
    }

    // Rows that fill the pane without being wrapped: XCTest's lines of 80 columns in an 80-column pane, then one
    // line of 79 in a pane of 80 and 81 (tmux dropped no blank there), each followed by a result line of its own.
    const std::string exactly80 = "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.01) seconds";
    const std::string exactly79 = "\t Executed 3 tests, with 1 failure (0 unexpected) in 0.01 (0.01) seconds";
    // 9 + 75 = 84 columns: in a pane of 80 the last row is "onds", in one of 81 it is "nds".
    const std::string wrapped = "\t Executed 12 tests, with 1 failure (0 unexpected) in 12.345 (12.346) seconds";
    // The cases below depend on these exact widths. They are counted in columns, as the tab is one
    // character but reaches to column 8, so `size()` would give 73 and 72.
    ASSERT_EQ(terminalColumns(exactly80), 80u);
    ASSERT_EQ(terminalColumns(exactly79), 79u);
    struct Case {
        const char* name;
        Lines lines;
        std::size_t width;
        SwiftTestSummary expected;
    };
    // A row as wide as the pane may be a whole line or the first part of a wrapped one. Always
    // joining it to the next row would run two result lines together; never joining would lose the
    // end of a wrapped one. At 42 columns the first row ends right after "0 failures" (9 + 33),
    // which looks complete, yet the headline must include the rest.
    const std::vector<Case> cases = {
        {"two full result lines in a row", {exactly80, exactly80, "user@worker:~$"}, 80,
         {true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.01) seconds"}},
        {"a full result line, then a wrapped one", {exactly80, wrapped, "user@worker:~$"}, 80,
         {false, 12, 1, "Executed 12 tests, with 1 failure (0 unexpected) in 12.345 (12.346) seconds"}},
        {"a wrapped result line, then a full one", {wrapped, exactly80, "user@worker:~$"}, 80,
         {true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.01) seconds"}},
        {"one column short of the pane, then a wrapped one", {exactly79, "Test Suite 'All tests' failed", wrapped, "$"}, 80,
         {false, 12, 1, "Executed 12 tests, with 1 failure (0 unexpected) in 12.345 (12.346) seconds"}},
        {"one column short of the pane, last", {wrapped, exactly79, "user@worker:~$"}, 80,
         {false, 3, 1, "Executed 3 tests, with 1 failure (0 unexpected) in 0.01 (0.01) seconds"}},
        {"only the last of two is wrapped", {exactly79, exactly80, "user@worker:~$"}, 79,
         {true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.01) seconds"}},
        {"only the last of two is wrapped, the first one short of the pane", {exactly80, wrapped, "user@worker:~$"}, 81,
         {false, 12, 1, "Executed 12 tests, with 1 failure (0 unexpected) in 12.345 (12.346) seconds"}},
        {"a suite line as wide as the pane before the result line",
         {"Test Suite 'All tests' passed at 2026-12-17 04:45:42.718", exactly80, "$"}, 56,
         {true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.01 (0.01) seconds"}},
        {"the counts cut right after failures",
         {"Test Suite 'TallyXCTests' passed at 2026-12-17 04:45:42.718", "\t Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds", "$"},
         42, {true, 2, 0, passed}},
        {"a failed Swift Testing run, wrapped, still fails the summary",
         {exactly80, "\u25c7 Test run started.",
          "\u2718 Test expectsTheWrongSum() recorded an issue at TallySwiftTests.swift:9:5: Expectation failed: (tally([2, 2]) \u2192 4) == 5",
          "\u2718 Test run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue.", "user@worker:~$"},
         40, {false, 3, 0, "\u2718 Test run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue."}},
        {"a crashed test process, its error line wrapped",
         concatenated({kBuilt, kSecondSuiteStarts, kCrashReport, {kCrashedProcess}, kSwiftTestingRanNone, kPrompt}), 20,
         {false, 2, 0, kCrashedProcess}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwiftTestSummary::parse(asPane(c.lines, c.width), c.expected.passed ? 0 : 1), c.expected) << c.name;
    }
}

// Guards the reader's running time. If it joined the rows anew from each of 10,000 rows, that
// would be about 50 million row visits; one pass over them stays far below the limit of a second.
TEST(SwiftTestSummaryParse, LongOutputIsReadInLinearTime) {
    // A test's long output (a JSON body, a dump): one row of a megabyte, or a "started" row as wide as the pane
    // followed by 10,000 rows as wide, which run on into one line. Each is read, and quickly.
    const std::string passed = "Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002) seconds";
    // Begins like a test's line, then repeats the beginnings of a result line, of a closing line
    // and of an error, none of them completed. A search that starts over at each of them would
    // take far too long on 2^20 characters.
    std::string megabyte = "Test Case '";
    while (megabyte.size() < (1u << 20)) megabyte += R"({"Executed 1 tests, with ":"Test run with 2 tests in ", "e":"error:"}, )";
    // The started row fills the pane exactly; the output that follows fills 10,000 rows.
    const auto startedRow = [](std::size_t width) {
        // Head and tail take 31 + 40 = 71 columns, and the letters between them fill the row: 9 at
        // width 80, 49 at width 120. A width below 71 would wrap around in the unsigned
        // subtraction.
        const std::string head = "Test Case 'DumpTests.testPrints", tail = "Body' started at 2026-12-17 04:45:42.719";
        return head + std::string(width - head.size() - tail.size(), 'A') + tail;
    };
    // No blank in it, so each row is as wide as the pane.
    const auto body = [](std::size_t width) {
        std::string text;
        for (std::size_t i = 0; text.size() < 10000 * width; ++i) text += R"({"id":)" + std::to_string(i) + R"(,"name":"tally"},)";
        Lines rows;
        // Cuts the text into pieces of exactly `width` characters and drops what is left over. The
        // loop above made at least 10,000 times `width`, so the last piece is full as well.
        for (std::size_t row = 0; row < 10000; ++row) rows.push_back(text.substr(row * width, width));
        return rows;
    };
    struct Case {
        std::string name;
        Lines rows;
        SwiftTestSummary expected;
    };
    std::vector<Case> cases = {
        {"a row of a megabyte from a Swift Testing test",
         concatenated({kBuilt, Lines(kSwiftTestingRanNone.begin(), kSwiftTestingRanNone.end() - 1),
                       {"\u25c7 Test dumps() started.", megabyte, "\u2714 Test dumps() passed after 0.001 seconds.",
                        "\u2714 Test run with 1 test in 0 suites passed after 0.001 seconds."},
                       kPrompt}),
         {true, 2, 0, passed}},
    };
    const Lines dumpPassed = {
        "Test Case 'DumpTests.testPrintsBody' passed (0.135 seconds)",
        "Test Suite 'DumpTests' passed at 2026-12-17 04:46:26.746",
        "\t Executed 1 test, with 0 failures (0 unexpected) in 0.135 (0.135) seconds",
        "Test Suite 'All tests' passed at 2026-12-17 04:46:26.746",
        "\t Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds",
    };
    for (const std::size_t width : {80u, 120u}) {
        const Lines before = asPane(concatenated({kBuilt, {"Test Suite 'DumpTests' started at 2026-12-17 04:45:42.718"}}), width);
        // Not sent through `asPane`, as these rows already are as wide as the pane. The started
        // row is full too, so nothing marks where its line ends and the output begins; the reader
        // must still find it alone as the headline.
        const Lines dump = concatenated({{startedRow(width)}, body(width)});
        // Killed while it printed: the started line, alone, tells which test never ended.
        cases.push_back({"killed in a test that printed 10,000 rows at " + std::to_string(width) + " columns",
                         concatenated({before, dump, asPane(concatenated({kSwiftTestingRanNone, kPrompt}), width)}),
                         {false, 2, 0, startedRow(width)}});
        cases.push_back({"a test that printed 10,000 rows and passed at " + std::to_string(width) + " columns",
                         concatenated({before, dump, asPane(concatenated({dumpPassed, kSwiftTestingRanNone, kPrompt}), width)}),
                         {true, 3, 0, "Executed 3 tests, with 0 failures (0 unexpected) in 0.14 (0.14) seconds"}});
    }
    // Rows of blanks or tabs only (no pane shows them so, but a reader gets them): each runs on into the next.
    const Lines passedAt80 = asPane(concatenated({kAllTestsPassed, kSwiftTestingRanNone}), 80);
    // `substr(2)` takes the tab and the blank off the last result line, as the parser does for a
    // headline.
    cases.push_back({"20,000 rows of 80 blanks, then a passing run",
                     concatenated({Lines(20000, std::string(80, ' ')), passedAt80}), {true, 3, 0, kAllTestsPassed.back().substr(2)}});
    // Ten tab stops of 8 columns reach column 80, so these rows count as full although each has
    // only 10 characters.
    cases.push_back({"20,000 rows of tabs to column 80, then a passing run",
                     concatenated({Lines(20000, std::string(10, '\t')), passedAt80}), {true, 3, 0, kAllTestsPassed.back().substr(2)}});
    // Blank rows stand before and after the one started line. It must come out without them, and
    // as no result line is there, the counts stay absent.
    cases.push_back({"20,000 rows of blanks around a started line as wide",
                     concatenated({Lines(10000, std::string(80, ' ')), {startedRow(80)}, Lines(10000, std::string(80, ' '))}),
                     {false, std::nullopt, std::nullopt, startedRow(80)}});
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // The time covers the comparison as well, which is small beside the reading. The steady
        // clock is used because it does not jump when the system's time is set.
        EXPECT_EQ(SwiftTestSummary::parse(c.rows, c.expected.passed ? 0 : 1), c.expected) << c.name;
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 1s) << c.name;
        std::cout << "  " << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
}

// Checks the pane model that the tests above rest on. If tmux showed the lines in other rows than
// `asPane` does, those tests would hold for a pane that does not exist.
TEST(SwiftTestSummaryInAPane, TmuxShowsTheRowsTheParserExpects) {
    // The same lines printed into real tmux panes of each width read as the model above says they show.
    ScratchFolder folder;
    const Lines lines = concatenated({kBuilt, kSecondSuiteStarts, {"Swift/ContiguousArrayBuffer.swift:692: Fatal error: Index out of range"},
                                      kCrashReport, {kCrashedProcess}, kSwiftTestingRanNone, {"user@worker:~$"}});
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The output goes through a file because it is full of quotes, which a shell command line
    // would have to escape.
    writeWholeFile(folder.file("output"), text);

    TmuxServer server;
    server.startSession("jobs");
    for (const std::size_t width : {20u, 40u, 79u, 80u, 81u}) {
        SCOPED_TRACE(std::to_string(width) + " columns");
        const std::string window = "w" + std::to_string(width);
        // Set before the window is made: with no client attached, a new window takes its size from
        // this option, so each window gets the width of its turn.
        server.tmuxOK({"set-option", "-t", "=jobs:", "default-size", std::to_string(width) + "x24"});
        // The sleep keeps the window open after `cat` ends; without it tmux would close the window
        // and there would be nothing to capture.
        server.tmuxOK({"new-window", "-d", "-t", "=jobs:", "-n", window, "cat '" + folder.file("output") + "'; exec sleep 60"});
        const std::string target = "=jobs:=" + window;
        // The prompt is the last line of the file, so once it shows, the rows above it are
        // complete. The equals signs in the target ask tmux for exact names.
        ASSERT_TRUE(server.waitForText(target, "user@worker:~$"));
        // As the agent captures a pane: its rows, the last line break dropped.
        std::string captured = server.tmuxOK({"capture-pane", "-p", "-t", target, "-S", "-200"});
        Lines rows;
        // Takes one row up to each line break. At a last row without a break `end` is `npos`, so
        // `substr` takes the rest and the loop stops; if the text ends in a break, `start` reaches
        // its size and no empty row is added.
        for (std::size_t start = 0; start < captured.size();) {
            const std::size_t end = captured.find('\n', start);
            rows.push_back(captured.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        // First the rows themselves, then what the parser makes of them, so a failure tells
        // whether the model or the reading differs from tmux.
        EXPECT_EQ(rows, asPane(lines, width));
        EXPECT_EQ(SwiftTestSummary::parse(rows, 1), (SwiftTestSummary{false, 2, 0, kCrashedProcess}));
    }
}

// A count that is unknown has no key at all, neither null nor 0, so a reader can tell "no result
// seen" from "0 tests". Both forms must come back equal through `fromJson`.
TEST(SwiftTestSummaryJson, AbsentCountsAreLeftOut) {
    const SwiftTestSummary bare{false, std::nullopt, std::nullopt, "Timed out after 1800.0 seconds."};
    EXPECT_EQ(writeJson(bare.toJson(), kWireDefault), R"({"passed":false,"headline":"Timed out after 1800.0 seconds."})");
    EXPECT_EQ(SwiftTestSummary::fromJson(bare.toJson()), bare);

    const SwiftTestSummary counted{true, 3, 0, "Executed 3 tests, with 0 failures"};
    EXPECT_EQ(writeJson(counted.toJson(), kWireDefault),
              R"({"passed":true,"testsExecuted":3,"failures":0,"headline":"Executed 3 tests, with 0 failures"})");
    EXPECT_EQ(SwiftTestSummary::fromJson(parseJson(writeJson(counted.toJson(), kWireDefault))), counted);
    // The headline is required, unlike the counts: without it the text is rejected and not filled
    // up with an empty one.
    EXPECT_THROW(SwiftTestSummary::fromJson(parseJson(R"({"passed":true})")), JsonDecodeError);
}

TEST(RemoteSwiftTestJobTimeOut, SecondsAreWrittenAsTheShortestDouble) {
    // A whole number keeps ".0" (1800 gives "1800.0"), and other values get the fewest digits that
    // read back as the same number, so 0.1 stays "0.1". 1e16 is written with an exponent and gets
    // no ".0".
    const std::vector<std::pair<double, std::string>> cases = {
        {1800, "1800.0"}, {0, "0.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {100000, "100000.0"}, {1e16, "1e+16"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(RemoteSwiftTestJob::timeoutHeadline(RemoteSwiftTestJob::Seconds(seconds)),
                  "Timed out after " + text + " seconds.");
    }
}


}  // namespace
}  // namespace harbinode
