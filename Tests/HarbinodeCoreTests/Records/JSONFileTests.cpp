#include "HarbinodeCore/Records/JSONFile.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::modeOf;
using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

const Json kValue = Json{{"z", "a/b"}, {"a", 1}};

JSONFileOptions withForm(JsonWriteOptions json) {
    JSONFileOptions options;
    options.json = json;
    return options;
}

struct FormCase {
    const char* name;
    JSONFileOptions options;
    std::string expected;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class JSONFileForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(JSONFileForms, WritesTheFormEachFileAsksFor) {
    ScratchFolder folder;
    const std::string path = folder.file("value.json");
    JSONFile::write(kValue, path, GetParam().options);
    EXPECT_EQ(readWholeFile(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JSONFileForms,
    ::testing::Values(
        FormCase{"stored", JSONFileOptions::storedFile(), writeJson(kValue, kStoredFile)},
        FormCase{"plain", JSONFileOptions::plainFile(), writeJson(kValue, JsonWriteOptions{true, true, false})},
        FormCase{"compactUnsorted", withForm(kWireDefault), R"({"z":"a\/b","a":1})"},
        FormCase{"compactSortedRaw", withForm(kCanonicalRaw), R"({"a":1,"z":"a/b"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JSONFile, CreatesMissingFoldersOnlyWhenAsked) {
    ScratchFolder folder;
    EXPECT_THROW(JSONFile::write(kValue, folder.file("a/b/value.json"), JSONFileOptions::plainFile()), FileError);
    EXPECT_FALSE(std::filesystem::exists(folder.file("a")));

    JSONFileOptions privateFolders;
    privateFolders.folderMode = 0700;
    privateFolders.fileMode = 0600;
    JSONFile::write(kValue, folder.file("a/b/value.json"), privateFolders);
    EXPECT_EQ(modeOf(folder.file("a")), 0700);
    EXPECT_EQ(modeOf(folder.file("a/b")), 0700);
    EXPECT_EQ(modeOf(folder.file("a/b/value.json")), 0600);
}

TEST(JSONFile, FailedWriteLeavesTheOldFileWhole) {
    ScratchFolder folder;
    writeWholeFile(folder.file("blocker"), "old");
    EXPECT_THROW(JSONFile::write(kValue, folder.file("blocker/value.json")), FileError);
    EXPECT_EQ(readWholeFile(folder.file("blocker")), "old");
    // Replacing a file leaves no temporary files behind.
    JSONFile::write(kValue, folder.file("value.json"));
    JSONFile::write(Json::array(), folder.file("value.json"));
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"blocker", "value.json"}));
}

TEST(JSONFile, ReadsWhatItWrote) {
    ScratchFolder folder;
    JSONFile::write(kValue, folder.file("value.json"));
    const JSONFileLoad loaded = JSONFile::read(folder.file("value.json"));
    ASSERT_TRUE(loaded.value);
    EXPECT_EQ(*loaded.value, parseJson(R"({"a":1,"z":"a/b"})"));  // stored sorted
    EXPECT_EQ(loaded.movedAsidePath, std::nullopt);
}

TEST(JSONFile, MissingFileIsAbsentAndNothingIsCreated) {
    ScratchFolder folder;
    const JSONFileLoad loaded = JSONFile::read(folder.file("none.json"));
    EXPECT_FALSE(loaded.value);
    EXPECT_FALSE(loaded.movedAsidePath);
    EXPECT_TRUE(folderEntries(folder.path()).empty());
}

TEST(JSONFile, UnparsableFileIsMovedAsideWithItsBytes) {
    ScratchFolder folder;
    writeWholeFile(folder.file("value.json"), "{broken");
    const JSONFileLoad loaded = JSONFile::read(folder.file("value.json"));
    EXPECT_FALSE(loaded.value);
    ASSERT_TRUE(loaded.movedAsidePath);
    EXPECT_EQ(readWholeFile(*loaded.movedAsidePath), "{broken");
    EXPECT_FALSE(std::filesystem::exists(folder.file("value.json")));
}

TEST(JSONFile, UndecodableFileIsMovedAsideByLoad) {
    ScratchFolder folder;
    writeWholeFile(folder.file("value.json"), R"({"count":"many"})");
    std::function<std::int64_t(const Json&)> decode = [](const Json& json) { return requireInt64(json, "count"); };
    std::optional<std::string> movedTo;
    EXPECT_EQ(JSONFile::load(folder.file("value.json"), decode, &movedTo), std::nullopt);
    ASSERT_TRUE(movedTo);
    EXPECT_EQ(readWholeFile(*movedTo), R"({"count":"many"})");

    writeWholeFile(folder.file("value.json"), R"({"count":3})");
    EXPECT_EQ(JSONFile::load(folder.file("value.json"), decode), 3);
}

TEST(JSONFileDocument, WritesPlainFormWithoutMakingFolders) {
    ScratchFolder folder;
    JSONFile::writeDocument(kValue, folder.file("value.json"));
    EXPECT_EQ(readWholeFile(folder.file("value.json")), "{\n  \"a\" : 1,\n  \"z\" : \"a/b\"\n}");

    EXPECT_THROW(JSONFile::writeDocument(kValue, folder.file("missing/value.json")), FileError);
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"value.json"});
}

TEST(JSONFileDocument, ReadingReportsEveryProblemAndMovesNothing) {
    ScratchFolder folder;
    EXPECT_THROW(JSONFile::readDocument(folder.file("none.json")), FileError);
    EXPECT_TRUE(folderEntries(folder.path()).empty());

    writeWholeFile(folder.file("broken.json"), "{broken");
    EXPECT_THROW(JSONFile::readDocument(folder.file("broken.json")), JsonDecodeError);
    EXPECT_EQ(readWholeFile(folder.file("broken.json")), "{broken");
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"broken.json"});

    JSONFile::writeDocument(kValue, folder.file("value.json"));
    EXPECT_EQ(JSONFile::readDocument(folder.file("value.json")), parseJson(R"({"a":1,"z":"a/b"})"));
}

}  // namespace
}  // namespace harbinode
