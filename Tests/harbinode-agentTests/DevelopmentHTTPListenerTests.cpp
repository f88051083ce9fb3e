/*
 * Tests the agent's development HTTP listener layer by layer: header parsing, gathering a request
 * from pieces, building replies, routing, and last the whole over loopback TCP. The route tests
 * skip socket and parser: DevelopmentRoutes::send() hands a path and a body to a fresh listener
 * whose services are mostly fakes kept in the fixture, and the tests then read what those fakes
 * recorded. Served puts one listener behind a real TCP server on the same fixture, with the test
 * acting as the client.
 */
#include "harbinode-agent/DevelopmentHTTPListener.hpp"

#include "HarbinodePlatform/Network/TCPServer.hpp"
#include "Support/Fakes/RecordingURLOpener.hpp"
#include "Support/RawSocket.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace harbinode {
namespace {

using Step = DevelopmentHTTPRequestReader::Step;

// ---------------------------------------------------------------------------------------------
// Header rules

TEST(DevelopmentHTTPHeader, PathAndDeclaredLength) {
    struct Case {
        std::string header;
        std::string path;
        DevelopmentHTTPHeader::Length length;
        std::int64_t declared;
    };
    // declared also covers a header with no usable length, which then counts as 0. invalid is kept
    // for text that reads as a number but cannot be a size: negative, or too big for 64 bits.
    const auto ok = DevelopmentHTTPHeader::Length::declared;
    const auto bad = DevelopmentHTTPHeader::Length::invalid;
    // A tab splits no words, so in the /tabbed row the first word is POST, tab and /tabbed
    // together, and the path becomes HTTP/1.1. Around the length a tab does count as a blank. The
    // largest 64-bit value passes here, as the size limit is the reader's rule.
    const Case cases[] = {
        {"POST /tmux HTTP/1.1\r\nHost: x\r\nContent-Length: 5", "/tmux", ok, 5},
        {"GET /tmux HTTP/1.1\r\ncontent-length:5", "/tmux", ok, 5},
        {"POST /x HTTP/1.1\r\nCONTENT-LENGTH:\t 12 \t", "/x", ok, 12},
        {"POST /x HTTP/1.1\r\nContent-Length: +7", "/x", ok, 7},
        // A blank before the colon: not the header, so no length.
        {"POST /x HTTP/1.1\r\nContent-Length :5", "/x", ok, 0},
        {"POST /x HTTP/1.1\r\nX-Content-Length: 5", "/x", ok, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 5x", "/x", ok, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 5 5", "/x", ok, 0},
        {"POST /x HTTP/1.1\r\nContent-Length:", "/x", ok, 0},
        {"POST /x HTTP/1.1", "/x", ok, 0},
        // The first Content-Length line wins, even one that does not parse.
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", "/x", ok, 3},
        {"POST /x HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 9", "/x", ok, 0},
        // Negative, or beyond a 64-bit integer.
        {"POST /x HTTP/1.1\r\nContent-Length: -1", "/x", bad, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999", "/x", bad, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: -9223372036854775808", "/x", bad, 0},
        {"POST /x HTTP/1.1\r\nContent-Length: 9223372036854775807", "/x", ok, 9223372036854775807},
        // Only the second word of the request line counts; one word gives "/".
        {"POST", "/", ok, 0},
        {"POST\r\nContent-Length: 2", "/", ok, 2},
        {"  POST    /spaced   HTTP/1.1  ", "/spaced", ok, 0},
        {"POST /tmux?x HTTP/1.1", "/tmux?x", ok, 0},
        {"POST\t/tabbed HTTP/1.1", "HTTP/1.1", ok, 0},
        // Empty lines are dropped, so the request line is the first non-empty one.
        {"\r\n\n\rPOST /late HTTP/1.1", "/late", ok, 0},
        // The request line counts as a header line too.
        {"content-length: 4", "4", ok, 4},
        // A combining mark joins the blank, or the colon, into another character.
        {"POST \xCC\x81/x HTTP/1.1", "HTTP/1.1", ok, 0},
        {"POST /x HTTP/1.1\r\nContent-Length:\xCC\x81 5", "/x", ok, 0},
        // Invalid UTF-8 is read as the replacement character.
        {"POST /\xFF HTTP/1.1", "/\xEF\xBF\xBD", ok, 0},
    };
    for (const auto& c : cases) {
        auto header = parseDevelopmentHTTPHeader(c.header);
        EXPECT_EQ(header.path, c.path) << c.header;
        EXPECT_EQ(header.length, c.length) << c.header;
        if (c.length == ok) {
            EXPECT_EQ(header.declaredLength, c.declared) << c.header;
        }
    }
}

TEST(DevelopmentHTTPHeader, EveryKindOfLineBreakSeparatesLines) {
    // The last three are the UTF-8 forms of next line, line separator and paragraph separator.
    // Each must end the request line, or the length line would be missed and count as 0.
    for (std::string lineBreak : {"\n", "\r", "\r\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        auto header = parseDevelopmentHTTPHeader("POST /r HTTP/1.1" + lineBreak + "Content-Length: 3");
        EXPECT_EQ(header.path, "/r");
        EXPECT_EQ(header.declaredLength, 3) << "break of " << lineBreak.size() << " bytes";
    }
}

// ---------------------------------------------------------------------------------------------
// Gathering a request

TEST(DevelopmentHTTPRequestReader, GathersSplitHeaderAndBody) {
    const std::string request = "POST /tmux HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    DevelopmentHTTPRequestReader reader;
    // The request is 47 bytes long: 46 single-byte reads leave it unfinished and the last one
    // completes it. The two flags of receive() are the peer's end of sending and a failed read.
    for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        ASSERT_EQ(reader.receive(request.substr(i, 1), false, false), Step::needMore) << i;
    }
    ASSERT_EQ(reader.receive(request.substr(request.size() - 1), false, false), Step::complete);
    EXPECT_EQ(reader.request()->path, "/tmux");
    EXPECT_EQ(reader.request()->body, "hello");
}

TEST(DevelopmentHTTPRequestReader, IgnoresBytesAfterTheBody) {
    DevelopmentHTTPRequestReader reader;
    // The declared 2 takes {} and drops the rest. Without a length, as below, the body is empty
    // even though the same two bytes follow.
    ASSERT_EQ(reader.receive("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}garbage", false, false), Step::complete);
    EXPECT_EQ(reader.request()->body, "{}");
    DevelopmentHTTPRequestReader noLength;
    ASSERT_EQ(noLength.receive("GET / HTTP/1.1\r\n\r\n{}", false, false), Step::complete);
    EXPECT_EQ(noLength.request()->body, "");
}

TEST(DevelopmentHTTPRequestReader, CancelsWhenThePeerStopsEarly) {
    struct Case {
        std::string bytes;
        bool peerFinished;
        bool failed;
    };
    // Both ways of ending early are tried inside the header and inside the body, where 5 of the 10
    // declared bytes have come. A peer that finishes without sending anything is cancelled too.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nContent-Le", true, false},
        {"POST / HTTP/1.1\r\nContent-Le", false, true},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", true, false},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", false, true},
        {"", true, false},
    };
    for (const auto& c : cases) {
        DevelopmentHTTPRequestReader reader;
        EXPECT_EQ(reader.receive(c.bytes, c.peerFinished, c.failed), Step::cancel) << c.bytes;
    }
    // Already whole when the peer finishes: served.
    DevelopmentHTTPRequestReader whole;
    EXPECT_EQ(whole.receive("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", true, false), Step::complete);
}

TEST(DevelopmentHTTPRequestReader, RefusesBadLengthsAndOversizedRequests) {
    // No body byte is sent, so the refusal has to come from the declared length.
    // 9223372036854775807 parses, yet adding the header's size to it would overflow a signed
    // 64-bit sum. 4194304 is the whole 4 MiB limit, so the header's own bytes push it over.
    for (const char* length : {"-1", "-9999999999", "99999999999999999999", "9223372036854775807",
                               "18446744073709551615", "4194304"}) {
        DevelopmentHTTPRequestReader reader;
        EXPECT_EQ(reader.receive(std::string("POST / HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n", false,
                                 false),
                  Step::refuse)
            << length;
    }
    // The limit counts header and body together, inclusive.
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    DevelopmentHTTPRequestReader atLimit(head.size() + 10);
    EXPECT_EQ(atLimit.receive(head + std::string(10, 'x'), false, false), Step::complete);
    DevelopmentHTTPRequestReader overLimit(head.size() + 9);
    EXPECT_EQ(overLimit.receive(head, false, false), Step::refuse);

    // A header that never ends is refused once it passes the limit.
    DevelopmentHTTPRequestReader endless(1000);
    EXPECT_EQ(endless.receive(std::string(1000, 'a'), false, false), Step::needMore);
    EXPECT_EQ(endless.receive("a", false, false), Step::refuse);

    // The real limit: 4 MiB.
    DevelopmentHTTPRequestReader real;
    std::string chunk(kDevelopmentReadStepBytes, 'h');
    Step step = Step::needMore;
    std::size_t sent = 0;
    // The second condition ends the loop if the reader never refuses. The text holds no line
    // break, so the header cannot end and size alone decides.
    while (step == Step::needMore && sent <= kDevelopmentRequestLimitBytes + kDevelopmentReadStepBytes) {
        step = real.receive(chunk, false, false);
        sent += chunk.size();
    }
    EXPECT_EQ(step, Step::refuse);
    EXPECT_GT(sent, kDevelopmentRequestLimitBytes);
}

TEST(DevelopmentHTTPRequestReader, FindsASeparatorSplitAcrossReads) {
    DevelopmentHTTPRequestReader reader;
    // The four separator bytes arrive over three reads, and the third also carries the first body
    // byte. A search confined to the newest read would never find the separator.
    EXPECT_EQ(reader.receive("POST /e HTTP/1.1\r\nContent-Length: 2\r", false, false), Step::needMore);
    EXPECT_EQ(reader.receive("\n\r", false, false), Step::needMore);
    EXPECT_EQ(reader.receive("\n{", false, false), Step::needMore);
    EXPECT_EQ(reader.receive("}", false, false), Step::complete);
    EXPECT_EQ(reader.request()->body, "{}");
}

// ---------------------------------------------------------------------------------------------
// Replies and routes

TEST(DevelopmentHTTPReply, IsOneBlockWithConnectionClose) {
    EXPECT_EQ(developmentHTTPReply(kStatusOK, "{\"a\":1}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
              "{\"a\":1}");
    EXPECT_EQ(developmentBadRequestReply(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
              "close\r\n\r\n{}");
}

TEST(DevelopmentHTTPListener, BuildsTheITerm2ScriptText) {
    TerminalAttachmentCommand command("/usr/bin/tmux",
                                      TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), std::nullopt, std::nullopt));
    // PATH starts with tmux's own folder and goes on with /usr/bin:/bin, which is why /usr/bin
    // shows twice here. The window main is left out: the attach target is the session alone.
    EXPECT_EQ(iTerm2AttachmentScript(command),
              "tell application \"iTerm2\"\n    activate\n    create window with default profile command \"exec env "
              "'PATH=/usr/bin:/usr/bin:/bin' '/usr/bin/tmux' 'attach-session' '-t' 'build'\"\nend tell");
}

class RecordingSoundPlayer : public SoundPlayer {
public:
    // A served listener may play from another thread while the test reads, so recording and
    // reading both take the lock; sounds() gives back a copy.
    void play(std::string_view name) override {
        std::lock_guard lock(mutex);
        played.emplace_back(name);
    }
    std::vector<std::string> sounds() {
        std::lock_guard lock(mutex);
        return played;
    }
    std::mutex mutex;
    std::vector<std::string> played;
};

class RecordingTerminalLauncher : public TerminalLauncher {
public:
    TerminalLaunchResult launch(const std::string& shellCommand) override {
        // Recorded whatever result says, so a launch that was tried and failed can be told from
        // one that was refused beforehand.
        commands.push_back(shellCommand);
        return result;
    }
    TerminalLaunchResult result = TerminalLaunchResult::started;
    std::vector<std::string> commands;
};

struct Reply {
    std::string status;
    std::string body;
};

Reply parseReply(const std::optional<std::string>& reply) {
    // A connection closed without a reply gets a status no HTTP reply has, so a status check fails
    // with readable text.
    if (!reply) return {"(closed)", ""};
    return {testing::statusLine(*reply), testing::replyBody(*reply)};
}

// Keeps the fakes and the ledger as members and lends them to listeners by pointer, so what a
// request did stays readable after its listener is gone, and a listener must not outlive the
// fixture. The recorded lists grow across requests; a test with several cases clears them or
// counts the total.
class DevelopmentRoutes : public ::testing::Test {
protected:
    DevelopmentRoutes() {
        std::filesystem::create_directories(scratch.file("bin"));
        ledger = std::make_unique<PersistentTransferLedger>(scratch.file("home/.harbinode/transfers.json"));
    }

    DevelopmentHTTPListener listener(Environment environment = {}) {
        DevelopmentHTTPServices services;
        // Stands in for the tmux run. The hook comes first, so a test can hold the run open; then
        // the envelope is recorded and the preset acknowledgement returned. An unset hook is
        // skipped.
        services.executeTmux = [this](const TmuxCommandEnvelope& envelope) {
            if (whileExecuting) whileExecuting();
            executed.push_back(envelope);
            return acknowledgement;
        };
        services.transferLedger = ledger.get();
        services.urlOpener = &opener;
        services.terminalLauncher = &launcher;
        services.soundPlayer = &sounds;
        services.clock = &clock;
        services.environment = std::move(environment);
        return DevelopmentHTTPListener(std::move(services));
    }

    Reply send(const std::string& path, const std::string& body, Environment environment = {}) {
        // Each call builds a new listener, so what carries over between requests is what the
        // fixture holds.
        return parseReply(listener(std::move(environment)).respond(DevelopmentHTTPRequest{path, body}));
    }

    Environment environmentWithTmux(const std::string& folder) {
        std::filesystem::create_directories(folder);
        // An executable stub is enough for the search along PATH. The returned PATH holds this
        // folder alone, so a tmux installed on the machine is not picked up.
        testing::writeWholeFile(folder + "/tmux", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(folder + "/tmux", std::filesystem::perms::owner_all);
        return Environment{{"PATH", folder}};
    }

    static TmuxCommandEnvelope sampleEnvelope() {
        TmuxCommand command(TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(0), std::nullopt),
                            TmuxOperation::observePanes());
        TmuxCommandEnvelope envelope{Uuid::random(), "key-1", "mac-a", "mac-b", command,
                                     TmuxCommandState::approved, true, std::nullopt, std::nullopt, 794050200};
        return envelope;
    }

    static TransferRecord sampleTransfer(const std::string& key) {
        // Starts out as dispatched, so a stored succeeded shows that the listener changed it.
        return TransferRecord(Uuid::random(), key, std::nullopt, "mac-a", WorkRole::productManager, "mac-b",
                              WorkRole::builder, "swift-build-test", "build it", TransferStatus::dispatched, 1, true,
                              std::nullopt, 794050200, 794050200);
    }

    static std::string eventBody(NodeEventKind kind, const std::string& payload,
                                 std::optional<TalkbackSignal> talkback = std::nullopt,
                                 std::optional<Uuid> transferID = std::nullopt) {
        NodeEvent event;
        event.id = Uuid::random();
        event.sender = NodeRole::coordinator;
        event.receiver = NodeRole::worker;
        event.kind = kind;
        event.payload = payload;
        event.transferID = transferID;
        event.talkback = talkback;
        event.createdAt = 794050200;
        return writeJson(event.toJson(DateForm::iso8601));
    }

    testing::ScratchFolder scratch;
    std::unique_ptr<PersistentTransferLedger> ledger;
    RecordingSoundPlayer sounds;
    RecordingURLOpener opener;
    RecordingTerminalLauncher launcher;
    SystemClock clock;
    std::vector<TmuxCommandEnvelope> executed;
    TmuxCommandAcknowledgement acknowledgement;
    std::function<void()> whileExecuting;
};

TEST_F(DevelopmentRoutes, TmuxRunsTheEnvelopeAndSoundsBySignal) {
    struct Case {
        std::optional<TalkbackSignal> signal;
        std::vector<std::string> sounds;
    };
    // completed and no signal are both silent on this route. The event route differs: it plays
    // Glass for completed and picks other sounds for failed and attention.
    const Case cases[] = {
        {TalkbackSignal::failed, {"Basso"}},
        {TalkbackSignal::attention, {"Pop"}},
        {TalkbackSignal::approvalRequired, {"Pop"}},
        {TalkbackSignal::completed, {}},
        {std::nullopt, {}},
    };
    auto envelope = sampleEnvelope();
    for (const auto& c : cases) {
        sounds.played.clear();
        // The command is blocked, yet the HTTP status stays 200: the outcome of a command travels
        // in the body, and 400 is for bodies that do not decode.
        acknowledgement = TmuxCommandAcknowledgement{envelope.id, TmuxCommandState::blocked, c.signal, "no/way",
                                                     std::nullopt, 794050200};
        auto reply = send("/tmux", writeJson(envelope.toJson(DateForm::iso8601)));
        EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.body, writeJson(acknowledgement.toJson(DateForm::iso8601)));
        EXPECT_NE(reply.body.find("\"2026-03-01T09:30:00Z\""), std::string::npos) << reply.body;
        EXPECT_EQ(sounds.sounds(), c.sounds);
    }
    // executed is not cleared between cases, so five cases leave five envelopes. The first must
    // equal the one sent, which shows that decoding kept its fields.
    ASSERT_EQ(executed.size(), std::size(cases));
    EXPECT_EQ(executed.front(), envelope);
}

TEST_F(DevelopmentRoutes, BodiesThatDoNotDecodeGet400) {
    auto envelope = sampleEnvelope();
    // The first form is a whole envelope that fails on its dates alone. The second would be
    // accepted on /tmux; the rows cut off its last brace or send it to another path.
    const std::string numericDates = writeJson(envelope.toJson(DateForm::number));
    const std::string isoEnvelope = writeJson(envelope.toJson(DateForm::iso8601));
    struct Case {
        const char* path;
        std::string body;
    };
    // The two rows with a URL carry the owner's approval, so it is the URL that fails: a mailto
    // scheme, and a blank in the host. /tmux?x is not taken as /tmux, so a good envelope is
    // refused there.
    const Case cases[] = {
        {"/tmux", ""},
        {"/tmux", numericDates},
        {"/tmux", isoEnvelope.substr(0, isoEnvelope.size() - 1)},
        {"/terminal", "{}"},
        {"/terminal", R"({"surface":"iTerm2","pane":{"session":{"value":"s"},"window":{"value":"w"}},)"
                      R"("requiresOwnerApproval":false,"approved":false})"},
        {"/resource-open", R"({"url":"mailto:a@b.c","ownerApproved":true})"},
        {"/resource-open", R"({"url":"https://a b","ownerApproved":true})"},
        {"/resource-open", "not json"},
        {"/", ""},
        {"/", isoEnvelope},
        {"/tmux?x", isoEnvelope},
        {"/event", eventBody(NodeEventKind::ping, "x").replace(0, 1, "[")},
    };
    for (const auto& c : cases) {
        auto reply = send(c.path, c.body);
        EXPECT_EQ(reply.status, "HTTP/1.1 400 Bad Request") << c.path << " " << c.body;
        EXPECT_EQ(reply.body, "{}");
    }
    EXPECT_TRUE(executed.empty());
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(DevelopmentRoutes, TerminalDecidesInOrder) {
    const Environment withTmux = environmentWithTmux(scratch.file("bin"));
    // The folder name holds a single quote. The stub in it exists and is executable, yet the
    // listener reports tmux as unresolved; in a launched command this path would stand between
    // single quotes.
    const Environment unsafeTmux = environmentWithTmux(scratch.file("it's"));
    auto request = [](const char* surface, bool needsApproval, bool approved, const char* session = "build") {
        return std::string(R"({"surface":")") + surface + R"(","pane":{"session":{"value":")" + session +
               R"("},"window":{"value":"main"},"index":0},"requiresOwnerApproval":)" + (needsApproval ? "true" : "false") +
               R"(,"approved":)" + (approved ? "true" : "false") + "}";
    };
    struct Case {
        std::string body;
        Environment environment;
        TerminalLaunchResult launch;
        const char* state;
        const char* message;
        bool launched;
    };
    const auto started = TerminalLaunchResult::started;
    // The refused rows cover a missing approval, two other surfaces, no tmux on PATH, a quote in
    // tmux's folder and a session name with a blank; the last three share one message. notFound
    // and failed come from the launcher itself, so there launched is true although the request
    // fails.
    const Case cases[] = {
        {request("iterm2", true, false), withTmux, started, "blocked", "Owner approval is required.", false},
        {request("ghostty", true, true), withTmux, started, "blocked",
         "This worker currently exposes iTerm2 attachment only.", false},
        {request("system-terminal", false, false), withTmux, started, "blocked",
         "This worker currently exposes iTerm2 attachment only.", false},
        {request("iterm2", true, true), Environment{{"PATH", scratch.file("empty")}}, started, "failed",
         "The installed tmux runtime could not be resolved.", false},
        {request("iterm2", true, true), unsafeTmux, started, "failed",
         "The installed tmux runtime could not be resolved.", false},
        {request("iterm2", true, true, "a b"), withTmux, started, "failed",
         "The installed tmux runtime could not be resolved.", false},
        {request("iterm2", true, true), withTmux, TerminalLaunchResult::notFound, "failed",
         "Could not create the iTerm2 Apple Events request.", true},
        {request("iterm2", true, true), withTmux, TerminalLaunchResult::failed, "failed",
         "macOS denied the iTerm2 automation request.", true},
        {request("iterm2", true, true), withTmux, started, "completed", "iTerm2 opened for the named tmux target.", true},
        // Needing no approval, the attachment is attempted without one.
        {request("iterm2", false, false), withTmux, started, "completed", "iTerm2 opened for the named tmux target.",
         true},
    };
    for (const auto& c : cases) {
        launcher.commands.clear();
        launcher.result = c.launch;
        auto reply = send("/terminal", c.body, c.environment);
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK") << c.body;
        auto ack = TerminalSurfaceAcknowledgement::fromJson(parseJson(reply.body), DateForm::iso8601);
        EXPECT_EQ(rawValue(ack.state), c.state) << c.body;
        EXPECT_EQ(ack.message, c.message) << c.body;
        EXPECT_EQ(ack.surface, TerminalSurfaceRequest::fromJson(parseJson(c.body)).surface);
        EXPECT_NEAR(ack.createdAt, nowTimestamp(), 5);
        EXPECT_EQ(launcher.commands.size(), c.launched ? 1u : 0u) << c.body;
        // The EXPECT_EQ above does not stop the test, so front() is guarded against an empty list.
        if (c.launched && !launcher.commands.empty()) {
            EXPECT_EQ(launcher.commands.front(), "exec env 'PATH=" + scratch.file("bin") + ":/usr/bin:/bin' '" +
                                                     scratch.file("bin") + "/tmux' 'attach-session' '-t' 'build'");
        }
    }
}

TEST_F(DevelopmentRoutes, ResourceOpenAnswersWithAReceipt) {
    // \/ is JSON's escaped slash and must reach the opener as a plain one. Unlike the
    // acknowledgements of the other routes, this receipt carries its date as a number.
    auto reply = send("/resource-open", R"({"url":"https:\/\/example.com\/a?b=1","ownerApproved":true})");
    ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
    auto receipt = ResourceOpenReceipt::fromJson(parseJson(reply.body), DateForm::number);
    EXPECT_TRUE(receipt.opened);
    EXPECT_EQ(receipt.message, "Opened by macOS.");
    EXPECT_EQ(opener.opened, std::vector<std::string>{"https://example.com/a?b=1"});

    // Leaving ownerApproved out counts as no approval. The answer is still 200 with a receipt, and
    // opener.opened stays at the one URL from before.
    reply = send("/resource-open", R"({"url":"https:\/\/example.com"})");
    ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
    receipt = ResourceOpenReceipt::fromJson(parseJson(reply.body), DateForm::number);
    EXPECT_FALSE(receipt.opened);
    EXPECT_EQ(receipt.url, "https://example.com");
    EXPECT_EQ(receipt.message, "Owner approval is required before opening this resource.");
    EXPECT_NEAR(receipt.completedAt, nowTimestamp(), 5);
    EXPECT_EQ(opener.opened.size(), 1u);

    opener.accept = false;
    reply = send("/resource-open", R"({"url":"https:\/\/example.com","ownerApproved":true})");
    receipt = ResourceOpenReceipt::fromJson(parseJson(reply.body), DateForm::number);
    EXPECT_FALSE(receipt.opened);
    EXPECT_EQ(receipt.message, "macOS could not open the requested resource.");
}

TEST_F(DevelopmentRoutes, EventsAreAcknowledgedWithSounds) {
    struct Case {
        NodeEventKind kind;
        std::optional<TalkbackSignal> talkback;
        const char* payload;
        std::vector<std::string> sounds;
    };
    // A ping is answered pong, the other kinds here with received: and the kind's name. The sound
    // follows the talkback signal, not the kind. The work-completed row carries {}, which is no
    // transfer record, and is acknowledged all the same.
    const Case cases[] = {
        {NodeEventKind::ping, TalkbackSignal::completed, "pong", {"Glass"}},
        {NodeEventKind::helloFromMacA, TalkbackSignal::attention, "received:hello-from-mac-a", {"Basso"}},
        {NodeEventKind::beepRequested, TalkbackSignal::approvalRequired, "received:beep-requested", {"Pop"}},
        {NodeEventKind::acknowledgement, TalkbackSignal::failed, "received:acknowledgement", {"Sosumi"}},
        {NodeEventKind::workCompleted, std::nullopt, "received:work-completed", {}},
    };
    for (const auto& c : cases) {
        sounds.played.clear();
        auto transfer = Uuid::random();
        auto reply = send("/", eventBody(c.kind, "{}", c.talkback, transfer));
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
        auto ack = NodeEvent::fromJson(parseJson(reply.body), DateForm::iso8601);
        EXPECT_EQ(ack.payload, c.payload);
        EXPECT_EQ(ack.sender, NodeRole::worker);
        EXPECT_EQ(ack.receiver, NodeRole::coordinator);
        EXPECT_EQ(ack.kind, NodeEventKind::acknowledgement);
        EXPECT_EQ(ack.role, WorkRole::builder);
        EXPECT_EQ(ack.talkback, c.talkback);
        EXPECT_EQ(ack.transferID, transfer);
        EXPECT_NEAR(ack.createdAt, nowTimestamp(), 5);
        EXPECT_EQ(sounds.sounds(), c.sounds);
    }
}

TEST_F(DevelopmentRoutes, WorkCompletedMarksTheTransferSucceeded) {
    const std::string file = scratch.file("home/.harbinode/transfers.json");
    auto record = sampleTransfer("transfer-1");
    const std::string payload = writeJson(record.toJson(DateForm::iso8601));
    // The second round reports the same transfer in a new event. The ledger must still hold one
    // record, so a repeated report does not add another.
    for (int round = 0; round < 2; ++round) {
        auto reply = send("/anything", eventBody(NodeEventKind::workCompleted, payload));
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(NodeEvent::fromJson(parseJson(reply.body), DateForm::iso8601).payload, "received:work-completed");
        auto stored = parseJson(testing::readWholeFile(file));
        ASSERT_EQ(stored.size(), 1u) << round;
        auto read = TransferRecord::fromJson(stored[0], DateForm::iso8601);
        EXPECT_EQ(read.idempotencyKey(), "transfer-1");
        EXPECT_EQ(read.status(), TransferStatus::succeeded);
        EXPECT_EQ(read.id(), record.id());
    }
    // The file is compared byte for byte: a payload that does not decode gets the same answer as a
    // good one but leaves the ledger as it was. Dates as numbers count as undecodable here.
    const std::string before = testing::readWholeFile(file);
    for (const std::string& bad : {std::string("not json"), writeJson(record.toJson(DateForm::number))}) {
        auto reply = send("/", eventBody(NodeEventKind::workCompleted, bad));
        ASSERT_EQ(reply.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(NodeEvent::fromJson(parseJson(reply.body), DateForm::iso8601).payload, "received:work-completed");
        EXPECT_EQ(testing::readWholeFile(file), before);
    }
    // A transfer record in another kind of event is not stored.
    send("/", eventBody(NodeEventKind::helloFromMacA, writeJson(sampleTransfer("other").toJson(DateForm::iso8601))));
    EXPECT_EQ(testing::readWholeFile(file), before);
}

// ---------------------------------------------------------------------------------------------
// Served over TCP on the loopback interface

class Served : public DevelopmentRoutes {
protected:
    void serve() {
        // The server works on *service, so the listener has to stay alive as long as it runs. Port
        // 0 lets the system choose a free port, which server->port() then tells.
        service = std::make_unique<DevelopmentHTTPListener>(listener());
        server = makeDevelopmentHTTPServer(*service, 0, true);
        server->start();
    }
    ~Served() override {
        // This body runs before the base's members are destroyed, so the server stops while the
        // fakes it calls still exist. It is null if serve() was not called.
        if (server) server->stop();
    }

    std::unique_ptr<DevelopmentHTTPListener> service;
    std::unique_ptr<TCPServer> server;
};

TEST_F(Served, AnswersOnceAndClosesAndServesConnectionsAtTheSameTime) {
    serve();
    const auto port = server->port();
    auto socket = testing::RawSocket::connect(port);
    const std::string request = testing::postRequest("/", eventBody(NodeEventKind::ping, "{}"));
    // Header split over several writes.
    for (std::size_t i = 0; i < request.size(); i += 7) {
        ASSERT_TRUE(socket.send(request.substr(i, 7)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The test has not ended its own side, so a complete read to the end shows that the listener
    // closed the connection.
    auto reply = socket.readToEnd();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::statusLine(*reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(NodeEvent::fromJson(parseJson(testing::replyBody(*reply)), DateForm::iso8601).payload, "pong");

    // Peer that gives up before the separator: closed without a reply.
    auto early = testing::RawSocket::connect(port);
    early.send("POST / HTTP/1.1\r\nContent-Length: 2\r\n");
    early.finishSending();
    EXPECT_TRUE(early.closedWithoutReply());

    // An incomplete request on one connection does not block another one.
    auto waiting = testing::RawSocket::connect(port);
    // One of 100 body bytes has come and the socket stays open, so this request is pending while
    // the next one is served.
    waiting.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    auto other = testing::requestReply(port, request);
    ASSERT_TRUE(other);
    EXPECT_EQ(testing::statusLine(*other), "HTTP/1.1 200 OK");
}

TEST_F(Served, ASlowTmuxRunDoesNotHoldUpOtherRequests) {
    // Two signals order the threads: entered tells the test that the tmux run has begun, and
    // released lets that run end.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    whileExecuting = [&] {
        // A promise can be set once, so this hook fits a single /tmux request. The 20 s bound
        // below frees the run if no release comes, for example when the quick request is stuck
        // behind it.
        entered.set_value();
        released.wait_for(std::chrono::seconds(20));
    };
    serve();
    const auto port = server->port();
    auto envelope = sampleEnvelope();
    acknowledgement = TmuxCommandAcknowledgement{envelope.id, TmuxCommandState::completed, std::nullopt, "done",
                                                 std::nullopt, 794050200};
    auto slow = testing::RawSocket::connect(port);
    slow.send(testing::postRequest("/tmux", writeJson(envelope.toJson(DateForm::iso8601))));
    // Without this wait the quick request could be served before the slow run starts, and the test
    // would prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    auto quick = testing::requestReply(port, testing::postRequest("/", eventBody(NodeEventKind::ping, "{}")));
    ASSERT_TRUE(quick);
    EXPECT_EQ(testing::statusLine(*quick), "HTTP/1.1 200 OK");
    // Released after the quick reply, which therefore came while the tmux run was still held.
    release.set_value();
    auto reply = slow.readToEnd();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::replyBody(*reply), writeJson(acknowledgement.toJson(DateForm::iso8601)));
}

TEST_F(Served, OversizedRequestGets400AndIsClosed) {
    serve();
    auto socket = testing::RawSocket::connect(server->port());
    // A run of one letter never ends a header, and it passes the limit by two read steps, so the
    // refusal comes from size alone.
    std::string big(kDevelopmentRequestLimitBytes + 2 * kDevelopmentReadStepBytes, 'a');
    socket.send(big);  // may stop early once the listener has answered
    auto reply = socket.readToEnd();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, developmentBadRequestReply());
}

}  // namespace
}  // namespace harbinode
