#include "HarbinodeCore/Inbox/RequestPlan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harbinode;

namespace {

using Action = RequestPlan::Action;
using Names = std::vector<std::string>;

RequestPlan plan(Action action, std::optional<std::string> project, std::optional<std::string> mac,
                 std::string plannedBy = "keywords") {
    RequestPlan p;
    p.action = action;
    p.project = std::move(project);
    p.mac = std::move(mac);
    p.plannedBy = std::move(plannedBy);
    return p;
}

}  // namespace

TEST(RequestPlanAction, RawValuesAreExact) {
    EXPECT_EQ(RequestPlan::allActions(),
              (std::vector<Action>{Action::buildTest, Action::observePanes, Action::status, Action::unknown}));
    for (Action action : RequestPlan::allActions())
        EXPECT_EQ(RequestPlan::actionFromRaw(RequestPlan::rawValue(action)), action);
    EXPECT_EQ(RequestPlan::rawValue(Action::observePanes), "observe-panes");
    EXPECT_EQ(RequestPlan::actionFromRaw("Status"), std::nullopt);
    EXPECT_EQ(RequestPlan::actionFromRaw("build_test"), std::nullopt);
}

TEST(RequestPlanWords, SplitAtEveryNonLetterNonNumber) {
    EXPECT_EQ(requestWords("mac-b's status?"), (Names{"mac", "b", "s", "status"}));
    EXPECT_EQ(requestWords("  Build\tIT—now!! 42x "), (Names{"build", "it", "now", "42x"}));
    EXPECT_EQ(requestWords("ÉTAT de café ½ ٣"), (Names{"état", "de", "café", "½", "٣"}));
    // A letter with a combining mark stays one letter; an emoji separates.
    EXPECT_EQ(requestWords("e\xCC\x81t\xC3\xA9\xF0\x9F\x91\x8Dok"), (Names{"e\xCC\x81t\xC3\xA9", "ok"}));
    EXPECT_TRUE(requestWords("?! -- ...").empty());
}

TEST(RequestPlanKeywords, FirstTableWithAWholeWordDecides) {
    struct Case {
        const char* text;
        Action expected;
    };
    const std::vector<Case> cases{
        {"Run the tests", Action::buildTest},
        {"Testing the build", Action::buildTest},
        {"Testing", Action::unknown},
        {"panel", Action::unknown},
        {"build and status", Action::buildTest},
        {"show me how busy", Action::observePanes},
        {"How hot is it?", Action::status},
        {"check-disk", Action::buildTest},
        {"tmux!", Action::observePanes},
        {"disk space", Action::status},
        {"COMPILE", Action::buildTest},
        {"", Action::unknown},
    };
    for (const Case& c : cases) {
        const RequestPlan made = RequestPlan::fromKeywords(c.text, {}, {});
        EXPECT_EQ(made.action, c.expected) << c.text;
        EXPECT_EQ(made.plannedBy, "keywords");
    }
    EXPECT_EQ(RequestPlan::fromKeywords("Run the tests", {}, {}), plan(Action::buildTest, std::nullopt, std::nullopt));
}

TEST(RequestPlanKeywords, NamesAreFoundAsSubstringsInListOrder) {
    EXPECT_EQ(RequestPlan::fromKeywords("How busy is studio?", {"Mini", "Studio"}, {}),
              plan(Action::status, std::nullopt, "Studio"));
    EXPECT_EQ(RequestPlan::fromKeywords("Show me the minimal panes", {"mini", "minimal"}, {}).mac, "mini");
    EXPECT_EQ(RequestPlan::fromKeywords("Show me the minimal panes", {"minimal", "mini"}, {}).mac, "minimal");
    EXPECT_EQ(RequestPlan::fromKeywords("test ATLAS-web on the Studio", {"Studio"}, {"atlas-web", "atlas"}),
              plan(Action::buildTest, "atlas-web", "Studio"));
    EXPECT_EQ(RequestPlan::fromKeywords("test it", {"Studio", ""}, {""}), plan(Action::buildTest, std::nullopt, std::nullopt));
    EXPECT_EQ(RequestPlan::fromKeywords("BUILD ÉCOLE", {}, {"école"}).project, "école");
}

TEST(RequestPlan, GroundingKeepsOnlyNamesTheTextHolds) {
    const RequestPlan modelPlan = plan(Action::buildTest, "Atlas", "Studio", "Apple Intelligence");
    EXPECT_EQ(modelPlan.grounded("build it"), plan(Action::buildTest, std::nullopt, std::nullopt, "Apple Intelligence"));
    EXPECT_EQ(modelPlan.grounded("Build ATLAS now"), plan(Action::buildTest, "Atlas", std::nullopt, "Apple Intelligence"));
    EXPECT_EQ(modelPlan.grounded("atlas on studio"), modelPlan);
}

TEST(RequestPlanJson, OptionalKeysAreLeftOut) {
    EXPECT_EQ(writeJson(plan(Action::status, std::nullopt, std::nullopt).toJson()),
              R"({"action":"status","plannedBy":"keywords"})");
    const RequestPlan full = plan(Action::buildTest, "shop", "Studio", "codex");
    EXPECT_EQ(writeJson(full.toJson()), R"({"action":"build-test","project":"shop","mac":"Studio","plannedBy":"codex"})");
    EXPECT_EQ(RequestPlan::fromJson(full.toJson()), full);
    EXPECT_THROW(RequestPlan::fromJson(parseJson(R"({"action":"Status","plannedBy":"x"})")), JsonDecodeError);
    EXPECT_THROW(RequestPlan::fromJson(parseJson(R"({"action":"status"})")), JsonDecodeError);
}
