/*
 * Checks how one line of text is typed into a tmux window on another machine: a validated request,
 * the shell line made from it, and the ssh run that carries the line. The tests follow that path,
 * from the request's rules and JSON form to the exact remote line and its effect in a local zsh
 * with a recording tmux. A recording runner then shows the ssh arguments and how a failed run
 * becomes an error. The last fixture logs in to a real sshd and reads the text back from the pane.
 * The destination is checked when a request is built from plain strings and again when it is sent,
 * because reading a request from JSON leaves it unchecked.
 */
#include "HarbinodeCore/Transport/RemotePaneClient.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TmuxServer.hpp"
#include "Support/ZshLoginServer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::BoundedProcessRunner;
using testing::readWholeFile;
using testing::RecordingProcessRunner;
using testing::ScratchFolder;
using testing::writeFakeTmux;
using testing::ZshLoginServer;
using testing::zshLoginUnavailableReason;

// Counts pieces, not bytes: an accented letter of two bytes repeated 400 times gives 400
// characters in 800 bytes.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Only RemotePaneError counts as a refusal. Another exception leaves the helper and fails the
// test, so a wrong kind of error cannot pass as a correct refusal.
bool refused(const std::function<void()>& make) {
    try {
        make();
    } catch (const RemotePaneError&) {
        return true;
    }
    return false;
}

// Quotes, expansions, command substitution, separators, globs and history marks: all typed, none run.
const std::string kTrickyText = "it's \"quoted\" $HOME ${PATH} $(id) `whoami`; echo pwned & | > < * ? ~ \\ ! # %";

// --- The request -----------------------------------------------------------------------------------

TEST(RemotePaneRequest, EachPartFollowsItsRule) {
    const std::string ok = "echo hi";
    // The second request shows what is still allowed: blanks around the destination, and letters,
    // digits, dots, underscores and hyphens in the names.
    EXPECT_FALSE(refused([&] { RemotePaneRequest("owner@studio.local", "build", "main", ok); }));
    EXPECT_FALSE(refused([&] { RemotePaneRequest(" owner@studio.local ", "a_b.c-1", "W.2", ok); }));

    // Each row breaks one part and leaves the other two valid: six destinations, four session
    // names, two window names. A colon or an equals sign in a name would change the meaning of the
    // tmux target =session:=window.
    const std::vector<std::vector<std::string>> bad{
        {"studio.local", "build", "main"},        {"owner@studio local", "build", "main"},
        {"-F/tmp/x@studio", "build", "main"},     {" -oProxyCommand=x@studio", "build", "main"},
        {"", "build", "main"},                    {"owner@studio;id", "build", "main"},
        {"owner@studio", "", "main"},             {"owner@studio", "bu ild", "main"},
        {"owner@studio", "build:0", "main"},      {"owner@studio", "=build", "main"},
        {"owner@studio", "build", "ma'in"},       {"owner@studio", "build", "ma in"},
    };
    for (const auto& parts : bad) {
        EXPECT_TRUE(refused([&] { RemotePaneRequest(parts[0], parts[1], parts[2], ok); }))
            << parts[0] << " " << parts[1] << " " << parts[2];
    }
    // One message covers the rule for the text and the rule for the names, so it does not tell the
    // reader which of them was broken.
    EXPECT_EQ(RemotePaneError().description(),
              "Pane text must be one visible line (1\u2013400 characters) and the host/session/window must be safe "
              "identifiers.");
}

// 400 user-perceived characters whatever their size in bytes; control characters, tab included, never.
TEST(RemotePaneRequest, TextIsOneVisibleLineOfOneTo400Characters) {
    // The pieces differ in bytes and code points but are one character each to a reader. The e
    // with a combining accent has two code points, the flag also two, and the woman with a laptop
    // three in 11 bytes. So 400 of the last kind, 4,400 bytes, pass, and the 401st is refused.
    const std::vector<std::string> pieces{"x", "\u00e9", "e\u0301", "\u4e2d", "\U0001F469\u200D\U0001F4BB",
                                          "\U0001F1EB\U0001F1F7"};
    for (const std::string& piece : pieces) {
        SCOPED_TRACE(piece);
        EXPECT_FALSE(refused([&] { RemotePaneRequest("o@h", "s", "w", repeated(piece, 400)); }));
        EXPECT_TRUE(refused([&] { RemotePaneRequest("o@h", "s", "w", repeated(piece, 401)); }));
    }
    EXPECT_FALSE(refused([&] { RemotePaneRequest("o@h", "s", "w", kTrickyText); }));

    // Besides the ASCII controls this holds U+0085, U+2028 and U+2029, which also break a line.
    // The text with a NUL needs its length, 3, because the string would otherwise end after the a.
    const std::vector<std::string> controls{"",           "a\nb",        "a\rb",       "a\tb",        "\t",
                                            "a\x03",      "\x1b[A",      "a\x7f",      "a\u0085b",    "a\u2028b",
                                            "a\u2029b",   std::string("a\0b", 3),      "\x04"};
    for (const std::string& text : controls) {
        EXPECT_TRUE(refused([&] { RemotePaneRequest("o@h", "s", "w", text); })) << "[" << text << "]";
    }
}

TEST(RemotePaneRequest, FromValidatedPartsChecksOnlyTheText) {
    const TmuxPane pane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(2), TmuxPaneID(14));
    const RemotePaneRequest request(NodeEndpoint("owner@studio"), pane, "make test");
    EXPECT_EQ(request.host(), "owner@studio");
    EXPECT_EQ(request.session(), "build");
    EXPECT_EQ(request.window(), "main");
    EXPECT_EQ(request.pane(), pane);
    // Parts that are already validated do not lift the rule for the text: the tab is refused in
    // this constructor too.
    EXPECT_TRUE(refused([&] { RemotePaneRequest(NodeEndpoint("owner@studio"), pane, "make\ttest"); }));
    // Index and id play no part in the target.
    EXPECT_EQ(RemotePaneClient::remoteCommand(request),
              RemotePaneClient::remoteCommand(RemotePaneRequest("owner@studio", "build", "main", "make test")));
}

TEST(RemotePaneRequest, JsonRoundTripAndTheControlCharacterRuleOnReading) {
    const RemotePaneRequest request("owner@studio", "build", "main", kTrickyText);
    const Json json = request.toJson();
    // A request made from plain strings has no pane index or id, so its pane holds just session
    // and window. The text goes through writeJson because its quotes and backslashes must be
    // escaped.
    EXPECT_EQ(json, parseJson(R"({"endpoint":{"value":"owner@studio"},"pane":{"session":{"value":"build"},)"
                              R"("window":{"value":"main"}},"text":)" +
                              writeJson(Json(kTrickyText)) + "}"));
    EXPECT_EQ(RemotePaneRequest::fromJson(json), request);

    // The two ways of failing stay apart: a text that breaks the rule gives RemotePaneError, a
    // missing key gives JsonDecodeError.
    Json tab = json;
    tab["text"] = "make\ttest";
    EXPECT_THROW(RemotePaneRequest::fromJson(tab), RemotePaneError);
    Json missing = json;
    missing.erase("text");
    EXPECT_THROW(RemotePaneRequest::fromJson(missing), JsonDecodeError);
}

// --- The remote line --------------------------------------------------------------------------------

TEST(RemotePaneClient, RemoteLineTargetsTheExactWindowAndQuotesTheText) {
    const RemotePaneRequest request("owner@studio", "build", "main", "echo 'hi'");
    // The line takes tmux from the search path, else from the home folder, else exits with 127;
    // print -u2 ties it to a shell such as zsh. With -l the text is typed as it stands, and --
    // keeps a text that starts with a hyphen from being read as an option. Enter needs its own
    // call without -l, which would type the letters C-m. A quote in the text is written as '\'':
    // close, escaped quote, open again.
    EXPECT_EQ(RemotePaneClient::remoteCommand(request),
              "tmux=\"$(command -v tmux || true)\"; test -n \"$tmux\" || "
              "tmux=\"$HOME/Harbinode/tools/local/bin/tmux\"; test -x \"$tmux\" || { print -u2 'Harbinode capability "
              "missing: tmux'; exit 127; }; \"$tmux\" send-keys -l -t '=build:=main' -- 'echo '\\''hi'\\'''; "
              "\"$tmux\" send-keys -t '=build:=main' C-m");
}

// The line run by a real zsh, as the remote login shell runs it, with a tmux that records its arguments.
class RemoteLineInZsh : public ::testing::Test {
protected:
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(::access("/bin/zsh", X_OK) == 0 ? std::nullopt
                                                                    : std::optional<std::string>("/bin/zsh is missing"));
    }

    ProcessResult runLine(const RemotePaneRequest& request, const std::string& path) {
        SystemProcessRunner runner;
        ProcessRequest process;
        process.executable = "/bin/zsh";
        process.arguments = {"-c", RemotePaneClient::remoteCommand(request)};
        // PATH decides whether the line finds a tmux at once, and HOME where it looks for the
        // per-user one. The tests steer both branches with these two values.
        process.environment = std::map<std::string, std::string>{{"PATH", path}, {"HOME", home_}};
        process.stderrMode = StderrMode::capture;
        process.timeout = std::chrono::seconds(10);
        return runner.run(process);
    }

    // One recorded tmux run per line, its arguments separated by NUL.
    std::string recordingTmuxBody() const {
        // The file is appended to, because one remote line runs tmux twice and both calls must be
        // kept. A test that runs several lines therefore has to remove the record in between.
        return "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" + record_ + "'; echo >> '" + record_ + "'";
    }
    // Builds the same format as the recording script: the arguments a and b become a, NUL, b, NUL
    // and a line feed.
    static std::string recorded(const std::vector<std::string>& arguments) {
        std::string line;
        for (const std::string& argument : arguments) line += argument + '\0';
        return line + "\n";
    }

    // scratch_ must be declared before the two paths, since their initializers call it and members
    // are initialized in order of declaration.
    ScratchFolder scratch_;
    std::string home_ = scratch_.file("home");
    std::string record_ = scratch_.file("record");
};

TEST_F(RemoteLineInZsh, TypesTheTextLiterallyThenEnter) {
    const std::string bin = scratch_.file("bin");
    writeFakeTmux(bin, recordingTmuxBody());
    // Beside the long tricky text these are a lone quote, the escape sequence for a quote itself,
    // a text that looks like the option -t, and the longest allowed text with two bytes per
    // character.
    for (const std::string& text : {kTrickyText, std::string("'"), std::string("''\\''"), std::string("-t x"),
                                    repeated("\u00e9", 400)}) {
        SCOPED_TRACE(text);
        ::unlink(record_.c_str());
        const ProcessResult result = runLine(RemotePaneRequest("o@h", "build", "main", text), bin + ":/usr/bin:/bin");
        ASSERT_TRUE(result.succeeded()) << result.errorOutput;
        // Two records are expected: one with the whole text as a single argument, and one that
        // presses Enter. A text split or expanded by the shell would change the first.
        EXPECT_EQ(readWholeFile(record_), recorded({"send-keys", "-l", "-t", "=build:=main", "--", text}) +
                                              recorded({"send-keys", "-t", "=build:=main", "C-m"}));
    }
}

TEST_F(RemoteLineInZsh, FallsBackToThePerUserTmuxElseExits127) {
    const RemotePaneRequest request("o@h", "build", "main", "ls");
    // zsh is started by its full path, so the useless search path affects only the lookup of tmux.
    // The status 127 and the message come from the line's own exit branch.
    const ProcessResult missing = runLine(request, "/nonexistent");
    EXPECT_EQ(missing.exitStatus, 127);
    EXPECT_EQ(missing.errorOutput, "Harbinode capability missing: tmux\n");

    // Only the per-user tmux is added now, and the search path stays the same, so the success can
    // come from nothing but the fallback.
    writeFakeTmux(home_ + "/Harbinode/tools/local/bin", recordingTmuxBody());
    const ProcessResult fallback = runLine(request, "/nonexistent");
    ASSERT_TRUE(fallback.succeeded()) << fallback.errorOutput;
    EXPECT_EQ(readWholeFile(record_), recorded({"send-keys", "-l", "-t", "=build:=main", "--", "ls"}) +
                                          recorded({"send-keys", "-t", "=build:=main", "C-m"}));
}

// --- Sending, without a network ----------------------------------------------------------------------

TEST(RemotePaneClient, SendsThroughSSHWithTheFixedOptionsAndOnlyStandardErrorRead) {
    RecordingProcessRunner runner;
    const RemotePaneClient client(runner);
    const RemotePaneRequest request(" owner@studio", "build", "main", "make");
    client.send(request);
    ASSERT_EQ(runner.requests.size(), 1u);
    const ProcessRequest& process = runner.requests[0];
    EXPECT_EQ(process.executable, "/usr/bin/ssh");
    // The remote line is one argument and is not wrapped in zsh -lc, so the account's login shell
    // runs it directly. The destination keeps its leading space.
    EXPECT_EQ(process.arguments,
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=15",
                                        "-o", "ServerAliveCountMax=8", " owner@studio",
                                        RemotePaneClient::remoteCommand(request)}));
    // Only standard error is read, since it supplies the text of an error. Standard input and
    // output stay those of the calling process.
    EXPECT_EQ(process.stdinMode, StdinMode::inherit);
    EXPECT_EQ(process.stdoutMode, StdoutMode::inherit);
    EXPECT_EQ(process.stderrMode, StderrMode::capture);
    EXPECT_FALSE(process.timeout);
}

TEST(RemotePaneClient, AFailedRunCarriesItsStatusAndTrimmedStandardError) {
    struct Case {
        ProcessResult process;
        int code;
        std::string description;
    };
    // A run ended by a signal, built from an exit with status 0. The expected code follows the
    // shell's habit of adding 128 to the signal number, so SIGKILL gives 128 + 9 = 137 and not 0.
    ProcessResult killed = RecordingProcessRunner::exited(0);
    killed.exited = false;
    killed.signal = SIGKILL;
    // The description is the trimmed standard error. When nothing is left after trimming, a
    // general sentence takes its place, so an error never has an empty description. An invalid
    // byte becomes U+FFFD.
    const std::vector<Case> cases{
        {RecordingProcessRunner::exited(255, {}, "ssh: connect to host studio port 22: Connection refused\r\n"), 255,
         "ssh: connect to host studio port 22: Connection refused"},
        {RecordingProcessRunner::exited(127, {}, "Harbinode capability missing: tmux\n"), 127,
         "Harbinode capability missing: tmux"},
        {RecordingProcessRunner::exited(1, {}, "\n   \n\t\n"), 1, "Remote pane command failed."},
        {RecordingProcessRunner::exited(1, {}, ""), 1, "Remote pane command failed."},
        {RecordingProcessRunner::exited(1, {}, "bad \xff byte\n"), 1, "bad \uFFFD byte"},
        {killed, 128 + SIGKILL, "Remote pane command failed."},
    };
    for (const Case& c : cases) {
        RecordingProcessRunner runner;
        runner.result = c.process;
        try {
            RemotePaneClient(runner).send(RemotePaneRequest("owner@studio", "build", "main", "make"));
            ADD_FAILURE() << "no error for " << c.description;
        } catch (const RemotePaneCommandError& error) {
            EXPECT_STREQ(error.domain(), "Harbinode.RemotePane");
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.description(), c.description);
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
}

// Without a started process there is no status to carry, so the runner's ProcessStartError reaches
// the caller and is not turned into a RemotePaneCommandError.
TEST(RemotePaneClient, AClientThatCannotStartIsTheLaunchError) {
    SystemProcessRunner system;
    const RemotePaneClient client(system, SSHProgram{"/nonexistent/hbn-ssh", {}});
    EXPECT_THROW(client.send(RemotePaneRequest("owner@studio", "build", "main", "make")), ProcessStartError);
}

// A request read from JSON keeps its endpoint unchecked; one that ssh would take for an option never runs.
TEST(RemotePaneClient, ADecodedDestinationThatLooksLikeAnOptionNeverStartsSSH) {
    RecordingProcessRunner runner;
    const RemotePaneClient client(runner);
    for (const char* host : {"-oProxyCommand=sh@studio", "  -F/tmp/evil@studio", "\t-E/tmp/log@studio"}) {
        // The constructor would refuse these destinations, so a valid request is written to JSON
        // first and its endpoint replaced there.
        Json json = RemotePaneRequest("owner@studio", "build", "main", "make").toJson();
        json["endpoint"]["value"] = host;
        // Reading has to succeed here, as it stands outside the expectation; the refusal must come
        // from send, before the runner is called.
        const RemotePaneRequest decoded = RemotePaneRequest::fromJson(json);
        EXPECT_THROW(client.send(decoded), RemotePaneError) << host;
    }
    EXPECT_TRUE(runner.requests.empty());
}

// --- Against a real sshd, logging in to an account whose shell is zsh -------------------------------

class RemotePaneOverSSH : public ::testing::Test {
protected:
    // The server is created first because the client takes its ssh program and options from
    // login_->ssh().
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(zshLoginUnavailableReason());
        login_ = std::make_unique<ZshLoginServer>();
        client_ = std::make_unique<RemotePaneClient>(runner_, login_->ssh());
    }

    // A window whose pane runs cat: the terminal echoes each typed line and cat prints it once more.
    // Named by its path, so the account's own search path never decides whether it starts.
    void startCatWindow(const std::string& session, const std::string& window) {
        const ProcessResult started = login_->tmux({"new-session", "-d", "-s", session, "-n", window, "/bin/cat"});
        // An ASSERT in a helper leaves only the helper. The test itself goes on and will fail
        // again where it needs the window.
        ASSERT_TRUE(started.succeeded()) << started.errorOutput;
    }

    void send(const std::string& session, const std::string& window, const std::string& text) {
        client_->send(RemotePaneRequest(login_->destination(), session, window, text));
    }

    // Returns the caught error as a value, so a test can check its code and its description
    // separately. If the send succeeds, the failure is recorded and code 0 returned, which does
    // not match the codes the callers expect. A RemotePaneError is not caught here.
    RemotePaneCommandError sendError(const std::string& session, const std::string& window, const std::string& text) {
        try {
            send(session, window, text);
        } catch (const RemotePaneCommandError& error) {
            return error;
        }
        ADD_FAILURE() << "the send succeeded";
        return RemotePaneCommandError(0, "");
    }

    // The pane shows the line twice, literally: the terminal's echo, then cat's copy.
    void expectTypedTwice(const std::string& target, const std::string& text) {
        const auto pane = login_->waitForPaneText(target, text + "\n" + text + "\n");
        ASSERT_TRUE(pane) << login_->tmux({"capture-pane", "-p", "-J", "-t", target}).output;
        // The two lines must stand at the very top of the pane. That works because cat prints no
        // prompt, and it requires a window into which nothing was typed before.
        EXPECT_EQ(pane->rfind(text + "\n" + text + "\n", 0), 0u) << *pane;
    }

    BoundedProcessRunner runner_;
    std::unique_ptr<ZshLoginServer> login_;
    std::unique_ptr<RemotePaneClient> client_;
};

TEST_F(RemotePaneOverSSH, TypesALineLiterallyIntoTheExactWindowOnly) {
    startCatWindow("build", "main");
    send("build", "main", kTrickyText);
    expectTypedTwice("=build:=main", kTrickyText);

    // Names are matched exactly: a prefix of the session or the window reaches nothing.
    const RemotePaneCommandError session = sendError("bu", "main", "must-not-arrive");
    // The two send-keys calls are joined by a semicolon, so the second runs even if the first
    // fails, and its status is the one reported. Both can complain, which is why the message is
    // searched for and not compared whole.
    EXPECT_EQ(session.code(), 1);
    EXPECT_NE(session.description().find("can't find session"), std::string::npos) << session.description();
    const RemotePaneCommandError window = sendError("build", "ma", "must-not-arrive");
    EXPECT_EQ(window.code(), 1);
    EXPECT_NE(window.description().find("can't find window"), std::string::npos) << window.description();
    // Looks at the real pane as well, because an error code alone would not prove that the text
    // stayed out of it.
    EXPECT_EQ(login_->tmux({"capture-pane", "-p", "-J", "-t", "=build:=main"}).output.find("must-not-arrive"),
              std::string::npos);
}

TEST_F(RemotePaneOverSSH, Types400CharactersWhateverTheirBytes) {
    startCatWindow("wide", "ascii");
    // Ten digits repeated 40 times make exactly 400 characters of one byte each.
    const std::string ascii = repeated("0123456789", 40);
    send("wide", "ascii", ascii);
    expectTypedTwice("=wide:=ascii", ascii);

    // The second text gets a session of its own, as expectTypedTwice wants the pane to begin with
    // it.
    startCatWindow("accents", "text");
    const std::string accents = repeated("\u00e9", 400);  // 800 bytes
    send("accents", "text", accents);
    expectTypedTwice("=accents:=text", accents);

    // The 401st character is refused while the request is being built, so this send never gets as
    // far as ssh.
    EXPECT_THROW(send("wide", "ascii", ascii + "x"), RemotePaneError);
}

TEST_F(RemotePaneOverSSH, WithoutTmuxOnThePathThePerUserToolsDecide) {
    // The target exists from the start, so the errors below come from the lookup of tmux or from
    // the tmux found there, not from a missing window.
    startCatWindow("build", "main");
    // The account's own zsh settings leave tmux off the search path.
    login_->server().writeInHome(".zshenv", "PATH=/usr/local/hbn-no-tmux\n");

    // zsh reads .zshenv even when it is not interactive, which is how sshd runs a single command,
    // so the changed path already applies to this send.
    const RemotePaneCommandError missing = sendError("build", "main", "ls");
    EXPECT_EQ(missing.code(), 127);
    EXPECT_EQ(missing.description(), "Harbinode capability missing: tmux");

    const std::string toolsTmux = "Harbinode/tools/local/bin/tmux";
    // This tmux writes only blanks to standard error and exits with 3. The status must come back
    // through ssh unchanged, and the blank text must give way to the general sentence.
    login_->server().writeInHome(toolsTmux, "#!/bin/sh\nprintf '\\n   \\n\\t\\n' >&2\nexit 3\n", 0755);
    const RemotePaneCommandError blank = sendError("build", "main", "ls");
    EXPECT_EQ(blank.code(), 3);
    EXPECT_EQ(blank.description(), "Remote pane command failed.");

    // The same path now leads to the real tmux. The client is not created again, so the lookup has
    // to happen anew on each send.
    login_->server().writeInHome(toolsTmux, "#!/bin/sh\nexec /usr/bin/tmux \"$@\"\n", 0755);
    send("build", "main", "through the tools tmux");
    expectTypedTwice("=build:=main", "through the tools tmux");
}

TEST_F(RemotePaneOverSSH, ALoginTheServerRefusesCarriesSSHsStatusAndMessage) {
    try {
        // The destination has a valid form, so the request is accepted and the refusal comes from
        // the server. ssh reports its own failures with status 255, which here arrives as the
        // error's code.
        client_->send(RemotePaneRequest("nobody-here@worker", "build", "main", "ls"));
        ADD_FAILURE() << "the send succeeded";
    } catch (const RemotePaneCommandError& error) {
        EXPECT_EQ(error.code(), 255);
        EXPECT_NE(error.description().find("Permission denied"), std::string::npos) << error.description();
    }
}

}  // namespace
}  // namespace harbinode
