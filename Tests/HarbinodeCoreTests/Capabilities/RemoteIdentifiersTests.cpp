/*
 * Pins down the rules for tmux names, numbers and panes and for SSH endpoints, which can be built
 * in two ways: by constructor and by fromJson. Names and endpoints meet their character rules at
 * construction but not on reading, while the number types check their range on both paths. A value
 * that breaks a rule raises RemotePaneError; JSON of the wrong shape or type raises
 * JsonDecodeError.
 */
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace harbinode {
namespace {

TEST(RemotePaneError, DescriptionWithEnDash) {
    const RemotePaneError error = RemotePaneError::invalidRequest();
    const std::string text = error.what();
    // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
    // so \x93400 would be one oversized escape. The en dash is three UTF-8 bytes, so 109 bytes are
    // 107 characters.
    EXPECT_EQ(text,
              "Pane text must be one visible line (1\xE2\x80\x93"
              "400 characters) and the host/session/window must be safe identifiers.");
    EXPECT_EQ(text.size(), 109u);
    EXPECT_EQ(text.find("1-400"), std::string::npos);
    EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
}

TEST(TmuxNames, SessionAndWindowRule) {
    const std::vector<std::string> accepted = {"build-1", "a.b_c", "0", "Z", std::string(300, 'x')};
    // Some of these mean something to tmux itself: a colon parts session from window, and %1 is a
    // pane id. The newline cases cover both ends of the text, where a pattern check can easily
    // miss one.
    const std::vector<std::string> refused = {"",       "a b",      "a:b",        "%1",   "caf\u00e9", "a\n",
                                              "\na",    "a\tb",     "a;rm",       "=a",   "*",         "a/b"};
    for (const auto& name : accepted) {
        EXPECT_EQ(TmuxSessionID(name).value(), name);
        EXPECT_EQ(TmuxWindowID(name).description(), name);
    }
    for (const auto& name : refused) {
        // Braces are needed: as a statement, TmuxSessionID(name) would declare a new variable
        // called name.
        EXPECT_THROW(TmuxSessionID{name}, RemotePaneError) << name;
        EXPECT_THROW(TmuxWindowID{name}, RemotePaneError) << name;
    }
    // The explicit length keeps the zero byte and the b; without it the string would end at "a",
    // which is an accepted name.
    EXPECT_THROW(TmuxSessionID(std::string("a\0b", 3)), RemotePaneError);
}

TEST(TmuxNames, JsonFormsAreNotRevalidated) {
    EXPECT_EQ(writeJson(TmuxSessionID("main").toJson()), R"({"value":"main"})");
    // Reading asks just for an object whose value is a string, so blank and empty names pass here
    // though the constructor refuses them.
    EXPECT_EQ(TmuxSessionID::fromJson(parseJson(R"({"value":"has blank"})")).value(), "has blank");
    EXPECT_EQ(TmuxWindowID::fromJson(parseJson(R"({"value":""})")).value(), "");
    EXPECT_THROW(TmuxSessionID::fromJson(parseJson(R"({"value":3})")), JsonDecodeError);
    EXPECT_THROW(TmuxWindowID::fromJson(parseJson(R"({})")), JsonDecodeError);
    EXPECT_THROW(TmuxSessionID::fromJson(parseJson(R"("main")")), JsonDecodeError);
}

TEST(TmuxNumbers, RulesAtConstructionAndReading) {
    EXPECT_EQ(TmuxPaneIndex(0).value(), 0);
    EXPECT_EQ(TmuxPaneID(0).value(), 0);
    EXPECT_EQ(TmuxPaneIndex(INT64_MAX).value(), INT64_MAX);
    EXPECT_EQ(TmuxPaneID(7).description(), "%7");
    EXPECT_EQ(TmuxPaneIndex(7).description(), "7");
    EXPECT_THROW(TmuxPaneIndex(-1), RemotePaneError);
    EXPECT_THROW(TmuxPaneID(-1), RemotePaneError);
    // Numbers, unlike names, are range-checked on reading: -1 has the right JSON type and still
    // fails with the rule's own error.
    EXPECT_THROW(TmuxPaneID::fromJson(Json(-1)), RemotePaneError);
    EXPECT_THROW(TmuxPaneIndex::fromJson(Json(INT64_MIN)), RemotePaneError);
    EXPECT_EQ(TmuxPaneID::fromJson(Json(12)).value(), 12);
    EXPECT_EQ(writeJson(TmuxPaneID(12).toJson()), "12");
    EXPECT_THROW(TmuxPaneIndex::fromJson(Json("3")), JsonDecodeError);

    for (std::int64_t ok : {1, 100, 200}) {
        EXPECT_EQ(TmuxCaptureLineLimit(ok).value(), ok);
        EXPECT_EQ(TmuxCaptureLineLimit::fromJson(Json(ok)).value(), ok);
    }
    // 0 and 201 are the nearest values outside 1 to 200. The braced list needs one element type,
    // hence the spelled-out std::int64_t.
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{201}, std::int64_t{-1}, INT64_MAX}) {
        EXPECT_THROW(TmuxCaptureLineLimit{bad}, RemotePaneError) << bad;
        EXPECT_THROW(TmuxCaptureLineLimit::fromJson(Json(bad)), RemotePaneError) << bad;
    }
}

TEST(TmuxPane, JsonFormAndRereading) {
    const TmuxPane bare(TmuxSessionID("build"), TmuxWindowID("main"), std::nullopt, std::nullopt);
    EXPECT_EQ(writeJson(bare.toJson()), R"({"session":{"value":"build"},"window":{"value":"main"}})");
    EXPECT_EQ(TmuxPane::fromJson(bare.toJson()), bare);

    const TmuxPane full(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(2), TmuxPaneID(14));
    EXPECT_EQ(writeJson(full.toJson()), R"({"session":{"value":"build"},"window":{"value":"main"},"index":2,"id":14})");
    EXPECT_EQ(TmuxPane::fromJson(full.toJson()), full);
    EXPECT_NE(full, bare);

    // A null index or id reads as absent, just like a missing key.
    const TmuxPane nulls = TmuxPane::fromJson(
        parseJson(R"({"session":{"value":"build"},"window":{"value":"main"},"index":null,"id":null})"));
    EXPECT_EQ(nulls, bare);
    const TmuxPane idOnly =
        TmuxPane::fromJson(parseJson(R"({"session":{"value":"build"},"window":{"value":"main"},"id":3})"));
    EXPECT_FALSE(idOnly.index().has_value());
    EXPECT_EQ(idOnly.id()->value(), 3);

    EXPECT_THROW(TmuxPane::fromJson(parseJson(R"({"session":{"value":"b"},"window":{"value":"m"},"index":-1})")),
                 RemotePaneError);
    EXPECT_THROW(TmuxPane::fromJson(parseJson(R"({"session":{"value":"b"}})")), JsonDecodeError);

    std::unordered_set<TmuxPane> set = {bare, full, bare};
    EXPECT_EQ(set.size(), 2u);
}

TEST(NodeEndpoint, TargetRule) {
    const std::vector<std::string> accepted = {"user@host",   "user@host:22", "owner@mac-b.local", "@",
                                               "  user@host", "user@host\n",  " user@host "};
    for (const auto& text : accepted) EXPECT_EQ(NodeEndpoint(text).value(), text) << text;  // stored untrimmed
    // "-@host" breaks the rule by its leading dash alone, which ssh would read as the start of an
    // option; blanks are refused inside the text but accepted around it.
    const std::vector<std::string> refused = {"",          "host",       "   ",        "user @host", "user@host;ls",
                                              "-oProxyCommand=x@h", "-@host", "user@h\u00f6st", "user@host\ta"};
    for (const auto& text : refused) EXPECT_THROW(NodeEndpoint{text}, RemotePaneError) << text;

    EXPECT_EQ(writeJson(NodeEndpoint("u@h").toJson()), R"({"value":"u@h"})");
    EXPECT_EQ(NodeEndpoint::fromJson(parseJson(R"({"value":"no at sign"})")).value(), "no at sign");
}

}  // namespace
}  // namespace harbinode
