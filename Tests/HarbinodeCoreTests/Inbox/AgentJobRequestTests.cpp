/*
 * These tests pin down how an agent's string arguments become an AgentJobRequest, and what that
 * request turns into afterwards. Arguments go through parse, which either throws an
 * AgentJobRejection for the first broken rule or returns a request with tidied text. The later
 * tests carry accepted requests on into a plan, a resolution against paired nodes, and JSON and
 * back. The helpers fix the time and the default agent, so a case spells out only the arguments it
 * is about. Rejections are compared by value, which lets one table check both the rule that fired
 * and its wording.
 */
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace harbinode {
namespace {

using Arguments = std::map<std::string, std::string>;

// The quarter second matters: requestedAt() is later compared for exact equality, so a parse that
// rounded the time to whole seconds would fail.
const Timestamp kRequestNow = *parseISO8601("2026-03-01T09:30:00Z") + 0.25;

AgentJobRequest parse(const Arguments& arguments, std::string_view agent = "codex") {
    return AgentJobRequest::parse(arguments, agent, kRequestNow);
}

// Turns the thrown rejection into a value that can be compared. Only AgentJobRejection is caught;
// another exception type leaves the helper and fails the test.
AgentJobRejection rejectionOf(const Arguments& arguments) {
    try {
        parse(arguments);
    } catch (const AgentJobRejection& rejection) {
        return rejection;
    }
    // The failure is recorded before the filler value is returned, so a case that expects
    // missingProject still fails when its arguments are accepted.
    ADD_FAILURE() << "accepted";
    return AgentJobRejection::missingProject();
}

std::string repeat(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(AgentJobRejection, DescriptionsUseStraightQuotes) {
    EXPECT_EQ(AgentJobRejection::unknownArgument("force").description(),
              "Harbinode does not accept the argument \"force\".");
    EXPECT_EQ(AgentJobRejection::notInCatalog("deploy").description(),
              "\"deploy\" is not a Harbinode action. Allowed: build-test, observe-panes.");
    EXPECT_EQ(AgentJobRejection::notInCatalog("").description(),
              "\"\" is not a Harbinode action. Allowed: build-test, observe-panes.");
    EXPECT_EQ(AgentJobRejection::invalid(kMacMustBeShort).description(), "mac must be a short Mac name");
    EXPECT_EQ(AgentJobRejection::missingProject().description(),
              "build-test needs project: the absolute path of a local git checkout.");
    // Equality has to include the message. Without that, the cases below that expect different
    // invalid(...) reasons could not tell one broken rule from another.
    EXPECT_NE(AgentJobRejection::invalid("a"), AgentJobRejection::invalid("b"));
}

TEST(AgentJobRequestParse, FirstFailingRuleInOrder) {
    // One character over the limit of 80 for mac.
    const std::string longMac(81, 'm');
    struct Case {
        const char* name;
        Arguments arguments;
        AgentJobRejection expected;
    };
    // Several cases break two rules at once to fix their order: "alpha" is reported although the
    // action "nope" is wrong too, and a project given to observe-panes is reported before the
    // 81-character mac. The NUL case passes its length of 6 because a plain literal would end at
    // the NUL and leave a valid "/src". In the line separator case the literal is split before
    // "b", since b is a hex digit and would otherwise be read into the escape.
    const std::vector<Case> cases{
        {"nothing given", {}, AgentJobRejection::notInCatalog("")},
        {"names in ascending order, before the action",
         {{"zeta", "1"}, {"alpha", "1"}, {"action", "nope"}},
         AgentJobRejection::unknownArgument("alpha")},
        {"names compared exactly", {{"Action", "build-test"}}, AgentJobRejection::unknownArgument("Action")},
        {"trailing space in a name", {{"action", "build-test"}, {"project ", "/a"}},
         AgentJobRejection::unknownArgument("project ")},
        {"action case", {{"action", "Build-Test"}}, AgentJobRejection::notInCatalog("Build-Test")},
        {"action not trimmed", {{"action", " build-test"}}, AgentJobRejection::notInCatalog(" build-test")},
        {"observe with project before mac",
         {{"action", "observe-panes"}, {"project", "/src"}, {"mac", longMac}},
         AgentJobRejection::invalid(kObservePanesTakesNoProject)},
        {"build without project", {{"action", "build-test"}}, AgentJobRejection::missingProject()},
        {"build with empty project", {{"action", "build-test"}, {"project", ""}}, AgentJobRejection::missingProject()},
        {"relative project", {{"action", "build-test"}, {"project", "src/shop"}},
         AgentJobRejection::invalid(kProjectMustBeAbsolute)},
        {"project with NUL", {{"action", "build-test"}, {"project", std::string("/src\0x", 6)}},
         AgentJobRejection::invalid(kProjectMustBeAbsolute)},
        {"project of 1025 characters", {{"action", "build-test"}, {"project", "/" + std::string(1024, 'p')}},
         AgentJobRejection::invalid(kProjectMustBeAbsolute)},
        {"slash joined by a combining mark is not a leading slash",
         {{"action", "build-test"}, {"project", "/\xCC\x81src"}}, AgentJobRejection::invalid(kProjectMustBeAbsolute)},
        {"mac of 81 characters", {{"action", "observe-panes"}, {"mac", longMac}},
         AgentJobRejection::invalid(kMacMustBeShort)},
        {"mac ending in a line break", {{"action", "observe-panes"}, {"mac", "studio\n"}},
         AgentJobRejection::invalid(kMacMustBeShort)},
        {"mac with a line separator", {{"action", "observe-panes"}, {"mac", "a\xE2\x80\xA8" "b"}},
         AgentJobRejection::invalid(kMacMustBeShort)},
        {"mac with NEL", {{"action", "observe-panes"}, {"mac", "a\xC2\x85"}}, AgentJobRejection::invalid(kMacMustBeShort)},
    };
    for (const Case& c : cases) EXPECT_EQ(rejectionOf(c.arguments), c.expected) << c.name;
}

TEST(AgentJobRequestParse, LimitsCountUserPerceivedCharacters) {
    // Each copy is 8 bytes and two code points, so 80 copies are 640 bytes and 160 code points.
    // Counting either of those against the limit of 80 would refuse a name that must be accepted.
    const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up with a skin tone: one character
    const AgentJobRequest request = parse({{"action", "observe-panes"}, {"mac", repeat(emoji, 80)}});
    EXPECT_EQ(request.mac(), repeat(emoji, 80));
    EXPECT_EQ(rejectionOf({{"action", "observe-panes"}, {"mac", repeat(emoji, 81)}}),
              AgentJobRejection::invalid(kMacMustBeShort));

    // The slash plus 1023 letters makes 1024 characters, the longest project accepted; the table
    // above refuses 1025.
    const std::string project1024 = "/" + std::string(1023, 'p');
    EXPECT_EQ(parse({{"action", "build-test"}, {"project", project1024}}).project(), project1024);
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"mac", std::string(80, 'm')}}).mac(), std::string(80, 'm'));
    // Paths are kept exactly as given.
    EXPECT_EQ(parse({{"action", "build-test"}, {"project", "/a/../b/"}}).project(), "/a/../b/");
}

TEST(AgentJobRequestParse, AcceptedRequestTidiesReasonAndAgent) {
    // The reason holds a double line feed and a CR LF pair, and each run of line breaks must come
    // out as one space. The 75-letter agent name is cut to 60 rather than refused, unlike an
    // overlong mac or project.
    const AgentJobRequest request =
        AgentJobRequest::parse({{"action", "build-test"}, {"project", "/Users/me/src/shop"}, {"mac", " Studio "},
                                {"reason", "alpha\n\nbeta\r\ngamma"}},
                               std::string(75, 'a'), kRequestNow);
    EXPECT_EQ(request.action(), AgentJobRequest::Action::buildTest);
    EXPECT_EQ(request.project(), "/Users/me/src/shop");
    EXPECT_EQ(request.mac(), " Studio ");  // nothing is trimmed
    EXPECT_EQ(request.reason(), "alpha beta gamma");
    EXPECT_EQ(request.agent(), std::string(60, 'a'));
    EXPECT_EQ(request.requestedAt(), kRequestNow);
    // Every parse has to produce its own id, because the outcome of a request is looked up by that
    // id.
    EXPECT_NE(request.id(), parse({{"action", "observe-panes"}}).id());

    // Cutting must fall between whole characters. Here 300 pairs shrink to 200 pairs, which is 400
    // code points or 600 bytes; a cut at 200 code points would keep only 100 pairs.
    const std::string accented = "e\xCC\x81";  // e and a combining acute: one character
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"reason", repeat(accented, 300)}}).reason(), repeat(accented, 200));
    EXPECT_EQ(AgentJobRequest::parse({{"action", "observe-panes"}}, repeat(accented, 61), kRequestNow).agent(),
              repeat(accented, 60));
}

TEST(AgentJobRequestParse, AbsentEmptyAndMissingValues) {
    // An empty project counts as not given, so the rule that observe-panes takes no project does
    // not fire. Project and mac fold empty into absent, while reason keeps the two apart.
    const AgentJobRequest observe = parse({{"action", "observe-panes"}, {"project", ""}, {"mac", ""}});
    EXPECT_EQ(observe.project(), std::nullopt);
    EXPECT_EQ(observe.mac(), std::nullopt);
    EXPECT_EQ(observe.reason(), std::nullopt);  // not given: absent
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"reason", ""}}).reason(), "");  // given: present
    // With nothing but line breaks, including a Unicode paragraph separator, the result is empty
    // and not a lone space.
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"reason", "\r\n\n\xE2\x80\xA9"}}).reason(), "");
    EXPECT_EQ(AgentJobRequest::parse({{"action", "observe-panes"}}, "", kRequestNow).agent(), "");
}

TEST(AgentJobRequest, PlanNamesTheProjectByItsFolder) {
    const AgentJobRequest request = parse({{"action", "build-test"}, {"project", "/Users/me/src/shop"}}, "claude");
    const RequestPlan plan = request.plan();
    EXPECT_EQ(plan.action, RequestPlan::Action::buildTest);
    // The plan carries only the folder name; the full path stays available through projectPath().
    EXPECT_EQ(plan.project, "shop");
    EXPECT_EQ(plan.mac, std::nullopt);
    EXPECT_EQ(plan.plannedBy, "claude");
    EXPECT_EQ(request.projectPath(), "/Users/me/src/shop");

    const RequestPlan observe = parse({{"action", "observe-panes"}, {"mac", "Studio"}}).plan();
    EXPECT_EQ(observe.action, RequestPlan::Action::observePanes);
    EXPECT_EQ(observe.project, std::nullopt);
    EXPECT_EQ(observe.mac, "Studio");
    EXPECT_EQ(parse({{"action", "observe-panes"}}).projectPath(), std::nullopt);

    // Trailing and doubled slashes are skipped, ".." is returned as text without being resolved,
    // and a path made only of slashes gives "/" so that the name is never empty.
    EXPECT_EQ(lastPathComponent("/Users/me/src/shop/"), "shop");
    EXPECT_EQ(lastPathComponent("/a//b"), "b");
    EXPECT_EQ(lastPathComponent("/a/.."), "..");
    EXPECT_EQ(lastPathComponent("/"), "/");
    EXPECT_EQ(lastPathComponent("///"), "/");
}

TEST(AgentJobRequestJson, WritesUpperCaseIdsAndLeavesOutAbsentKeys) {
    const Uuid id = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    // The time lies 0.9 seconds past 09:30:00 yet is written as 09:30:00Z, so the fraction is
    // dropped and not rounded up.
    const AgentJobRequest bare(id, AgentJobRequest::Action::observePanes, std::nullopt, std::nullopt, "codex",
                               std::nullopt, *parseISO8601("2026-03-01T09:30:00Z") + 0.9);
    EXPECT_EQ(writeJson(bare.toJson(DateForm::iso8601), kCanonicalEscaped),
              R"({"action":"observe-panes","agent":"codex","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
              R"("requestedAt":"2026-03-01T09:30:00Z"})");

    // A whole second is used because the ISO form loses fractions, and 0.9 would not survive the
    // round trip. The empty reason must come back as present, not absent.
    const AgentJobRequest full(id, AgentJobRequest::Action::buildTest, "/src/shop", "Studio", "codex", "",
                               *parseISO8601("2026-03-01T09:30:00Z"));
    EXPECT_EQ(AgentJobRequest::fromJson(full.toJson(DateForm::iso8601), DateForm::iso8601), full);
}

TEST(AgentJobRequestJson, ReadingAcceptsEitherCaseAndRefusesUnknownActions) {
    const auto read = [](const std::string& text) {
        return AgentJobRequest::fromJson(parseJson(text), DateForm::iso8601);
    };
    // Shows what reading tolerates: a lower-case id, an escaped slash in the path, and an unknown
    // key, which is ignored.
    const AgentJobRequest request =
        read(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","action":"build-test","project":"\/src","agent":"a",)"
             R"("requestedAt":"2026-03-01T09:30:00Z","extra":[1]})");
    EXPECT_EQ(request.id().upperString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(request.project(), "/src");
    EXPECT_EQ(request.reason(), std::nullopt);
    EXPECT_EQ(read(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"observe-panes","agent":"a",)"
                   R"("reason":"","requestedAt":"2026-03-01T09:30:00Z"})")
                  .reason(),
              "");

    // In order: an unknown action, a malformed id, a missing agent, a date that is not ISO 8601,
    // and a number where date text is expected. Each must surface as JsonDecodeError and not as a
    // half-filled request.
    for (const char* broken : {
             R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"status","agent":"a","requestedAt":"2026-03-01T09:30:00Z"})",
             R"({"id":"not-a-uuid","action":"build-test","agent":"a","requestedAt":"2026-03-01T09:30:00Z"})",
             R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"build-test","requestedAt":"2026-03-01T09:30:00Z"})",
             R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"build-test","agent":"a","requestedAt":"yesterday"})",
             R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"build-test","agent":"a","project":null,"requestedAt":12})",
         })
        EXPECT_THROW(read(broken), JsonDecodeError) << broken;
}

TEST(AgentJobRequest, ResolvesWithItsOwnFolderAsTheOnlyProject) {
    const Node studio("mac-studio", "Studio", "me@studio", WorkRole::builder, {});
    const AgentJobRequest build =
        parse({{"action", "build-test"}, {"project", "/Users/me/src/Shop/"}, {"mac", "studio"}}, "claude");
    // The path keeps its trailing slash while the name is the bare folder. The mac was given as
    // "studio" and still finds the node named "Studio".
    EXPECT_EQ(build.resolve({studio}), RequestPlan::Resolution::buildTest("/Users/me/src/Shop/", "Shop", studio));
    EXPECT_EQ(parse({{"action", "build-test"}, {"project", "/src/shop"}}).resolve({}),
              RequestPlan::Resolution::buildTest("/src/shop", "shop", std::nullopt));
    // A name that matches no node is an ordinary resolution with a message for the reader, not an
    // exception.
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"mac", "Tower"}}).resolve({studio}),
              RequestPlan::Resolution::unclear("No paired Mac is called Tower."));
    // "any" resolves to no particular Mac, even though exactly one node is paired.
    EXPECT_EQ(parse({{"action", "observe-panes"}, {"mac", "any"}}).resolve({studio}),
              RequestPlan::Resolution::observePanes(std::nullopt));
}

}  // namespace
}  // namespace harbinode
