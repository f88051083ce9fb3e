/*
 * Runs the curl-based HTTP client against a local test server that is given its replies in advance
 * and records the requests it gets. A test usually sets the reply, posts, and then compares both
 * the client's result and the server's record, since some faults, such as a followed redirect,
 * show only in the record. HTTP error statuses come back as ordinary responses, while time-outs,
 * bad URLs and refused connections are thrown as HTTPClientError, which failureKind() turns into a
 * value to compare.
 */
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "Support/HTTPTestServer.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using testing::HTTPTestReply;
using testing::HTTPTestServer;

// Leaves the time-out and the body limit at their defaults; tests that depend on either set it on
// the returned request.
HTTPRequest postTo(const std::string& url, std::string body = "{\"a\":1}") {
    HTTPRequest request;
    request.url = url;
    request.body = std::move(body);
    return request;
}

// Uses a new client for each call, so no connection is carried over from an earlier one. A post
// that succeeds is recorded as a test failure, and the kind returned after that only satisfies the
// signature.
HTTPClientError::Kind failureKind(const HTTPRequest& request) {
    CurlHTTPClient client;
    try {
        client.post(request);
    } catch (const HTTPClientError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no error for " << request.url;
    return HTTPClientError::Kind::other;
}

TEST(HTTPClient, PostsTheBodyAsJSONWithoutExpectAndReturnsTheReply) {
    HTTPTestServer server;
    server.answer(HTTPTestReply::ok("{\"ok\":true}"));
    const std::string big(5000, 'x');  // large enough that curl would otherwise ask for 100-continue
    // The added quotes make the body a valid JSON string of 5002 bytes, which must arrive
    // unchanged, as must the query in the target.
    const HTTPResponse response = CurlHTTPClient().post(postTo(server.url("/tmux?x=1"), "\"" + big + "\""));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    EXPECT_FALSE(response.bodyExceededLimit);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/tmux?x=1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].header("expect").has_value());
    EXPECT_EQ(requests[0].body, "\"" + big + "\"");
}

TEST(HTTPClient, ReturnsErrorStatusesAndRedirectsWithoutFollowing) {
    struct Case {
        HTTPTestReply reply;
        int status;
        std::string body;
    };
    HTTPTestServer server;
    const std::vector<Case> cases = {
        {HTTPTestReply::withStatus(404, "missing"), 404, "missing"},
        {HTTPTestReply::withStatus(500, "broken"), 500, "broken"},
        {HTTPTestReply::withStatus(204), 204, ""},
        {HTTPTestReply::redirect(302, server.url("/elsewhere")), 302, ""},
        {HTTPTestReply::redirect(307, server.url("/elsewhere")), 307, ""},
    };
    // The server's record grows over the whole loop, so the expected count grows with it: after
    // the 302 case, the fourth, it must be 4, and a client that went on to /elsewhere would add
    // another request.
    std::size_t expectedRequests = 0;
    for (const auto& c : cases) {
        server.answer(c.reply);
        const HTTPResponse response = CurlHTTPClient().post(postTo(server.url("/start")));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        ++expectedRequests;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), expectedRequests) << "a redirect was followed for status " << c.status;
        EXPECT_EQ(requests.back().target, "/start");
    }
}

// The limit is inclusive: 131072 bytes are kept and 131073 are refused. Going over it is no
// exception; the response still carries its status, but its body is empty rather than cut short.
TEST(HTTPClient, RefusesAReplyBodyOverTheLimitAndKeepsOneAtTheLimit) {
    HTTPTestServer server;
    HTTPRequest request = postTo(server.url("/"));
    request.maximumBodyBytes = 131072;

    server.answer(HTTPTestReply::ok(std::string(131072, 'a')));
    HTTPResponse atLimit = CurlHTTPClient().post(request);
    EXPECT_FALSE(atLimit.bodyExceededLimit);
    EXPECT_EQ(atLimit.body.size(), 131072u);

    server.answer(HTTPTestReply::ok(std::string(131073, 'a')));
    HTTPResponse over = CurlHTTPClient().post(request);
    EXPECT_TRUE(over.bodyExceededLimit);
    EXPECT_TRUE(over.body.empty());
    EXPECT_EQ(over.status, 200);

    // The limit holds for error replies too: 11 bytes against a limit of 10, with status 500.
    request.maximumBodyBytes = 10;
    server.answer(HTTPTestReply::withStatus(500, std::string(11, 'b')));
    EXPECT_TRUE(CurlHTTPClient().post(request).bodyExceededLimit);
}

TEST(HTTPClient, TimesOutWhenTheServerNeverAnswers) {
    HTTPTestServer server;
    server.answer(HTTPTestReply::silence());
    HTTPRequest request = postTo(server.url("/"));
    request.timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureKind(request), HTTPClientError::Kind::timedOut);
    // Far more than the 300 ms asked for, so a busy machine does not fail the test, yet short
    // enough to show that the request's own time-out ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The request did reach the server, so the time ran out waiting for the reply, and the client
    // did not try again.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPClient, RefusesOtherSchemesAndNonURLsBeforeConnecting) {
    EXPECT_EQ(failureKind(postTo("ftp://127.0.0.1:1/x")), HTTPClientError::Kind::unsupportedURL);
    EXPECT_EQ(failureKind(postTo("file:///etc/passwd")), HTTPClientError::Kind::unsupportedURL);
    EXPECT_EQ(failureKind(postTo("not a url")), HTTPClientError::Kind::unsupportedURL);
    EXPECT_EQ(failureKind(postTo("127.0.0.1:1/tmux")), HTTPClientError::Kind::unsupportedURL);  // no guessed scheme
    EXPECT_EQ(failureKind(postTo("")), HTTPClientError::Kind::unsupportedURL);
    // Posted directly this time because failureKind() drops the message, which is compared here in
    // full.
    try {
        CurlHTTPClient().post(postTo("ftp://127.0.0.1:1/x"));
        FAIL();
    } catch (const HTTPClientError& error) {
        EXPECT_STREQ(error.what(), "unsupported URL");
    }
}

TEST(HTTPClient, ReportsAPortWithoutListener) {
    std::uint16_t port = 0;
    {
        // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of
        // this block, before the request is made, so the port is known but nothing listens on it.
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
    }
    EXPECT_EQ(failureKind(postTo("http://127.0.0.1:" + std::to_string(port) + "/")),
              HTTPClientError::Kind::cannotConnect);
}

TEST(HTTPClient, ServesSeveralThreadsAtOnce) {
    HTTPTestServer server;
    // Echoing the body ties each reply to its request: the thread that sent "3" must get "3" back,
    // so replies swapped between threads would show.
    server.answerWith([](const harbinode::testing::RecordedRequest& request) { return HTTPTestReply::ok(request.body); });
    std::vector<std::future<HTTPResponse>> replies;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // server is captured by reference and is declared before the futures, whose destructors
        // wait for their threads, so it outlives them even if a get() throws.
        replies.push_back(std::async(std::launch::async, [&, i] {
            return sharedHTTPClient().post(postTo(server.url("/"), std::to_string(i)));
        }));
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(replies[static_cast<std::size_t>(i)].get().body, std::to_string(i));
}

}  // namespace
}  // namespace harbinode
