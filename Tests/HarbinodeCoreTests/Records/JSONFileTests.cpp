/*
 * Checks how JSON values reach disk and come back: the exact text and modes written, the size
 * bounds, and the fate of a file that cannot be used. There are two families of calls. `read` and
 * `load` report a bad file in their result and move an unparsable or undecodable one out of the
 * way, while `readDocument` throws and leaves the file where it is. Each test works in a scratch
 * folder of its own, so none depends on what another left on disk, and many compare the whole
 * folder listing to catch stray files.
 */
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

// The keys stand in reverse order and the text holds a slash, so one value shows both whether a
// form sorts keys and whether it escapes slashes: unsorted and escaped gives `{"z":"a\/b","a":1}`,
// sorted and raw gives `{"a":1,"z":"a/b"}`.
const Json kValue = Json{{"z", "a/b"}, {"a", 1}};

// Changes only the text form; every other option keeps its default.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `FormCase`. A failing case is then printed by its name instead of as raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class JSONFileForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(JSONFileForms, WritesTheFormEachFileAsksFor) {
    ScratchFolder folder;
    const std::string path = folder.file("value.json");
    JSONFile::write(kValue, path, GetParam().options);
    EXPECT_EQ(readWholeFile(path), GetParam().expected);
}

// The first two expected texts come from `writeJson`, so they check only that the preset picks the
// right form; the last two are literals and pin the bytes themselves. The case names become part
// of the test names, so they must be unique and free of spaces and punctuation.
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
    // The refused write must not leave even the outer folder behind.
    EXPECT_FALSE(std::filesystem::exists(folder.file("a")));

    // With a folder mode given, both missing levels are made and both get that mode, not just the
    // innermost one.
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
    // `blocker` is a regular file used here as a folder, so the write cannot succeed whatever the
    // permissions are.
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
    EXPECT_EQ(loaded.movedAsidePath(), std::nullopt);
}

TEST(JSONFile, MissingFileIsAbsentAndNothingIsCreated) {
    ScratchFolder folder;
    const JSONFileLoad loaded = JSONFile::read(folder.file("none.json"));
    // A missing file gives neither a value nor a path set aside, which tells it apart from a file
    // that was there but unusable.
    EXPECT_FALSE(loaded.value);
    EXPECT_FALSE(loaded.movedAsidePath());
    EXPECT_TRUE(folderEntries(folder.path()).empty());
}

TEST(JSONFile, UnparsableFileIsMovedAsideWithItsBytes) {
    ScratchFolder folder;
    writeWholeFile(folder.file("value.json"), "{broken");
    const JSONFileLoad loaded = JSONFile::read(folder.file("value.json"));
    EXPECT_FALSE(loaded.value);
    ASSERT_TRUE(loaded.movedAsidePath());
    EXPECT_EQ(readWholeFile(*loaded.movedAsidePath()), "{broken");
    EXPECT_FALSE(std::filesystem::exists(folder.file("value.json")));
}

TEST(JSONFile, UndecodableFileIsMovedAsideByLoad) {
    ScratchFolder folder;
    // This is valid JSON, so parsing succeeds and only `decode` fails, on text where an integer is
    // wanted.
    writeWholeFile(folder.file("value.json"), R"({"count":"many"})");
    std::function<std::int64_t(const Json&)> decode = [](const Json& json) { return requireInt64(json, "count"); };
    std::optional<StoredFileProblem> problem;
    EXPECT_EQ(JSONFile::load(folder.file("value.json"), decode, &problem), std::nullopt);
    ASSERT_TRUE(problem && problem->setAsidePath);
    EXPECT_EQ(readWholeFile(*problem->setAsidePath), R"({"count":"many"})");
    // The reason names the file and what did not decode.
    EXPECT_EQ(problem->reason.rfind(folder.file("value.json") + ": ", 0), 0u) << problem->reason;
    EXPECT_NE(problem->reason.find("count"), std::string::npos) << problem->reason;

    writeWholeFile(folder.file("value.json"), R"({"count":3})");
    // The problem argument may be left out.
    EXPECT_EQ(JSONFile::load(folder.file("value.json"), decode), 3);
}

// The writer keeps to the bound its readers keep to: a text one byte longer is refused before anything is written,
// and the old file stays as it was.
TEST(JSONFile, AWriteThatWouldPassItsBoundIsRefusedAndTheOldFileStays) {
    ScratchFolder folder;
    const std::string path = folder.file("value.json");
    const Json value = Json::array({"one", "two"});
    const std::string text = writeJson(value, kStoredFile);
    std::vector<std::string> elements;
    // Elements encoded one by one must join up to exactly the bytes of the whole array written at
    // once; both passes of the loop compare with the same `text`.
    for (const Json& element : value) elements.push_back(JSONFile::encodeElement(element));
    for (const bool encoded : {false, true}) {
        SCOPED_TRACE(encoded ? "element by element" : "one value");
        writeWholeFile(path, "old");
        JSONFileOptions options;
        // `options` is captured by reference, so the limits set below take effect at each call.
        const auto write = [&] {
            if (encoded)
                JSONFile::writeEncodedArray(elements, path, options);
            else
                JSONFile::write(value, path, options);
        };
        options.limit = text.size() - 1;
        try {
            write();
            ADD_FAILURE() << "written past the bound";
        } catch (const StoredFileTooLarge& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(std::to_string(text.size() - 1) + " bytes"), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(readWholeFile(path), "old");
        EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"value.json"});
        // The bound is inclusive: a text of exactly `limit` bytes is written, and a reader with
        // the same bound accepts it.
        options.limit = text.size();
        write();
        EXPECT_EQ(readWholeFile(path), text);
        const SafeFileRule bound{text.size(), SafeFileLinks::toRegularFile, SafeFileOwner::anyone};
        EXPECT_EQ(JSONFile::read(path, bound).value, value);
    }
}

// A file that does not parse is set aside and the problem says why; a regular file too large to read is left
// as it is, and a store's write in its place is refused until it is moved.
TEST(JSONFile, AFileThatDidNotLoadIsSetAsideOrLeftAsItIsAndSaysWhy) {
    ScratchFolder folder;
    const std::string path = folder.file("value.json");
    writeWholeFile(path, "{broken");
    JSONFileLoad loaded = JSONFile::read(path);
    ASSERT_TRUE(loaded.problem && loaded.problem->setAsidePath);
    EXPECT_EQ(loaded.movedAsidePath(), loaded.problem->setAsidePath);
    EXPECT_EQ(loaded.problem->reason.rfind(path + ": The data is not valid JSON: ", 0), 0u) << loaded.problem->reason;
    EXPECT_NO_THROW(JSONFile::requireNothingLeftUnread(path, loaded.problem));

    writeWholeFile(path, "[1, 2, 3]");
    // The text above is 9 bytes, over this bound of 4. Size is a different case from bad syntax:
    // the file may be perfectly good, so it stays at its path with a problem but no path set
    // aside.
    const SafeFileRule small{4, SafeFileLinks::toRegularFile, SafeFileOwner::anyone};
    loaded = JSONFile::read(path, small);
    EXPECT_FALSE(loaded.value);
    ASSERT_TRUE(loaded.problem);
    EXPECT_FALSE(loaded.problem->setAsidePath);
    EXPECT_FALSE(loaded.movedAsidePath());
    EXPECT_EQ(loaded.problem->reason, path + " is larger than 4 bytes");
    EXPECT_EQ(readWholeFile(path), "[1, 2, 3]");
    EXPECT_THROW(JSONFile::requireNothingLeftUnread(path, loaded.problem), FileError);
    std::filesystem::rename(path, folder.file("moved.json"));
    // The same `problem` that threw above now passes. Only the rename came between, so the check
    // depends on what is at the path now, not on the problem alone.
    EXPECT_NO_THROW(JSONFile::requireNothingLeftUnread(path, loaded.problem));
}

TEST(JSONFileDocument, WritesPlainFormWithoutMakingFolders) {
    ScratchFolder folder;
    JSONFile::writeDocument(kValue, folder.file("value.json"));
    // Written out as a literal to pin the plain form: sorted keys, two-space indent, a space on
    // both sides of the colon, a raw slash and no newline at the end.
    EXPECT_EQ(readWholeFile(folder.file("value.json")), "{\n  \"a\" : 1,\n  \"z\" : \"a/b\"\n}");

    EXPECT_THROW(JSONFile::writeDocument(kValue, folder.file("missing/value.json")), FileError);
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"value.json"});
}

TEST(JSONFileDocument, ReadingReportsEveryProblemAndMovesNothing) {
    ScratchFolder folder;
    // Unlike `read`, a missing file is an error here, not an absent value.
    EXPECT_THROW(JSONFile::readDocument(folder.file("none.json")), FileError);
    EXPECT_TRUE(folderEntries(folder.path()).empty());

    writeWholeFile(folder.file("broken.json"), "{broken");
    // Bad syntax throws a different type from a missing file, so a caller can tell the two apart.
    EXPECT_THROW(JSONFile::readDocument(folder.file("broken.json")), JsonDecodeError);
    EXPECT_EQ(readWholeFile(folder.file("broken.json")), "{broken");
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"broken.json"});

    JSONFile::writeDocument(kValue, folder.file("value.json"));
    EXPECT_EQ(JSONFile::readDocument(folder.file("value.json")), parseJson(R"({"a":1,"z":"a/b"})"));
}

}  // namespace
}  // namespace harbinode
