/*
 * Checks how a tmux pane is opened in a terminal: the stored names of the surfaces, the shell line
 * that attaches to a session, the JSON records and the HTTP call that carries them. paneIn
 * supplies the panes, except where a name has to arrive through JSON. The client tests talk to an
 * HTTPTestServer, whose reply must be set before open is called, because open returns the decoded
 * acknowledgement. The record tests and the client tests share one JSON form, so a changed key or
 * date form breaks both.
 */
#include "HarbinodeCore/Worker/TerminalSurface.hpp"
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"

#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "Support/HTTPTestServer.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// Wraps the index only when one is given. The last pane argument stays empty, and the JSON
// expected further down has no key for it.
TmuxPane paneIn(const std::string& session, const std::string& window = "main",
                std::optional<std::int64_t> index = std::nullopt) {
    return TmuxPane(TmuxSessionID(session), TmuxWindowID(window),
                    index ? std::optional<TmuxPaneIndex>(TmuxPaneIndex(*index)) : std::nullopt, std::nullopt);
}

TEST(TerminalSurface, RawValuesAreExactAndOrdered) {
    // Comparing whole vectors checks order and count as well as spelling, so adding or moving a
    // surface fails here.
    std::vector<std::string> raw;
    for (auto surface : allTerminalSurfaces()) raw.emplace_back(rawValue(surface));
    EXPECT_EQ(raw, (std::vector<std::string>{"system-terminal", "iterm2", "ghostty", "embedded"}));
    EXPECT_EQ(terminalSurfaceFromRaw("iterm2"), TerminalSurface::iTerm2);
    // Lookup is exact on case, and neither a shortened name nor an empty one falls back to some
    // default surface.
    for (const char* other : {"iTerm2", "ITERM2", "Iterm2", "iterm", "terminal", ""}) {
        EXPECT_FALSE(terminalSurfaceFromRaw(other).has_value()) << other;
    }
    // The JSON reader turns the same miss into an exception instead of an empty optional.
    EXPECT_THROW(terminalSurfaceFromJson(Json("iTerm2")), JsonDecodeError);
    EXPECT_EQ(terminalSurfaceFromJson(Json("ghostty")), TerminalSurface::ghostty);
}

// The executable's own folder leads PATH, followed by /usr/bin and /bin. The exec replaces the
// shell, so no shell is left waiting behind tmux.
TEST(TerminalAttachmentCommand, MatchesTheDocumentedLineByteForByte) {
    TerminalAttachmentCommand command("/opt/homebrew/bin/tmux", paneIn("build"));
    EXPECT_EQ(command.shellCommand(),
              "exec env 'PATH=/opt/homebrew/bin:/usr/bin:/bin' '/opt/homebrew/bin/tmux' 'attach-session' '-t' "
              "'build'");
}

// The folder is prepended without looking for repeats, so /usr/bin/tmux gives /usr/bin twice. For
// /tmux the folder must come out as / and not as an empty entry, which shells read as the current
// folder.
TEST(TerminalAttachmentCommand, SearchPathKeepsDuplicatesAndRootFolder) {
    EXPECT_EQ(TerminalAttachmentCommand("/usr/bin/tmux", paneIn("s")).shellCommand(),
              "exec env 'PATH=/usr/bin:/usr/bin:/bin' '/usr/bin/tmux' 'attach-session' '-t' 's'");
    EXPECT_EQ(TerminalAttachmentCommand("/tmux", paneIn("s")).shellCommand(),
              "exec env 'PATH=/:/usr/bin:/bin' '/tmux' 'attach-session' '-t' 's'");
    // A blank stays inside the single quotes.
    EXPECT_EQ(TerminalAttachmentCommand("/Applications/My Tools/tmux", paneIn("s")).shellCommand(),
              "exec env 'PATH=/Applications/My Tools:/usr/bin:/bin' '/Applications/My Tools/tmux' "
              "'attach-session' '-t' 's'");
}

// Both panes name session build but differ in window and index, and their commands still compare
// equal.
TEST(TerminalAttachmentCommand, OnlyTheSessionEntersTheCommand) {
    EXPECT_EQ(TerminalAttachmentCommand("/usr/bin/tmux", paneIn("build", "editor", 0)),
              TerminalAttachmentCommand("/usr/bin/tmux", paneIn("build", "logs", 3)));
}

TEST(TerminalAttachmentCommand, RefusesUnsafeExecutablesAndSessionNames) {
    // A bare name has no folder to put into PATH, and a single quote would end the quoted word
    // early. The dollar sign is refused even though single quotes would keep it literal.
    EXPECT_THROW(TerminalAttachmentCommand("tmux", paneIn("s")), RemotePaneError);
    EXPECT_THROW(TerminalAttachmentCommand("/usr/bin/tm'ux", paneIn("s")), RemotePaneError);
    EXPECT_THROW(TerminalAttachmentCommand("/usr/bin/$tmux", paneIn("s")), RemotePaneError);
    // Session names read from JSON are not checked by the pane's own rule; the plan stops them.
    for (const char* session : {"my session", "it's", "a\"b", "x;rm -rf ~"}) {
        Json pane = {{"session", {{"value", session}}}, {"window", {{"value", "w"}}}};
        EXPECT_THROW(TerminalAttachmentCommand("/usr/bin/tmux", TmuxPane::fromJson(pane)), RemotePaneError)
            << session;
    }
}

TEST(TerminalSurfaceRecords, RoundTripThroughJson) {
    TerminalSurfaceRequest request{TerminalSurface::iTerm2, paneIn("build", "main", 1), true, false};
    Json json = request.toJson();
    // The text is compared as a whole, so key order counts too, and the index is written as a
    // plain number while session and window are objects.
    EXPECT_EQ(writeJson(json), R"({"surface":"iterm2","pane":{"session":{"value":"build"},"window":{"value":"main"},)"
                               R"("index":1},"requiresOwnerApproval":true,"approved":false})");
    EXPECT_EQ(TerminalSurfaceRequest::fromJson(json), request);
    // A missing approved is an error and is not read as false.
    Json missing = json;
    missing.erase("approved");
    EXPECT_THROW(TerminalSurfaceRequest::fromJson(missing), JsonDecodeError);

    // The slash in the message is written as \/ in the JSON. The date counts seconds from
    // 2001-01-01 UTC: 9190 days of 86400 seconds plus 34200 seconds for 09:30 make 794050200.
    TerminalSurfaceAcknowledgement ack{TerminalSurface::ghostty, TmuxCommandState::blocked, "No/way", 794050200};
    Json ackJson = ack.toJson(DateForm::iso8601);
    EXPECT_EQ(writeJson(ackJson),
              R"({"surface":"ghostty","state":"blocked","message":"No\/way","createdAt":"2026-03-01T09:30:00Z"})");
    EXPECT_EQ(TerminalSurfaceAcknowledgement::fromJson(ackJson, DateForm::iso8601), ack);

    TerminalSurfacePreference preference{TerminalSurface::embedded, "owner"};
    EXPECT_EQ(TerminalSurfacePreference::fromJson(preference.toJson()), preference);
}

TEST(TerminalSurfaceClient, PostsIsoRequestAndReadsTheAcknowledgement) {
    testing::HTTPTestServer server;
    server.answer(testing::HTTPTestReply::ok(
        R"({"surface":"iterm2","state":"completed","message":"iTerm2 opened for the named tmux target.",)"
        R"("createdAt":"2026-03-01T09:30:00Z"})"));
    TerminalSurfaceRequest request{TerminalSurface::iTerm2, paneIn("build"), true, true};
    auto ack = TerminalSurfaceClient(sharedHTTPClient()).open(request, server.url("/terminal"));
    EXPECT_EQ(ack.state, TmuxCommandState::completed);
    EXPECT_EQ(ack.createdAt, 794050200);
    // Stops the test if no request came in, since front() on an empty list is undefined.
    ASSERT_TRUE(server.waitForRequests(1));
    auto recorded = server.requests().front();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, "/terminal");
    EXPECT_EQ(recorded.header("content-type"), "application/json");
    // Decoding the body and comparing records checks what was sent without depending on its exact
    // text.
    EXPECT_EQ(TerminalSurfaceRequest::fromJson(parseJson(recorded.body)), request);
}

TEST(TerminalSurfaceClient, FailsOnNumericDateAndOnServerError) {
    testing::HTTPTestServer server;
    // The number is the same moment as the ISO date above, but the client reads only the ISO form
    // from a reply.
    server.answer(testing::HTTPTestReply::ok(
        R"({"surface":"iterm2","state":"completed","message":"m","createdAt":794050200})"));
    TerminalSurfaceRequest request{TerminalSurface::iTerm2, paneIn("build"), false, false};
    EXPECT_THROW(TerminalSurfaceClient(sharedHTTPClient()).open(request, server.url("/terminal")), JsonDecodeError);
    // Set after the first call has ended, so only the second one meets it. The body lacks the
    // acknowledgement's keys as well, yet the expected error is the one for the failed status, not
    // for decoding.
    server.answer(testing::HTTPTestReply::withStatus(500, "{}"));
    EXPECT_THROW(TerminalSurfaceClient(sharedHTTPClient()).open(request, server.url("/terminal")), NodeEventError);
}

}  // namespace
}  // namespace harbinode
