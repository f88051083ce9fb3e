/*
 * Pins how a request sentence becomes a plan and how a plan becomes something to carry out. Text
 * is split into words, the words pick an action, and machine and project names are searched for in
 * the same text; a plan made elsewhere can be cut back to the names the text holds. Resolving then
 * matches the plan against lists of machines and folders and ends in a resolution or in a sentence
 * saying what is unclear.
 */
#include "HarbinodeCore/Inbox/RequestPlan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

using Action = RequestPlan::Action;
using Names = std::vector<std::string>;

// Sets the four fields directly, without the parsing under test, so the result can serve as an
// expected value. The default plannedBy is what fromKeywords writes; plans from another planner
// must pass their own name or the comparison fails.
RequestPlan plan(Action action, std::optional<std::string> project, std::optional<std::string> mac,
                 std::string plannedBy = "keywords") {
    RequestPlan p;
    p.action = action;
    p.project = std::move(project);
    p.mac = std::move(mac);
    p.plannedBy = std::move(plannedBy);
    return p;
}

Node node(std::string id, std::string displayName) {
    return Node(std::move(id), std::move(displayName), "me@host", WorkRole::builder, {});
}

using Resolution = RequestPlan::Resolution;

TEST(RequestPlanAction, RawValuesAreExact) {
    EXPECT_EQ(RequestPlan::allActions(),
              (std::vector<Action>{Action::buildTest, Action::observePanes, Action::status, Action::unknown}));
    for (Action action : RequestPlan::allActions())
        EXPECT_EQ(RequestPlan::actionFromRaw(RequestPlan::rawValue(action)), action);
    EXPECT_EQ(RequestPlan::rawValue(Action::observePanes), "observe-panes");
    // Raw values match exactly: a capital letter, or an underscore in place of the hyphen, gives
    // nullopt instead of a near match.
    EXPECT_EQ(RequestPlan::actionFromRaw("Status"), std::nullopt);
    EXPECT_EQ(RequestPlan::actionFromRaw("build_test"), std::nullopt);
}

TEST(RequestPlanWords, SplitAtEveryNonLetterNonNumber) {
    EXPECT_EQ(requestWords("mac-b's status?"), (Names{"mac", "b", "s", "status"}));
    // The dash is a multi-byte character and still separates, while digits and letters run
    // together, so 42x is one word.
    EXPECT_EQ(requestWords("  Build\tIT—now!! 42x "), (Names{"build", "it", "now", "42x"}));
    // Lowercasing reaches beyond ASCII, and a fraction sign or a non-Latin digit counts as a
    // number and so forms a word.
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
    // Only whole words count: Testing alone is unknown, yet Testing the build is a build through
    // its last word. If words from two tables occur, table order decides: show me how busy goes to
    // the panes, although How busy is studio? is a status request.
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
    // The first listed name that occurs wins, not the longest: mini is found inside minimal, so
    // swapping the list changes the answer.
    EXPECT_EQ(RequestPlan::fromKeywords("Show me the minimal panes", {"mini", "minimal"}, {}).mac, "mini");
    EXPECT_EQ(RequestPlan::fromKeywords("Show me the minimal panes", {"minimal", "mini"}, {}).mac, "minimal");
    // Names come back in the spelling of the lists, not of the text.
    EXPECT_EQ(RequestPlan::fromKeywords("test ATLAS-web on the Studio", {"Studio"}, {"atlas-web", "atlas"}),
              plan(Action::buildTest, "atlas-web", "Studio"));
    // An empty string is a substring of any text, so an empty name must be skipped or it would be
    // picked as machine or project.
    EXPECT_EQ(RequestPlan::fromKeywords("test it", {"Studio", ""}, {""}), plan(Action::buildTest, std::nullopt, std::nullopt));
    EXPECT_EQ(RequestPlan::fromKeywords("BUILD ÉCOLE", {}, {"école"}).project, "école");
}

TEST(RequestPlan, GroundingKeepsOnlyNamesTheTextHolds) {
    // Neither name occurs in the first text, so both are dropped; the second holds only the
    // project. Action and plannedBy survive, and a kept name retains the plan's spelling.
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

TEST(RequestPlanResolve, TheMachineIsLookedUpFirst) {
    // The second node's id equals the first node's display name when case is ignored, so Studio
    // fits both and list order decides.
    const Node studio = node("mac-studio", "Studio"), mini = node("studio", "Mini"), laptop = node("mac-b", "Laptop");
    const std::vector<Node> macs{studio, mini, laptop};
    const auto resolve = [&](Action action, std::optional<std::string> mac) {
        return plan(action, std::nullopt, std::move(mac)).resolve(macs, {});
    };
    // Display name or id, case ignored; each machine is tried on both before the next.
    EXPECT_EQ(resolve(Action::status, "STUDIO"), Resolution::status(studio));
    EXPECT_EQ(plan(Action::status, std::nullopt, "studio").resolve({mini, studio}, {}), Resolution::status(mini));
    EXPECT_EQ(resolve(Action::observePanes, "Mac-B"), Resolution::observePanes(laptop));
    EXPECT_EQ(resolve(Action::observePanes, "lap"), Resolution::unclear("No paired Mac is called lap."));
    // An unknown machine wins over an unknown action.
    EXPECT_EQ(resolve(Action::unknown, "Tower"), Resolution::unclear("No paired Mac is called Tower."));
    EXPECT_EQ(plan(Action::status, std::nullopt, "Studio").resolve({}, {}),
              Resolution::unclear("No paired Mac is called Studio."));
    // No particular machine.
    for (const char* any : {"Any", "BEST", "free", "Whichever", ""})
        EXPECT_EQ(resolve(Action::status, std::string(any)), Resolution::status(std::nullopt)) << any;
    EXPECT_EQ(resolve(Action::observePanes, std::nullopt), Resolution::observePanes(std::nullopt));
    EXPECT_EQ(resolve(Action::unknown, "any"),
              Resolution::unclear("Harbinode can build and test a Swift package, look at a Mac's terminal panes, or "
                                  "tell you how a Mac is doing."));
}

TEST(RequestPlanResolve, BuildTestFindsTheFirstFolderOfThatName) {
    // Only the last path component is compared, ignoring case: App fits both app and App, and the
    // earlier entry wins. The trailing slash of the shop entry does not hinder the match and is
    // kept in the result.
    const std::vector<std::string> folders{"/home/me/Work/app", "/home/me/Old/App", "/home/me/shop/"};
    const Node studio = node("mac-studio", "Studio");
    EXPECT_EQ(plan(Action::buildTest, "App", "studio").resolve({studio}, folders),
              Resolution::buildTest("/home/me/Work/app", "App", studio));
    EXPECT_EQ(plan(Action::buildTest, "shop", std::nullopt).resolve({}, folders),
              Resolution::buildTest("/home/me/shop/", "shop", std::nullopt));
    // A project without a folder is not reported as unclear: the folder stays empty and the name
    // is passed on, so whoever uses the resolution has to handle a missing path.
    EXPECT_EQ(plan(Action::buildTest, "Atlas", std::nullopt).resolve({}, folders),
              Resolution::buildTest(std::nullopt, "Atlas", std::nullopt));
    EXPECT_EQ(plan(Action::buildTest, std::nullopt, std::nullopt).resolve({}, folders),
              Resolution::buildTest(std::nullopt, std::nullopt, std::nullopt));
    // Equality must include the machine, or the expectations above could pass with the wrong one.
    EXPECT_NE(Resolution::buildTest("/a", "a", std::nullopt), Resolution::buildTest("/a", "a", studio));
}

}  // namespace
}  // namespace harbinode
