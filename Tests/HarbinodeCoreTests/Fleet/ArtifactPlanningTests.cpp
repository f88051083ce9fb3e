/*
 * Checks how a tool's artifacts are matched to a machine and turned into a plan, and how versions,
 * artifacts and plans are written to and read from JSON. The planner takes a tool id, an
 * architecture, a system version and a list, and returns a binary to use, a source to build or a
 * blocked plan with a reason. Its choice depends on the ordering of OSVersion, which is tested
 * first on its own. A plan carries the chosen artifact, so tests can tell candidates apart by
 * their address.
 */
#include "HarbinodeCore/Fleet/ArtifactPlanning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

ToolArtifact artifact(std::string toolID, NodeArchitecture architecture, OSVersion minimumOS, ArtifactSource source) {
    return ToolArtifact{std::move(toolID), architecture, minimumOS, std::move(source)};
}

// The tool id here must match the one passed to the planner below, or the candidates would be
// skipped for their id and not for the property under test. With the defaults, a candidate fits
// the arm64 machine on 26.0.0.
ToolArtifact binary(const char* url, OSVersion minimumOS = {14, 0, 0},
                    NodeArchitecture architecture = NodeArchitecture::appleSilicon) {
    return artifact("ripgrep", architecture, minimumOS, ArtifactSource::binary(url));
}

ToolArtifact source(const char* url, OSVersion minimumOS = {14, 0, 0},
                    NodeArchitecture architecture = NodeArchitecture::appleSilicon) {
    return artifact("ripgrep", architecture, minimumOS, ArtifactSource::source(url));
}

TEST(NodeArchitecture, RawValuesAreExact) {
    const std::pair<NodeArchitecture, const char*> table[] = {
        {NodeArchitecture::appleSilicon, "arm64"},
        {NodeArchitecture::intel, "x86_64"},
        {NodeArchitecture::unknown, "unknown"},
    };
    for (const auto& [architecture, raw] : table) {
        EXPECT_EQ(rawValue(architecture), raw);
        EXPECT_EQ(nodeArchitectureFromRaw(raw), architecture);
        // The value "unknown" is written and read like the others; it is not a catch-all for text
        // the reader does not recognise.
        EXPECT_EQ(nodeArchitectureFromJson(toJson(architecture)), architecture);
    }
    // "universal" is a valid architecture for app installs but not for a node, and "arm64e" shows
    // that a matching prefix is not enough.
    for (const char* other : {"ARM64", "X86_64", "arm64e", "universal", "Unknown", ""}) {
        EXPECT_FALSE(nodeArchitectureFromRaw(other)) << other;
        EXPECT_THROW(nodeArchitectureFromJson(Json(other)), JsonDecodeError) << other;
    }
}

TEST(OSVersion, OrdersFieldByFieldAsSignedNumbers) {
    struct Case {
        OSVersion lower;
        OSVersion higher;
    };
    // Pairs are picked so that a shortcut would fail. Compared as text, 9 would sort after 10 and
    // 14.9 after 14.10. In the pair -1.5.5 and 0.0.0 the major number decides, although both later
    // fields are larger on the lower side.
    const Case cases[] = {
        {{9, 9, 9}, {10, 0, 0}},
        {{14, 9, 0}, {14, 10, 0}},
        {{15, 9, 9}, {26, 0, 0}},
        {{26, 0, 0}, {26, 0, 1}},
        {{-1, 5, 5}, {0, 0, 0}},
        {{0, -3, 0}, {0, -2, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.lower, c.higher);
        EXPECT_LE(c.lower, c.higher);
        EXPECT_GT(c.higher, c.lower);
        EXPECT_GE(c.higher, c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
    EXPECT_EQ((OSVersion{26, 0, 0}), (OSVersion{26, 0, 0}));
    EXPECT_LE((OSVersion{26, 0, 0}), (OSVersion{26, 0, 0}));
}

TEST(OSVersion, JsonHoldsThreeIntegers) {
    // The patch is the largest signed 64-bit integer. A double cannot hold it exactly, so the
    // value must stay an integer through writing and reading. The negative major shows that no
    // range check is applied.
    const OSVersion version{-2, 0, 9223372036854775807};
    EXPECT_EQ(writeJson(version.toJson()), R"({"major":-2,"minor":0,"patch":9223372036854775807})");
    EXPECT_EQ(OSVersion::fromJson(version.toJson()), version);
    // A missing field is not taken as zero, a quoted number is not converted, and 2.5 is not cut
    // down to 2.
    EXPECT_THROW(OSVersion::fromJson(parseJson(R"({"major":1,"minor":2})")), JsonDecodeError);
    EXPECT_THROW(OSVersion::fromJson(parseJson(R"({"major":1,"minor":2,"patch":"3"})")), JsonDecodeError);
    EXPECT_THROW(OSVersion::fromJson(parseJson(R"({"major":1,"minor":2.5,"patch":3})")), JsonDecodeError);
}

TEST(ArtifactPlanner, ChoosesTheFirstBinaryThenTheFirstSource) {
    const OSVersion os{26, 0, 0};
    struct Case {
        const char* name;
        std::vector<ToolArtifact> artifacts;
        ArtifactPlan expected;
    };
    // A candidate fits when its tool id and architecture are equal to those asked for and its
    // minimum version is not above the system's. The first fitting binary wins, and the first
    // fitting source is used when there is none. List order therefore matters within a kind but
    // not between kinds: a source listed ahead of a binary still loses. A minimum of 26.0.0 fits a
    // 26.0.0 system, while 26.0.1 does not.
    const std::vector<Case> cases = {
        {"empty list", {}, ArtifactPlan::blocked(kNoCompatibleArtifactReason)},
        {"binary wins over an earlier source",
         {source("https://x/src"), binary("https://x/bin")},
         ArtifactPlan::useBinary(binary("https://x/bin"))},
        {"first of two binaries",
         {binary("https://x/one"), binary("https://x/two")},
         ArtifactPlan::useBinary(binary("https://x/one"))},
        {"first of two sources",
         {source("https://x/one"), source("https://x/two")},
         ArtifactPlan::buildOnTarget(source("https://x/one"))},
        {"binary for another architecture",
         {binary("https://x/bin", {14, 0, 0}, NodeArchitecture::intel), source("https://x/src")},
         ArtifactPlan::buildOnTarget(source("https://x/src"))},
        {"minimum equal to the system", {binary("https://x/bin", {26, 0, 0})},
         ArtifactPlan::useBinary(binary("https://x/bin", {26, 0, 0}))},
        {"minimum one patch above", {binary("https://x/bin", {26, 0, 1})},
         ArtifactPlan::blocked(kNoCompatibleArtifactReason)},
        {"minimum far below", {binary("https://x/bin", {15, 9, 9})},
         ArtifactPlan::useBinary(binary("https://x/bin", {15, 9, 9}))},
        {"tool id differs in case",
         {artifact("RipGrep", NodeArchitecture::appleSilicon, {14, 0, 0}, ArtifactSource::binary("https://x/bin"))},
         ArtifactPlan::blocked(kNoCompatibleArtifactReason)},
        {"tool id with a trailing space",
         {artifact("ripgrep ", NodeArchitecture::appleSilicon, {14, 0, 0}, ArtifactSource::binary("https://x/bin"))},
         ArtifactPlan::blocked(kNoCompatibleArtifactReason)},
        {"unknown matches only unknown",
         {binary("https://x/bin", {14, 0, 0}, NodeArchitecture::unknown)},
         ArtifactPlan::blocked(kNoCompatibleArtifactReason)},
    };
    for (const auto& c : cases) {
        // The whole plan is compared, so picking the right kind but the wrong address also fails.
        EXPECT_EQ(ArtifactPlanner::plan("ripgrep", NodeArchitecture::appleSilicon, os, c.artifacts), c.expected)
            << c.name;
    }

    // A newer minimum with lower minor and patch numbers is still newer.
    EXPECT_EQ(ArtifactPlanner::plan("ripgrep", NodeArchitecture::appleSilicon, {15, 9, 9},
                                    {binary("https://x/bin", {26, 0, 0})}),
              ArtifactPlan::blocked(kNoCompatibleArtifactReason));
    // Unknown is a real architecture for the planner.
    const auto unknownBinary = binary("https://x/bin", {1, 0, 0}, NodeArchitecture::unknown);
    EXPECT_EQ(ArtifactPlanner::plan("ripgrep", NodeArchitecture::unknown, os, {unknownBinary}),
              ArtifactPlan::useBinary(unknownBinary));
    // The cases above use the constant on both sides and would not notice a change of wording;
    // this line pins the text itself.
    EXPECT_EQ(ArtifactPlan::blocked(kNoCompatibleArtifactReason).reason(),
              "No compatible artifact or source is available for this Mac.");
}

TEST(ArtifactPlanJson, CasesAreObjectsWithOneKey) {
    const ToolArtifact bin = binary("https://example.com/rg.tar.gz", {14, 2, 1});
    // The source is an object whose key names the case and whose payload sits under "_0". The
    // version is nested as three numbers, not as a dotted string.
    EXPECT_EQ(writeJson(bin.toJson(), {false, false, false}),
              R"({"toolID":"ripgrep","architecture":"arm64","minimumOS":{"major":14,"minor":2,"patch":1},)"
              R"("source":{"binary":{"_0":"https://example.com/rg.tar.gz"}}})");
    // The blocked case names its payload "reason", unlike the "_0" used for artifacts, so the two
    // kinds of payload cannot share one key.
    EXPECT_EQ(writeJson(ArtifactPlan::blocked("why").toJson()), R"({"blocked":{"reason":"why"}})");

    const ArtifactPlan plans[] = {ArtifactPlan::useBinary(bin), ArtifactPlan::buildOnTarget(source("https://x/src")),
                                  ArtifactPlan::blocked(kNoCompatibleArtifactReason)};
    for (const auto& plan : plans) {
        EXPECT_EQ(ArtifactPlan::fromJson(parseJson(writeJson(plan.toJson()))), plan);
    }
    // Searching backwards from position 0 can match at index 0 alone, which makes this a prefix
    // test. It fixes the outer shape and the first artifact key without repeating the whole text.
    EXPECT_EQ(writeJson(ArtifactPlan::useBinary(bin).toJson()).rfind(R"({"useBinary":{"_0":{"toolID")", 0), 0u);
    EXPECT_EQ(ToolArtifact::fromJson(parseJson(writeJson(bin.toJson()))), bin);
}

TEST(ArtifactPlanJson, ReadingNeedsExactlyOneKnownCase) {
    struct Case {
        const char* json;
        const char* message;  // nullptr: any decoding error
    };
    // The one-key message covers no known case, two known cases and a lone unknown name such as
    // "mirror", which counts as none. Once a single case is found, faults in its payload are still
    // decoding errors, but their wording is left open.
    const Case sourceCases[] = {
        {R"({})", kOneKeyMessage},
        {R"({"binary":{"_0":"https://a"},"source":{"_0":"https://b"}})", kOneKeyMessage},
        {R"({"mirror":{"_0":"https://a"}})", kOneKeyMessage},
        {R"({"binary":{"url":"https://a"}})", nullptr},
        {R"({"binary":{"_0":""}})", nullptr},
        {R"({"binary":{"_0":7}})", nullptr},
        {R"({"binary":"https://a"})", nullptr},
    };
    for (const auto& c : sourceCases) {
        // The exception is caught by hand because its message has to be compared. The failure
        // after the call reports input that was read without complaint, and an exception of
        // another type would leave the test and fail it.
        try {
            ArtifactSource::fromJson(parseJson(c.json));
            ADD_FAILURE() << c.json;
        } catch (const JsonDecodeError& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.json;
            }
        }
    }
    // Keys naming no case are not counted.
    EXPECT_EQ(ArtifactSource::fromJson(parseJson(R"({"note":1,"source":{"_0":"https://a"}})")),
              ArtifactSource::source("https://a"));

    // In the second row the useBinary payload is empty and could not be read as an artifact, yet
    // the expected complaint is about the number of keys. In the last row a single wrong
    // architecture deep inside the artifact makes the whole plan unreadable.
    const Case planCases[] = {
        {R"({})", kOneKeyMessage},
        {R"({"blocked":{"reason":"a"},"useBinary":{"_0":{}}})", kOneKeyMessage},
        {R"({"blocked":{}})", nullptr},
        {R"({"useBinary":{"_0":{"toolID":"rg","architecture":"ARM64","minimumOS":{"major":1,"minor":0,"patch":0},)"
         R"("source":{"binary":{"_0":"https://a"}}}}})",
         nullptr},
    };
    for (const auto& c : planCases) {
        try {
            ArtifactPlan::fromJson(parseJson(c.json));
            ADD_FAILURE() << c.json;
        } catch (const JsonDecodeError& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.json;
            }
        }
    }
    // Plans follow the same rule as sources: "extra" names no case, so "blocked" remains the
    // single one found.
    EXPECT_EQ(ArtifactPlan::fromJson(parseJson(R"({"blocked":{"reason":"a"},"extra":{}})")),
              ArtifactPlan::blocked("a"));
}

}  // namespace
}  // namespace harbinode
