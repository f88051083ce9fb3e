/*
 * Runs the envelope client against a test HTTP server: it posts a signed command envelope and
 * reads the acknowledgement from the reply. Each test sets the server's reply before calling
 * send(), then checks the returned acknowledgement, the error type or the recorded requests. A bad
 * status or an oversized reply gives NodeEventError, an unreadable body JsonDecodeError, and a
 * transport problem HTTPClientError. All tests share one envelope, which is built on first use.
 */
#include "HarbinodeCore/Tmux/TmuxEnvelopeClient.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"
#include "Support/HTTPTestServer.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::HTTPTestReply;
using testing::HTTPTestServer;

// Used for the envelope and the acknowledgements; it has no fraction of a second, so the ISO text
// loses nothing on the way back.
const Timestamp kCreated = *parseISO8601("2026-12-16T12:00:00Z");

// Derives the approval request from the very command that goes into the envelope, and gives ledger
// and envelope the same two node names, so approval and contents agree.
TmuxCommandEnvelope makeEnvelope() {
    const TmuxPane pane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(0), std::nullopt);
    const TmuxCommand command(pane, TmuxOperation::changeDirectory("/tmp/src"));
    CapabilityApprovalLedger ledger;
    // The key is new on every call, so two envelopes made here carry different signatures.
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
    const CapabilityApproval approval =
        ledger.issue(tmuxCapabilityRequest(command, false), "mac-a", "mac-b", kCreated, 300);
    return TmuxCommandEnvelope{*Uuid::parse("11111111-2222-4333-8444-555555555555"),
                               "tmux-test",
                               "mac-a",
                               "mac-b",
                               command,
                               TmuxCommandState::approved,
                               true,
                               std::nullopt,
                               signer.sign(approval),
                               kCreated};
}

const TmuxCommandEnvelope& sampleEnvelope() {
    // Built once and kept, because a second envelope would have another signature and no longer
    // equal the one that was posted.
    static const TmuxCommandEnvelope envelope = makeEnvelope();
    return envelope;
}

// Takes over the envelope's id, so the reply refers to the command that was sent.
TmuxCommandAcknowledgement acknowledgement(TmuxCommandState state, std::string message) {
    return TmuxCommandAcknowledgement{sampleEnvelope().id, state, TalkbackSignal::attention, std::move(message),
                                      std::nullopt, kCreated};
}

// Uses ISO dates, the form the client expects; the last test shows that numeric dates are refused.
std::string body(const TmuxCommandAcknowledgement& ack) { return writeJson(ack.toJson(DateForm::iso8601)); }

TEST(TmuxEnvelopeClient, PostsTheEnvelopeWithISODatesAndReturnsABlockedAcknowledgement) {
    HTTPTestServer server;
    const auto blocked = acknowledgement(TmuxCommandState::blocked, "Owner approval is required.");
    server.answer(HTTPTestReply::ok(body(blocked)));
    // Blocked is a regular answer, so it is returned to the caller and not thrown.
    EXPECT_EQ(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), server.url("/tmux")), blocked);

    const auto requests = server.requests();
    // Guards the access to requests[0] and shows that the envelope was posted only once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/tmux");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // With an Expect header, a client may hold back the body while it waits for an interim reply.
    EXPECT_FALSE(requests[0].header("expect").has_value());
    // Compares the body as text, so key order and escaping are covered as well as the values.
    EXPECT_EQ(requests[0].body, writeJson(sampleEnvelope().toJson(DateForm::iso8601), kWireDefault));
    const Json sent = parseJson(requests[0].body);
    EXPECT_EQ(sent["createdAt"], "2026-12-16T12:00:00Z");
    EXPECT_NE(requests[0].body.find("\\/tmp\\/src"), std::string::npos) << "slashes are escaped";
    EXPECT_EQ(TmuxCommandEnvelope::fromJson(sent, DateForm::iso8601), sampleEnvelope());
}

TEST(TmuxEnvelopeClient, AcceptsOnlyTwoHundredsAndNotRedirects) {
    HTTPTestServer server;
    const std::string url = server.url("/tmux");
    const auto completed = acknowledgement(TmuxCommandState::completed, "done");

    for (int status : {200, 201, 202, 299}) {
        server.answer(HTTPTestReply::withStatus(status, body(completed)));
        EXPECT_EQ(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), completed) << status;
    }
    // HTTP gives a 204 no body, so there is no acknowledgement to read.
    server.answer(HTTPTestReply::withStatus(204, body(completed)));
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), JsonDecodeError);

    // The body is a valid acknowledgement each time, so only the status can cause the error.
    for (int status : {400, 404, 500, 301, 302, 307}) {
        HTTPTestReply reply = HTTPTestReply::withStatus(status, body(completed));
        // Points to another path on the same server, so a followed redirect would be recorded as
        // /elsewhere and caught by the final loop.
        reply.headers.emplace_back("Location", server.url("/elsewhere"));
        server.answer(reply);
        EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), NodeEventError) << status;
    }
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/tmux");
}

TEST(TmuxEnvelopeClient, RefusesAReplyOverTheEnvelopeLimitBeforeReadingIt) {
    HTTPTestServer server;
    const std::string url = server.url("/tmux");
    std::string exact = body(acknowledgement(TmuxCommandState::completed, "done"));
    // JSON allows trailing blanks, so padding brings the body to exactly the limit while it stays
    // readable.
    exact.append(kMaximumEnvelopeReplyBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 131072u);
    server.answer(HTTPTestReply::ok(exact));
    EXPECT_EQ(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url).state, TmuxCommandState::completed);

    // One blank more makes 131073 bytes of still valid JSON, so size is the only reason to refuse
    // it.
    server.answer(HTTPTestReply::ok(exact + " "));
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), NodeEventError);
    server.answer(HTTPTestReply::ok(std::string(131073, 'x')));  // would be a JSON error if it were read
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), NodeEventError);
}

TEST(TmuxEnvelopeClient, PassesReaderAndTransportErrorsOn) {
    HTTPTestServer server;
    const std::string url = server.url("/tmux");
    // Everything but the date form is valid here.
    server.answer(HTTPTestReply::ok(writeJson(acknowledgement(TmuxCommandState::completed, "x").toJson(DateForm::number))));
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), JsonDecodeError);
    server.answer(HTTPTestReply::ok("{}"));
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), url), JsonDecodeError);

    server.answer(HTTPTestReply::silence());
    // The steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    try {
        TmuxEnvelopeClient(sharedHTTPClient(), std::chrono::milliseconds(300)).send(sampleEnvelope(), url);
        // Reached only if send() returns despite the silent server.
        FAIL() << "no timeout";
    } catch (const HTTPClientError& error) {
        EXPECT_EQ(error.kind(), HTTPClientError::Kind::timedOut);
    }
    // The wide margin over 300 milliseconds tolerates a slow machine but still shows that the
    // given timeout was used.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // An unsupported scheme is reported as a client error, not as a bad reply.
    EXPECT_THROW(TmuxEnvelopeClient(sharedHTTPClient()).send(sampleEnvelope(), "ftp://127.0.0.1/tmux"), HTTPClientError);
}

}  // namespace
}  // namespace harbinode
