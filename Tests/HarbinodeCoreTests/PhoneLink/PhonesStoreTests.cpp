// The paired-phones file: its exact form and mode, a re-added phone moving to the end, reads that never fail,
// an unreadable file kept aside before it is replaced, and a missing folder that is not made.
#include "HarbinodeCore/PhoneLink/PhonesStore.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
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

PairedPhone phone(const std::string& id, const std::string& name, std::uint8_t keyByte = 1) {
    return PairedPhone{id, name, Bytes(32, keyByte), "pair-" + id + std::string(38 - id.size(), 'x')};
}

// Sets the process umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PhonesStore, FileIsSortedPrettyWithEscapedSlashesAndPrivate) {
    ScratchFolder folder;
    PhonesStore store(folder.path());
    EXPECT_EQ(store.filePath(), folder.file("phones.json"));
    EXPECT_FALSE(fileExists(store.filePath()));  // making the store touches nothing

    {
        Umask open(0);  // a permissive umask does not widen the file
        store.add(PairedPhone{"phone-1", "Ana/iPhone", Bytes(32, 0xfb), std::string(43, 'A')});
    }
    EXPECT_EQ(readWholeFile(store.filePath()),
              "[\n"
              "  {\n"
              "    \"approvalKey\" : \"+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/v7+\\/s=\",\n"
              "    \"id\" : \"phone-1\",\n"
              "    \"name\" : \"Ana\\/iPhone\",\n"
              "    \"pairID\" : \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(modeOf(store.filePath()), 0600);
    {
        Umask strict(0277);  // nor does a strict one leave it unwritable
        store.add(phone("phone-2", "Second"));
    }
    EXPECT_EQ(modeOf(store.filePath()), 0600);
    EXPECT_EQ(store.all().size(), 2u);
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"phones.json"});  // nothing left aside
}

TEST(PhonesStore, ReAddedPhoneMovesToTheEndWithItsNewValues) {
    ScratchFolder folder;
    PhonesStore store(folder.path());
    for (const char* id : {"a", "b", "c"}) store.add(phone(id, std::string("Phone ") + id));
    const PairedPhone renamed = phone("b", "Renamed", 9);
    store.add(renamed);
    EXPECT_EQ(store.all(), (std::vector<PairedPhone>{phone("a", "Phone a"), phone("c", "Phone c"), renamed}));
    EXPECT_EQ(modeOf(store.filePath()), 0600);
    // Another store on the same folder reads the same file.
    EXPECT_EQ(PhonesStore(folder.path()).all().back(), renamed);
}

TEST(PhonesStore, AnyReadFailureGivesNoPhonesAndLeavesTheFileAlone) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"not JSON", "garbage"},
        {"an object", "{}"},
        {"a phone without its key", "[{\"id\":\"a\",\"name\":\"A\",\"pairID\":\"p\"}]"},
        {"a key that is not base64", "[{\"id\":\"a\",\"name\":\"A\",\"pairID\":\"p\",\"approvalKey\":\"**\"}]"},
        {"empty", ""},
    };
    for (const auto& [name, contents] : cases) {
        ScratchFolder folder;
        writeWholeFile(folder.file("phones.json"), contents);
        EXPECT_TRUE(PhonesStore(folder.path()).all().empty()) << name;
        EXPECT_EQ(readWholeFile(folder.file("phones.json")), contents) << name;
    }
    ScratchFolder folder;
    EXPECT_TRUE(PhonesStore(folder.path()).all().empty());  // missing
    std::filesystem::create_directory(folder.file("phones.json"));
    EXPECT_TRUE(PhonesStore(folder.path()).all().empty());  // not a file
}

TEST(PhonesStore, AddKeepsAnUnreadableFileAsideBeforeReplacingIt) {
    ScratchFolder folder;
    PhonesStore store(folder.path());
    const std::string lost = "[{\"id\":\"old\",\"name\":\"Old\"";
    writeWholeFile(store.filePath(), lost);
    store.add(phone("new", "New"));
    EXPECT_EQ(store.all(), std::vector<PairedPhone>{phone("new", "New")});

    const auto entries = folderEntries(folder.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "phones.json");
    EXPECT_EQ(entries[1].rfind("phones.json.unreadable-", 0), 0u) << entries[1];
    EXPECT_EQ(readWholeFile(folder.file(entries[1])), lost);
}

TEST(PhonesStore, MissingFolderIsNotMadeAndAddFails) {
    ScratchFolder folder;
    PhonesStore store(folder.file("missing"));
    EXPECT_THROW(store.add(phone("a", "A")), FileError);
    EXPECT_FALSE(fileExists(folder.file("missing")));
    EXPECT_TRUE(store.all().empty());
}

}  // namespace
}  // namespace harbinode
