/*
 * Tests the receipt that compares the tools of a source manifest with those of a target manifest.
 * Building a receipt sorts the source's tools into ready, missing and mismatched lists and keeps
 * both manifests whole beside them. The later tests send the receipt through JSON in memory and
 * through a document on disk, with dates in ISO 8601 form, and expect an equal receipt back.
 */
#include "HarbinodeCore/Fleet/HandoffReceipt.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harbinode {
namespace {

using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// 2026-03-04T05:06:07Z
constexpr Timestamp kGenerated = 1772600767.0 - kUnixEpochOffset;

// Every available tool gets the same path, so differences between two observations come from the
// name, the availability or the version.
ToolObservation has(std::string name, std::optional<std::string> version = std::nullopt) {
    return {std::move(name), true, "/usr/bin/tool", std::move(version)};
}
// An absent tool has neither path nor version, which the JSON test relies on to see both keys left
// out.
ToolObservation lacks(std::string name) { return {std::move(name), false, std::nullopt, std::nullopt}; }

MachineManifest manifestOf(std::string host, std::vector<ToolObservation> tools) {
    return MachineManifest(kManifestSchemaVersion, std::move(host), "26.0", "arm64", 1'024'000, std::move(tools),
                           "hardware-supported-needs-settings", kGenerated);
}

using Names = std::vector<std::string>;

TEST(HandoffReceipt, ComparesTheSourcesToolsInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<ToolObservation> source;
        std::vector<ToolObservation> target;
        Names ready, missing, mismatched;
    };
    // The source's list decides which names are judged and in what order. A name is missing if the
    // target lacks it, even when the source lacks it too, and ready if both have it. It is also
    // mismatched when both versions are known and differ, so node with 22.1 against 20.3 stands in
    // two lists. For a repeated name the last observation counts: git ends as 2 against 3 in the
    // last row, although the first entries agree on 1.
    const Case cases[] = {
        {"ready, missing and mismatched",
         {has("git", "2.50"), has("node", "22.1"), lacks("tmux")},
         {has("git", "2.50"), has("node", "20.3")},
         {"git", "node"}, {"tmux"}, {"node"}},
        {"a version on one side only is ready", {has("git", "2.50"), has("swift")}, {has("git"), has("swift", "6.1")},
         {"git", "swift"}, {}, {}},
        {"target-only tools are in no list", {has("git")}, {has("git"), has("extra", "1")}, {"git"}, {}, {}},
        {"missing whatever the source has", {lacks("a"), has("b")}, {lacks("a"), lacks("b")}, {}, {"a", "b"}, {}},
        {"available on the target only", {lacks("a")}, {has("a")}, {}, {}, {}},
        {"all equal", {has("c", "1"), has("a", "2"), has("b")}, {has("b"), has("a", "2"), has("c", "1")},
         {"c", "a", "b"}, {}, {}},
        {"repeated names: judged once, later observations win",
         {has("git", "1"), has("git", "2")}, {has("git", "2"), lacks("git")}, {}, {"git"}, {}},
        {"repeated names: later versions compared", {has("git", "1"), has("git", "2")}, {has("git", "1"), has("git", "3")},
         {"git"}, {}, {"git"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MachineManifest source = manifestOf("source", c.source);
        const MachineManifest target = manifestOf("target", c.target);
        const HandoffReceipt receipt(source, target, kGenerated);
        EXPECT_EQ(receipt.readyTools, c.ready);
        EXPECT_EQ(receipt.missingTools, c.missing);
        EXPECT_EQ(receipt.mismatchedTools, c.mismatched);
        // ready() asks only that the missing and mismatched lists are empty. A tool found on the
        // target alone therefore gives a ready receipt whose list of ready tools is empty.
        EXPECT_EQ(receipt.ready(), c.missing.empty() && c.mismatched.empty());
        EXPECT_EQ(receipt.schemaVersion, "harbinode.receipt.v1");
        EXPECT_EQ(receipt.sourceHost, "source");
        EXPECT_EQ(receipt.targetHost, "target");
        EXPECT_EQ(receipt.sourceManifest, source);
        EXPECT_EQ(receipt.targetManifest, target);
        EXPECT_EQ(receipt.generatedAt, kGenerated);
    }
}

TEST(HandoffReceipt, JSONHasEveryKeyAndNestsTheManifests) {
    const HandoffReceipt receipt(manifestOf("a", {has("git")}), manifestOf("b", {}), kGenerated);
    const Json json = receipt.toJson(DateForm::iso8601);
    for (const char* key : {"schemaVersion", "sourceHost", "targetHost", "readyTools", "missingTools", "mismatchedTools",
                            "sourceManifest", "targetManifest", "generatedAt"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    // An empty list is written as an empty array. The key stays, so a reader can tell "none" from
    // "not recorded".
    EXPECT_EQ(json["mismatchedTools"], Json::array());
    EXPECT_EQ(json["generatedAt"], "2026-03-04T05:06:07Z");
    EXPECT_EQ(json["sourceManifest"], receipt.sourceManifest.toJson(DateForm::iso8601));
    EXPECT_EQ(HandoffReceipt::fromJson(json, DateForm::iso8601), receipt);

    // Unset optional fields are handled the other way round: their keys are left out instead of
    // being written as null, and reading takes a missing key back as unset.
    MachineManifest noDisk = manifestOf("c", {lacks("git")});
    noDisk.diskAvailableBytes.reset();
    const Json manifestJson = noDisk.toJson(DateForm::iso8601);
    EXPECT_FALSE(manifestJson.contains("diskAvailableBytes"));
    EXPECT_FALSE(manifestJson["tools"][0].contains("path"));
    EXPECT_FALSE(manifestJson["tools"][0].contains("version"));
    EXPECT_EQ(MachineManifest::fromJson(manifestJson, DateForm::iso8601), noDisk);
}

TEST(HandoffReceipt, DocumentRoundTripKeepsSlashesPlain) {
    ScratchFolder folder;
    const std::string path = folder.file("receipt.json");
    const HandoffReceipt receipt(manifestOf("a", {has("git", "2.50")}), manifestOf("b", {has("git", "2.49")}), kGenerated);
    JSONFile::writeDocument(receipt.toJson(DateForm::iso8601), path);

    const std::string text = readWholeFile(path);
    EXPECT_NE(text.find("\"path\" : \"/usr/bin/tool\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // rfind with position 0 tests for a prefix. It fixes the document's layout: two-space indent,
    // a space on both sides of the colon, and generatedAt as the first key although the type's own
    // JSON is checked without regard to order.
    EXPECT_EQ(text.rfind("{\n  \"generatedAt\" : \"2026-03-04T05:06:07Z\",\n", 0), 0u) << text;
    EXPECT_EQ(HandoffReceipt::fromJson(JSONFile::readDocument(path), DateForm::iso8601), receipt);

    // Fractions of a second do not survive the file.
    HandoffReceipt fractional = receipt;
    // The half second is lost in the ISO 8601 text, so what comes back equals the receipt with
    // whole seconds, not the one that was written.
    fractional.generatedAt += 0.5;
    JSONFile::writeDocument(fractional.toJson(DateForm::iso8601), path);
    EXPECT_EQ(HandoffReceipt::fromJson(JSONFile::readDocument(path), DateForm::iso8601), receipt);
}

}  // namespace
}  // namespace harbinode
