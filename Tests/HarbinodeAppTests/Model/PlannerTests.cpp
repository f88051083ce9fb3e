// Reading a typed request: the keyword plan, and a language model's answer kept only where the text backs it.
#include "HarbinodeApp/Model/Planner.hpp"
#include "Support/Fakes/ScriptedLanguageModel.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::ScriptedLanguageModel;

// Checks how a typed request becomes a RequestPlan, with a scripted model standing in for a real
// one. Planner::plan sends the text, the instructions and a schema to the model, then keeps a
// project or Mac from the answer only if the request mentions it. An unavailable model, a failed
// call or a malformed answer gives the plan of RequestPlan::fromKeywords instead. The plannedBy
// field tells the two routes apart: the model's name or "keywords". The helper here builds a
// well-formed answer with its three text fields.
Json generated(const std::string& action, const std::string& project, const std::string& mac) {
    return Json{{"action", action}, {"project", project}, {"mac", mac}};
}

TEST(Planner, InstructionsNameTheActionsTheProjectsAndTheNodes) {
    const std::string fixed =
        "You turn one request into a plan for Harbinode, which can only do three things:\n"
        "build-test: build and run the tests of a Swift package on a Mac.\n"
        "observe-panes: look at the terminal panes on a Mac.\n"
        "status: say how a Mac is doing (heat, power, how busy, free disk). Read-only.\n"
        "Anything else is unknown. Never invent a project or a Mac.\n"
        "Known projects: ";
    EXPECT_EQ(Planner::instructions({}, {}), fixed + "none.\nPaired Macs: none.");
    // The length pins the fixed wording a second time, so an edit made to both the planner and
    // this literal still fails until the count is changed on purpose.
    EXPECT_EQ(fixed.size(), 350u);
    EXPECT_EQ(Planner::instructions({"Studio", "Beacon"}, {"atlas", "comet"}),
              fixed + "atlas, comet.\nPaired Macs: Studio, Beacon.");
    EXPECT_EQ(Planner::instructions({"Studio"}, {}), fixed + "none.\nPaired Macs: Studio.");
}

TEST(Planner, WithoutAModelTheKeywordsReadTheRequest) {
    ScriptedLanguageModel unavailable("Scripted model", /*available=*/false);
    // The request says "studio" and the plan says "Studio": the match ignores case, and the plan
    // carries the paired spelling.
    const RequestPlan plan = Planner::plan("how is the studio doing", {"Studio"}, {}, unavailable);
    EXPECT_EQ(plan.action, RequestPlan::Action::status);
    EXPECT_EQ(plan.mac, "Studio");
    EXPECT_EQ(plan.plannedBy, "keywords");
    // An unavailable model must not be asked at all, rather than asked and its failure handled.
    EXPECT_TRUE(unavailable.requests().empty());

    UnavailableLanguageModel none;
    EXPECT_EQ(Planner::plan("build atlas on studio", {"Studio"}, {"atlas"}, none),
              RequestPlan::fromKeywords("build atlas on studio", {"Studio"}, {"atlas"}));
}

TEST(Planner, TheModelIsAskedWithTheRequestAsWrittenAndTheRecordToFill) {
    ScriptedLanguageModel model;
    model.answer(generated("build-test", "atlas", "Studio"));
    // The outer spaces, the capitals and the ellipsis are there to show up any trimming or case
    // folding of the prompt. The same text also shows that "ATLAS" is enough to back the answer
    // "atlas".
    const std::string text = "  Please build ATLAS on the studio machine\u2026 ";
    const RequestPlan plan = Planner::plan(text, {"Studio", "Beacon"}, {"atlas", "comet"}, model);
    EXPECT_EQ(plan, (RequestPlan{RequestPlan::Action::buildTest, "atlas", "Studio", "Scripted model"}));

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const LanguageModelRequest& request = requests[0];
    EXPECT_EQ(request.prompt, text);
    EXPECT_EQ(request.instructions, Planner::instructions({"Studio", "Beacon"}, {"atlas", "comet"}));
    EXPECT_TRUE(request.includeSchemaInPrompt);
    const Json& properties = request.schema.at("properties");
    // The order counts as well as the names: sorted keys would give action, mac, project, so this
    // passes only while the schema keeps its fields in the order they were added.
    std::vector<std::string> names;
    for (const auto& [name, property] : properties.items()) {
        names.push_back(name);
        EXPECT_EQ(property.at("type"), "string");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"action", "project", "mac"}));
    EXPECT_EQ(properties.at("action").at("description"), "What the person wants done");
    EXPECT_EQ(properties.at("action").at("enum"), Json::array({"build-test", "observe-panes", "status", "unknown"}));
    EXPECT_EQ(properties.at("project").at("description"),
              "The project name the person mentioned, exactly as one of the known projects, or empty");
    EXPECT_EQ(properties.at("mac").at("description"),
              "The Mac the person named, exactly as one of the paired Macs, or empty for whichever is best");
    // Only the action is limited by an enum. A project name is free text to the model, so it has
    // to be checked after the answer arrives.
    EXPECT_FALSE(properties.at("project").contains("enum"));
}

TEST(Planner, OnlyNamesTheRequestContainsAreKept) {
    // Each name is judged on its own. For "build it on studio" the model says comet and Studio:
    // comet is a known project but not in the text, so it becomes nullopt, while Studio stays. An
    // action outside the known values becomes unknown and still counts as the model's plan, with
    // no fall back to the keywords.
    const struct {
        const char* text;
        Json answer;
        RequestPlan expected;
    } cases[] = {
        {"look at beacon", generated("observe-panes", "", "Beacon"),
         {RequestPlan::Action::observePanes, std::nullopt, "Beacon", "Scripted model"}},
        // The model picked a node the owner did not name: any node will do.
        {"build atlas", generated("build-test", "atlas", "Studio"),
         {RequestPlan::Action::buildTest, "atlas", std::nullopt, "Scripted model"}},
        {"build it on studio", generated("build-test", "comet", "Studio"),
         {RequestPlan::Action::buildTest, std::nullopt, "Studio", "Scripted model"}},
        {"make me a coffee", generated("make-coffee", "", ""),
         {RequestPlan::Action::unknown, std::nullopt, std::nullopt, "Scripted model"}},
        {"status please", generated("Status", "", ""),  // raw values match exactly
         {RequestPlan::Action::unknown, std::nullopt, std::nullopt, "Scripted model"}},
        {"how busy is everything", generated("status", "", ""),
         {RequestPlan::Action::status, std::nullopt, std::nullopt, "Scripted model"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedLanguageModel model;
        model.answer(c.answer);
        EXPECT_EQ(Planner::plan(c.text, {"Studio", "Beacon"}, {"atlas", "comet"}, model), c.expected);
    }
}

TEST(Planner, AnyFailureOfTheModelGivesExactlyTheKeywordPlan) {
    const std::string text = "build atlas on studio";
    const RequestPlan keywords = RequestPlan::fromKeywords(text, {"Studio"}, {"atlas"});
    // Stops the test early if the reference plan does not come from the keywords, since the
    // comparisons below would then prove little.
    ASSERT_EQ(keywords.plannedBy, "keywords");
    const ScriptedLanguageModel::Answer failures[] = {
        ScriptedLanguageModel::Failure{"the session was interrupted"},
        Json{{"action", "status"}, {"project", ""}},             // a field missing
        Json{{"action", "status"}, {"project", ""}, {"mac", 7}},  // not text
        Json{{"action", nullptr}, {"project", ""}, {"mac", ""}},
        Json::array({"status", "", ""}),
        Json("status"),
    };
    for (const auto& failure : failures) {
        ScriptedLanguageModel model;
        model.answer(failure);
        EXPECT_EQ(Planner::plan(text, {"Studio"}, {"atlas"}, model), keywords);
        // One request means that the model was really asked and that a bad answer is not followed
        // by a second try.
        EXPECT_EQ(model.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace harbinode
