/*
 * Exercises JSONHTTPTransport against a test server that gives scripted replies. Each exchange
 * sets the answer first, then posts a Stamp or a bare JSON object, and finally checks the decoded
 * reply, the recorded request or the type of exception. Status and size failures surface as
 * NodeEventError, unreadable bodies as JsonDecodeError and a missing reply as HTTPClientError.
 */
#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"
#include "Support/HTTPTestServer.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::HTTPTestReply;
using testing::HTTPTestServer;

// A record with a date, carried in the coders' default (numeric) form.
struct Stamp {
    std::string url;
    Timestamp at = 0;

    Json toJson(DateForm form) const { return Json{{"url", url}, {"at", encodeDate(at, form)}}; }
    static Stamp fromJson(const Json& json, DateForm form) {
        return Stamp{requireString(json, "url"), requireDate(json, "at", form)};
    }
};

TEST(JSONHTTPTransport, PostsWithNumericDatesAndEscapedSlashes) {
    HTTPTestServer server;
    // The reply escapes its slashes too, so decoding must undo them. 60.25 and 0.25 are exact in
    // binary, which lets the dates be compared with plain equality.
    server.answer(HTTPTestReply::ok(R"({"url":"https:\/\/b","at":60.25})"));
    const Stamp reply = JSONHTTPTransport(sharedHTTPClient()).post<Stamp>(Stamp{"https://a/x", 0.25}, server.url("/resource-open"));
    EXPECT_EQ(reply.url, "https://b");
    EXPECT_EQ(reply.at, 60.25);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/resource-open");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"url":"https:\/\/a\/x","at":0.25})");
}

TEST(JSONHTTPTransport, AcceptsOnlyTwoHundredsAndDecodesStrictly) {
    HTTPTestServer server;
    const std::string url = server.url("/");
    // The body would decode well, so the status alone causes each failure. 302 counts as a failure
    // like the rest.
    for (int status : {300, 302, 400, 404, 500}) {
        server.answer(HTTPTestReply::withStatus(status, R"({"url":"x","at":1})"));
        EXPECT_THROW(JSONHTTPTransport(sharedHTTPClient()).post<Stamp>(Stamp{"a", 1}, url), NodeEventError) << status;
    }
    // 299 is the top of the accepted range.
    server.answer(HTTPTestReply::withStatus(299, R"({"url":"x","at":1})"));
    EXPECT_EQ(JSONHTTPTransport(sharedHTTPClient()).post<Stamp>(Stamp{"a", 1}, url).url, "x");
    // ISO text is refused here because the transport reads dates in numeric form.
    server.answer(HTTPTestReply::ok(R"({"url":"x","at":"2001-01-01T00:00:01Z"})"));
    EXPECT_THROW(JSONHTTPTransport(sharedHTTPClient()).post<Stamp>(Stamp{"a", 1}, url), JsonDecodeError);
    server.answer(HTTPTestReply::ok("not json"));
    EXPECT_THROW(JSONHTTPTransport(sharedHTTPClient()).postJSON(Json::object(), url), JsonDecodeError);
    // One byte over the limit fails with NodeEventError, not JsonDecodeError, although a body of
    // spaces is no JSON document either.
    server.answer(HTTPTestReply::ok(std::string(kMaximumJSONReplyBytes + 1, ' ')));
    EXPECT_THROW(JSONHTTPTransport(sharedHTTPClient()).postJSON(Json::object(), url), NodeEventError);
    server.answer(HTTPTestReply::silence());
    // The 200 ms timeout keeps the test short, as the server never answers.
    EXPECT_THROW(JSONHTTPTransport(sharedHTTPClient(), std::chrono::milliseconds(200)).postJSON(Json::object(), url),
                 HTTPClientError);
}

}  // namespace
}  // namespace harbinode
