/*
 * Checks the JSON form of NodePing and NodeEvent and the way NodeEventClient exchanges them over
 * HTTP. A ping travels as JSON text inside the payload of an ordinary event, the event is posted
 * with ISO dates, and the reply is decoded as another event. Building a ping normalises its
 * reason, while reading one from JSON keeps the given text. The client tests set the server's
 * answer before sending and inspect the recorded request afterwards.
 */
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "Support/HTTPTestServer.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::HTTPTestReply;
using testing::HTTPTestServer;

const SystemClock kClock;

// Dereferencing the parse result requires a well-formed literal, since an empty optional here
// would be undefined behaviour before any test runs.
const Uuid kNonce = *Uuid::parse("0F4C3A52-1111-4222-8333-944455556666");
const Uuid kEventID = *Uuid::parse("A0A0A0A0-1111-4222-8333-944455556666");

// Leaves transferID, role and talkback unset, so tests can see how absent optionals are written.
// The time has no fraction, which lets an event survive the ISO round trip and still compare
// equal.
NodeEvent sampleEvent() {
    NodeEvent event;
    event.id = kEventID;
    event.sender = NodeRole::worker;
    event.receiver = NodeRole::coordinator;
    event.kind = NodeEventKind::acknowledgement;
    event.payload = "done/ok";
    event.createdAt = *parseISO8601("2026-03-01T09:30:00Z");
    return event;
}

TEST(NodePing, NormalisesTheReason) {
    struct Case {
        std::string given;
        std::string expected;
    };
    // A reason made up of white space falls back to the default, but a reason with other text
    // keeps its surrounding spaces. Longer text is cut to 160 user-perceived characters: 170
    // accented letters of two code points each become 160 letters, that is 320 code points, and no
    // accent is parted from its letter.
    const std::vector<Case> cases = {
        {"", "Connectivity check"},
        {"   ", "Connectivity check"},
        {" \n\t ", "Connectivity check"},
        {"  check the build  ", "  check the build  "},
        {std::string(200, 'r'), std::string(160, 'r')},
        {std::string(160, 'r'), std::string(160, 'r')},
        // 170 e-acute written as e + combining accent: 160 characters kept, not 160 code points.
        {[] { std::string s; for (int i = 0; i < 170; ++i) s += "e\xCC\x81"; return s; }(),
         [] { std::string s; for (int i = 0; i < 160; ++i) s += "e\xCC\x81"; return s; }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodePing(kNonce, "mac-a", "mac-b", c.given).reason(), c.expected) << "given: " << c.given;
    }
}

TEST(NodePing, ReadsTheReasonExactlyOrItsDefault) {
    Json json = NodePing(kNonce, "mac-a", "mac-b", "why").toJson();
    EXPECT_EQ(writeJson(json), R"({"nonce":"0F4C3A52-1111-4222-8333-944455556666","sourceMacID":"mac-a","targetMacID":"mac-b","reason":"why"})");
    EXPECT_EQ(NodePing::fromJson(json), NodePing(kNonce, "mac-a", "mac-b", "why"));

    // A missing key and a null both give the default reason.
    json.erase("reason");
    EXPECT_EQ(NodePing::fromJson(json).reason(), "Connectivity check");
    json["reason"] = nullptr;
    EXPECT_EQ(NodePing::fromJson(json).reason(), "Connectivity check");
    // Present text is taken as it is when read: an empty reason stays empty and 300 characters are
    // not cut to 160. Applying the constructor's normalising here would change what the sender
    // wrote.
    json["reason"] = "";
    EXPECT_EQ(NodePing::fromJson(json).reason(), "");
    json["reason"] = std::string(300, 'z');
    EXPECT_EQ(NodePing::fromJson(json).reason().size(), 300u);

    // The other three fields have no default, so leaving out any of them is an error.
    for (const char* key : {"nonce", "sourceMacID", "targetMacID"}) {
        Json missing = NodePing(kNonce, "a", "b", "c").toJson();
        missing.erase(key);
        EXPECT_THROW(NodePing::fromJson(missing), JsonDecodeError) << key;
    }
}

TEST(NodeEvent, WritesAndReadsItsJSONForm) {
    NodeEvent event = sampleEvent();
    // The wire format escapes the slash in the payload, and the unset optionals are left out
    // instead of written as null.
    EXPECT_EQ(writeJson(event.toJson(DateForm::iso8601), kWireDefault),
              R"({"id":"A0A0A0A0-1111-4222-8333-944455556666","sender":"worker","receiver":"coordinator","kind":"acknowledgement","payload":"done\/ok","createdAt":"2026-03-01T09:30:00Z"})");
    EXPECT_EQ(NodeEvent::fromJson(event.toJson(DateForm::iso8601), DateForm::iso8601), event);

    event.transferID = kNonce;
    event.role = WorkRole::reviewer;
    event.talkback = TalkbackSignal::approvalRequired;
    const Json full = event.toJson(DateForm::iso8601);
    // Set optionals appear as strings, and the talkback value uses a hyphenated raw string unlike
    // its enumerator.
    EXPECT_EQ(full["transferID"], "0F4C3A52-1111-4222-8333-944455556666");
    EXPECT_EQ(full["role"], "reviewer");
    EXPECT_EQ(full["talkback"], "approval-required");
    EXPECT_EQ(NodeEvent::fromJson(full, DateForm::iso8601), event);

    // Nulls are never written by toJson, but reading accepts them as unset, so the result equals
    // the plain sample.
    Json nulls = sampleEvent().toJson(DateForm::iso8601);
    nulls["transferID"] = nullptr;
    nulls["role"] = nullptr;
    nulls["talkback"] = nullptr;
    EXPECT_EQ(NodeEvent::fromJson(nulls, DateForm::iso8601), sampleEvent());
}

TEST(NodeEvent, RefusesBadDocuments) {
    const Json good = sampleEvent().toJson(DateForm::iso8601);
    // Every change spoils one thing in an otherwise good document: unknown or wrongly cased enum
    // strings, wrong value types, a malformed id and missing required keys. An unknown value in an
    // optional field is refused as well, not dropped.
    std::vector<std::function<void(Json&)>> breakages = {
        [](Json& j) { j["kind"] = "pong"; },
        [](Json& j) { j["kind"] = "Ping"; },
        [](Json& j) { j["sender"] = "owner"; },
        [](Json& j) { j["role"] = "boss"; },
        [](Json& j) { j["talkback"] = "loud"; },
        [](Json& j) { j["createdAt"] = 1.5; },
        [](Json& j) { j["payload"] = 3; },
        [](Json& j) { j["id"] = "not-a-uuid"; },
        [](Json& j) { j.erase("payload"); },
        [](Json& j) { j.erase("createdAt"); },
        [](Json& j) { j.erase("receiver"); },
    };
    for (std::size_t i = 0; i < breakages.size(); ++i) {
        Json broken = good;
        breakages[i](broken);
        EXPECT_THROW(NodeEvent::fromJson(broken, DateForm::iso8601), JsonDecodeError) << "case " << i;
    }
    // A numeric date reads with the number form only.
    Json numeric = sampleEvent().toJson(DateForm::number);
    EXPECT_EQ(NodeEvent::fromJson(numeric, DateForm::number), sampleEvent());
}

TEST(NodeEventClient, PostsTheEventWithISODatesAndReadsTheReply) {
    HTTPTestServer server;
    server.answer(HTTPTestReply::ok(writeJson(sampleEvent().toJson(DateForm::iso8601))));
    NodeEvent event = sampleEvent();
    // The event sent differs from the scripted reply in id and kind, so returning the sent event
    // by mistake would fail the comparison.
    event.id = kNonce;
    event.kind = NodeEventKind::beepRequested;
    const NodeEvent reply = NodeEventClient(sharedHTTPClient(), kClock).send(event, server.url("/events/any"));
    EXPECT_EQ(reply, sampleEvent());

    const auto requests = server.requests();
    // An assertion, because the lines below index the first request and must not run on an empty
    // list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/events/any");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    const Json sent = parseJson(requests[0].body);
    EXPECT_EQ(sent["createdAt"], "2026-03-01T09:30:00Z");
    EXPECT_FALSE(sent.contains("talkback"));
    EXPECT_EQ(NodeEvent::fromJson(sent, DateForm::iso8601), event);
}

TEST(NodeEventClient, PingSendsAPingEventWhosePayloadIsThePing) {
    HTTPTestServer server;
    server.answer(HTTPTestReply::ok(writeJson(sampleEvent().toJson(DateForm::iso8601))));
    // The slash in the reason passes through two layers of JSON, since the payload is itself JSON
    // text within the event.
    const NodePing ping(kNonce, "mac-a", "mac-b", "path/check");
    EXPECT_EQ(NodeEventClient(sharedHTTPClient(), kClock).ping(ping, server.url("/")), sampleEvent());

    const Json sent = parseJson(server.requests().at(0).body);
    EXPECT_EQ(sent["kind"], "ping");
    EXPECT_EQ(sent["sender"], "coordinator");
    EXPECT_EQ(sent["receiver"], "worker");
    // ping() fills in the sender, receiver and talkback itself, as the ping carries none of them.
    EXPECT_EQ(sent["talkback"], "completed");
    EXPECT_FALSE(sent.contains("transferID"));
    EXPECT_FALSE(sent.contains("role"));
    // The time comes from the system clock, so the test can ask just for a readable ISO date and
    // not for a fixed value.
    EXPECT_TRUE(parseISO8601(sent["createdAt"].get<std::string>()).has_value());
    EXPECT_EQ(NodePing::fromJson(parseJson(sent["payload"].get<std::string>())), ping);
}

TEST(NodeEventClient, FailsOnBadReplies) {
    HTTPTestServer server;
    const std::string url = server.url("/");
    const std::string goodBody = writeJson(sampleEvent().toJson(DateForm::iso8601));

    // The body is a good event each time, so the status alone must cause the refusal. The 302 is
    // reported as a failure as well.
    for (int status : {401, 404, 500, 302}) {
        server.answer(HTTPTestReply::withStatus(status, goodBody));
        try {
            NodeEventClient(sharedHTTPClient(), kClock).send(sampleEvent(), url);
            // Reached when send() returns normally; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "status " << status;
        } catch (const NodeEventError& error) {
            EXPECT_STREQ(error.what(), "Mac event receiver returned an invalid response.");
        }
    }
    // 204 is a success status, so the failure moves on to decoding, where an empty body is not
    // JSON.
    server.answer(HTTPTestReply::withStatus(204));
    EXPECT_THROW(NodeEventClient(sharedHTTPClient(), kClock).send(sampleEvent(), url), JsonDecodeError);
    // The event is complete but its date is a number, which the client's ISO reading refuses.
    server.answer(HTTPTestReply::ok(writeJson(sampleEvent().toJson(DateForm::number))));
    EXPECT_THROW(NodeEventClient(sharedHTTPClient(), kClock).send(sampleEvent(), url), JsonDecodeError);

    server.answer(HTTPTestReply::silence());
    // A separate client with a 200 ms timeout, so the silent server does not hold up the run. The
    // failure has its own type, distinct from a bad status or a bad body.
    NodeEventClient quick(sharedHTTPClient(), kClock, std::chrono::milliseconds(200));
    EXPECT_THROW(quick.send(sampleEvent(), url), HTTPClientError);
}

}  // namespace
}  // namespace harbinode
