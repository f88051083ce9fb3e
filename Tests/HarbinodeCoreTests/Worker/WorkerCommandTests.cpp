/*
 * Checks the small grammar of commands the agent accepts: --stdio-tmux, --load-report and
 * --receive-snapshot with a folder. One parse overload takes the whole command line with the
 * agent's path, the other takes arguments that are already split; both take the home folder and
 * return an empty optional on refusal. A snapshot folder has to fit the general pattern and also
 * lie under the given home. Two tables drive the overloads, and a last test checks the pattern
 * without a home.
 */
#include "HarbinodeCore/Worker/WorkerCommand.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using harbinode::WorkerCommand;

namespace {

const std::string kAgent = "/home/alice/.harbinode/bin/harbinode-agent";
const std::string kHome = "/home/alice";
// Forty lower-case hex digits, the length the folder pattern demands. It must stay above kFolder,
// because globals in one source file are initialised from top to bottom.
const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kFolder = "/home/alice/.harbinode/snapshots/my-app-" + kHex40;

// The home is part of the case because some rows change it while the command stays valid in form.
// An empty expected means refusal.
struct OriginalCommandCase {
    const char* name;
    std::string command;
    std::string home;
    std::optional<WorkerCommand> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to share the struct's namespace.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const OriginalCommandCase& c, std::ostream* os) { *os << c.name; }

class OriginalCommandGrammar : public ::testing::TestWithParam<OriginalCommandCase> {};

TEST_P(OriginalCommandGrammar, AcceptsOnlyTheExactForms) {
    const auto& c = GetParam();
    // Comparing optionals checks the kind of command and its folder together, and refusal as well.
    EXPECT_EQ(WorkerCommand::parse(std::string_view(c.command), kAgent, c.home), c.expected) << c.command;
}

// Words are separated by exactly one blank, so a second, leading or trailing blank or a tab leads
// to refusal. kFolder ends in 40 digits; hex39 cuts the last one and hex41 appends an 8, testing
// both sides of the limit. anotherAccount fits the pattern but belongs to bob while the home is
// alice's. homeOutsideHome shows that a matching home does not help when the folder breaks the
// pattern, and a home ending in a slash is not normalised. The row names become test names, so
// they must be unique and free of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, OriginalCommandGrammar,
    ::testing::Values(
        OriginalCommandCase{"stdioTmux", kAgent + " --stdio-tmux", kHome, WorkerCommand::stdioTmux()},
        OriginalCommandCase{"loadReport", kAgent + " --load-report", kHome, WorkerCommand::loadReport()},
        OriginalCommandCase{"snapshot", kAgent + " --receive-snapshot " + kFolder, kHome,
                            WorkerCommand::receiveSnapshot(kFolder)},
        OriginalCommandCase{"twoBlanks", kAgent + "  --load-report", kHome, std::nullopt},
        OriginalCommandCase{"trailingBlank", kAgent + " --load-report ", kHome, std::nullopt},
        OriginalCommandCase{"leadingBlank", " " + kAgent + " --load-report", kHome, std::nullopt},
        OriginalCommandCase{"tabIsNoSeparator", kAgent + "\t--load-report", kHome, std::nullopt},
        OriginalCommandCase{"anotherPath", "harbinode-agent --load-report", kHome, std::nullopt},
        OriginalCommandCase{"shell", "/bin/sh -c id", kHome, std::nullopt},
        OriginalCommandCase{"empty", "", kHome, std::nullopt},
        OriginalCommandCase{"agentOnly", kAgent, kHome, std::nullopt},
        OriginalCommandCase{"extraArgument", kAgent + " --stdio-tmux --load-report", kHome, std::nullopt},
        OriginalCommandCase{"equalsForm", kAgent + " --receive-snapshot=" + kFolder, kHome, std::nullopt},
        OriginalCommandCase{"snapshotTwoBlanks", kAgent + " --receive-snapshot  " + kFolder, kHome, std::nullopt},
        OriginalCommandCase{"hex39", kAgent + " --receive-snapshot " + kFolder.substr(0, kFolder.size() - 1), kHome,
                            std::nullopt},
        OriginalCommandCase{"hex41", kAgent + " --receive-snapshot " + kFolder + "8", kHome, std::nullopt},
        OriginalCommandCase{"anotherAccount",
                            kAgent + " --receive-snapshot /home/bob/.harbinode/snapshots/my-app-" + kHex40, kHome,
                            std::nullopt},
        OriginalCommandCase{"homeOutsideHome", kAgent + " --receive-snapshot /root/.harbinode/snapshots/my-app-" + kHex40,
                            "/root", std::nullopt},
        OriginalCommandCase{"homeWithTrailingSlash", kAgent + " --receive-snapshot " + kFolder, kHome + "/",
                            std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no home field, since each row is parsed against kHome.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<WorkerCommand> expected;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ArgumentGrammar : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentGrammar, AcceptsOnlyTheExactForms) {
    const auto& c = GetParam();
    EXPECT_EQ(WorkerCommand::parse(c.arguments, kHome), c.expected);
}

// An empty second argument still counts as an argument, so the flag alone no longer matches, and
// flag and folder cannot swap places. The project part may hold 80 characters: 80 times p is
// accepted, 81 times is refused. Nothing may follow the 40 digits, neither a newline nor a
// subfolder. dotDotAccount starts with alice's home as text but would lead to bob's folder, so a
// plain prefix comparison would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentGrammar,
    ::testing::Values(
        ArgumentsCase{"stdioTmux", {"--stdio-tmux"}, WorkerCommand::stdioTmux()},
        ArgumentsCase{"stdioTmuxWithEmptySecond", {"--stdio-tmux", ""}, std::nullopt},
        ArgumentsCase{"none", {}, std::nullopt},
        ArgumentsCase{"upperCase", {"--LOAD-REPORT"}, std::nullopt},
        ArgumentsCase{"snapshot", {"--receive-snapshot", kFolder}, WorkerCommand::receiveSnapshot(kFolder)},
        ArgumentsCase{"snapshotFlagSecond", {kFolder, "--receive-snapshot"}, std::nullopt},
        ArgumentsCase{"snapshotWithExtra", {"--receive-snapshot", kFolder, "x"}, std::nullopt},
        ArgumentsCase{"upperHex",
                      {"--receive-snapshot", "/home/alice/.harbinode/snapshots/my-app-" +
                                                 std::string("0123456789ABCDEF0123456789abcdef01234567")},
                      std::nullopt},
        ArgumentsCase{"projectOf80",
                      {"--receive-snapshot", "/home/alice/.harbinode/snapshots/" + std::string(80, 'p') + "-" + kHex40},
                      WorkerCommand::receiveSnapshot("/home/alice/.harbinode/snapshots/" + std::string(80, 'p') + "-" +
                                                     kHex40)},
        ArgumentsCase{"projectOf81",
                      {"--receive-snapshot", "/home/alice/.harbinode/snapshots/" + std::string(81, 'p') + "-" + kHex40},
                      std::nullopt},
        ArgumentsCase{"trailingNewline", {"--receive-snapshot", kFolder + "\n"}, std::nullopt},
        ArgumentsCase{"dotDotAccount",
                      {"--receive-snapshot", "/home/alice/../bob/.harbinode/snapshots/my-app-" + kHex40},
                      std::nullopt},
        ArgumentsCase{"subfolderAfterDigits", {"--receive-snapshot", kFolder + "/x"}, std::nullopt},
        ArgumentsCase{"macHome", {"--receive-snapshot", "/Users/alice/.harbinode/snapshots/my-app-" + kHex40},
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// No home is passed, so bob's folder is accepted here although parse refuses it for alice. The
// account part may have up to 64 characters: 64 times a passes, 65 times fails, and /root has no
// account part under /home.
TEST(SnapshotDirectory, AppliesThePatternForAnyAccountOnly) {
    EXPECT_TRUE(WorkerCommand::isSnapshotDirectory(kFolder));
    EXPECT_TRUE(WorkerCommand::isSnapshotDirectory("/home/bob/.harbinode/snapshots/x-" + kHex40));
    EXPECT_FALSE(WorkerCommand::isSnapshotDirectory("/root/.harbinode/snapshots/x-" + kHex40));
    EXPECT_FALSE(WorkerCommand::isSnapshotDirectory("/home/" + std::string(65, 'a') + "/.harbinode/snapshots/x-" + kHex40));
    EXPECT_TRUE(WorkerCommand::isSnapshotDirectory("/home/" + std::string(64, 'a') + "/.harbinode/snapshots/x-" + kHex40));
}

}  // namespace
