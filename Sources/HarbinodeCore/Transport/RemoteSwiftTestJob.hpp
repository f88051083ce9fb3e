#pragma once
// `swift test` for one commit of a local Swift package on one worker: the snapshot is uploaded, the tests are
// launched in a fresh window of the job session by a line that reports swift's exit status once it ends, the
// window is watched until a shell is back in front, and the last 200 lines are read for that status and the
// test result. Every remote step is its own signed envelope.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace harbinode {

struct SwiftTestSummary {
    bool passed = false;  // swift exited 0, its result is in view, and no test failed, died or never ended
    std::optional<std::int64_t> testsExecuted;  // XCTest's counts, when its result line is in view
    std::optional<std::int64_t> failures;
    std::string headline;  // the result line, swift's word on a failure, the time-out sentence or one of ours

    // The summary of a `swift test` that ended with `exitStatus`, read from the rows that `capture-pane -p` printed
    // for its pane above the report of that status; `columns` is the pane's width as the worker reported it.
    //
    // swift's exit status decides: what the tests print can fail a run that swift passed, never pass one that it
    // failed. A run passes when swift exited 0, its result is in view (XCTest's result line or Swift Testing's
    // closing line, "✔ Test run with N tests ... passed ..."), and none of these is there:
    // - swift's own line about a test process that died, after its crash report:
    //       error: Process '<path>/<Package>PackageTests.xctest' exited with unexpected signal code N
    //       error: Process '<path>/<Package>PackageTests.xctest --package-path <package> --testing-library
    //       swift-testing' exited with unexpected signal code N   (one line)
    //   on swift 6.3.1 N is 4 (fatalError, a failed precondition, an index out of range, nil unwrapped), 6 (abort)
    //   or 11 (a bad pointer, a stack overflow), also for a process that died on its way out, after every result;
    // - XCTest's result line counting failures, or a failed Swift Testing run ("✘ Test run with N tests ... failed");
    // - an XCTest case or suite that started after XCTest's result line (or without one) and never ended, or a Swift
    //   Testing run ("Test run started.") that never closed: a test that called exit (exit(0) makes swift exit 0)
    //   or was killed.
    // XCTest's result line is the last "Executed N test(s), with M failure(s)" line of XCTest's output, which ends
    // with the result line after its run's closing line ("Test Suite 'All tests' failed at <time stamp>"), else
    // before swift's line about the XCTest process that died, else where Swift Testing's run started ("Test run
    // started."): Swift Testing runs after XCTest, but its own lines can reach the pane after what its tests print.
    // Its two numbers are the counts, and a number too large for 64 bits makes it no result line.
    // The headline of a pass is XCTest's result line, else Swift Testing's closing line. That of a failure is the
    // first of: swift's line about a dead test process, a failed Swift Testing closing line, XCTest's result line
    // when it counts failures, the XCTest case or suite that never ended, the last test that a Swift Testing run
    // which never closed started, without any result the first line holding "error:" (a build that failed), and
    // else "swift test exited with status N".
    // Time and memory are linear in the rows, however long the lines they make.
    static SwiftTestSummary parse(const std::vector<std::string>& rows, int exitStatus,
                                  std::optional<std::size_t> columns = std::nullopt);

    // True when the rows show what a run of swift test prints at its end: a result line, a Swift Testing closing
    // line or an error line.
    static bool showsTheEndOfARun(const std::vector<std::string>& rows);

    // The lines that the rows of a captured pane were printed as. tmux prints a line wider than its pane as
    // several rows, each as wide as the pane, and drops the trailing blanks of every row. The pane is as wide as
    // `columns`, or as the widest row where that is wider or `columns` is absent (a wrapped row fills the pane,
    // so whenever a line wrapped the widest row is as wide as the pane). A row that wide, or one column narrower
    // (it wrapped at a blank, which tmux dropped and the join puts back), runs on into the next row, except that
    // - a row that ends a result line ends its line, unless the next row carries on that very result line
    //   (" (0 unexpected) in 0.1 (0.1) seconds" after "... with 0 failures"): a result line that happens to
    //   fill the pane exactly is never glued to the next one;
    // - a row never runs on into a row that begins one of swift's own lines: after blanks, "Executed N",
    //   "error:", "Test Suite '", "Test Case '", or a Swift Testing mark (U+25C7, U+2714, U+2718, U+21B3);
    // - a line that is whole ends there: an XCTest "started" line, which ends with its time stamp ("... started
    //   at 2026-12-17 04:45:42.719"), swift's line about a dead test process, which ends with its signal code,
    //   and Swift Testing's closing line, which ends with "seconds." or its count of issues: nothing of those
    //   lines can follow, and what follows them (the prompt, a report) is never glued to them;
    // - below 20 columns (the narrowest pane read) no row counts as wrapped.
    // A line that happens to be as wide as the pane may thus be glued to an unrelated line after it; the
    // lines the summary reads are kept apart.
    static std::vector<std::string> joinWrappedRows(const std::vector<std::string>& rows,
                                                    std::optional<std::size_t> columns = std::nullopt);

    // {"passed", "testsExecuted", "failures", "headline"}; absent counts are left out.
    Json toJson() const;
    static SwiftTestSummary fromJson(const Json& json);

    bool operator==(const SwiftTestSummary&) const = default;
};

// The worker answered a step with a state other than accepted or completed; the text is the worker's message.
class RemoteJobError : public std::exception {
public:
    enum class Kind { refused };

    static RemoteJobError refused(std::string message) { return RemoteJobError(Kind::refused, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    RemoteJobError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// The job was asked to stop; it ends at its next wait.
class RemoteJobCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The job was cancelled."; }
};

class RemoteSwiftTestJob {
public:
    static constexpr const char* kSession = "hbn-jobs";
    // The window a missing job session is created with. Creating it with the job's own window would leave two
    // windows of that name once the job's window is opened, and tmux refuses a name that matches two.
    static constexpr const char* kSessionFirstWindow = "main";
    static constexpr const char* kSwiftExecutable = "/usr/bin/swift";
    static constexpr int kMissLimit = 6;
    static constexpr std::int64_t kCaptureLines = 200;

    using Seconds = std::chrono::duration<double>;
    // Called with each progress line; the job waits for it.
    using Progress = std::function<void(const std::string& line)>;

    // The job's window is made here: "build-", the first 7 digits of the commit, "-", 4 random hex digits; and the
    // token its launch line reports swift's exit status with: 16 random hex digits.
    // The clock measures the deadline and runs the waits; the runner runs git for the upload.
    RemoteSwiftTestJob(CommitSnapshot snapshot, std::shared_ptr<const NodeConnectionInterface> connection,
                       std::string sourceMacID, CapabilityApprovalSigner signer, std::shared_ptr<Clock> clock,
                       std::shared_ptr<ProcessRunner> runner);

    const CommitSnapshot& snapshot() const { return snapshot_; }
    const NodeConnectionInterface& connection() const { return *connection_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    const std::string& session() const { return session_; }
    const std::string& window() const { return window_; }
    const std::string& exitStatusToken() const { return exitStatusToken_; }

    // Copies, starts, polls every `poll` until a shell is back in the job window or `timeout` has passed (then
    // the time-out summary), and returns the summary of swift's reported exit status and the output above it. A
    // window back at a shell without that report (an agent that does not make it) gives a failed summary saying
    // so, once the job saw the tests run or the window shows the end of a run. Errors of the upload and of every
    // step pass through; six unanswered polls in a row end the job with the sixth one's error; a refused new
    // window or launch is RemoteJobError. A stop request ends the job at its next wait with RemoteJobCancelled.
    SwiftTestSummary run(Seconds timeout, Seconds poll, const Progress& progress, std::stop_token stop = {}) const;

    // "Timed out after 1800.0 seconds."
    static std::string timeoutHeadline(Seconds timeout);
    // The headline of a run that ended without reporting swift's exit status.
    static std::string unreportedExitStatusHeadline(const std::string& macID);

private:
    TmuxCommandAcknowledgement send(const TmuxOperation& operation, std::optional<TmuxPaneIndex> paneIndex = std::nullopt,
                                    std::optional<TmuxPaneID> paneID = std::nullopt) const;
    static void require(const TmuxCommandAcknowledgement& acknowledgement);
    void wait(Seconds duration, const std::stop_token& stop) const;

    CommitSnapshot snapshot_;
    std::shared_ptr<const NodeConnectionInterface> connection_;
    std::string sourceMacID_;
    CapabilityApprovalSigner signer_;
    std::string session_;
    std::string window_;
    std::string exitStatusToken_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace harbinode
