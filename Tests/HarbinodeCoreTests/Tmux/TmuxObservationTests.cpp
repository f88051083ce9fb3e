/*
 * Checks the order, the size limits and the JSON form of the values a tmux observation returns. A
 * topology sorts its panes when it is built from snapshots but keeps the array order when read
 * from JSON. Pane output can be built and written at any size tried here, and the limits apply
 * when it is read back. An observation wraps either a topology or an output under one key, and
 * reading it applies the limits of the value inside.
 */
#include "HarbinodeCore/Tmux/TmuxObservation.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::pane;
// All snapshots share the pane id 1, so only window and index can decide their order.
TmuxPaneSnapshot snapshot(const std::string& window, std::optional<std::int64_t> index) {
    return TmuxPaneSnapshot{pane("build", window, index, 1), TmuxPaneID(1), false, false, "", ""};
}

TEST(TmuxPaneTopology, SortsByWindowThenIndexStably) {
    const TmuxPaneTopology topology({snapshot("b", 0), snapshot("a", 2), snapshot("a", std::nullopt), snapshot("a", 1)});
    std::vector<std::string> order;
    for (const auto& entry : topology.panes()) {
        // An absent index is written as "-". It sorts before every number, so b0, a2, a-, a1
        // becomes a-, a1, a2, b0.
        order.push_back(entry.pane.window().value() + (entry.pane.index() ? entry.pane.index()->description() : "-"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a-", "a1", "a2", "b0"}));
    // Reading keeps the JSON array order.
    Json json = topology.toJson();
    // The sorted array ends with window "b". Reversed, it starts with "b", and a second sort while
    // reading would move it back to the end.
    std::reverse(json["panes"].begin(), json["panes"].end());
    EXPECT_EQ(TmuxPaneTopology::fromJson(json).panes().front().pane.window().value(), "b");
}

TEST(TmuxPaneOutput, JsonBound) {
    const TmuxPane target = pane("build", "main", 0, 5);
    // Returns "read" or the error text. The JSON is written outside the try block, so only a
    // refusal by fromJson is turned into text.
    const auto reads = [&](std::vector<std::string> lines) -> std::string {
        Json json = TmuxPaneOutput{target, std::move(lines), false}.toJson();
        try {
            TmuxPaneOutput::fromJson(json);
            return "read";
        } catch (const JsonDecodeError& error) {
            return error.what();
        }
    };
    EXPECT_EQ(reads(std::vector<std::string>(200, "x")), "read");
    EXPECT_EQ(reads(std::vector<std::string>(201, "x")), "Pane output exceeds the bounded observation contract.");
    // The 200 lines are allowed, but 200 * 400 = 80000 bytes exceed the byte limit of 65536.
    EXPECT_EQ(reads(std::vector<std::string>(200, std::string(400, 'x'))),
              "Pane output exceeds the bounded observation contract.");
    // 128 * 512 = 65536, so the limit itself is still allowed and line breaks are not counted. The
    // "y" added below makes 65537 and is refused.
    std::vector<std::string> exact(128, std::string(512, 'x'));  // exactly 65536 bytes
    EXPECT_EQ(reads(exact), "read");
    exact.back() += "y";
    EXPECT_EQ(reads(exact), "Pane output exceeds the bounded observation contract.");

    Json missingFlag = TmuxPaneOutput{target, {"a"}, true}.toJson();
    EXPECT_EQ(writeJson(missingFlag),
              R"({"pane":{"session":{"value":"build"},"window":{"value":"main"},"index":0,"id":5},"lines":["a"],"wasTruncated":true})");
    // The value was true when written; once the key is gone it reads as false instead of raising
    // an error.
    missingFlag.erase("wasTruncated");
    EXPECT_FALSE(TmuxPaneOutput::fromJson(missingFlag).wasTruncated);
}

TEST(TmuxObservation, JsonForms) {
    const TmuxPane target = pane("build", "main", 0, 5);
    const TmuxObservation output = TmuxObservation::paneOutput(TmuxPaneOutput{target, {"a", "b"}, false});
    EXPECT_EQ(TmuxObservation::fromJson(output.toJson()), output);
    EXPECT_TRUE(output.toJson()["paneOutput"].contains("_0"));
    const TmuxObservation topology = TmuxObservation::paneTopology(TmuxPaneTopology(
        {TmuxPaneSnapshot{target, TmuxPaneID(5), true, false, "/src", "zsh"}}));
    EXPECT_EQ(writeJson(topology.toJson()),
              R"({"paneTopology":{"_0":{"panes":[{"pane":{"session":{"value":"build"},"window":{"value":"main"},)"
              R"("index":0,"id":5},"id":5,"isActive":true,"isDead":false,"currentDirectory":"\/src","currentCommand":"zsh"}]}}})");
    EXPECT_EQ(TmuxObservation::fromJson(topology.toJson()), topology);

    // No key and two keys give the same error, because exactly one key must say which kind of
    // observation follows.
    for (const std::string text : {R"({})", R"({"paneTopology":{"_0":{"panes":[]}},"paneOutput":{"_0":{}}})"}) {
        try {
            TmuxObservation::fromJson(parseJson(text));
            ADD_FAILURE() << text;
        } catch (const JsonDecodeError& error) {
            EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
        }
    }
    // The single key is right, but the "_0" that holds the value is absent.
    EXPECT_THROW(TmuxObservation::fromJson(parseJson(R"({"paneOutput":{}})")), JsonDecodeError);
    // The 201 lines are empty, so the line count alone causes the refusal.
    Json tooLong = TmuxObservation::paneOutput(TmuxPaneOutput{target, std::vector<std::string>(201, ""), false}).toJson();
    EXPECT_THROW(TmuxObservation::fromJson(tooLong), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
