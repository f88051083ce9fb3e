/*
 * Checks how tmux operations are turned into argument lists, first as plain data and then by
 * running the lists against real tmux servers. The render helper gives one list per tmux call, in
 * the order they are to be run, and the live tests pick single lists or run them all. Targets use
 * a pane id when there is one, and otherwise names marked for exact matching, so that similar
 * names elsewhere are not hit. Since tmux and the shell in a pane work on their own time, the live
 * tests wait for a visible result before they rely on it.
 */
#include "HarbinodeCore/Tmux/TmuxCommandRenderer.hpp"
#include "HarbinodeCore/Tmux/TmuxObservationParser.hpp"
#include "Support/TmuxServer.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using testing::pane;
using testing::TmuxServer;

using Args = std::vector<std::string>;

// Only the arguments are kept from each invocation. An operation that needs no tmux call gives an
// empty list.
std::vector<Args> render(const TmuxPane& target, TmuxOperation operation) {
    std::vector<Args> lists;
    for (const auto& invocation : TmuxCommandRenderer::invocations(TmuxCommand(target, std::move(operation)))) {
        lists.push_back(invocation.arguments);
    }
    return lists;
}

// The formats are spelled out again here, so a change to the constants is noticed. F2 is built
// from F1 at start-up and must stay below it.
const std::string F1 = "session=#{session_name}\twindow=#{window_name}\tindex=#{pane_index}\tid=#{pane_id}";
const std::string F2 = F1 + "\tactive=#{pane_active}\tdead=#{pane_dead}\tpath=#{pane_current_path}\tcommand=#{pane_current_command}";

// Only line ends are removed, since tmux ends its answers with one; trailing blanks stay visible
// to the comparison.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(TmuxRenderer, TargetsMatchExactly) {
    // A pane id is used alone, and the session, window and index are then ignored.
    EXPECT_EQ(TmuxCommandRenderer::paneTarget(pane("build", "main", 1, 7)), "%7");
    // Without an id the target is put together from names. The = before the session and before the
    // window turns off tmux's matching by prefix or pattern.
    EXPECT_EQ(TmuxCommandRenderer::paneTarget(pane("build", "main", 1, std::nullopt)), "=build:=main.1");
    EXPECT_EQ(TmuxCommandRenderer::paneTarget(pane("build", "main", std::nullopt, std::nullopt)), "=build:=main");
    // The trailing colon makes tmux read the name as a session where a window or pane could also
    // be meant; has-session takes the name without it.
    EXPECT_EQ(TmuxCommandRenderer::sessionTarget(TmuxSessionID("build")), "=build:");
    EXPECT_EQ(TmuxCommandRenderer::hasSessionTarget(TmuxSessionID("build")), "=build");
}

TEST(TmuxRenderer, FormatStrings) {
    EXPECT_EQ(std::string(kTmuxPaneIdentityFormat), F1);
    EXPECT_EQ(std::string(kTmuxPaneListingFormat), F2);
    // The separators are real tab characters, counted once each: 23 + 21 + 19 + 13 characters in
    // the four fields plus 3 tabs make 79.
    EXPECT_EQ(F1.size(), 79u);
    EXPECT_EQ(F2.size(), 177u);
}

TEST(TmuxRenderer, ArgumentListsPerOperation) {
    const TmuxPane withID = pane("build", "main", 1, 7);
    const TmuxPane byName = pane("build", "main", 1, std::nullopt);
    const ToolLaunchPlan plan("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"}, {"test"}, AccessLevel::execute);
    // With -l the line is sent as text and not looked up as key names, and -- keeps a leading
    // hyphen from being read as an option. C-m needs a second call, because under -l it would be
    // typed as three characters.
    const auto typed = [](const std::string& target, const std::string& line) {
        return std::vector<Args>{{"send-keys", "-l", "-t", target, "--", line}, {"send-keys", "-t", target, "C-m"}};
    };

    EXPECT_TRUE(render(withID, TmuxOperation::snapshot()).empty());
    EXPECT_EQ(render(withID, TmuxOperation::observePanes()),
              (std::vector<Args>{{"list-panes", "-s", "-t", "=build:", "-F", F2}}));
    // The identity probe comes first, so its answer can be checked before the captured text is
    // used. The limit of 200 becomes -S -200, a start 200 lines back in the history.
    EXPECT_EQ(render(withID, TmuxOperation::capturePane(TmuxCaptureLineLimit(200))),
              (std::vector<Args>{{"display-message", "-p", "-t", "%7", F1},
                                 {"capture-pane", "-p", "-t", "%7", "-S", "-200"}}));
    // The first list asks whether the session exists and the second creates it. The new name
    // carries no =, which belongs to targets and would otherwise become part of the name.
    EXPECT_EQ(render(withID, TmuxOperation::ensureSession()),
              (std::vector<Args>{{"has-session", "-t", "=build"}, {"new-session", "-d", "-s", "build", "-n", "main"}}));
    EXPECT_EQ(render(withID, TmuxOperation::newWindow()),
              (std::vector<Args>{{"new-window", "-d", "-t", "=build:", "-n", "main"}}));
    EXPECT_EQ(render(byName, TmuxOperation::newPane()), (std::vector<Args>{{"split-window", "-d", "-t", "=build:=main.1"}}));
    EXPECT_EQ(render(withID, TmuxOperation::send("-rf starts with a hyphen")), typed("%7", "-rf starts with a hyphen"));
    EXPECT_EQ(render(withID, TmuxOperation::interrupt()), (std::vector<Args>{{"send-keys", "-t", "%7", "C-c"}}));
    EXPECT_EQ(render(withID, TmuxOperation::attach()), (std::vector<Args>{{"attach", "-t", "=build:"}}));
    EXPECT_EQ(render(byName, TmuxOperation::printWorkingDirectory()), typed("=build:=main.1", "pwd"));
    EXPECT_EQ(render(withID, TmuxOperation::changeDirectory("/Users/me/my src")), typed("%7", "cd '/Users/me/my src'"));
    // The tilde stays outside the quotes so that the shell expands it, while the rest is quoted to
    // keep the blank inside one word.
    EXPECT_EQ(render(withID, TmuxOperation::changeDirectory("~/my src")), typed("%7", "cd ~/'my src'"));
    EXPECT_EQ(render(withID, TmuxOperation::changeDirectory("~")), typed("%7", "cd ~"));
    EXPECT_EQ(render(withID, TmuxOperation::changeDirectory("~/")), typed("%7", "cd ~/"));
    // Only "~" and "~/" are left to the shell. "~other" is quoted and so means a folder of that
    // name, not another user's home.
    EXPECT_EQ(render(withID, TmuxOperation::changeDirectory("~other")), typed("%7", "cd '~other'"));
    EXPECT_EQ(render(withID, TmuxOperation::listDirectory("src")), typed("%7", "ls -la 'src'"));
    // Both patterns are quoted, so find receives them instead of the shell expanding them. The
    // .build folders are pruned before names are tested.
    EXPECT_EQ(render(withID, TmuxOperation::findFiles("/src", "*.md")),
              typed("%7", "find '/src' -path '*/.build' -prune -o -name '*.md' -print"));
    EXPECT_EQ(render(withID, TmuxOperation::focus("/dev/pts/3")),
              (std::vector<Args>{{"switch-client", "-c", "/dev/pts/3", "-t", "%7"}}));
    EXPECT_EQ(render(withID, TmuxOperation::mouseMode(false)),
              (std::vector<Args>{{"set-option", "-t", "=build:", "mouse", "off"}}));
    EXPECT_EQ(render(withID, TmuxOperation::mouseMode(true)),
              (std::vector<Args>{{"set-option", "-t", "=build:", "mouse", "on"}}));
    // The search folders are joined with colons into one PATH setting, and every word after env is
    // quoted separately.
    EXPECT_EQ(render(withID, TmuxOperation::launchTool(plan)),
              typed("%7", "env 'PATH=/usr/bin:/bin' '/usr/bin/swift' 'test'"));

    EXPECT_EQ(TmuxCommandRenderer::readinessInvocation(byName)->arguments,
              (Args{"display-message", "-p", "-t", "=build:=main.1", "#{pane_current_command}"}));
}

// Every rendered form, run as is against tmux, with a window in another session named like the session.
TEST(TmuxRendererOnRealTmux, RenderedFormsAddressExactlyTheNamedSession) {
    // The three sessions are chosen to be mixed up easily: "other" has a window called "build",
    // and "builder" begins with "build".
    TmuxServer server;
    server.startSession("other", "build");  // a window named like the session below
    server.startSession("build", "main");
    server.startSession("builder", "main");
    const auto run = [&](const Args& arguments) { return server.tmux(arguments); };
    const TmuxPane buildMain = pane("build", "main", std::nullopt, std::nullopt);

    // observe-panes lists the session "build", not the window "build" of "other".
    const auto listing = run(render(buildMain, TmuxOperation::observePanes()).front());
    ASSERT_TRUE(listing.succeeded()) << listing.errorOutput;
    const TmuxPaneTopology topology = TmuxObservationParser::parsePanes(listing.output);
    ASSERT_EQ(topology.panes().size(), 1u);
    EXPECT_EQ(topology.panes()[0].pane.session().value(), "build");
    EXPECT_EQ(topology.panes()[0].pane.window().value(), "main");
    // A prefix of existing sessions names nothing.
    EXPECT_FALSE(run(render(pane("bu", "main", std::nullopt, std::nullopt), TmuxOperation::observePanes()).front()).succeeded());
    EXPECT_FALSE(run(render(pane("bu", "main", std::nullopt, std::nullopt), TmuxOperation::ensureSession()).front()).succeeded());
    EXPECT_TRUE(run(render(buildMain, TmuxOperation::ensureSession()).front()).succeeded());

    // ensure-session's new-session takes the bare name.
    const auto created = render(pane("fresh", "work", std::nullopt, std::nullopt), TmuxOperation::ensureSession());
    // The first list fails while the session is missing, the last creates it, and then the first
    // succeeds.
    EXPECT_FALSE(run(created.front()).succeeded());
    ASSERT_TRUE(run(created.back()).succeeded());
    EXPECT_TRUE(run(created.front()).succeeded());
    EXPECT_EQ(trimmed(server.tmuxOK({"display-message", "-p", "-t", "=fresh:=work", "#{session_name}:#{window_name}"})),
              "fresh:work");

    // new-window lands in "build" only.
    ASSERT_TRUE(run(render(pane("build", "second", std::nullopt, std::nullopt), TmuxOperation::newWindow()).front()).succeeded());
    EXPECT_EQ(server.tmuxOK({"list-windows", "-t", "=build:", "-F", "#{window_name}"}), "main\nsecond\n");
    EXPECT_EQ(server.tmuxOK({"list-windows", "-t", "=other:", "-F", "#{window_name}"}), "build\n");

    // mouse-mode sets the option on "build" only.
    ASSERT_TRUE(run(render(buildMain, TmuxOperation::mouseMode(true)).front()).succeeded());
    EXPECT_EQ(trimmed(server.tmuxOK({"show-options", "-t", "=build:", "-v", "mouse"})), "on");
    // "builder" has no setting of its own, so tmux prints nothing; a prefix match would have
    // reached it.
    EXPECT_EQ(trimmed(server.tmuxOK({"show-options", "-t", "=builder:", "mouse"})), "");
    ASSERT_TRUE(run(render(buildMain, TmuxOperation::mouseMode(false)).front()).succeeded());
    EXPECT_EQ(trimmed(server.tmuxOK({"show-options", "-t", "=build:", "-v", "mouse"})), "off");

    // new-pane splits the named window; pane targets by name and by index.
    ASSERT_TRUE(run(render(buildMain, TmuxOperation::newPane()).front()).succeeded());
    // The first split leaves panes 0 and 1, and splitting pane 1 by its index adds the third.
    ASSERT_TRUE(run(render(pane("build", "main", 1, std::nullopt), TmuxOperation::newPane()).front()).succeeded());
    EXPECT_EQ(server.tmuxOK({"list-panes", "-t", "=build:=main", "-F", "#{pane_index}"}), "0\n1\n2\n");
    // A pane index that does not exist, a window prefix and a session prefix must each fail,
    // rather than fall back to something near.
    EXPECT_FALSE(run(render(pane("build", "main", 9, std::nullopt), TmuxOperation::newPane()).front()).succeeded());
    EXPECT_FALSE(run(render(pane("build", "mai", std::nullopt, std::nullopt), TmuxOperation::newPane()).front()).succeeded());
    EXPECT_FALSE(run(render(pane("bu", "main", std::nullopt, std::nullopt), TmuxOperation::interrupt()).front()).succeeded());

    // Identity probe and capture by id.
    const std::string id = server.paneID("=build:=main.0");
    // A pane id is written as a percent sign and a number, so the first character is dropped
    // before the conversion.
    const std::int64_t number = std::stoll(id.substr(1));
    const TmuxPane exact = pane("build", "main", 0, number);
    const auto capture = render(exact, TmuxOperation::capturePane(TmuxCaptureLineLimit(200)));
    const auto identity = run(capture.front());
    ASSERT_TRUE(identity.succeeded());
    EXPECT_TRUE(TmuxObservationParser::matches(TmuxObservationParser::parsePaneIdentity(identity.output), exact));

    // Typed lines reach the shell literally and run.
    ASSERT_TRUE(server.waitForCommand(id, {"sh"}));
    // The pane shows typed-42 only if its shell has worked out the sum, so the echo of the typed
    // keys cannot satisfy the wait.
    for (const auto& arguments : render(exact, TmuxOperation::send("echo typed-$((6*7)) -n"))) {
        ASSERT_TRUE(run(arguments).succeeded());
    }
    EXPECT_TRUE(server.waitForText(id, "typed-42 -n"));
    const auto readiness = run(TmuxCommandRenderer::readinessInvocation(exact)->arguments);
    EXPECT_EQ(trimmed(readiness.output), "sh");

    // The blank in the folder name tests the quoting in a real shell. The file below .build
    // matches *.md too, so only pruning keeps it out of the result.
    const std::string folder = server.scratch() + "/my src";
    std::filesystem::create_directories(folder + "/.build/inner");
    harbinode::testing::writeWholeFile(folder + "/README.md", "x");
    harbinode::testing::writeWholeFile(folder + "/.build/inner/skipped.md", "x");
    for (const auto& arguments : render(exact, TmuxOperation::changeDirectory(folder))) ASSERT_TRUE(run(arguments).succeeded());
    for (const auto& arguments : render(exact, TmuxOperation::printWorkingDirectory())) ASSERT_TRUE(run(arguments).succeeded());
    EXPECT_TRUE(server.waitForPane(id, [&](const std::string& text) {
        // The line ends around the path pick out the output of pwd. In the typed cd command the
        // path stands between quotes.
        return text.find("\n" + folder + "\n") != std::string::npos;
    }));
    for (const auto& arguments : render(exact, TmuxOperation::findFiles(folder, "*.md"))) ASSERT_TRUE(run(arguments).succeeded());
    const auto found = server.waitForText(id, folder + "/README.md");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->find("skipped.md"), std::string::npos);
    // A root with a blank stays one word: nothing is deleted.
    for (const auto& arguments : render(exact, TmuxOperation::findFiles(folder + "/README.md -delete", "*.md"))) {
        ASSERT_TRUE(run(arguments).succeeded());
    }
    // The complaint shows that find took the path and " -delete" together as one name that does
    // not exist.
    EXPECT_TRUE(server.waitForText(id, "No such file or directory"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/README.md"));
    for (const auto& arguments : render(exact, TmuxOperation::changeDirectory("~"))) ASSERT_TRUE(run(arguments).succeeded());
    for (const auto& arguments : render(exact, TmuxOperation::printWorkingDirectory())) ASSERT_TRUE(run(arguments).succeeded());
    EXPECT_TRUE(server.waitForPane(id, [&](const std::string& text) {
        return text.find("\n" + server.home() + "\n") != std::string::npos;
    }));

    const ToolLaunchPlan plan("echo", "/bin/echo", {"/usr/bin", "/bin"}, {"launched-ok"}, AccessLevel::execute);
    for (const auto& arguments : render(exact, TmuxOperation::launchTool(plan))) ASSERT_TRUE(run(arguments).succeeded());
    EXPECT_TRUE(server.waitForText(id, "launched-ok"));

    // The capture keeps the lines typed above.
    const auto lines = run(capture.back());
    // This list was rendered before anything was typed. It can still be used, since it addresses
    // the pane by its id.
    ASSERT_TRUE(lines.succeeded());
    EXPECT_NE(lines.output.find("typed-42"), std::string::npos);

    // interrupt reaches the program in the pane.
    for (const auto& arguments : render(exact, TmuxOperation::send("sleep 30"))) ASSERT_TRUE(run(arguments).succeeded());
    // The interrupt must wait until sleep is in the foreground, or it would reach the shell
    // instead.
    ASSERT_TRUE(server.waitForCommand(id, {"sleep"}));
    ASSERT_TRUE(run(render(exact, TmuxOperation::interrupt()).front()).succeeded());
    EXPECT_TRUE(server.waitForCommand(id, {"sh"}));

    // A pane id of another session still resolves: the executor compares the identity probe's answer.
    const std::string foreign = server.paneID("=other:=build.0");
    const auto probe = run(TmuxCommandRenderer::identityInvocation(pane("build", "main", 0, std::stoll(foreign.substr(1)))).arguments);
    ASSERT_TRUE(probe.succeeded());
    // The request names build:main, but the id decides where tmux looks, so the answer names the
    // session that really owns the pane.
    EXPECT_EQ(TmuxObservationParser::parsePaneIdentity(probe.output).session().value(), "other");
}

// attach and focus need a client: one runs in a pane of a second, outer tmux server (its pseudo
// terminal), attached with the rendered form.
TEST(TmuxRendererOnRealTmux, AttachAndFocusForms) {
    TmuxServer server;
    server.startSession("build", "main");
    server.startSession("other", "build");
    const TmuxPane buildMain = pane("build", "main", std::nullopt, std::nullopt);
    const Args attach = render(buildMain, TmuxOperation::attach()).front();

    TmuxServer outer;
    // TMUX is removed because tmux refuses to attach from inside another tmux while it is set.
    // TMUX_TMPDIR leads the client to the first server's socket, and the size is given because a
    // detached session has no terminal to take it from.
    Args client = {"new-session", "-d", "-s", "client", "-x", "100", "-y", "30",
                   "env", "-u", "TMUX", "TMUX_TMPDIR=" + server.socketFolder(), server.wrapper()};
    client.insert(client.end(), attach.begin(), attach.end());
    outer.tmuxOK(client);

    std::string tty;
    // The client starts on its own inside the outer pane, so the first listings may be empty.
    // Polling every 50 milliseconds ends as soon as a terminal appears, or after 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tty.empty() && std::chrono::steady_clock::now() < deadline) {
        tty = trimmed(server.tmux({"list-clients", "-F", "#{client_tty}"}).output);
        if (tty.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(tty.empty());
    EXPECT_EQ(TmuxCommand(buildMain, TmuxOperation::focus(tty)).operation().client(), tty);
    // The whole listing is compared, which also shows that exactly one client is attached.
    EXPECT_EQ(trimmed(server.tmuxOK({"list-clients", "-F", "#{client_tty} #{session_name}"})), tty + " build");

    const std::string foreign = server.paneID("=other:=build.0");
    // Focusing by pane id moves the client into a different session from the one it was attached
    // to.
    const Args focus = render(pane("other", "build", 0, std::stoll(foreign.substr(1))), TmuxOperation::focus(tty)).front();
    EXPECT_TRUE(server.tmux(focus).succeeded());
    EXPECT_EQ(trimmed(server.tmuxOK({"list-clients", "-F", "#{client_tty} #{session_name}:#{window_name}"})),
              tty + " other:build");
    // The way back uses names only, so both kinds of target are tried with switch-client.
    const Args byName = render(buildMain, TmuxOperation::focus(tty)).front();
    EXPECT_TRUE(server.tmux(byName).succeeded());
    EXPECT_EQ(trimmed(server.tmuxOK({"list-clients", "-F", "#{client_tty} #{session_name}:#{window_name}"})),
              tty + " build:main");
    // An unknown client makes the call fail; tmux does not pick another one.
    EXPECT_FALSE(server.tmux(render(buildMain, TmuxOperation::focus("/dev/pts/999999")).front()).succeeded());
    // Detaching ends the attach command that runs in the outer pane.
    server.tmux({"detach-client", "-t", tty});
}

}  // namespace
}  // namespace harbinode
