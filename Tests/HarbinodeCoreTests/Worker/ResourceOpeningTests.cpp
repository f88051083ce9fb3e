/*
 * Checks the way of a URL from text to an opened resource. URLParts splits the text,
 * ResourceOpenRequest accepts or refuses it, and LocalResourceOpener passes an approved request to
 * the URL opener and returns a receipt. ResourceOpenClient instead posts the request to a server
 * and reads the receipt from the reply. A request built in code may allow schemes beyond the web
 * ones, while one read from JSON may not. Approval travels inside the request and is judged on
 * opening, so an unapproved request can still be built, read and previewed.
 */
#include "HarbinodeCore/Worker/ResourceOpening.hpp"
#include "HarbinodePlatform/System/Clock.hpp"

#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "Support/Fakes/RecordingURLOpener.hpp"
#include "Support/HTTPTestServer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace harbinode {
namespace {

// If construction succeeds, the failure is recorded and openFailed is returned, which no row of
// the table expects, so the comparison fails too.
ResourceOpenError constructionError(const std::string& url, const std::set<std::string>& allowed) {
    try {
        ResourceOpenRequest(url, true, allowed);
    } catch (const ResourceOpenError& error) {
        return error;
    }
    ADD_FAILURE() << url << " was accepted";
    return ResourceOpenError::openFailed();
}

TEST(URLParts, SplitsTheParts) {
    // The parts keep their case and lose their delimiters, so the query has no "?" and the
    // fragment no "#". The port stays text.
    auto parts = URLParts::parse("HTTPS://user:pw@Example.com:8443/a/b?q=1#frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->user, "user");
    EXPECT_EQ(parts->password, "pw");
    EXPECT_EQ(parts->host, "Example.com");
    EXPECT_EQ(parts->port, "8443");
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "q=1");
    EXPECT_EQ(parts->fragment, "frag");

    auto ipv6 = URLParts::parse("http://[::1]:80/");
    ASSERT_TRUE(ipv6);
    // The brackets stay part of the host; they keep the colons of the address apart from the one
    // before the port.
    EXPECT_EQ(ipv6->host, "[::1]");
    auto relative = URLParts::parse("example.com/path");
    ASSERT_TRUE(relative);
    // Without a scheme and "//" nothing marks a host, so "example.com" is not taken for one.
    EXPECT_FALSE(relative->scheme);
    EXPECT_FALSE(relative->host);
}

TEST(URLParts, RefusesTextsThatAreNoURL) {
    // The rows cover blanks and a tab, a percent sign without two hex digits after it, a second
    // "@", an open bracket, a port with a letter, a scheme that starts with a digit, a letter
    // outside ASCII, and characters such as quotes, angle brackets and braces.
    for (const char* text : {"", "https://exa mple.com", "https://example.com/a b", " https://example.com",
                             "https://example.com/\"", "https://example.com/%zz", "https://example.com/%4",
                             "https://a@b@c/", "https://[::1/", "https://host:80x/", "1http://x", "https://ex\tample.com",
                             "https://ex\u00e4mple.com", "https://example.com/<script>", "http://x/{}"}) {
        EXPECT_FALSE(URLParts::parse(text).has_value()) << text;
    }
}

TEST(ResourceOpenRequest, ConstructionChecks) {
    // Web addresses with any case of scheme are kept exactly as given.
    ResourceOpenRequest upper("HTTPS://Example.com/Path", false, {});
    EXPECT_EQ(upper.url(), "HTTPS://Example.com/Path");
    // Construction accepts a request without approval; only opening asks for it.
    EXPECT_FALSE(upper.ownerApproved());
    // The set adds schemes to the web ones, which pass even when it is empty, as in the request
    // above.
    EXPECT_EQ(ResourceOpenRequest("mailto:owner@example.com", true, {"mailto"}).url(), "mailto:owner@example.com");

    struct Case {
        const char* url;
        std::set<std::string> allowed;
        ResourceOpenError expected;
    };
    // User information is refused in each form, even the empty one before "@", and listing "https"
    // does not help. A web URL also needs a host, which "http:example" lacks. The URL's scheme is
    // lowercased before the lookup but the set is taken as it stands, so "MAILTO" in the set does
    // not match and "MailTo" is reported as "mailto".
    const Case cases[] = {
        {"https://user@example.com/", {"https"}, ResourceOpenError::invalidURL()},
        {"https://:secret@example.com/", {"https"}, ResourceOpenError::invalidURL()},
        {"https://@example.com/", {}, ResourceOpenError::invalidURL()},
        {"http:///path", {}, ResourceOpenError::invalidURL()},
        {"http:example", {}, ResourceOpenError::invalidURL()},
        {"example.com/path", {}, ResourceOpenError::invalidURL()},
        {"not a url", {}, ResourceOpenError::invalidURL()},
        {"mailto:owner@example.com", {}, ResourceOpenError::schemeNotAllowed("mailto")},
        {"mailto:owner@example.com", {"MAILTO"}, ResourceOpenError::schemeNotAllowed("mailto")},
        {"MailTo:owner@example.com", {}, ResourceOpenError::schemeNotAllowed("mailto")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constructionError(c.url, c.allowed), c.expected) << c.url;
    }
    EXPECT_STREQ(ResourceOpenError::schemeNotAllowed("mailto").what(), "The URL scheme is not registered: mailto.");
    EXPECT_STREQ(ResourceOpenError::invalidURL().what(), "The requested app or web URL is invalid.");
    EXPECT_STREQ(ResourceOpenError::approvalRequired().what(),
                 "Owner approval is required before opening this resource.");
    EXPECT_STREQ(ResourceOpenError::openFailed().what(), "macOS could not open the requested resource.");
}

TEST(ResourceOpenRequest, ReadingIsStricterThanConstruction) {
    // "\/" is JSON's escaped slash and is read as a plain one. A missing ownerApproved counts as
    // not approved.
    auto read = ResourceOpenRequest::fromJson(parseJson(R"({"url":"HTTP:\/\/example.com\/x"})"));
    EXPECT_EQ(read.url(), "HTTP://example.com/x");
    EXPECT_FALSE(read.ownerApproved());

    // The allowed schemes are not written to the JSON, so a request that was valid when built is
    // refused when read back.
    ResourceOpenRequest mail("mailto:owner@example.com", true, {"mailto"});
    try {
        ResourceOpenRequest::fromJson(mail.toJson());
        ADD_FAILURE() << "custom scheme read";
    } catch (const ResourceOpenError& error) {
        EXPECT_EQ(error, ResourceOpenError::schemeNotAllowed("mailto"));
    }
    struct Case {
        const char* url;
        std::string scheme;
    };
    // Reading reports user information or a missing host as schemeNotAllowed with the URL's own
    // scheme, where construction says invalidURL. Without a scheme the name is empty.
    for (const Case& c : {Case{"https://u@example.com/", "https"}, Case{"https://u:p@example.com/", "https"},
                          Case{"https:relative", "https"}, Case{"relative/path", ""}}) {
        try {
            ResourceOpenRequest::fromJson(Json{{"url", c.url}, {"ownerApproved", true}});
            ADD_FAILURE() << c.url << " was read";
        } catch (const ResourceOpenError& error) {
            EXPECT_EQ(error, ResourceOpenError::schemeNotAllowed(c.scheme)) << c.url;
        }
    }
    // An empty host passes on reading.
    EXPECT_NO_THROW(ResourceOpenRequest::fromJson(Json{{"url", "http:///x"}}));
    // Text that is no URL, a missing url and an approval that is no boolean are decoding errors,
    // not a ResourceOpenError.
    EXPECT_THROW(ResourceOpenRequest::fromJson(Json{{"url", "https://a b"}}), JsonDecodeError);
    EXPECT_THROW(ResourceOpenRequest::fromJson(Json{{"ownerApproved", true}}), JsonDecodeError);
    EXPECT_THROW(ResourceOpenRequest::fromJson(Json{{"url", "https://x"}, {"ownerApproved", "yes"}}), JsonDecodeError);

    ResourceOpenRequest approved("https://example.com/a", true, {});
    // The exact text matters: url comes first and slashes are written escaped.
    EXPECT_EQ(writeJson(approved.toJson()), R"({"url":"https:\/\/example.com\/a","ownerApproved":true})");
    EXPECT_EQ(ResourceOpenRequest::fromJson(approved.toJson()), approved);
}

TEST(LocalResourceOpener, OpensOnlyApprovedRequests) {
    RecordingURLOpener accepting(true);
    const SystemClock clock;
    LocalResourceOpener opener(accepting, clock);

    auto unapproved = ResourceOpenRequest::fromJson(Json{{"url", "https://example.com"}});
    try {
        opener.open(unapproved);
        ADD_FAILURE() << "opened without approval";
    } catch (const ResourceOpenError& error) {
        EXPECT_EQ(error, ResourceOpenError::approvalRequired());
    }
    // Approval is checked before the opener is called, so the URL must not have reached it.
    EXPECT_TRUE(accepting.opened.empty());

    ResourceOpenRequest approved("https://example.com/?a=1", true, {});
    auto receipt = opener.open(approved);
    EXPECT_EQ(receipt.url, "https://example.com/?a=1");
    EXPECT_TRUE(receipt.opened);
    EXPECT_EQ(receipt.message, "Opened by macOS.");
    EXPECT_NEAR(receipt.completedAt, nowTimestamp(), 5);
    EXPECT_EQ(accepting.opened, std::vector<std::string>{"https://example.com/?a=1"});

    // When the opener refuses, open throws; it does not return a receipt with opened set to false.
    RecordingURLOpener refusing(false);
    try {
        LocalResourceOpener(refusing, clock).open(approved);
        ADD_FAILURE() << "a refused URL counted as opened";
    } catch (const ResourceOpenError& error) {
        EXPECT_EQ(error, ResourceOpenError::openFailed());
    }

    // A preview gives a receipt for either request without throwing, and its message tells whether
    // approval is still needed.
    EXPECT_EQ(opener.preview(approved).message, "Ready to open.");
    EXPECT_FALSE(opener.preview(approved).opened);
    EXPECT_EQ(opener.preview(unapproved).message, "Waiting for owner approval.");
    EXPECT_FALSE(opener.preview(unapproved).opened);
    // Still one, from the approved open above, so the four previews did not call the opener.
    EXPECT_EQ(accepting.opened.size(), 1u);
}

TEST(ResourceOpenReceipt, UsesNumericDates) {
    ResourceOpenReceipt receipt{"https://example.com/", true, "Opened by macOS.", 794050200.5};
    Json json = receipt.toJson(DateForm::number);
    EXPECT_EQ(writeJson(json),
              R"({"url":"https:\/\/example.com\/","opened":true,"message":"Opened by macOS.","completedAt":794050200.5})");
    EXPECT_EQ(ResourceOpenReceipt::fromJson(json, DateForm::number), receipt);
    Json iso = json;
    iso["completedAt"] = "2026-03-01T09:30:00Z";
    // The caller fixes the date form, and a text date is not accepted in place of a number.
    EXPECT_THROW(ResourceOpenReceipt::fromJson(iso, DateForm::number), JsonDecodeError);
}

TEST(ResourceOpenClient, PostsAndReadsTheReceipt) {
    testing::HTTPTestServer server;
    // The reply has to be in place before open is called, because open returns only with the
    // receipt read from it.
    server.answer(testing::HTTPTestReply::ok(
        R"({"url":"https:\/\/example.com","opened":true,"message":"Opened by macOS.","completedAt":794050200})"));
    ResourceOpenRequest request("https://example.com", true, {});
    auto receipt = ResourceOpenClient(sharedHTTPClient()).open(request, server.url("/resource-open"));
    EXPECT_TRUE(receipt.opened);
    EXPECT_EQ(receipt.completedAt, 794050200);
    // Stops the test if no request arrived, since front() on an empty list would be undefined.
    ASSERT_TRUE(server.waitForRequests(1));
    auto recorded = server.requests().front();
    EXPECT_EQ(recorded.target, "/resource-open");
    EXPECT_EQ(recorded.body, R"({"url":"https:\/\/example.com","ownerApproved":true})");

    server.answer(testing::HTTPTestReply::ok(
        R"({"url":"https:\/\/example.com","opened":true,"message":"m","completedAt":"2026-03-01T09:30:00Z"})"));
    // The client expects a numeric date from the server, so a reply with a text date fails
    // although its other fields are valid.
    EXPECT_THROW(ResourceOpenClient(sharedHTTPClient()).open(request, server.url("/resource-open")), JsonDecodeError);
    server.answer(testing::HTTPTestReply::withStatus(404, "{}"));
    // The body "{}" would fail to decode as a receipt, so a NodeEventError shows that the status
    // is judged first.
    EXPECT_THROW(ResourceOpenClient(sharedHTTPClient()).open(request, server.url("/resource-open")), NodeEventError);
}

}  // namespace
}  // namespace harbinode
