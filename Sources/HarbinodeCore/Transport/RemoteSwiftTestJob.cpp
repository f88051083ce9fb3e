#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

namespace harbinode {

namespace {

const std::regex& xctestResultLine() {
    static const std::regex pattern(R"(Executed (\d+) tests?, with (\d+) failures?)");
    return pattern;
}

// The result line as XCTest writes it, as far as it goes: "Executed 2 tests, with 0 failures (0 unexpected) in
// 0.002 (0.002) seconds". Each part after the counts is there only when it is whole.
const std::regex& wholeResultLine() {
    static const std::regex pattern(
        R"(Executed \d+ tests?, with \d+ failures?(?: \(\d+ unexpected\)(?: in [^ ()]+ \([^ ()]+\) seconds)?)?)");
    return pattern;
}

// Swift Testing runs after XCTest and closes with its own line; XCTest's line then reads 0 failures even when
// a Swift Testing test failed.
const std::regex& failedSwiftTestingRun() {
    static const std::regex pattern(R"(Test run with \d+ tests? (?:in \d+ suites? )?failed)");
    return pattern;
}

const std::regex& closedSwiftTestingRun() {
    static const std::regex pattern(R"(Test run with \d+ tests?\b)");
    return pattern;
}

const std::regex& startedXCTest() {
    static const std::regex pattern(R"(Test (?:Case|Suite) '.*' started at )");
    return pattern;
}

constexpr std::string_view kSwiftTestingRunStarted = "Test run started.";
constexpr std::string_view kSwiftTestingMark = "\u25c7 Test ";  // "◇ Test leaves() started."

// Below this a pane is too narrow to tell a wrapped row from a short line.
constexpr std::size_t kNarrowestPane = 20;

std::string_view withoutLeadingBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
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

// True when `line` ends with a result line that `joined` (the line with the next row) does not carry on.
bool endsResultLine(const std::string& line, const std::string& joined) {
    std::optional<std::smatch> last;
    for (auto match = std::sregex_iterator(line.begin(), line.end(), wholeResultLine()); match != std::sregex_iterator();
         ++match) {
        last = *match;
    }
    if (!last) return false;
    const auto start = static_cast<std::size_t>(last->position(0));
    const auto length = static_cast<std::size_t>(last->length(0));
    if (start + length != line.size()) return false;
    std::smatch carriedOn;
    std::regex_search(joined.cbegin() + static_cast<std::ptrdiff_t>(start), joined.cend(), carriedOn, wholeResultLine(),
                      std::regex_constants::match_continuous);
    return static_cast<std::size_t>(carriedOn.length(0)) <= length;
}

bool isErrorLine(const std::string& line) { return withoutLeadingBlanks(line).starts_with("error:"); }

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

std::vector<std::string> SwiftTestSummary::joinWrappedRows(const std::vector<std::string>& rows) {
    std::vector<std::size_t> columns;
    columns.reserve(rows.size());
    std::size_t width = 0;
    for (const std::string& row : rows) {
        columns.push_back(terminalColumns(row));
        width = std::max(width, columns.back());
    }
    if (width < kNarrowestPane) return rows;

    std::vector<std::string> lines;
    std::string line = rows.empty() ? std::string() : rows.front();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool lastRow = i + 1 == rows.size();
        if (!lastRow && columns[i] + 1 >= width && !beginsOwnLine(rows[i + 1])) {
            std::string joined = line + (columns[i] < width ? " " : "") + rows[i + 1];
            if (!endsResultLine(line, joined)) {
                line = std::move(joined);
                continue;
            }
        }
        lines.push_back(std::move(line));
        if (!lastRow) line = rows[i + 1];
    }
    return lines;
}

std::optional<SwiftTestSummary> SwiftTestSummary::parse(const std::vector<std::string>& rows) {
    const std::vector<std::string> lines = joinWrappedRows(rows);
    const auto failedWith = [](std::optional<SwiftTestSummary>& summary, const std::string& line) {
        if (!summary) summary = SwiftTestSummary{};
        summary->passed = false;
        summary->headline = trimSpacesAndTabs(line);
    };
    // The last XCTest case or suite that started after `from` and printed no result line after it.
    const auto unfinishedXCTest = [&](std::size_t from) -> const std::string* {
        const std::string* started = nullptr;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (std::regex_search(lines[i], startedXCTest())) started = &lines[i];
        }
        return started;
    };

    std::optional<SwiftTestSummary> summary;
    std::size_t afterResult = 0;
    for (std::size_t i = lines.size(); i-- > 0 && !summary;) {
        std::smatch match;
        if (!std::regex_search(lines[i], match, xctestResultLine())) continue;
        std::optional<std::int64_t> executed = parseDecimalInteger(match[1].str());
        std::optional<std::int64_t> failed = parseDecimalInteger(match[2].str());
        if (!executed || !failed) continue;
        summary = SwiftTestSummary{*failed == 0, executed, failed, trimSpacesAndTabs(lines[i])};
        afterResult = i + 1;
    }
    if (summary) {
        // The test process died after the result line: swift's error line, or a test that never ended.
        const std::string* error = nullptr;
        for (std::size_t i = afterResult; i < lines.size(); ++i) {
            if (isErrorLine(lines[i])) error = &lines[i];
        }
        if (error) {
            failedWith(summary, *error);
        } else if (const std::string* started = unfinishedXCTest(afterResult)) {
            failedWith(summary, *started);
        }
    } else {
        for (const std::string& line : lines) {
            if (line.find("error:") == std::string::npos) continue;
            summary = SwiftTestSummary{false, std::nullopt, std::nullopt, trimSpacesAndTabs(line)};
            break;
        }
        if (!summary) {
            if (const std::string* started = unfinishedXCTest(0)) failedWith(summary, *started);
        }
    }

    // Swift Testing: a run that never closed, or one that failed.
    std::optional<std::size_t> runStarted;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(kSwiftTestingRunStarted) != std::string::npos) runStarted = i;
    }
    if (runStarted) {
        bool closed = false;
        const std::string* lastStarted = &lines[*runStarted];
        for (std::size_t i = *runStarted + 1; i < lines.size(); ++i) {
            if (std::regex_search(lines[i], closedSwiftTestingRun())) closed = true;
            const std::string_view text = withoutLeadingBlanks(lines[i]);
            if (text.starts_with(kSwiftTestingMark) && text.ends_with(" started.")) lastStarted = &lines[i];
        }
        if (!closed && (!summary || summary->passed)) failedWith(summary, *lastStarted);
    }
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!std::regex_search(*line, failedSwiftTestingRun())) continue;
        failedWith(summary, *line);
        break;
    }
    return summary;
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
}

std::string RemoteSwiftTestJob::timeoutHeadline(Seconds timeout) {
    return "Timed out after " + doubleDescription(timeout.count()) + " seconds.";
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
                              AccessLevel::execute);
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
                     "); still waiting");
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
        if (auto summary = SwiftTestSummary::parse(lines)) return *summary;
        if (running) {
            std::string headline = "swift test ended without a result";
            for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
                if (!line->empty()) {
                    headline = *line;
                    break;
                }
            }
            return SwiftTestSummary{false, std::nullopt, std::nullopt, headline};
        }
    }
}

}  // namespace harbinode
