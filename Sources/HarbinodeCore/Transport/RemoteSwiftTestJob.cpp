#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"
#include "HarbinodeCore/Transport/FailureCause.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace harbinode {

namespace {

constexpr std::string_view kSwiftTestingRunStarted = "Test run started.";
constexpr std::string_view kSwiftTestingMark = "\u25c7 Test ";  // "◇ Test leaves() started."

// Below this a pane is too narrow to tell a wrapped row from a short line.
constexpr std::size_t kNarrowestPane = 20;

// Where the text begins after its leading blanks, from `from` on; npos for blanks only. A plain loop: a search for
// either of two characters costs a call per character.
std::size_t textStart(std::string_view line, std::size_t from = 0) {
    for (std::size_t at = from; at < line.size(); ++at) {
        if (line[at] != ' ' && line[at] != '\t') return at;
    }
    return std::string_view::npos;
}

std::string_view withoutLeadingBlanks(std::string_view text) {
    const std::size_t first = textStart(text);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// A row that begins one of swift's own lines is never the rest of the row before it.
bool beginsOwnLine(std::string_view row) {
    const std::string_view text = withoutLeadingBlanks(row);
    for (const std::string_view start : {"error:", "Test Suite '", "Test Case '", "\u25c7", "\u2714", "\u2718", "\u21b3"}) {
        if (text.starts_with(start)) return true;
    }
    constexpr std::string_view executed = "Executed ";
    return text.starts_with(executed) && text.size() > executed.size() && text[executed.size()] >= '0' &&
           text[executed.size()] <= '9';
}

// The lines are as long as a test printed them (joinWrappedRows runs rows on while they fill the pane), so the
// matching below is plain searching: each line is read a bounded number of times, nothing backtracks or
// recurses per character.

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Takes `word` at `at`, moving past it.
bool takeWord(std::string_view text, std::size_t& at, std::string_view word) {
    if (at > text.size() || text.substr(at).substr(0, word.size()) != word) return false;
    at += word.size();
    return true;
}

// Takes a run of digits at `at` (at least one), moving past it.
bool takeDigits(std::string_view text, std::size_t& at, std::string_view* digits = nullptr) {
    const std::size_t start = at;
    while (at < text.size() && isAsciiDigit(text[at])) ++at;
    if (digits) *digits = text.substr(start, at - start);
    return at > start;
}

// Takes "<singular>" or "<singular>s".
bool takeNoun(std::string_view text, std::size_t& at, std::string_view singular) {
    if (!takeWord(text, at, singular)) return false;
    takeWord(text, at, "s");
    return true;
}

// Takes a run of characters other than blank and parentheses (at least one), as "0.002" in "in 0.002 (0.002)".
bool takeFigure(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '(' && text[at] != ')') ++at;
    return at > start;
}

// XCTest's counts, "Executed N test(s), with M failure(s)", at `at`; `end` is where they stop.
struct ResultCounts {
    std::string_view executed;
    std::string_view failures;
    std::size_t end = 0;
};

std::optional<ResultCounts> resultCountsAt(std::string_view text, std::size_t at) {
    ResultCounts counts;
    if (!takeWord(text, at, "Executed ") || !takeDigits(text, at, &counts.executed) || !takeNoun(text, at, " test") ||
        !takeWord(text, at, ", with ") || !takeDigits(text, at, &counts.failures) || !takeNoun(text, at, " failure")) {
        return std::nullopt;
    }
    counts.end = at;
    return counts;
}

// The first counts anywhere in the line.
std::optional<ResultCounts> findResultCounts(std::string_view line) {
    for (std::size_t at = line.find("Executed "); at != std::string_view::npos; at = line.find("Executed ", at + 1)) {
        if (auto counts = resultCountsAt(line, at)) return counts;
    }
    return std::nullopt;
}

// Where the result line that begins at `at` ends, as far as it goes whole: "Executed 2 tests, with 0 failures (0
// unexpected) in 0.002 (0.002) seconds"; each part after the counts is taken only when it is whole.
std::optional<std::size_t> wholeResultEnd(std::string_view text, std::size_t at) {
    const auto counts = resultCountsAt(text, at);
    if (!counts) return std::nullopt;
    std::size_t end = counts->end;
    std::size_t next = end;
    if (takeWord(text, next, " (") && takeDigits(text, next) && takeWord(text, next, " unexpected)")) {
        end = next;
        if (takeWord(text, next, " in ") && takeFigure(text, next) && takeWord(text, next, " (") && takeFigure(text, next) &&
            takeWord(text, next, ") seconds")) {
            end = next;
        }
    }
    return end;
}

// No result line is longer than this (20-digit counts, long times, a time stamp before it); a line's end is
// looked for only this far back.
constexpr std::size_t kLongestResultLine = 512;

// True when `line` ends with a result line that the next row (after `separator`) does not carry on.
bool endsResultLine(std::string_view line, std::string_view separator, std::string_view next) {
    const std::size_t from = line.size() > kLongestResultLine ? line.size() - kLongestResultLine : 0;
    for (std::size_t at = line.find("Executed ", from); at != std::string_view::npos; at = line.find("Executed ", at + 1)) {
        if (wholeResultEnd(line, at) != line.size()) continue;
        std::string joined(line.substr(at));
        joined.append(separator);
        joined.append(next.substr(0, kLongestResultLine));
        return *wholeResultEnd(joined, 0) <= line.size() - at;
    }
    return false;
}

// Swift Testing runs after XCTest and closes with its own line, "Test run with N test(s) ..." and "passed" or
// "failed"; XCTest's line then reads 0 failures even when a Swift Testing test failed.
enum class SwiftTestingRun { none, closed, failed };

SwiftTestingRun swiftTestingRunAt(std::string_view text, std::size_t at) {
    if (!takeWord(text, at, "Test run with ") || !takeDigits(text, at) || !takeWord(text, at, " test")) return SwiftTestingRun::none;
    takeWord(text, at, "s");
    const auto isWordCharacter = [](char c) {
        return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    // "tests" or "test" that ends a word: "Test run with 1 testimonial" is no closing line.
    if (at < text.size() && isWordCharacter(text[at])) return SwiftTestingRun::none;
    // A failed run: " failed" next, or " in M suite(s) failed".
    std::size_t next = at;
    if (takeWord(text, next, " ")) {
        std::size_t suites = next;
        if (takeWord(text, suites, "in ") && takeDigits(text, suites) && takeNoun(text, suites, " suite") &&
            takeWord(text, suites, " ")) {
            next = suites;
        }
        if (takeWord(text, next, "failed")) return SwiftTestingRun::failed;
    }
    return SwiftTestingRun::closed;
}

// The furthest a Swift Testing closing line in this line goes: failed, closed or none.
SwiftTestingRun findSwiftTestingRun(std::string_view line) {
    SwiftTestingRun found = SwiftTestingRun::none;
    for (std::size_t at = line.find("Test run with "); at != std::string_view::npos; at = line.find("Test run with ", at + 1)) {
        const SwiftTestingRun run = swiftTestingRunAt(line, at);
        if (run == SwiftTestingRun::failed) return run;
        if (run == SwiftTestingRun::closed) found = run;
    }
    return found;
}

// "Test Case '...' started at " or "Test Suite '...' started at " anywhere in the line.
bool holdsStartedXCTest(std::string_view line) {
    constexpr std::string_view startedAt = "' started at ";
    const std::size_t last = line.rfind(startedAt);
    if (last == std::string_view::npos) return false;
    for (const std::string_view opening : {"Test Case '", "Test Suite '"}) {
        const std::size_t first = line.find(opening);
        if (first != std::string_view::npos && first + opening.size() <= last) return true;
    }
    return false;
}

// The checks below of whether a line is whole look at where its text begins (`start`, from textStart) and at
// its last few hundred bytes only: the joining of rows asks them of a line each time a row runs on into it.

// XCTest's time stamp, as "2026-12-17 04:45:42.719".
constexpr std::string_view kStamp = "0000-00-00 00:00:00.000";

bool isStamp(std::string_view text) {
    if (text.size() != kStamp.size()) return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
        if (kStamp[i] == '0' ? !isAsciiDigit(text[i]) : text[i] != kStamp[i]) return false;
    }
    return true;
}

// True when the line is an XCTest "started" line that is whole: its time stamp ("2026-12-17 04:45:42.719") ends
// it. Nothing of that line can follow.
bool isWholeStartedXCTestLine(std::string_view line, std::size_t start) {
    constexpr std::string_view startedAt = "' started at ";
    if (start == std::string_view::npos) return false;
    const std::string_view text = line.substr(start);
    if (!text.starts_with("Test Case '") && !text.starts_with("Test Suite '")) return false;
    if (text.size() < startedAt.size() + kStamp.size()) return false;
    if (!isStamp(text.substr(text.size() - kStamp.size()))) return false;
    return text.substr(text.size() - kStamp.size() - startedAt.size(), startedAt.size()) == startedAt;
}

// XCTest's closing line of its whole run, "Test Suite 'All tests' failed at 2026-12-17 04:45:42.720" ('Selected
// tests' when tests were picked): its result line follows it.
bool isXCTestRunEnd(std::string_view line) {
    std::string_view text = withoutLeadingBlanks(line);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.size() < kStamp.size() || !isStamp(text.substr(text.size() - kStamp.size()))) return false;
    text.remove_suffix(kStamp.size());
    for (const std::string_view suite : {"Test Suite 'All tests' ", "Test Suite 'Selected tests' "}) {
        if (!text.starts_with(suite)) continue;
        const std::string_view verdict = text.substr(suite.size());
        return verdict == "passed at " || verdict == "failed at ";
    }
    return false;
}

// swift's own line about a test process that died: "error: Process '<test bundle>' exited with unexpected signal
// code 4" (the bundle followed by " --package-path <package> --testing-library swift-testing" when it ran Swift
// Testing). Trailing blanks aside, it ends with the signal's number.
bool isDeadTestProcessLine(std::string_view line, std::size_t start) {
    constexpr std::string_view opening = "error: Process '";
    constexpr std::string_view died = "' exited with unexpected signal code ";
    if (start == std::string_view::npos || line.substr(start, opening.size()) != opening) return false;
    std::string_view text = line.substr(start + opening.size());
    text = text.substr(text.size() > 128 ? text.size() - 128 : 0);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && isAsciiDigit(text[text.size() - 1 - digits])) ++digits;
    if (digits == 0 || digits > 3) return false;
    return text.substr(0, text.size() - digits).ends_with(died);
}

bool isDeadTestProcessLine(std::string_view line) {
    const std::size_t at = line.find("error: Process '");
    return at != std::string_view::npos && textStart(line) == at && isDeadTestProcessLine(line, at);
}

// swift's line about the XCTest process that died; swift prints it before it starts Swift Testing's.
bool isDeadXCTestProcessLine(std::string_view line) {
    return isDeadTestProcessLine(line) && line.find(" --testing-library swift-testing' exited with ") == std::string_view::npos;
}

// Swift Testing's closing line, whole: "✔ Test run with 1 test in 0 suites passed after 0.001 seconds." or "✘ Test
// run with 2 tests in 0 suites failed after 0.006 seconds with 1 issue."
bool isWholeSwiftTestingClosingLine(std::string_view line, std::size_t start) {
    if (start == std::string_view::npos) return false;
    const std::string_view text = line.substr(start);
    if (!text.starts_with("\u2714 Test run with ") && !text.starts_with("\u2718 Test run with ")) return false;
    const std::string_view tail = text.substr(text.size() > 256 ? text.size() - 256 : 0);
    std::size_t at = tail.rfind(" after ");
    if (!tail.ends_with('.') || at == std::string_view::npos) return false;
    at += 7;
    if (!takeFigure(tail, at) || !takeWord(tail, at, " seconds")) return false;
    return at + 1 == tail.size() || tail.substr(at).starts_with(" with ");
}

// The shortest decimal that reads back to the same double, as Swift writes it: "1800.0", "2.5", "1e+16".
std::string doubleDescription(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 9007199254740992.0)) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        std::string text(buffer, result.ptr);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return std::string(buffer, result.ptr);
}

std::chrono::nanoseconds nanosecondsOf(RemoteSwiftTestJob::Seconds duration) {
    // A century is as good as forever here, and keeps the sum with the boot clock in range.
    constexpr double limit = 100.0 * 365 * 24 * 3600;
    double seconds = std::isnan(duration.count()) ? 0 : std::clamp(duration.count(), -limit, limit);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

bool isFinishedShell(const std::string& command) { return command == "zsh" || command == "bash" || command == "sh"; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::vector<std::string> SwiftTestSummary::joinWrappedRows(const std::vector<std::string>& rows,
                                                          std::optional<std::size_t> columns) {
    std::vector<std::size_t> widths;
    widths.reserve(rows.size());
    std::size_t width = columns.value_or(0);
    for (const std::string& row : rows) {
        widths.push_back(terminalColumns(row));
        width = std::max(width, widths.back());
    }
    if (width < kNarrowestPane) return rows;

    std::vector<std::string> lines;
    std::string line = rows.empty() ? std::string() : rows.front();
    // Where the line's text begins, found again only in what runs on into a line of blanks.
    std::size_t start = textStart(line);
    const auto endsItsLine = [&] {
        return isWholeStartedXCTestLine(line, start) || isDeadTestProcessLine(line, start) ||
               isWholeSwiftTestingClosingLine(line, start);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool lastRow = i + 1 == rows.size();
        if (!lastRow && widths[i] + 1 >= width && !beginsOwnLine(rows[i + 1]) && !endsItsLine()) {
            const std::string_view separator = widths[i] < width ? " " : "";
            // A line of blanks only ends no result line.
            if (start == std::string::npos || !endsResultLine(line, separator, rows[i + 1])) {
                const std::size_t joinedAt = line.size();
                line.append(separator);
                line.append(rows[i + 1]);
                if (start == std::string::npos) start = textStart(line, joinedAt);
                continue;
            }
        }
        lines.push_back(std::move(line));
        if (!lastRow) {
            line = rows[i + 1];
            start = textStart(line);
        }
    }
    return lines;
}

SwiftTestSummary SwiftTestSummary::parse(const std::vector<std::string>& rows, int exitStatus,
                                         std::optional<std::size_t> columns) {
    const std::vector<std::string> lines = joinWrappedRows(rows, columns);
    const std::size_t none = lines.size();
    const auto lastAfter = [&](std::size_t from, const auto& holds) {
        std::size_t found = none;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (holds(lines[i])) found = i;
        }
        return found;
    };

    // XCTest's output ends with its run's closing line and result line, or with swift's line about its process
    // that died, or (an XCTest that called exit) where Swift Testing's run starts. Swift Testing's own lines can
    // reach the pane after what its tests print, so XCTest's closing, which comes before all of that, is what
    // ends it where it is in view: a line that a Swift Testing test prints is not XCTest's result line.
    std::size_t xctestEnd = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && isXCTestRunEnd(lines[i - 1]) && findResultCounts(lines[i])) {
            xctestEnd = i + 1;
            break;
        }
        if (isDeadXCTestProcessLine(lines[i]) || lines[i].find(kSwiftTestingRunStarted) != std::string::npos) {
            xctestEnd = i;
            break;
        }
    }
    const std::size_t runStarted =
        lastAfter(0, [](const std::string& line) { return line.find(kSwiftTestingRunStarted) != std::string::npos; });
    SwiftTestSummary summary;
    std::size_t result = none;
    for (std::size_t i = xctestEnd; i-- > 0;) {
        const std::optional<ResultCounts> counts = findResultCounts(lines[i]);
        if (!counts) continue;
        const std::optional<std::int64_t> executed = parseDecimalInteger(counts->executed);
        const std::optional<std::int64_t> failed = parseDecimalInteger(counts->failures);
        if (!executed || !failed) continue;
        summary.testsExecuted = executed;
        summary.failures = failed;
        result = i;
        break;
    }
    const std::size_t closing =
        lastAfter(0, [](const std::string& line) { return findSwiftTestingRun(line) != SwiftTestingRun::none; });

    // What fails a run that swift passed.
    const std::size_t dead = lastAfter(0, [](const std::string& line) { return isDeadTestProcessLine(line); });
    const std::size_t failedRun =
        lastAfter(0, [](const std::string& line) { return findSwiftTestingRun(line) == SwiftTestingRun::failed; });
    const bool xctestFailed = result != none && *summary.failures != 0;
    const std::size_t unfinishedXCTest =
        lastAfter(result == none ? 0 : result + 1, [](const std::string& line) { return holdsStartedXCTest(line); });
    std::size_t unclosedRun = none;
    if (runStarted != none && (closing == none || closing < runStarted)) {
        // The last test that the run started, or the run itself.
        unclosedRun = runStarted;
        for (std::size_t i = runStarted + 1; i < lines.size(); ++i) {
            const std::string_view text = withoutLeadingBlanks(lines[i]);
            if (text.starts_with(kSwiftTestingMark) && text.ends_with(" started.")) unclosedRun = i;
        }
    }
    const bool inView = result != none || closing != none;

    summary.passed = exitStatus == 0 && inView && dead == none && failedRun == none && !xctestFailed &&
                     unfinishedXCTest == none && unclosedRun == none;
    std::size_t headline = none;
    if (summary.passed) {
        headline = result != none ? result : closing;
    } else {
        for (const std::size_t line : {dead, failedRun, xctestFailed ? result : none, unfinishedXCTest, unclosedRun}) {
            if (line == none) continue;
            headline = line;
            break;
        }
        if (headline == none && !inView) {
            // A build that failed.
            for (std::size_t i = 0; i < lines.size() && headline == none; ++i) {
                if (lines[i].find("error:") != std::string::npos) headline = i;
            }
        }
    }
    if (headline != none) {
        summary.headline = trimSpacesAndTabs(lines[headline]);
    } else if (exitStatus != 0) {
        summary.headline = "swift test exited with status " + std::to_string(exitStatus);
    } else {
        summary.headline = "swift test exited with status 0, but no test result was in view";
    }
    return summary;
}

bool SwiftTestSummary::showsTheEndOfARun(const std::vector<std::string>& rows) {
    for (const std::string& line : joinWrappedRows(rows)) {
        if (findResultCounts(line) || findSwiftTestingRun(line) != SwiftTestingRun::none ||
            line.find("error:") != std::string::npos) {
            return true;
        }
    }
    return false;
}

Json SwiftTestSummary::toJson() const {
    Json json = Json::object();
    json["passed"] = passed;
    if (testsExecuted) json["testsExecuted"] = *testsExecuted;
    if (failures) json["failures"] = *failures;
    json["headline"] = headline;
    return json;
}

SwiftTestSummary SwiftTestSummary::fromJson(const Json& json) {
    try {
        SwiftTestSummary summary;
        summary.passed = json.at("passed").get<bool>();
        if (json.contains("testsExecuted") && !json["testsExecuted"].is_null()) {
            summary.testsExecuted = json["testsExecuted"].get<std::int64_t>();
        }
        if (json.contains("failures") && !json["failures"].is_null()) {
            summary.failures = json["failures"].get<std::int64_t>();
        }
        summary.headline = json.at("headline").get<std::string>();
        return summary;
    } catch (const Json::exception& error) {
        throw JsonDecodeError(error.what());
    }
}

// ---------------------------------------------------------------------------------------------------------------

RemoteSwiftTestJob::RemoteSwiftTestJob(CommitSnapshot snapshot,
                                       std::shared_ptr<const NodeConnectionInterface> connection,
                                       std::string sourceMacID, CapabilityApprovalSigner signer,
                                       std::shared_ptr<Clock> clock, std::shared_ptr<ProcessRunner> runner)
    : snapshot_(std::move(snapshot)), connection_(std::move(connection)), sourceMacID_(std::move(sourceMacID)),
      signer_(std::move(signer)), session_(kSession), clock_(std::move(clock)), runner_(std::move(runner)) {
    // Two jobs for one commit get windows of their own.
    window_ = "build-" + snapshot_.shortCommit() + "-" + lowercased(Uuid::random().upperString().substr(0, 4));
    // Nothing the tests print can carry it, so no test can pass for swift's report of its exit status.
    exitStatusToken_ = hexLower(secureRandomBytes(8));
}

std::string RemoteSwiftTestJob::timeoutHeadline(Seconds timeout) {
    return "Timed out after " + doubleDescription(timeout.count()) + " seconds.";
}

std::string RemoteSwiftTestJob::unreportedExitStatusHeadline(const std::string& macID) {
    return "swift test ended on " + macID + " without reporting its exit status (is the agent there up to date?)";
}

TmuxCommandAcknowledgement RemoteSwiftTestJob::send(const TmuxOperation& operation,
                                                    std::optional<TmuxPaneIndex> paneIndex,
                                                    std::optional<TmuxPaneID> paneID) const {
    return connection_->send(operation, session_, window_, paneIndex, paneID, sourceMacID_, signer_);
}

void RemoteSwiftTestJob::require(const TmuxCommandAcknowledgement& acknowledgement) {
    if (acknowledgement.state == TmuxCommandState::accepted || acknowledgement.state == TmuxCommandState::completed) {
        return;
    }
    throw RemoteJobError::refused(acknowledgement.message);
}

void RemoteSwiftTestJob::wait(Seconds duration, const std::stop_token& stop) const {
    if (stop.stop_requested()) throw RemoteJobCancelled();
    clock_->sleepFor(nanosecondsOf(duration));
    if (stop.stop_requested()) throw RemoteJobCancelled();
}

SwiftTestSummary RemoteSwiftTestJob::run(Seconds timeout, Seconds poll, const Progress& progress,
                                         std::stop_token stop) const {
    const std::string& macID = connection_->macID();
    progress("Copying " + snapshot_.name() + " @ " + snapshot_.shortCommit() + " to " + macID);
    snapshot_.upload(*connection_, *runner_);

    progress("Starting swift test on " + macID);
    connection_->send(TmuxOperation::ensureSession(), session_, kSessionFirstWindow, std::nullopt, std::nullopt,
                      sourceMacID_, signer_);
    require(send(TmuxOperation::newWindow()));
    wait(std::chrono::seconds(3), stop);
    send(TmuxOperation::interrupt());
    wait(std::chrono::seconds(1), stop);

    const ToolLaunchPlan plan("swift-test", kSwiftExecutable, {"/usr/bin", "/bin", "/usr/sbin", "/sbin"},
                              {"test", "--package-path", snapshot_.remoteDirectory(connection_->username())},
                              AccessLevel::execute, exitStatusToken_);
    require(send(TmuxOperation::launchTool(plan)));

    const std::chrono::nanoseconds deadline = clock_->sinceBoot() + nanosecondsOf(timeout);
    int misses = 0;
    bool running = false;
    for (;;) {
        if (clock_->sinceBoot() >= deadline) return SwiftTestSummary{false, std::nullopt, std::nullopt, timeoutHeadline(timeout)};
        wait(poll, stop);

        std::optional<TmuxCommandAcknowledgement> observed;
        try {
            observed = send(TmuxOperation::observePanes());
        } catch (...) {
            ++misses;
            progress(macID + " did not answer (" + std::to_string(misses) + " of " + std::to_string(kMissLimit) +
                     ": " + failureCause(std::current_exception()) + "); still waiting");
            if (misses >= kMissLimit) throw;
            continue;
        }
        misses = 0;

        if (!observed->observation || !observed->observation->topology()) continue;
        const TmuxPaneSnapshot* pane = nullptr;
        for (const TmuxPaneSnapshot& candidate : observed->observation->topology()->panes()) {
            if (candidate.pane.window().value() == window_) {
                pane = &candidate;
                break;
            }
        }
        if (!pane) continue;

        const bool finished = isFinishedShell(pane->currentCommand);
        if (!finished) {
            progress("Running on " + macID + ": " + pane->currentCommand);
            running = true;
        }
        // The capture names the observed pane exactly, so it reads that very pane.
        const TmuxCommandAcknowledgement captured =
            send(TmuxOperation::capturePane(TmuxCaptureLineLimit(kCaptureLines)), pane->pane.index(), pane->id);
        if (!finished || !captured.observation || !captured.observation->output()) continue;

        const std::vector<std::string>& lines = captured.observation->output()->lines;
        if (const auto reported = plan.reportedExitStatus(lines)) {
            const std::vector<std::string> output(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(reported->row));
            return SwiftTestSummary::parse(output, reported->status, reported->columns);
        }
        // A shell is back before the report only where nothing makes one; seen before the tests showed, the
        // window may not have run the line yet.
        if (running || SwiftTestSummary::showsTheEndOfARun(lines)) {
            return SwiftTestSummary{false, std::nullopt, std::nullopt, unreportedExitStatusHeadline(macID)};
        }
    }
}

}  // namespace harbinode
