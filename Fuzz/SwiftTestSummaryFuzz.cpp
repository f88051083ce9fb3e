// Arbitrary text as the rows a worker's pane showed at the end of `swift test`, read as the job reads them: the
// report of swift's exit status (made with the token below), then the summary of the rows above it. The first byte
// is the pane's width (0: the lines are the rows, however long), the second how many times the rows repeat (so
// that rows as wide as the pane run on into lines far longer than one input), the third swift's exit status where
// the rows hold no report, the rest the text, one line per line feed. Reading must end, quickly, with a summary
// that holds together. It runs on a thread with a small stack, so that a matcher that recurses once per character
// fails on the lines a few kilobytes of input make, not only on the megabyte lines a pane can hold.
#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"
#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace harbinode;

namespace {

// The rows tmux shows for the text in a pane `width` bytes wide: a longer line goes on in the next row, and each
// row loses its trailing blanks.
std::vector<std::string> paneRows(std::string_view text, std::size_t width) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        for (std::size_t at = 0; at == 0 || at < line.size(); at += width == 0 ? line.size() : width) {
            std::string row(line.substr(at, width == 0 ? std::string_view::npos : width));
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(std::move(row));
            if (width == 0) break;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return rows;
}

std::string withoutBlanks(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        if (c != ' ') kept.push_back(c);
    }
    return kept;
}

struct Input {
    std::vector<std::string> rows;
    int status = 0;
    std::optional<std::size_t> columns;
};

void check(const Input& input) {
    const ToolLaunchPlan plan("swift-test", "/usr/bin/swift", {"/usr/bin"}, {"test"}, AccessLevel::execute, "0123456789abcdef");
    std::vector<std::string> rows = input.rows;
    int status = input.status;
    std::optional<std::size_t> columns = input.columns;
    if (const auto reported = plan.reportedExitStatus(rows)) {
        if (reported->row >= rows.size() || reported->status < 0 || reported->status > 255) std::abort();
        rows.resize(reported->row);
        status = reported->status;
        columns = reported->columns;
    }

    // Joining puts rows together, in order, with at most a blank between two; it never drops or invents text.
    const std::vector<std::string> lines = SwiftTestSummary::joinWrappedRows(rows, columns);
    if (lines.size() > rows.size() || lines.empty() != rows.empty()) std::abort();
    std::string rowText, lineText;
    for (const std::string& row : rows) rowText += withoutBlanks(row);
    for (const std::string& line : lines) lineText += withoutBlanks(line);
    if (rowText != lineText) std::abort();

    const SwiftTestSummary summary = SwiftTestSummary::parse(rows, status, columns);
    // A pass needs swift's 0 and no failure counted; counts come together; the headline is one of the lines, or
    // the summary's own word on swift's status.
    if (summary.passed && (status != 0 || (summary.failures && *summary.failures != 0))) std::abort();
    if (summary.testsExecuted.has_value() != summary.failures.has_value()) std::abort();
    bool found = summary.headline == "swift test exited with status " + std::to_string(status) ||
                 summary.headline == "swift test exited with status 0, but no test result was in view";
    for (const std::string& line : lines) found = found || line.find(summary.headline) != std::string::npos;
    if (!found) std::abort();
    if (!(SwiftTestSummary::fromJson(summary.toJson()) == summary)) std::abort();
    SwiftTestSummary::showsTheEndOfARun(rows);
}

// Runs check() on a thread with a 256 KiB stack, and waits for it.
void checkOnASmallStack(const Input& input) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 256 * 1024) != 0) std::abort();
    pthread_t thread;
    const auto run = [](void* argument) -> void* {
        check(*static_cast<const Input*>(argument));
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, const_cast<Input*>(&input)) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t width = data[0];
    const std::size_t repeats = 1 + data[1] % 32;
    const std::vector<std::string> once = paneRows(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), width);
    Input input;
    for (std::size_t i = 0; i < repeats; ++i) input.rows.insert(input.rows.end(), once.begin(), once.end());
    input.status = data[2];
    if (width > 0) input.columns = width;
    checkOnASmallStack(input);
    return 0;
}
