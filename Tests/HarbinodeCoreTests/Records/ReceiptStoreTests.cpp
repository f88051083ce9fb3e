/*
 * Tests ExecutionRecordStore, which keeps records under idempotency keys in memory and, given a
 * path, in one JSON file, and SignedReceiptStore, which holds signed receipts in the same way. The
 * first save under a key wins and later ones return that record. Contents that cannot be decoded
 * are moved aside under a new name, while a file too large to read is left in place and blocks
 * saving until it is moved. Most checks reopen the path with a second store, so they see what
 * reached the disk and not what memory holds.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::at;
using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// A tiny value type for the generic store.
struct Note {
    std::string text;
    // The date form is ignored because a note holds no date; the savedAt time belongs to the
    // record around it.
    Json toJson(DateForm) const { return Json{{"text", text}}; }
    // A value without text throws, which the badValue case below uses to make a whole file
    // unreadable.
    static Note fromJson(const Json& json, DateForm) { return Note{requireString(requireObject(json, "Note"), "text")}; }
    bool operator==(const Note&) const = default;
};

// A clock that moves when a test assigns now.
struct ManualClock {
    Timestamp now = *parseISO8601("2026-03-01T10:00:00Z");
    // The returned function captures this and reads now at each call, so later changes are seen by
    // the store. The ManualClock must therefore outlive any store that uses it and must stay at
    // its address.
    ExecutionRecordStore<Note>::Clock clock() {
        return [this] { return now; };
    }
};

// For stores whose save times the test does not look at.
Timestamp anyTime() { return at("2026-03-01T10:00:00Z"); }

// The signing key comes from a fixed 32-byte seed and is the same on each call, while the receipt
// id is random, so two receipts never stand for the same job. The extra half second lets a test
// see the fraction vanish in storage.
SignedJobReceipt signedReceipt(const std::string& title) {
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 3)));
    return SignedJobReceipt(JobReceipt(Uuid::random(), title, "mac-a", "Mac B", "abc", true, "ok in /src/app",
                                       {"line"}, at("2026-03-01T09:30:00Z") + 0.5, std::nullopt, std::nullopt),
                            signer);
}

TEST(ExecutionRecordStore, InMemoryStoreSavesOnceAndNeverTouchesDisk) {
    ScratchFolder folder;
    ManualClock clock;
    // No path means that the records live in memory alone.
    ExecutionRecordStore<Note> store(std::nullopt, clock.clock());
    const auto first = store.save(Note{"one"}, "k");
    // Time moves on between the saves, so a second save that refreshed savedAt would show as
    // 10:00:05.
    clock.now += 5;
    const auto again = store.save(Note{"two"}, "k");
    EXPECT_EQ(again, first);
    EXPECT_EQ(again.value(), Note{"one"});
    EXPECT_EQ(again.savedAt(), at("2026-03-01T10:00:00Z"));
    EXPECT_EQ(store.record("k"), first);
    // An unknown key gives an empty optional, not an exception.
    EXPECT_EQ(store.record("missing"), std::nullopt);
    EXPECT_EQ(store.all().size(), 1u);
}

TEST(ExecutionRecordStore, ListsBySavedAtAscending) {
    ManualClock clock;
    ExecutionRecordStore<Note> store(std::nullopt, clock.clock());
    // Saved in the order c, a, b with the times :03, :01, :02, so neither insertion order nor a
    // steadily rising clock can explain the sorted result.
    clock.now = at("2026-03-01T10:00:03Z");
    store.save(Note{"c"}, "c");
    clock.now = at("2026-03-01T10:00:01Z");
    store.save(Note{"a"}, "a");
    clock.now = at("2026-03-01T10:00:02Z");
    store.save(Note{"b"}, "b");
    std::vector<std::string> order;
    for (const auto& record : store.all()) order.push_back(record.value().text);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ExecutionRecordStore, SignedReceiptSurvivesANewStoreAndStaysValid) {
    ScratchFolder folder;
    // The folders deep/er do not exist yet, so the save has to create them.
    const std::string path = folder.file("deep/er/signed-receipts.json");
    const SignedJobReceipt receipt = signedReceipt("swift test");
    const std::string key = receipt.receipt().id().upperString();
    {
        // The inner scope destroys this store before the file is read again, so the record found
        // below can have come only from disk.
        SignedReceiptStore store(path, [] { return *parseISO8601("2026-03-01T10:00:00Z") + 0.25; });
        store.save(receipt, key);
    }
    SignedReceiptStore reloaded(path, anyTime);
    auto record = reloaded.record(key);
    ASSERT_TRUE(record);
    // The receipt is still valid after losing its half second, since the signed bytes hold whole
    // seconds.
    EXPECT_TRUE(record->value().isValid());
    EXPECT_EQ(record->value().signature(), receipt.signature());
    EXPECT_EQ(record->savedAt(), at("2026-03-01T10:00:00Z"));  // the fraction is lost on the way
    EXPECT_EQ(record->value().receipt().finishedAt(), at("2026-03-01T09:30:00Z"));
}

TEST(ExecutionRecordStore, FileIsPrettySortedIsoWithEscapedSlashes) {
    ScratchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    SignedReceiptStore store(path, [] { return *parseISO8601("2026-03-01T10:00:00Z"); });
    const SignedJobReceipt receipt = signedReceipt("swift test");
    store.save(receipt, "KEY");
    const std::string text = readWholeFile(path);
    // The expected text is built with keys in another order, so equality relies on the stored-file
    // format sorting them. The searches below pin that order and the escaping in the text itself,
    // which a comparison of two outputs of the same writer could not do.
    const std::string expected =
        writeJson(Json::array({Json{{"idempotencyKey", "KEY"},
                                    {"value", receipt.toJson(DateForm::iso8601)},
                                    {"savedAt", "2026-03-01T10:00:00Z"}}}),
                  kStoredFile);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find(R"("message" : "ok in \/src\/app")"), std::string::npos) << text;
    EXPECT_LT(text.find("\"receipt\""), text.find("\"signature\""));
    // The two names part at their fifth letter, where a sorts before e.
    EXPECT_LT(text.find("\"signature\""), text.find("\"signerPublicKey\""));
    EXPECT_LT(text.find("\"idempotencyKey\""), text.find("\"savedAt\""));
    EXPECT_LT(text.find("\"savedAt\""), text.find("\"value\""));
}

TEST(ExecutionRecordStore, SavingAKnownKeyWritesNothing) {
    ScratchFolder folder;
    const std::string path = folder.file("store.json");
    ExecutionRecordStore<Note> store(path, anyTime);
    store.save(Note{"one"}, "k");
    // With the file gone, any write by the next save would bring it back and be noticed.
    std::filesystem::remove(path);
    EXPECT_EQ(store.save(Note{"two"}, "k").value(), Note{"one"});
    EXPECT_FALSE(fileExists(path));
}

// One starting state of the store file. The name becomes part of the test's name, and movedAside
// says whether the bytes are expected under a new name after loading.
struct UnreadableCase {
    const char* name;
    std::string contents;
    bool movedAside;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableStoreFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableStoreFile, StartsEmptyKeepsTheOldBytesAndWorksOn) {
    ScratchFolder folder;
    const std::string path = folder.file("store.json");
    writeWholeFile(path, GetParam().contents);
    // Loading happens in the constructor, and unreadable contents do not make it throw.
    ExecutionRecordStore<Note> store(path, anyTime);
    EXPECT_TRUE(store.all().empty());

    // Listed before the save below, so entries[0] still names the file set aside when its bytes
    // are checked again at the end.
    std::vector<std::string> entries = folderEntries(folder.path());
    if (GetParam().movedAside) {
        // A single entry means that the old file was renamed, not copied: store.json itself is
        // gone.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].starts_with("store.json.unreadable-")) << entries[0];
        EXPECT_EQ(readWholeFile(folder.file(entries[0])), GetParam().contents);
        // Why, naming the file.
        ASSERT_TRUE(store.loadProblem());
        EXPECT_EQ(store.loadProblem()->setAsidePath, folder.file(entries[0]));
        // A match at position 0 means that the reason starts with the path.
        EXPECT_EQ(store.loadProblem()->reason.rfind(path + ": ", 0), 0u) << store.loadProblem()->reason;
    } else {
        EXPECT_EQ(entries, std::vector<std::string>{"store.json"});
    }

    // Saving must work straight after the bad load, and a fresh store finds just the new record.
    store.save(Note{"new"}, "k");
    EXPECT_EQ(ExecutionRecordStore<Note>(path, anyTime).all().size(), 1u);
    // The save must not disturb the old bytes, which may be the owner's sole copy.
    if (GetParam().movedAside) {
        EXPECT_EQ(readWholeFile(folder.file(entries[0])), GetParam().contents);
    }
}

// The empty array is the control: a valid file with no records, which stays in place. The others
// are not decodable as a list of records, and one bad record condemns the whole file instead of
// being skipped. A file of zero bytes is not valid JSON and is moved aside too. The lambda turns
// each name into the test's suffix, which GoogleTest requires to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableStoreFile,
    ::testing::Values(UnreadableCase{"emptyArray", "[]", false},
                      UnreadableCase{"object", R"({"idempotencyKey":"k"})", true},
                      UnreadableCase{"garbage", "{not json", true},
                      UnreadableCase{"badDate",
                                     R"([{"idempotencyKey":"k","savedAt":12,"value":{"text":"x"}}])", true},
                      UnreadableCase{"badValue",
                                     R"([{"idempotencyKey":"k","savedAt":"2026-03-01T10:00:00Z","value":{}}])", true},
                      UnreadableCase{"emptyFile", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Reader and writer keep to one bound: the save that would pass it is refused before anything changes, and one
// that fills the file exactly to it is written and read back whole.
TEST(ExecutionRecordStore, ASaveThatWouldPassTheBoundIsRefusedAndOneUpToItReadsBack) {
    ScratchFolder folder;
    const std::string path = folder.file("store.json");
    ManualClock clock;
    ExecutionRecordStore<Note>(path, clock.clock()).save(Note{"first"}, "a");
    // A store in memory holding the same two records, used to work out how large the file would be
    // without writing it. Both stores read the same clock, so the saved times match as well.
    ExecutionRecordStore<Note> unbounded(std::nullopt, clock.clock());
    unbounded.save(Note{"first"}, "a");
    unbounded.save(Note{"second"}, "b");
    std::vector<Json> both;
    for (const auto& record : unbounded.all()) both.push_back(record.toJson(DateForm::iso8601));
    // The exact size in bytes of a file with both records, in the format the store writes.
    const std::size_t full = writeJson(Json(both), kStoredFile).size();

    const std::string before = readWholeFile(path);
    // One byte too few for both records, yet ample for the first, so loading succeeds and the
    // second save is what fails.
    ExecutionRecordStore<Note> tight(path, clock.clock(), full - 1);
    EXPECT_THROW(tight.save(Note{"second"}, "b"), StoredFileTooLarge);
    EXPECT_EQ(readWholeFile(path), before);
    // Differs from a failed write, which keeps its record in memory: a refusal for size comes
    // before the record is added.
    EXPECT_EQ(tight.record("b"), std::nullopt) << "a refused record is not kept";
    EXPECT_EQ(tight.all().size(), 1u);

    // The bound equals the file's size after the save, which shows that the limit is inclusive for
    // the writer, and the reread below shows the same for the reader.
    ExecutionRecordStore<Note> exact(path, clock.clock(), full);
    exact.save(Note{"second"}, "b");
    EXPECT_EQ(readWholeFile(path).size(), full);
    const ExecutionRecordStore<Note> reread(path, clock.clock(), full);
    EXPECT_FALSE(reread.loadProblem());
    // Full equality holds because the clock stands on a whole second, so ISO dates lose nothing.
    EXPECT_EQ(reread.all(), exact.all());
}

// A file larger than the bound (or one the system fails to read) may hold the owner's history: it is reported,
// never set aside, and no save writes over it until it is moved away.
TEST(ExecutionRecordStore, AFileItCannotReadWholeIsLeftAsItIsAndNeverWrittenOver) {
    ScratchFolder folder;
    const std::string path = folder.file("store.json");
    ManualClock clock;
    ExecutionRecordStore<Note>(path, clock.clock()).save(Note{"kept"}, "a");
    const std::string before = readWholeFile(path);

    // One byte below the size of the existing file, so the store cannot read it whole.
    ExecutionRecordStore<Note> store(path, clock.clock(), before.size() - 1);
    EXPECT_TRUE(store.all().empty());
    ASSERT_TRUE(store.loadProblem());
    // No set-aside path distinguishes this from undecodable contents: the problem is reported but
    // the file was not renamed.
    EXPECT_FALSE(store.loadProblem()->setAsidePath);
    EXPECT_FALSE(store.movedAsidePath());
    EXPECT_EQ(store.loadProblem()->reason, path + " is larger than " + std::to_string(before.size() - 1) + " bytes");
    // The message is compared in full, since it has to tell the owner why nothing is saved and
    // what to do about it.
    try {
        store.save(Note{"new"}, "b");
        ADD_FAILURE() << "saved over a file it could not read";
    } catch (const FileError& error) {
        EXPECT_EQ(std::string(error.what()), store.loadProblem()->reason +
                                                 ". It was left as it is, so nothing is saved in its place until it "
                                                 "is moved.");
    }
    EXPECT_EQ(readWholeFile(path), before);
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"store.json"});
    // The blocked save leaves no record in memory either.
    EXPECT_EQ(store.record("b"), std::nullopt);

    // Moving the file away frees the path, and the same store object can save again without being
    // reopened.
    std::filesystem::rename(path, folder.file("store.json.moved"));
    // The note new is one letter shorter than kept and all else has equal length, so the new file
    // just fits the bound of before.size() - 1.
    store.save(Note{"new"}, "b");
    EXPECT_EQ(ExecutionRecordStore<Note>(path, clock.clock()).all().size(), 1u);
    EXPECT_EQ(readWholeFile(folder.file("store.json.moved")), before);
}

// The owner's history written through sudo with the owner's home belongs to root, and is still the owner's.
TEST(ExecutionRecordStore, AReadableStoreOfAnotherOwnerLoadsAndTakesNewRecords) {
    // Only root may give a file to another user, so other users skip the test with this reason. An
    // empty optional means that the requirement is met.
    HARBINODE_REQUIRE_OR_SKIP(::geteuid() == 0 ? std::nullopt : std::optional<std::string>("needs root to chown"));
    ScratchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    const SignedJobReceipt receipt = signedReceipt("swift test");
    SignedReceiptStore(path, anyTime).save(receipt, "K");
    // Gives the file to a user other than the root user running the test. Asserted, because the
    // checks below would prove nothing if the owner had not changed.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    SignedReceiptStore store(path, anyTime);
    EXPECT_FALSE(store.loadProblem());
    ASSERT_TRUE(store.record("K"));
    EXPECT_EQ(store.record("K")->value().receipt().id(), receipt.receipt().id());
    EXPECT_TRUE(store.record("K")->value().isValid());
    // Another owner must not block writing: the new record joins the old one and a fresh store
    // sees both.
    store.save(signedReceipt("swift build"), "L");
    EXPECT_EQ(SignedReceiptStore(path, anyTime).all().size(), 2u);
    // The sole entry is the store itself, so nothing was set aside and no temporary file was left
    // behind.
    EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"signed-receipts.json"});
}

TEST(ExecutionRecordStore, FailedWriteKeepsTheRecordInMemory) {
    ScratchFolder folder;
    // A regular file where a folder is needed makes the write fail for any user, even root, whom
    // file permissions would not stop.
    writeWholeFile(folder.file("blocker"), "a regular file, not a folder");
    const std::string path = folder.file("blocker/store.json");
    ManualClock clock;
    ExecutionRecordStore<Note> store(path, clock.clock());
    // The exception reports the failed write, but the record has already been added and remains
    // available below.
    EXPECT_THROW(store.save(Note{"one"}, "k"), FileError);
    ASSERT_TRUE(store.record("k"));
    EXPECT_EQ(store.record("k")->value(), Note{"one"});
    // A repeat under the known key returns the record in memory without trying the disk, so it
    // does not throw although the path is still blocked. It does not serve as a retry of the
    // failed write.
    EXPECT_NO_THROW(EXPECT_EQ(store.save(Note{"two"}, "k").value(), Note{"one"}));
    EXPECT_EQ(store.all().size(), 1u);
}

TEST(ExecutionRecordStore, NextSuccessfulSaveWritesEarlierUnwrittenRecords) {
    ScratchFolder folder;
    const std::string path = folder.file("sub/store.json");
    // Blocks the folder sub with a regular file until it is removed below.
    writeWholeFile(folder.file("sub"), "blocker");
    ExecutionRecordStore<Note> store(path, anyTime);
    EXPECT_THROW(store.save(Note{"one"}, "a"), FileError);
    std::filesystem::remove(folder.file("sub"));
    // Each write holds the full list, so the record that failed to reach the disk earlier goes out
    // together with this one.
    store.save(Note{"two"}, "b");
    EXPECT_EQ(ExecutionRecordStore<Note>(path, anyTime).all().size(), 2u);
}

TEST(ExecutionRecordStore, DuplicateKeysInAFileKeepTheFirstRecord) {
    ScratchFolder folder;
    const std::string path = folder.file("store.json");
    // Both records are well formed, so the repeated key alone is tested. It does not make the file
    // unreadable: the later entry is dropped and the earlier one kept.
    writeWholeFile(path, R"([{"idempotencyKey":"k","savedAt":"2026-03-01T10:00:00Z","value":{"text":"first"}},
                             {"idempotencyKey":"k","savedAt":"2026-03-01T10:00:01Z","value":{"text":"second"}}])");
    ExecutionRecordStore<Note> store(path, anyTime);
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.record("k")->value(), Note{"first"});
}

TEST(ExecutionRecordStore, ConcurrentSavesOfOneKeyStoreOneRecord) {
    ScratchFolder folder;
    ExecutionRecordStore<Note> store(folder.file("store.json"), anyTime);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread assigns its own element and the vector never
    // reallocates underneath them.
    std::vector<Note> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = store.save(Note{std::to_string(i)}, "same").value(); });
    // Joining first makes the threads' results visible here and keeps the store alive until the
    // last save has returned.
    for (auto& t : threads) t.join();
    // Which thread wins is not fixed, so the results are compared with each other and not with a
    // given number.
    for (const Note& note : results) EXPECT_EQ(note, results[0]);
    // The file must hold the same winner that the callers were told about.
    EXPECT_EQ(ExecutionRecordStore<Note>(folder.file("store.json"), anyTime).record("same")->value(), results[0]);
}

}  // namespace
}  // namespace harbinode
