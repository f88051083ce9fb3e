#include "HarbinodePlatform/Values/URLParser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace harbinode {
namespace {

TEST(URLParser, SplitsAnAbsoluteURL) {
    const auto parts = parseURL("https://owner:secret@GitHub.COM:8443/a/b%20c?q=1#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "GitHub.COM");
    EXPECT_EQ(parts->path, "/a/b%20c");
    EXPECT_EQ(parts->decodedPath, "/a/b c");
    EXPECT_EQ(parts->query, "q=1");
    EXPECT_EQ(parts->fragment, "top");
}

TEST(URLParser, KeepsWhatRulesMustSee) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* path;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"HTTPS://github.com/a/b", "HTTPS", "/a/b", "/a/b"},             // scheme as written
        {"hTTps://x.org/", "hTTps", "/", "/"},
        {"https://x.org/a/../b", "https", "/a/../b", "/a/../b"},         // dot segments kept
        {"https://x.org/a/%2e%2e/b", "https", "/a/%2e%2e/b", "/a/../b"},
        {"https://x.org/a/b%3Fc", "https", "/a/b%3Fc", "/a/b?c"},
        {"https://x.org//a//b//", "https", "//a//b//", "//a//b//"},
        {"https://x.org/a%2Fb", "https", "/a%2Fb", "/a/b"},
        {"https://x.org/a%00b", "https", "/a%00b", std::nullopt},        // a NUL never comes out
        {"https://x.org", "https", "/", "/"},
    };
    for (const auto& c : cases) {
        const auto parts = parseURL(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->scheme, c.scheme) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->decodedPath, c.decoded) << c.text;
        EXPECT_FALSE(parts->query) << c.text;
    }
}

TEST(URLParser, HostOnlyWhenTheURLNamesOne) {
    const auto file = parseURL("file:///etc/hosts");
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->host);
    EXPECT_EQ(file->path, "/etc/hosts");

    // libcurl would read these as naming host "github.com".
    for (const char* text : {"https:///github.com/a/b", "https:/github.com/a/b"}) EXPECT_FALSE(parseURL(text)) << text;
}

TEST(URLParser, RefusesWhatIsNotAnAbsoluteURL) {
    for (const char* text : {"", "github.com/a/b", "/a/b", " https://x.org/", "https://x.org/a b",
                             "https://x.org:99999/", "https://x.org\\a", "mailto:someone@x.org"}) {
        EXPECT_FALSE(parseURL(text)) << text;
    }
    EXPECT_FALSE(parseURL(std::string("https://x.org/\0/../etc", 22)));
}

}  // namespace
}  // namespace harbinode
