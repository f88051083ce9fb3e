/*
 * Checks how a tool launch plan is validated, written as a shell command and as JSON, and how the
 * launched program's exit status is read back from the rows of a terminal pane. Two sample plans
 * differ only in their token, which decides whether the command is wrapped in a reporting bash and
 * whether a report can be read at all. The rendering, rule, JSON and wrapping tests work on values
 * alone. The last test types rendered commands into a live tmux pane, once each under sh, bash and
 * zsh, and watches what runs in front.
 */
#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/PaneRows.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TmuxServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {
namespace {

// The plan without a token: its command runs the program directly and its reportedExitStatus finds
// nothing, whatever the pane shows.
ToolLaunchPlan swiftTest() {
    return ToolLaunchPlan("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"}, {"test", "--package-path", "/tmp/p"},
                          AccessLevel::execute);
}

// Sixteen lower-case hex digits, the shortest token the rules accept. The report line repeats it,
// which ties a report to one launch.
const std::string kToken = "0123456789abcdef";

// Equal to swiftTest() but for the token. The executable can be replaced because the report names
// the program by its file name, so the same report line can be tried against plans for other
// programs.
ToolLaunchPlan reportingSwiftTest(const std::string& executable = "/usr/bin/swift") {
    return ToolLaunchPlan("swift-test", executable, {"/usr/bin", "/bin"}, {"test", "--package-path", "/tmp/p"},
                          AccessLevel::execute, kToken);
}

// Starting values that make a valid plan, so a test case changes just the field it is about and a
// refusal can be put down to that change.
struct PlanFields {
    std::string toolID = "swift-test";
    std::string executable = "/usr/bin/swift";
    std::vector<std::string> searchPaths = {"/usr/bin", "/bin"};
    std::vector<std::string> arguments = {"test"};
    AccessLevel access = AccessLevel::execute;
    // Empty by default, so the rules that hold only for reporting plans come into play when a case
    // sets it.
    std::optional<std::string> token;
};

// Turns the constructor's outcome into a yes or no. A refusal must be a RemotePaneError of kind
// invalidRequest. An exception of another type is not caught here and fails the test that called.
bool builds(const PlanFields& fields) {
    try {
        ToolLaunchPlan(fields.toolID, fields.executable, fields.searchPaths, fields.arguments, fields.access, fields.token);
        return true;
    } catch (const RemotePaneError& error) {
        EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
        return false;
    }
}

// In the reporting form the outer bash gets the script as $0, the token as $1 and the executable
// as $2, and replaces itself with a bash named after the file, here "swift". In that inner bash $0
// is the token, $1 the executable and "$@" the program with its arguments. Its INT trap does
// nothing, which keeps the bash alive through a Ctrl-C so that it can still print the report.
TEST(ToolLaunchPlan, RendersTheSingleQuotedEnvLine) {
    EXPECT_EQ(swiftTest().renderedCommand(),
              "env 'PATH=/usr/bin:/bin' '/usr/bin/swift' 'test' '--package-path' '/tmp/p'");
    // Blanks are allowed in the executable and the search paths, and the single quotes keep each
    // of them one shell word. Without arguments nothing follows the executable.
    const ToolLaunchPlan bare("tmux", "/opt/my tools/tmux", {"/opt/my tools"}, {}, AccessLevel::administrator);
    EXPECT_EQ(bare.renderedCommand(), "env 'PATH=/opt/my tools' '/opt/my tools/tmux'");
    // With a token: the same words after the reporting bash and the token, every word in single quotes.
    EXPECT_EQ(reportingSwiftTest().renderedCommand(),
              R"(env 'PATH=/usr/bin:/bin' '/bin/bash' '-c' 'exec -a "${2##*/}" /bin/bash -c "$0" "$@"' )"
              R"('trap : INT; "$@"; s=$?; printf "%s exited with status %s (%s, %s columns)\n" "${1##*/}" "$s" "$0" "$COLUMNS"' )"
              R"('0123456789abcdef' '/usr/bin/swift' 'test' '--package-path' '/tmp/p')");
}

// Limits are tried on both sides: 24 and 25 arguments, 200 and 201 characters in an argument, 400
// and 401 in an executable, tokens of 15, 16, 64 and 65 digits. Apostrophes are refused in paths,
// arguments and tokens, since one would end the single quotes of the rendered command.
TEST(ToolLaunchPlan, ValidationRules) {
    struct Case {
        std::string name;
        // Edits a fresh PlanFields in place; the first case leaves it as it is to show that the
        // starting values pass.
        std::function<void(PlanFields&)> change;
        bool valid;
    };
    // A file name with a leading dash is valid alone but not with a token. The reporting bash
    // would run under that name, and bash treats a leading dash in its own name as the sign of a
    // login shell.
    const std::vector<Case> cases = {
        {"swift-test id", [](PlanFields&) {}, true},
        {"one-letter id", [](PlanFields& f) { f.toolID = "s"; }, false},
        {"two-letter id", [](PlanFields& f) { f.toolID = "s1"; }, true},
        {"upper-case id", [](PlanFields& f) { f.toolID = "Swift"; }, false},
        {"id starting with digit", [](PlanFields& f) { f.toolID = "1swift"; }, false},
        {"id with underscore", [](PlanFields& f) { f.toolID = "swift_test"; }, false},
        {"id with trailing line feed", [](PlanFields& f) { f.toolID = "swift\n"; }, false},
        {"relative executable", [](PlanFields& f) { f.executable = "usr/bin/swift"; }, false},
        {"executable of 400", [](PlanFields& f) { f.executable = "/" + std::string(399, 'a'); }, true},
        {"executable of 401", [](PlanFields& f) { f.executable = "/" + std::string(400, 'a'); }, false},
        {"executable of 400 accented characters",
         [](PlanFields& f) {
             f.executable = "/";
             // Each round adds an e and a combining accent, two code points and three UTF-8 bytes
             // that read as one character. With the slash that makes 400 characters in 1198 bytes,
             // so the limit has to count characters as a reader sees them, not bytes.
             for (int i = 0; i < 399; ++i) f.executable += "e\u0301";
         },
         true},
        {"executable with blank", [](PlanFields& f) { f.executable = "/opt/my tools/x"; }, true},
        {"executable with apostrophe", [](PlanFields& f) { f.executable = "/opt/it's"; }, false},
        {"executable with dollar", [](PlanFields& f) { f.executable = "/opt/$HOME"; }, false},
        {"executable with pipe", [](PlanFields& f) { f.executable = "/opt/a|b"; }, false},
        {"executable with line feed", [](PlanFields& f) { f.executable = "/opt/a\nb"; }, false},
        {"executable with tab", [](PlanFields& f) { f.executable = "/opt/a\tb"; }, false},
        {"executable with escape", [](PlanFields& f) { f.executable = "/opt/a\x1b[1m"; }, false},
        {"executable with DEL", [](PlanFields& f) { f.executable = "/opt/a\x7f"; }, false},
        {"empty search paths", [](PlanFields& f) { f.searchPaths.clear(); }, false},
        {"relative search path", [](PlanFields& f) { f.searchPaths.push_back("bin"); }, false},
        {"search path with apostrophe", [](PlanFields& f) { f.searchPaths = {"/a'b"}; }, false},
        {"search path with tab", [](PlanFields& f) { f.searchPaths = {"/a\tb"}; }, false},
        {"write access", [](PlanFields& f) { f.access = AccessLevel::write; }, false},
        {"read access", [](PlanFields& f) { f.access = AccessLevel::read; }, false},
        {"administrator access", [](PlanFields& f) { f.access = AccessLevel::administrator; }, true},
        {"24 arguments", [](PlanFields& f) { f.arguments.assign(24, "a"); }, true},
        {"25 arguments", [](PlanFields& f) { f.arguments.assign(25, "a"); }, false},
        {"no arguments", [](PlanFields& f) { f.arguments.clear(); }, true},
        {"empty argument", [](PlanFields& f) { f.arguments = {""}; }, false},
        {"argument of 200", [](PlanFields& f) { f.arguments = {std::string(200, 'a')}; }, true},
        {"argument of 201", [](PlanFields& f) { f.arguments = {std::string(201, 'a')}; }, false},
        {"argument of every allowed character",
         [](PlanFields& f) { f.arguments = {"AZaz09._:/=@+,-"}; }, true},
        {"argument with blank", [](PlanFields& f) { f.arguments = {"a b"}; }, false},
        {"argument with tilde", [](PlanFields& f) { f.arguments = {"~/x"}; }, false},
        {"argument with asterisk", [](PlanFields& f) { f.arguments = {"*.md"}; }, false},
        {"argument with dollar", [](PlanFields& f) { f.arguments = {"$x"}; }, false},
        {"argument with apostrophe", [](PlanFields& f) { f.arguments = {"it's"}; }, false},
        {"argument with tab", [](PlanFields& f) { f.arguments = {"a\tb"}; }, false},
        {"token of 16 hex digits", [](PlanFields& f) { f.token = "0123456789abcdef"; }, true},
        {"token of 64 hex digits", [](PlanFields& f) { f.token = std::string(64, 'f'); }, true},
        {"token of 15", [](PlanFields& f) { f.token = std::string(15, 'a'); }, false},
        {"token of 65", [](PlanFields& f) { f.token = std::string(65, 'a'); }, false},
        {"token in upper case", [](PlanFields& f) { f.token = "0123456789ABCDEF"; }, false},
        {"token with a blank", [](PlanFields& f) { f.token = "01234567 9abcdef0"; }, false},
        {"token with an apostrophe", [](PlanFields& f) { f.token = "01234567'9abcdef0"; }, false},
        {"empty token", [](PlanFields& f) { f.token = ""; }, false},
        {"executable named with a leading dash", [](PlanFields& f) { f.executable = "/opt/-swift"; }, true},
        {"token and an executable named with a leading dash",
         [](PlanFields& f) {
             f.executable = "/opt/-swift";
             f.token = "0123456789abcdef";
         },
         false},
    };
    for (const auto& testCase : cases) {
        // Made anew for each case, so no change carries over into the next one.
        PlanFields fields;
        testCase.change(fields);
        EXPECT_EQ(builds(fields), testCase.valid) << testCase.name;
    }
}

// The three words are env, the PATH assignment and the executable; no empty quoted word or
// trailing blank may stand in for the missing arguments.
TEST(ToolLaunchPlan, ZeroArgumentsRenderThreeWords) {
    const ToolLaunchPlan plan("tmux", "/usr/bin/tmux", {"/usr/bin"}, {}, AccessLevel::execute);
    EXPECT_EQ(plan.renderedCommand(), "env 'PATH=/usr/bin' '/usr/bin/tmux'");
}

TEST(ToolLaunchPlan, JsonRoundTripAndRulesOnReading) {
    const ToolLaunchPlan plan = swiftTest();
    const Json json = plan.toJson();
    // Pins the exact text: the order of the keys, the escaped slashes, and no exitStatusToken key
    // when the plan has no token.
    EXPECT_EQ(writeJson(json),
              R"({"toolID":"swift-test","executable":"\/usr\/bin\/swift","searchPaths":["\/usr\/bin","\/bin"],)"
              R"("arguments":["test","--package-path","\/tmp\/p"],"requestedAccess":"execute"})");
    EXPECT_EQ(ToolLaunchPlan::fromJson(json), plan);

    // Access may be left out and then reads as execute; an explicit null means the same.
    Json minimal = parseJson(R"({"toolID":"tmux","executable":"/usr/bin/tmux","searchPaths":["/usr/bin"],"arguments":[]})");
    EXPECT_EQ(ToolLaunchPlan::fromJson(minimal).requestedAccess(), AccessLevel::execute);
    minimal["requestedAccess"] = nullptr;
    EXPECT_EQ(ToolLaunchPlan::fromJson(minimal).requestedAccess(), AccessLevel::execute);
    // Keys the reader does not know are ignored. The copies of this object made further down keep
    // both the null access and this key, and neither causes the errors expected there.
    minimal["unknown"] = 5;
    EXPECT_NO_THROW(ToolLaunchPlan::fromJson(minimal));

    // The token travels with the plan when there is one, and is checked on reading as on construction.
    const Json reporting = reportingSwiftTest().toJson();
    EXPECT_EQ(reporting["exitStatusToken"], kToken);
    EXPECT_EQ(ToolLaunchPlan::fromJson(reporting), reportingSwiftTest());
    EXPECT_EQ(ToolLaunchPlan::fromJson(reporting).renderedCommand(), reportingSwiftTest().renderedCommand());
    Json badToken = reporting;
    // Still sixteen characters, but X is no hex digit. The JSON type is right and a plan rule is
    // broken, so the error is RemotePaneError; the number tried next has the wrong type and gives
    // JsonDecodeError.
    badToken["exitStatusToken"] = "0123456789abcdeX";
    EXPECT_THROW(ToolLaunchPlan::fromJson(badToken), RemotePaneError);
    badToken["exitStatusToken"] = 5;
    EXPECT_THROW(ToolLaunchPlan::fromJson(badToken), JsonDecodeError);

    // The next three objects decode well but describe plans the constructor refuses: too little
    // access, no search path, and a tab in the executable.
    Json write = minimal;
    write["requestedAccess"] = "write";
    EXPECT_THROW(ToolLaunchPlan::fromJson(write), RemotePaneError);
    Json noPaths = minimal;
    noPaths["searchPaths"] = Json::array();
    EXPECT_THROW(ToolLaunchPlan::fromJson(noPaths), RemotePaneError);
    Json controlCharacter = minimal;
    controlCharacter["executable"] = "/usr/bin/tmux\t";
    EXPECT_THROW(ToolLaunchPlan::fromJson(controlCharacter), RemotePaneError);

    // The reader's own errors pass through unchanged.
    Json unknownAccess = minimal;
    // Access names are matched by case, so this is an unknown word for the reader and not a
    // refused level as "write" is above.
    unknownAccess["requestedAccess"] = "Execute";
    EXPECT_THROW(ToolLaunchPlan::fromJson(unknownAccess), JsonDecodeError);
    Json missing = minimal;
    missing.erase("arguments");
    EXPECT_THROW(ToolLaunchPlan::fromJson(missing), JsonDecodeError);
    Json wrongType = minimal;
    wrongType["searchPaths"] = "/usr/bin";
    EXPECT_THROW(ToolLaunchPlan::fromJson(wrongType), JsonDecodeError);
}

TEST(ToolLaunchPlan, EqualityIsFieldByField) {
    EXPECT_EQ(swiftTest(), swiftTest());
    // The same two folders in the other order make another plan, because the order of PATH decides
    // which program is found first.
    const ToolLaunchPlan reordered("swift-test", "/usr/bin/swift", {"/bin", "/usr/bin"},
                                   {"test", "--package-path", "/tmp/p"}, AccessLevel::execute);
    EXPECT_FALSE(reordered == swiftTest());
    const ToolLaunchPlan administrator("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"},
                                       {"test", "--package-path", "/tmp/p"}, AccessLevel::administrator);
    EXPECT_FALSE(administrator == swiftTest());
    EXPECT_FALSE(reportingSwiftTest() == swiftTest());
}

// The line the reporting bash prints for swift, built by hand so that the reader is tested against
// fixed text. Status and columns are strings, which allows values such as "256" and "0000" that
// the reader has to turn down.
std::string report(const std::string& status, const std::string& columns, const std::string& token = kToken) {
    return "swift exited with status " + status + " (" + token + ", " + columns + " columns)";
}

TEST(ToolLaunchPlan, ReadsTheReportOfTheExitStatusHoweverThePaneWrapsIt) {
    using Lines = std::vector<std::string>;
    using testing::paneRows;
    // The typed command also contains the token and the words "exited with status", but with %s
    // where the values go. It stands above many of the reports and must not be taken for one.
    const std::string typed = "user@worker:~$ " + reportingSwiftTest().renderedCommand();
    struct Case {
        std::string name;
        Lines lines;  // printed into the pane, the report after `above` of them
        // Index of the report in lines, so also the number of lines before it; 0 and unused where
        // no report is expected.
        std::size_t above;
        std::optional<int> status;
        // The number written in the report, or nothing when bash left it blank. That blank does
        // not make the report invalid.
        std::optional<std::size_t> columns;
    };
    // A report needs this plan's program and token, a status from 0 to 255 in at most three
    // digits, and the closing parenthesis. Where two reports match, the lower one counts. Text in
    // front, such as an echoed ^C, does no harm.
    const std::vector<Case> cases = {
        {"a pass", {typed, "Build complete!", report("0", "80"), "user@worker:~$"}, 2, 0, 80},
        {"a failure", {typed, "error: no such module", report("1", "80"), "user@worker:~$"}, 2, 1, 80},
        {"Ctrl-C echoed before it", {typed, "Compiling", "^C" + report("130", "80"), "$"}, 2, 130, 80},
        {"bash without the pane's width", {typed, "x", "swift exited with status 2 (" + kToken + ",  columns)", "$"}, 2, 2,
         std::nullopt},
        {"the last of two", {report("1", "80"), "again", report("0", "80"), "$"}, 2, 0, 80},
        {"the typed line alone", {typed, "Building for debugging..."}, 0, std::nullopt, std::nullopt},
        {"another token", {typed, report("0", "80", "fedcba9876543210"), "$"}, 0, std::nullopt, std::nullopt},
        {"another program", {typed, "swiftc exited with status 0 (" + kToken + ", 80 columns)", "$"}, 0, std::nullopt,
         std::nullopt},
        {"a status past 255", {typed, report("256", "80"), "$"}, 0, std::nullopt, std::nullopt},
        {"a status of four digits", {typed, report("0000", "80"), "$"}, 0, std::nullopt, std::nullopt},
        {"no closing parenthesis", {typed, report("0", "80").substr(0, report("0", "80").size() - 1), "$"}, 0, std::nullopt,
         std::nullopt},
        {"nothing", {}, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A passing report is 57 characters long: it fills a row of 57 exactly, leaves one column
        // free at 58, and takes three rows of 20, 20 and 17 characters at a width of 20.
        for (const std::size_t width : {20u, 33u, 57u, 58u, 80u, 200u}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(width) + " columns");
            const Lines rows = paneRows(c.lines, width);
            const auto reported = reportingSwiftTest().reportedExitStatus(rows);
            // Stops the test on a mismatch, because the lines below read both optionals.
            ASSERT_EQ(reported.has_value(), c.status.has_value());
            if (!reported) continue;
            EXPECT_EQ(reported->status, *c.status);
            // Taken from the report's text and not from the layout, so it stays 80 even when the
            // rows are 20 wide.
            EXPECT_EQ(reported->columns, c.columns);
            // The report begins right below the output.
            EXPECT_EQ(reported->row, paneRows(Lines(c.lines.begin(), c.lines.begin() + c.above), width).size());
            // Cut at the top, the report is no report.
            const Lines cut(rows.begin() + reported->row + 1, rows.end());
            // Only a report that wraps leaves a remainder once its first row is gone. One on a
            // single row is cut away whole, which would show nothing.
            if (paneRows({c.lines[c.above]}, width).size() > 1) {
                EXPECT_FALSE(reportingSwiftTest().reportedExitStatus(cut));
            }
        }
    }
    // A plan without a token reads no report, and reads it under its own program's name.
    EXPECT_FALSE(swiftTest().reportedExitStatus({report("0", "80")}));
    // The name compared is what follows the last slash, "swift" in both plans that match. A
    // program called swift-test does not accept a report about swift.
    EXPECT_EQ(reportingSwiftTest("/opt/my tools/swift").reportedExitStatus({report("0", "80")})->status, 0);
    EXPECT_FALSE(reportingSwiftTest("/usr/bin/swift-test").reportedExitStatus({report("0", "80")}));
}

// Splits captured text at line feeds. Empty rows in the middle are kept, a final line feed adds no
// row, and empty text gives none: "a\n\nb\n" becomes "a", "" and "b".
std::vector<std::string> rowsOf(const std::string& captured) {
    std::vector<std::string> rows;
    for (std::size_t start = 0; start < captured.size();) {
        const std::size_t end = captured.find('\n', start);
        rows.push_back(captured.substr(start, end - start));
        // Needed for a last row without a line feed: npos + 1 wraps round to 0, and the loop would
        // start over from the top for ever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return rows;
}

TEST(ToolLaunchPlanInAPane, TheProgramIsInFrontUntilItsExitStatusIsReported) {
    // Typed into a real pane as the agent types it, whatever the window's shell: tmux shows the program (by its
    // file name) in front while it runs, and a shell only once the report is in the pane, with the status and the
    // pane's width. Ctrl-C stops the program and the report still comes.
    for (const std::string shell : {"/bin/sh", "/bin/bash", "/bin/zsh"}) {
        SCOPED_TRACE(shell);
        testing::TmuxServer::Options options;
        options.shell = shell;
        testing::TmuxServer server(options);
        // zsh greets a user who has no start-up files with its setup menu, which would take the
        // place of the prompt awaited below.
        testing::writeWholeFile(server.home() + "/.zshrc", "");
        const std::string tools = server.scratch() + "/tools";
        std::filesystem::create_directories(tools);
        // Stands in for swift: prints, waits (30 s at most) until the file it is given exists, ends with the status
        // it is given.
        const std::string program = testing::writeFakeTmux(
            tools,
            "echo \"stand-in: started, waits for ${1##*/}\"\ni=0\nwhile [ ! -e \"$1\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "echo 'stand-in: done'\nexit \"$2\"",
            "swift");
        server.startSession("jobs");
        // The equals signs make tmux match the session and window names exactly instead of by
        // prefix.
        const std::string target = "=jobs:=main";
        ASSERT_TRUE(server.waitForPrompt(target));

        struct Run {
            std::string token, status;
            bool interrupted;  // by Ctrl-C, else it is let go once it is seen in front
            // Equals the program's own status when it runs to its end. After Ctrl-C it is 130,
            // that is 128 plus 2 for SIGINT, although the program was asked to end with 0.
            int reported;
        };
        // Both runs share one pane, so the second finds the first one's report still on screen.
        // Their tokens differ, which keeps that old report from being read as the new one.
        for (const Run& run : {Run{"0123456789abcdef", "3", false, 3}, Run{"fedcba9876543210", "0", true, 130}}) {
            SCOPED_TRACE(run.interrupted ? "interrupted" : "to its end");
            // Named after the token, so the file that ended the first run cannot release the
            // second.
            const std::string release = tools + "/release-" + run.token;
            const ToolLaunchPlan plan("swift-test", program, {"/usr/bin", "/bin"}, {release, run.status}, AccessLevel::execute,
                                      run.token);
            // With -l the text is typed as it stands and not looked up as key names; the Enter key
            // has to follow in a call of its own without it.
            server.tmuxOK({"send-keys", "-l", "-t", target, "--", plan.renderedCommand()});
            server.tmuxOK({"send-keys", "-t", target, "C-m"});

            // Both only ever go from false to true: inFront once the program has been seen, letGo
            // once it has been released or interrupted, so that this happens a single time.
            bool inFront = false, letGo = false;
            std::optional<ToolLaunchPlan::ReportedExitStatus> reported;
            std::vector<std::string> rows;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!reported && std::chrono::steady_clock::now() < deadline) {
                // As the job looks: what is in front, then the pane's rows.
                const std::string command =
                    trimWhitespaceAndNewlines(server.tmuxOK({"display-message", "-p", "-t", target, "#{pane_current_command}"}));
                // Has to come after the question of what is in front. Rows captured first could
                // miss a report printed just before the shell came back, and the check below would
                // then fail without cause.
                rows = rowsOf(server.tmuxOK({"capture-pane", "-p", "-t", target, "-S", "-200"}));
                // The reporting bash carries the program's name too, so "swift" is in front
                // before, during and just after the program itself, until the report is printed.
                if (command == "swift") {
                    inFront = true;
                    // Let go once it runs (a Ctrl-C before bash has set its trap ends bash, and the report with it).
                    const bool runs =
                        std::find(rows.begin(), rows.end(), "stand-in: started, waits for release-" + run.token) != rows.end();
                    if (runs && !letGo && run.interrupted) server.tmuxOK({"send-keys", "-t", target, "C-c"});
                    if (runs && !letGo && !run.interrupted) testing::writeWholeFile(release, "");
                    letGo = letGo || runs;
                    continue;
                }
                // Until the program shows, the shell, env or the bash that takes the program's name are in front; from
                // then on the program until a shell is back.
                const bool shellInFront = command == "sh" || command == "bash" || command == "zsh";
                // A shell in front means nothing yet, since the command may not have started.
                // Reading a report begins only after the program was seen.
                if (!inFront) {
                    ASSERT_TRUE(shellInFront || command == "env") << command;
                    continue;
                }
                ASSERT_TRUE(shellInFront) << command;
                reported = plan.reportedExitStatus(rows);
                std::string pane;
                for (const std::string& row : rows) pane += row + "\n";
                // There is no second try: the first look that finds a shell in front again must
                // already find the report.
                ASSERT_TRUE(reported) << "a shell is back before the report:\n" << pane;
            }
            // Reached without a report only when the deadline passed.
            ASSERT_TRUE(reported) << "the program never ended";
            EXPECT_EQ(reported->status, run.reported);
            EXPECT_EQ(reported->columns, 80u);
            if (!run.interrupted) {
                // Checked only for the run that ended by itself, as an interrupted program never
                // prints this line.
                EXPECT_EQ(rows[reported->row - 1], "stand-in: done");
            }
        }
    }
}

}  // namespace
}  // namespace harbinode
