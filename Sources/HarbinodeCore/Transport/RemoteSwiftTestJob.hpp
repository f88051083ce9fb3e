#pragma once
// `swift test` for one commit of a local Swift package on one worker: the snapshot is uploaded, the tests are
// launched in a fresh window of the job session, the window is watched until a shell is back in front, and
// the last 200 lines are read for the test result. Every remote step is its own signed envelope.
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
    bool passed = false;  // a result line counted no failure, and no test process died after it
    std::optional<std::int64_t> testsExecuted;
    std::optional<std::int64_t> failures;
    std::string headline;  // the result line, an error line, a test that never ended, the last output line or the
                           // time-out sentence

    // Reads the result of `swift test` out of the rows that `capture-pane -p` printed for its pane.
    //
    // The rows first become lines again (joinWrappedRows). Then:
    // - The last line with "Executed N test(s), with M failure(s)" is the result line; it gives the counts from
    //   its two numbers and passes when M is 0. A number too large for 64 bits makes it no result line.
    // - A test process that died after it is no pass, and only swift's own word on it counts there: what the
    //   tests print after the result line (Swift Testing runs after XCTest, and a test of a program's usage text
    //   prints "error: unknown option ...") decides nothing. swift 6.3.1 says that a test process died in one
    //   line, after the crash report, and in no other:
    //       error: Process '<path>/<Package>PackageTests.xctest' exited with unexpected signal code N
    //       error: Process '<path>/<Package>PackageTests.xctest --testing-library swift-testing' exited with
    //       unexpected signal code N   (one line)
    //   for a crash the runtime reports: fatalError, a failed precondition, an index out of range or nil
    //   unwrapped (N = 4), abort (6), a bad pointer or a stack overflow (11). The last such line after the
    //   result line fails the summary and is its headline. A test that calls exit (with any status, 0 too), or
    //   a process ended by SIGKILL, SIGTERM or SIGINT, gets no word from swift (it only exits with status 1, or
    //   0 after exit(0)); then an XCTest case or suite that started after the result line and never ended fails
    //   the summary, with that started line as headline, and so does a Swift Testing run that never closed.
    // - Without a result line, the first line holding "error:" gives a summary that did not pass; without one
    //   either, an XCTest case that started and never ended does.
    // - A Swift Testing run ("Test run started.") that never printed its closing "Test run with N tests ..."
    //   line did not end: it fails a summary that would pass, with the last test it started as headline. A
    //   failing one ("Test run with N tests ... failed") never passes, whatever XCTest, which runs first,
    //   reported, and its line is the headline. In both cases the counts stay those of the result line.
    // Absent when no line decides. Time and memory are linear in the rows, however long the lines they make.
    static std::optional<SwiftTestSummary> parse(const std::vector<std::string>& rows);

    // The lines that the rows of a captured pane were printed as. tmux prints a line wider than its pane as
    // several rows, each as wide as the pane, and drops the trailing blanks of every row; the capture does
    // not say how wide the pane is. The widest row is taken for the pane's width (a wrapped row fills the
    // pane, so whenever a line wrapped the widest row is as wide as the pane). A row that wide, or one column
    // narrower (it wrapped at a blank, which tmux dropped and the join puts back), runs on into the next row,
    // except that
    // - a row that ends a result line ends its line, unless the next row carries on that very result line
    //   (" (0 unexpected) in 0.1 (0.1) seconds" after "... with 0 failures"): a result line that happens to
    //   fill the pane exactly is never glued to the next one;
    // - a row never runs on into a row that begins one of swift's own lines: after blanks, "Executed N",
    //   "error:", "Test Suite '", "Test Case '", or a Swift Testing mark (U+25C7, U+2714, U+2718, U+21B3);
    // - an XCTest "started" line ends with its time stamp ("... started at 2026-12-17 04:45:42.719"): a row that
    //   ends one ends its line;
    // - below 20 columns (the narrowest pane read) no row counts as wrapped.
    // A line that happens to be as wide as the pane may thus be glued to an unrelated line after it; the
    // lines the summary reads are kept apart.
    static std::vector<std::string> joinWrappedRows(const std::vector<std::string>& rows);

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

    // The job's window is made here: "build-", the first 7 digits of the commit, "-", 4 random hex digits.
    // The clock measures the deadline and runs the waits; the runner runs git for the upload.
    RemoteSwiftTestJob(CommitSnapshot snapshot, std::shared_ptr<const NodeConnectionInterface> connection,
                       std::string sourceMacID, CapabilityApprovalSigner signer, std::shared_ptr<Clock> clock,
                       std::shared_ptr<ProcessRunner> runner);

    const CommitSnapshot& snapshot() const { return snapshot_; }
    const NodeConnectionInterface& connection() const { return *connection_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    const std::string& session() const { return session_; }
    const std::string& window() const { return window_; }

    // Copies, starts, polls every `poll` until a shell is back in the job window or `timeout` has passed (then
    // the time-out summary), and returns the parsed summary. Errors of the upload and of every step pass
    // through; six unanswered polls in a row end the job with the sixth one's error; a refused new window or
    // launch is RemoteJobError. A stop request ends the job at its next wait with RemoteJobCancelled.
    SwiftTestSummary run(Seconds timeout, Seconds poll, const Progress& progress, std::stop_token stop = {}) const;

    // "Timed out after 1800.0 seconds."
    static std::string timeoutHeadline(Seconds timeout);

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
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace harbinode
