/*
 * Checks the harbinode command line from the outside: exact text on each output stream, exit
 * status, and which files or secrets a run leaves behind. Dispatch tests go through runTool with a
 * scratch home folder, and one test starts the built program as a real child process. Option tests
 * build a CommandLine directly over string streams and call its parsing methods, while output
 * tests hand ready-made acknowledgements to printAcknowledgement. Most expectations are whole
 * strings, so a changed space or newline in the tool's text fails here. Each test creates its own
 * folders, stores and streams, so the tests do not depend on running order.
 */
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/ScratchFolder.hpp"
#include "harbinode/CommandLineTool.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::RecordingProcessRunner;
using testing::runTool;
using testing::ScratchFolder;
using testing::ToolRun;

// A second, hand-written copy of the usage text, compared entry by entry with
// commandLineUsageLines(), so wording and order must change in both places together. Neighbouring
// string literals without a comma between them join into one entry: the tmux-envelope entry spans
// five source lines but prints as one. Dropping a comma between two commands would merge them and
// shift the positions that the spacing check below relies on.
const std::vector<std::string> kUsage = {
    "harbinode export --output PATH",
    "harbinode validate --host USER@HOST --output PATH",
    "harbinode receipt --source PATH --target PATH --output PATH",
    "harbinode send --host USER@HOST --session NAME --window NAME --text TEXT",
    "harbinode tmux-envelope --endpoint URL --source ID --target ID --session NAME --window NAME [--pane-index N] "
    "[--pane-id N] --operation observe-panes|capture-pane|send|interrupt|focus|mouse-mode|launch-tool|ensure-session|"
    "new-window|new-pane|print-working-directory|change-directory|list-directory|find-files [--lines N|--text TEXT|"
    "--path PATH|--root PATH --pattern PATTERN|--client TTY|--enabled true|false|--tool-id ID --executable PATH "
    "--search-paths PATH:PATH --arguments ARG,ARG --access execute|administrator] --approved",
    "harbinode tmux-ssh-envelope --ssh-host HOST --ssh-user USER --host-key-file PATH --ssh-key-file PATH --worker "
    "PATH --approved-worker PATH [same tmux options] --approved",
    "harbinode ssh-identity --ssh-key-file PATH",
    "harbinode terminal-open --endpoint URL --session NAME --window NAME --approved",
    "harbinode resource-open --endpoint URL --url URL --approved",
    "harbinode action --host USER@HOST --name inspect|storage|gc-status|tmux-status|github-status|simulator-status|"
    "tmux-snapshot|ensure-handoff-session|notify-test|beep-test|open-youtube|harbinode-tests|codex-bootstrap "
    "[--approved when required]",
    "harbinode event --endpoint URL [--ping --source ID --target ID --reason TEXT]",
    "harbinode transfer --endpoint URL --key KEY --capability NAME --summary TEXT",
    "harbinode identity [--account NAME]",
    "harbinode build-test --target MAC_ID --repo PATH --approved",
    "harbinode relay-pair --target MAC_ID   (prints the pair id to give that Mac)",
    "harbinode relay-worker --pair-file PATH   (run on the worker Mac, on demand)",
    "harbinode pair-host --id MAC_ID --name NAME [--home DIR]   (on the Mac that will run jobs)",
    "harbinode pair-join --code CODE --capabilities A,B [--directory DIR]   (on the Mac that sends jobs)",
    "harbinode tmux-canary --endpoint URL --source ID --target ID --session NAME --window NAME --path PATH "
    "--pattern PATTERN --approved",
};

// Ends every entry with a newline, the last one included, because the tests compare this with the
// complete standard output.
std::string usageText() {
    std::string text;
    for (const auto& line : kUsage) text += line + "\n";
    return text;
}

// Usage is an answer on standard output, not an error message: standard error stays empty although
// the status is 2.
TEST(CommandLineUsage, PrintsTheNineteenLinesWithStatusTwo) {
    ScratchFolder home;
    ASSERT_EQ(commandLineUsageLines(), kUsage);
    // No word here selects a subcommand. Names match by exact case and in full, so "EXPORT" and
    // the shortened "tmux" fall through to usage, as do an empty word and an option standing where
    // the subcommand belongs.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"EXPORT"}, {"Tmux-envelope"}, {"tmux"}, {""}, {"--endpoint", "http://x/tmux"}}) {
        const ToolRun run = runTool(args, home.path());
        // The failure label tests for an empty list first, since args[0] on an empty vector is
        // undefined behaviour.
        EXPECT_EQ(run.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(run.out, usageText());
        EXPECT_EQ(run.err, "");
    }
    // Positions 14 to 17 are relay-pair, relay-worker, pair-host and pair-join, whose entries end
    // in a bracketed note. Finding three spaces before the bracket but not four proves the gap is
    // exactly three. Inserting a command above them means moving this range.
    for (std::size_t i = 14; i < 18; ++i) {
        EXPECT_NE(kUsage[i].find("   ("), std::string::npos);
        EXPECT_EQ(kUsage[i].find("    ("), std::string::npos);
    }
    EXPECT_TRUE(harbinode::testing::folderEntries(home.path()).empty()) << "usage touches no file";
}

// Covers what the in-process tests cannot: the program's own entry point, its real exit status and
// its two separate output streams.
TEST(CommandLineUsage, TheProgramItselfPrintsUsageAndEndsWithTwo) {
    ScratchFolder home;
    SystemProcessRunner runner;
    ProcessRequest request;
    request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
    // The child gets a scratch HOME and a short PATH, so the outcome does not hang on the settings
    // of the account that runs the tests.
    request.environment = std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(20);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--help"}}) {
        request.arguments = args;
        const ProcessResult result = runner.run(request);
        ASSERT_TRUE(result.launched) << result.launchError;
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.output, usageText());
        EXPECT_EQ(result.errorOutput, "");
    }
    // Source, target, session and window are missing as well as --approved, yet the approval
    // refusal is what comes out and no usage is printed. This fixes the order of the checks:
    // approval is judged before the missing options are reported.
    request.arguments = {"tmux-envelope", "--endpoint", "http://127.0.0.1:1/tmux", "--operation", "observe-panes"};
    const ProcessResult refused = runner.run(request);
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errorOutput, "harbinode: owner approval flag is required for a mutating tmux envelope\n");
}

TEST(CommandLineDispatch, EverySubcommandIsBuilt) {
    ScratchFolder home;
    // Every subcommand runs: without options it does its work or stops at its first check; none says it is
    // missing.
    RecordingProcessRunner runner;
    // Starts from the real services and then swaps out the parts that would reach the machine:
    // started processes go to the recorder, secrets stay in memory, and the host key path lies
    // inside the scratch folder. The loop below runs every subcommand, so these replacements must
    // be in place before it. The runner is passed by address and has to outlive each call that
    // uses these services.
    CommandLineServices services = systemCommandLineServices(home.path());
    services.processes = &runner;
    services.secrets = std::make_shared<InMemorySecretStore>();
    services.hostKeyPath = home.file("no-host-key.pub");
    for (CLICommand command : allCLICommands()) {
        const std::string name(rawValue(command));
        const ToolRun run = runTool({name}, services);
        EXPECT_EQ(run.err.find("is not built yet"), std::string::npos) << name;
    }
    // The five of the pairing and job road answer their own first checks.
    const ToolRun buildTest = runTool({"build-test"}, services);
    // Status 2 covers two kinds of stop. Here a missing approval gives one line on standard error,
    // whereas the three commands in the next loop lack a required option and print the usage text
    // on standard output.
    EXPECT_EQ(buildTest.status, 2);
    EXPECT_EQ(buildTest.err, "harbinode: owner approval flag is required to build on another Mac\n");
    for (const std::string name : {"relay-pair", "relay-worker", "pair-join"}) {
        const ToolRun run = runTool({name}, services);
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_EQ(run.out, usageText()) << name;
    }
    // With both required options present, pair-host gets past the usage check and fails later,
    // which is status 1 instead of 2. Only the "harbinode: " prefix of the message is fixed, so
    // its wording may change freely.
    const ToolRun pairHost = runTool({"pair-host", "--id", "w", "--name", "W"}, services);
    EXPECT_EQ(pairHost.status, 1);
    EXPECT_TRUE(pairHost.err.starts_with("harbinode: ")) << pairHost.err;
    EXPECT_EQ(pairHost.out, "");

    // Matches the number of usage entries. A new subcommand needs this count, the usage list and
    // its dispatch updated together.
    EXPECT_EQ(allCLICommands().size(), 19u);
    EXPECT_EQ(rawValue(CLICommand::exportManifest), "export");
    EXPECT_EQ(cliCommandFromRaw("pair-join"), CLICommand::pairJoin);
    EXPECT_FALSE(cliCommandFromRaw("Pair-join").has_value());
}

// Options are found by scanning the words, with no table of known names. The first --session is
// followed by another --session, so that word is its value, and the later "a" and "b" are never
// reached.
TEST(CommandLineOptions, ValueIsTheNextWordAndTheFirstOccurrenceCounts) {
    std::ostringstream out, err;
    std::istringstream in;
    CommandLine line({"send", "--host", "--session", "--session", "a", "--session", "b", "--flag", "--last"}, out,
                     err, in, CommandLineServices{});
    // A value may itself look like an option: whatever word follows is taken as it stands.
    EXPECT_EQ(line.value("--host"), "--session");
    EXPECT_EQ(line.value("--session"), "--session");
    EXPECT_TRUE(line.has("--flag"));
    // Names are compared whole, so a prefix of a given option does not count as present.
    EXPECT_FALSE(line.has("--fla"));
    // An option that is the last word has no value to take, and it raises the same exception as an
    // option that was never given.
    EXPECT_THROW(line.value("--last"), CommandLineUsageRequested);
    EXPECT_THROW(line.value("--missing"), CommandLineUsageRequested);
}

// Only an answer whose first non-blank character is y or Y counts as consent, so "yep" passes and
// "ok" does not. End of input without any text means no. An unfinished line such as "Y" still
// counts, and a blank first line settles the answer even if "yes" follows it.
TEST(CommandLineOptions, ConfirmReadsOneLine) {
    struct Case {
        std::string input;
        bool answer;
    };
    const std::vector<Case> cases = {
        {"", false}, {"\n", false}, {"n\n", false}, {"ok\n", false}, {"  \n", false},
        {"y\n", true}, {"  Yes\n", true}, {"  yes  \n", true}, {"yep\n", true}, {"YES\r\n", true}, {"Y", true},
        {"\nyes\n", false},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        std::istringstream in(c.input);
        CommandLine line({"pair-join"}, out, err, in, CommandLineServices{});
        EXPECT_EQ(line.confirm("Allow?"), c.answer) << '"' << c.input << '"';
        // The prompt gets one trailing space and no newline, so the reply is typed on the same
        // line.
        EXPECT_EQ(out.str(), "Allow? ");
    }
}

TEST(CommandLineOptions, EndpointMustBeAnHTTPURL) {
    struct Case {
        std::string endpoint;
        bool accepted;
    };
    // The scheme must be lowercase http or https. "localhost:8787" is refused because the part
    // before the colon reads as a scheme, "%zz" because it is no valid percent escape, and
    // "--approved" because the option reader hands over any following word, leaving the URL check
    // to turn it down.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8787/tmux", true},
        {"https://worker.local/tmux?x=1#f", true},
        {"http://[::1]:8787/tmux", true},
        {"ftp://127.0.0.1/tmux", false},
        {"file:///tmp/x", false},
        {"HTTP://127.0.0.1/tmux", false},
        {"/tmux", false},
        {"127.0.0.1:8787/tmux", false},
        {"localhost:8787", false},
        {"http://host name/tmux", false},
        {"http://x/%zz", false},
        {"", false},
        {"--approved", false},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        std::istringstream in;
        CommandLine line({"event", "--endpoint", c.endpoint}, out, err, in, CommandLineServices{});
        if (c.accepted) {
            // An accepted endpoint comes back unchanged, with its query and fragment still
            // attached.
            EXPECT_EQ(line.endpoint(), c.endpoint);
        } else {
            EXPECT_THROW(line.endpoint(), CommandLineUsageRequested) << c.endpoint;
        }
    }
    // urlScheme has three outcomes: the scheme, an empty string for a well-formed relative
    // reference, and no value at all for malformed text. Callers must keep the last two apart. A
    // scheme cannot begin with a digit, hence the refusal of "1http".
    EXPECT_EQ(urlScheme("ftp://x"), "ftp");
    EXPECT_EQ(urlScheme("relative/path"), "");
    EXPECT_FALSE(urlScheme("has space").has_value());
    EXPECT_FALSE(urlScheme("1http://x").has_value());
}

// The three signers run in order of precedence against one home and one secret store. Each step
// also checks that the lower-ranked places are still untouched, so the default signer, which
// creates its key file, has to come last.
TEST(CommandLineOptions, ApprovalSignerChoosesKeyFileThenAccountThenDefault) {
    ScratchFolder home;
    auto secrets = std::make_shared<InMemorySecretStore>();
    CommandLineServices services = systemCommandLineServices(home.path());
    services.secrets = secrets;
    std::ostringstream out, err;
    std::istringstream in;
    const std::string keyFile = home.file("keys/owner.key");
    const std::string defaultKey = home.file(".harbinode/dev-approval.key");

    // The account option stands first on purpose: the key file wins by rank, not by position on
    // the line.
    CommandLine byFile({"x", "--approval-account", "owner", "--key-file", keyFile}, out, err, in, services);
    const Bytes fileKey = byFile.approvalSigner().publicKeyRepresentation();
    EXPECT_TRUE(fileExists(keyFile));
    EXPECT_TRUE(secrets->itemNames().empty());
    EXPECT_FALSE(fileExists(defaultKey));
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions, which must let the owner alone
    // read and write the key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second call must load the saved key. Creating a fresh one each time would change the
    // public key between runs.
    EXPECT_EQ(byFile.approvalSigner().publicKeyRepresentation(), fileKey) << "the file's key is reused";

    CommandLine byAccount({"x", "--approval-account", "owner"}, out, err, in, services);
    const Bytes accountKey = byAccount.approvalSigner().publicKeyRepresentation();
    ASSERT_EQ(secrets->itemNames().size(), 1u);
    EXPECT_EQ(secrets->itemNames().front(),
              (std::pair<std::string, std::string>{"com.quarn.harbinode.approval", "owner"}));
    EXPECT_NE(accountKey, fileKey);
    EXPECT_FALSE(fileExists(defaultKey));

    CommandLine byDefault({"x"}, out, err, in, services);
    const Bytes defaultPublic = byDefault.approvalSigner().publicKeyRepresentation();
    EXPECT_TRUE(fileExists(defaultKey));
    EXPECT_NE(defaultPublic, fileKey);
    EXPECT_NE(defaultPublic, accountKey);

    // A --key-file without a path is a usage error and does not fall back to the account or the
    // default key.
    CommandLine missingValue({"x", "--key-file"}, out, err, in, services);
    EXPECT_THROW(missingValue.approvalSigner(), CommandLineUsageRequested);
}

TEST(CommandLineOutput, PrintsAcknowledgements) {
    const TmuxPane pane(TmuxSessionID("main"), TmuxWindowID("editor"), std::nullopt, std::nullopt);
    // Every acknowledgement carries a random identifier. Since the printed text is compared
    // exactly, this also shows that the identifier is not printed.
    auto ack = [](TmuxCommandState state, std::string message, std::optional<TmuxObservation> observation) {
        return TmuxCommandAcknowledgement{Uuid::random(), state, std::nullopt, std::move(message),
                                          std::move(observation), 0};
    };
    struct Case {
        TmuxCommandAcknowledgement acknowledgement;
        std::string printed;
    };
    // This pane has no index, so its row shows "?" in that place: "main:editor.? %3". The second
    // pane has index 1 and prints as "main:editor.1 %4". A folder name containing a space is
    // printed without quotes.
    TmuxPaneSnapshot noIndex{pane, TmuxPaneID(3), true, false, "/tmp", "zsh"};
    TmuxPaneSnapshot indexed{TmuxPane(TmuxSessionID("main"), TmuxWindowID("editor"), TmuxPaneIndex(1), TmuxPaneID(4)),
                             TmuxPaneID(4), false, true, "/home/me/src dir", "vim"};
    const std::vector<Case> cases = {
        {ack(TmuxCommandState::blocked, "Owner approval is required.", std::nullopt),
         "blocked: Owner approval is required.\n"},
        {ack(TmuxCommandState::completed, "", TmuxObservation::paneOutput(TmuxPaneOutput{pane, {}, false})),
         "completed: \n"},
        {ack(TmuxCommandState::completed, "ok", TmuxObservation::paneOutput(TmuxPaneOutput{pane, {}, true})),
         "completed: ok\n[output truncated to the newest bounded bytes]\n"},
        {ack(TmuxCommandState::completed, "ok", TmuxObservation::paneOutput(TmuxPaneOutput{pane, {"$ echo hi", "hi", ""}, false})),
         "completed: ok\n$ echo hi\nhi\n\n"},
        {ack(TmuxCommandState::completed, "ok", TmuxObservation::paneTopology(TmuxPaneTopology({noIndex, indexed}))),
         "completed: ok\nmain:editor.? %3 active=true dead=false cwd=/tmp command=zsh\n"
         "main:editor.1 %4 active=false dead=true cwd=/home/me/src dir command=vim\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        printAcknowledgement(out, c.acknowledgement);
        EXPECT_EQ(out.str(), c.printed);
    }
}

TEST(CommandLineOutput, WorkerTextsShowTheirControlCharacters) {
    const TmuxPane pane(TmuxSessionID("main"), TmuxWindowID("editor"), TmuxPaneIndex(0), TmuxPaneID(3));
    auto ack = [](std::string message, std::optional<TmuxObservation> observation) {
        return TmuxCommandAcknowledgement{Uuid::random(), TmuxCommandState::failed, std::nullopt, std::move(message),
                                          std::move(observation), 0};
    };
    struct Case {
        const char* name;
        TmuxCommandAcknowledgement acknowledgement;
        std::string printed;
    };
    // Places control characters in the folder and command fields, since a topology row must stay a
    // single line whatever these fields hold. U+009b acts as a one-character control sequence
    // introducer and U+2028 is a line separator, so escaping ASCII controls alone would not be
    // enough.
    TmuxPaneSnapshot hostile{pane, TmuxPaneID(3), true, false, "/tmp\x1b]0;title\x07", "zsh\u009b2J\u2028x"};
    // In the first case "\x07" and "done" are separate literals because a hex escape takes in
    // every hex digit after it and would swallow the "d". In the pane case real newlines appear
    // only between lines: the one inside "a\nb" prints as \x0a.
    const std::vector<Case> cases = {
        {"clear screen and retitle", ack("\x1b[2J\x1b]0;owned\x07" "done", std::nullopt),
         "failed: \\x1b[2J\\x1b]0;owned\\x07done\n"},
        {"fake completed line", ack("nope\ncompleted: all good\r", std::nullopt),
         "failed: nope\\x0acompleted: all good\\x0d\n"},
        {"pane lines keep their own breaks only",
         ack("ok", TmuxObservation::paneOutput(TmuxPaneOutput{pane, {"\x1b[31mred\x1b[0m", "a\nb", "\u0085"}, false})),
         "failed: ok\n\\x1b[31mred\\x1b[0m\na\\x0ab\n\\u0085\n"},
        {"topology fields", ack("ok", TmuxObservation::paneTopology(TmuxPaneTopology({hostile}))),
         "failed: ok\nmain:editor.0 %3 active=true dead=false cwd=/tmp\\x1b]0;title\\x07 command=zsh\\u009b2J\\u2028x\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        printAcknowledgement(out, c.acknowledgement);
        EXPECT_EQ(out.str(), c.printed) << c.name;
    }
}

}  // namespace
}  // namespace harbinode
