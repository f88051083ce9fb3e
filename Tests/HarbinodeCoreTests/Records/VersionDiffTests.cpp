/*
 * Checks how app versions seen on two machines are compared and how the records travel through
 * JSON. The cases build snapshots with snap, then pair them directly in an AppVersionComparison or
 * as two lists through VersionDiff::compare, and look at the resulting delta. A comparison built
 * in code works its delta out from its two sides, while one read from JSON keeps the delta written
 * there. Absent values are left out when writing, and a null in their place reads as absent.
 */
#include "HarbinodeCore/Records/VersionDiff.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// The observation time is fixed, so two snapshots differ only by the arguments. Counted in seconds
// from 2001-01-01 UTC, 800000000 is 2026-05-09T06:13:20Z, the text the JSON test expects.
AppVersionSnapshot snap(std::string id, std::string name, std::string version, std::optional<std::string> build,
                        std::string host = "mini") {
    return AppVersionSnapshot(std::move(id), std::move(name), std::move(version), std::move(build), std::move(host),
                              800000000);
}

TEST(VersionDelta, RawValues) {
    const std::vector<std::pair<VersionDelta, std::string>> cases = {
        {VersionDelta::same, "same"},
        {VersionDelta::changed, "changed"},
        {VersionDelta::missingOnTarget, "missing-on-target"},
        {VersionDelta::missingOnSource, "missing-on-source"},
    };
    for (const auto& [delta, raw] : cases) {
        EXPECT_EQ(rawValue(delta), raw);
        EXPECT_EQ(versionDeltaFromRaw(raw), delta);
    }
    // Reading is case-sensitive and takes only the hyphenated form; the enumerator's own spelling
    // gives an empty optional.
    EXPECT_FALSE(versionDeltaFromRaw("Same"));
    EXPECT_FALSE(versionDeltaFromRaw("missingOnTarget"));
}

TEST(AppVersionComparison, DeltaRules) {
    struct Case {
        std::string label;
        std::optional<AppVersionSnapshot> source;
        std::optional<AppVersionSnapshot> target;
        VersionDelta expected;
    };
    const auto base = snap("com.a", "A", "1.0", std::string("100"));
    // With both sides absent the missing source decides the result. The "equal" row differs from
    // base in name and host, so neither counts towards the delta. Versions are compared as text,
    // not as numbers, and an absent build equals only another absent build.
    const std::vector<Case> cases = {
        {"both absent", std::nullopt, std::nullopt, VersionDelta::missingOnSource},
        {"source absent", std::nullopt, base, VersionDelta::missingOnSource},
        {"target absent", base, std::nullopt, VersionDelta::missingOnTarget},
        {"equal", base, snap("com.a", "Other name", "1.0", std::string("100"), "studio"), VersionDelta::same},
        {"1.0 is not 1.0.0", base, snap("com.a", "A", "1.0.0", std::string("100")), VersionDelta::changed},
        {"builds 100 and 101", base, snap("com.a", "A", "1.0", std::string("101")), VersionDelta::changed},
        {"one build absent", base, snap("com.a", "A", "1.0", std::nullopt), VersionDelta::changed},
        {"both builds absent", snap("com.a", "A", "1.0", std::nullopt), snap("com.a", "A", "1.0", std::nullopt),
         VersionDelta::same},
        {"canonically equal versions", snap("com.a", "A", "caf\u00e9", std::nullopt),
         snap("com.a", "A", "cafe\u0301", std::nullopt), VersionDelta::same},
        {"versions differing in case", snap("com.a", "A", "1.0b", std::nullopt), snap("com.a", "A", "1.0B", std::nullopt),
         VersionDelta::changed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppVersionComparison("com.a", "A", c.source, c.target).delta(), c.expected) << c.label;
    }
}

TEST(VersionDiff, CompareJoinsByIdentifierAndSortsByName) {
    EXPECT_TRUE(VersionDiff::compare({}, {}).empty());

    // Each list has three entries and they share only com.both, so the join gives 3 + 3 - 1 = 5
    // rows.
    const auto result = VersionDiff::compare(
        {snap("com.only.source", "Zed", "1", std::nullopt), snap("com.both", "Source Name", "2", std::string("7")),
         snap("com.lower", "xcode", "1", std::nullopt)},
        {snap("com.only.target", "Alpha", "3", std::nullopt), snap("com.both", "Target Name", "2", std::string("7")),
         snap("com.upper", "Xcode", "1", std::nullopt)});
    ASSERT_EQ(result.size(), 5u);
    // Code-point order: upper-case letters before lower-case ones.
    EXPECT_EQ(result[0].name(), "Alpha");
    // A row found on both sides takes the source's name; the target's own name stays reachable
    // through target().
    EXPECT_EQ(result[1].name(), "Source Name");
    EXPECT_EQ(result[2].name(), "Xcode");
    EXPECT_EQ(result[3].name(), "Zed");
    // "Xcode" and "xcode" have different identifiers, so they stay two rows, each missing on one
    // side. Names never join rows here.
    EXPECT_EQ(result[4].name(), "xcode");

    EXPECT_EQ(result[0].id(), "com.only.target");
    EXPECT_EQ(result[0].delta(), VersionDelta::missingOnSource);
    EXPECT_FALSE(result[0].source());
    EXPECT_EQ(result[1].id(), "com.both");
    EXPECT_EQ(result[1].delta(), VersionDelta::same);  // names differ, versions and builds do not
    EXPECT_EQ(result[1].target()->name(), "Target Name");
    EXPECT_EQ(result[3].delta(), VersionDelta::missingOnTarget);
    EXPECT_FALSE(result[3].target());
    EXPECT_EQ(result[2].delta(), VersionDelta::missingOnSource);
    EXPECT_EQ(result[4].delta(), VersionDelta::missingOnTarget);
}

// One identifier holds the single code point U+00E9, the other a plain e followed by U+0301. A
// byte-wise join would give two rows, one missing on each side.
TEST(VersionDiff, CanonicallyEqualIdentifiersMeet) {
    const auto result = VersionDiff::compare({snap("com.caf\u00e9", "Cafe", "1", std::nullopt)},
                                             {snap("com.cafe\u0301", "Cafe", "1", std::nullopt)});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].delta(), VersionDelta::same);
}

TEST(AppVersionSnapshot, JsonLeavesOutAbsentBuild) {
    const auto withBuild = snap("com.a", "A", "1.0", std::string("42"));
    const Json json = withBuild.toJson(DateForm::iso8601);
    // The whole text is compared, so key order and the lack of blanks are fixed here too.
    EXPECT_EQ(writeJson(json),
              R"({"id":"com.a","name":"A","version":"1.0","build":"42","host":"mini","observedAt":"2026-05-09T06:13:20Z"})");
    EXPECT_EQ(AppVersionSnapshot::fromJson(parseJson(writeJson(json)), DateForm::iso8601), withBuild);

    const auto withoutBuild = snap("com.a", "A", "1.0", std::nullopt);
    EXPECT_FALSE(withoutBuild.toJson(DateForm::number).contains("build"));
    auto nullBuild = withoutBuild.toJson(DateForm::number);
    // Writers omit the key, but readers must also take an explicit null as no build.
    nullBuild["build"] = nullptr;
    EXPECT_EQ(AppVersionSnapshot::fromJson(nullBuild, DateForm::number), withoutBuild);

    auto missingHost = json;
    // Unlike build, host is required, and reading fails without it.
    missingHost.erase("host");
    EXPECT_THROW(AppVersionSnapshot::fromJson(missingHost, DateForm::iso8601), JsonDecodeError);
}

TEST(AppVersionComparison, JsonKeepsTheWrittenDelta) {
    const AppVersionComparison comparison("com.a", "A", snap("com.a", "A", "1", std::nullopt), std::nullopt);
    const Json json = comparison.toJson(DateForm::number);
    EXPECT_FALSE(json.contains("target"));
    EXPECT_EQ(json["delta"], "missing-on-target");
    EXPECT_EQ(AppVersionComparison::fromJson(parseJson(writeJson(json)), DateForm::number), comparison);

    auto mismatched = json;
    // The target is absent, so working the delta out again would give missing-on-target. Reading
    // back "same" shows that the written value wins, and that the unknown key does no harm.
    mismatched["delta"] = "same";
    mismatched["extra"] = 1;
    EXPECT_EQ(AppVersionComparison::fromJson(mismatched, DateForm::number).delta(), VersionDelta::same);

    auto unknown = json;
    unknown["delta"] = "gone";
    EXPECT_THROW(AppVersionComparison::fromJson(unknown, DateForm::number), JsonDecodeError);
    auto noDelta = json;
    // A missing delta is an error, although it could be worked out from the two sides.
    noDelta.erase("delta");
    EXPECT_THROW(AppVersionComparison::fromJson(noDelta, DateForm::number), JsonDecodeError);
    auto nullSource = json;
    nullSource["source"] = nullptr;
    EXPECT_FALSE(AppVersionComparison::fromJson(nullSource, DateForm::number).source());
}

}  // namespace
}  // namespace harbinode
