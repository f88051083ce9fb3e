#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::at;
using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

TransferRecord record(const std::string& key, Timestamp createdAt = at("2026-03-01T09:30:00Z"),
                      std::string summary = "build and test src/app", std::optional<std::string> error = std::nullopt) {
    return TransferRecord(*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), key, std::nullopt, "mac-a",
                          WorkRole::productManager, "mac-b", WorkRole::builder, "swift-build-test",
                          std::move(summary), TransferStatus::proposed, 0, true, std::move(error), createdAt, createdAt);
}

TEST(TransferEnumerations, RawValuesRoundTripAndUnknownIsAbsent) {
    EXPECT_EQ(allWorkRoles().size(), 4u);
    EXPECT_EQ(rawValue(WorkRole::productManager), "product-manager");
    for (WorkRole role : allWorkRoles()) EXPECT_EQ(workRoleFromRaw(rawValue(role)), role);
    EXPECT_EQ(workRoleFromRaw("Builder"), std::nullopt);
    EXPECT_THROW(workRoleFromJson(Json("admin")), JsonDecodeError);

    EXPECT_EQ(allTransferStatuses().size(), 8u);
    for (TransferStatus status : allTransferStatuses()) {
        EXPECT_EQ(transferStatusFromRaw(rawValue(status)), status);
        const bool terminal = status == TransferStatus::succeeded || status == TransferStatus::failed ||
                              status == TransferStatus::cancelled;
        EXPECT_EQ(isTerminal(status), terminal) << rawValue(status);
    }
    EXPECT_THROW(transferStatusFromJson(Json("done")), JsonDecodeError);
}

TEST(TransferRecord, UpdatingFollowsTheRules) {
    const TransferRecord original = record("k", at("2026-03-01T09:30:00Z"), "s", "old error");
    const TransferRecord dispatched = original.updating(TransferStatus::dispatched, std::nullopt, at("2026-03-01T09:31:00Z"));
    EXPECT_EQ(dispatched.attempt(), 1);
    EXPECT_EQ(dispatched.error(), std::nullopt);
    EXPECT_EQ(dispatched.updatedAt(), at("2026-03-01T09:31:00Z"));
    EXPECT_EQ(dispatched.createdAt(), original.createdAt());
    EXPECT_EQ(original.status(), TransferStatus::proposed);  // receiver unchanged

    const TransferRecord twice = dispatched.updating(TransferStatus::dispatched, "timeout", at("2026-03-01T09:32:00Z"));
    EXPECT_EQ(twice.attempt(), 2);
    EXPECT_EQ(twice.error(), "timeout");
    const TransferRecord running = twice.updating(TransferStatus::running, std::nullopt, at("2026-03-01T09:33:00Z"));
    EXPECT_EQ(running.attempt(), 2);
    const TransferRecord back = running.updating(TransferStatus::succeeded, std::nullopt, at("2026-03-01T09:34:00Z"))
                                    .updating(TransferStatus::running, std::nullopt, at("2026-03-01T09:35:00Z"));
    EXPECT_EQ(back.status(), TransferStatus::running);
}

TEST(TransferRecord, JsonHasSortedKeyOrderAndLeavesAbsentFieldsOut) {
    const std::string text = writeJson(record("k").toJson(DateForm::iso8601), kStoredFile);
    const std::vector<std::string> keys{"attempt",  "capability",  "createdAt",  "id",          "idempotencyKey",
                                        "requiresOwnerApproval", "schemaVersion", "sourceMacID", "sourceRole",
                                        "status",   "summary",     "targetMacID", "targetRole", "updatedAt"};
    std::size_t last = 0;
    for (const std::string& key : keys) {
        const std::size_t found = text.find("\"" + key + "\"");
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, last) << key;
        last = found;
    }
    EXPECT_EQ(text.find("\"error\""), std::string::npos);
    EXPECT_EQ(text.find("\"parentBeadID\""), std::string::npos);
    EXPECT_NE(text.find(R"("summary" : "build and test src\/app")"), std::string::npos);
    EXPECT_NE(text.find(R"("sourceRole" : "product-manager")"), std::string::npos);
}

TEST(TransferRecord, DecodingRules) {
    const Json good = record("k").toJson(DateForm::iso8601);
    const TransferRecord decoded = TransferRecord::fromJson(good, DateForm::iso8601);
    EXPECT_EQ(decoded, record("k"));
    EXPECT_EQ(decoded.parentBeadID(), std::nullopt);

    Json lower = good;
    lower["id"] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    lower["schemaVersion"] = "harbinode.transfer.v0";
    lower["error"] = nullptr;
    lower["unknownKey"] = 1;
    const TransferRecord old = TransferRecord::fromJson(lower, DateForm::iso8601);
    EXPECT_EQ(old.schemaVersion(), "harbinode.transfer.v0");
    EXPECT_EQ(old.updating(TransferStatus::running, std::nullopt, 0).schemaVersion(), "harbinode.transfer.v1");

    for (const char* key : {"attempt", "schemaVersion", "status", "createdAt", "requiresOwnerApproval"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(TransferRecord::fromJson(missing, DateForm::iso8601), JsonDecodeError) << key;
    }
    Json badStatus = good;
    badStatus["status"] = "done";
    EXPECT_THROW(TransferRecord::fromJson(badStatus, DateForm::iso8601), JsonDecodeError);
    Json badId = good;
    badId["id"] = "abc";
    EXPECT_THROW(TransferRecord::fromJson(badId, DateForm::iso8601), JsonDecodeError);
    Json numberDate = good;
    numberDate["createdAt"] = 5;
    EXPECT_THROW(TransferRecord::fromJson(numberDate, DateForm::iso8601), JsonDecodeError);
}

// Both ledgers agree on put, update and listing; run the same checks over each.
template <typename Ledger>
struct LedgerHarness;

template <>
struct LedgerHarness<TransferLedger> {
    ScratchFolder folder;
    TransferLedger ledger;
};

template <>
struct LedgerHarness<PersistentTransferLedger> {
    ScratchFolder folder;
    PersistentTransferLedger ledger{folder.file("nested/data/transfers.json")};
};

template <typename Ledger>
class BothLedgers : public ::testing::Test {
protected:
    LedgerHarness<Ledger> h;
};

using LedgerTypes = ::testing::Types<TransferLedger, PersistentTransferLedger>;
TYPED_TEST_SUITE(BothLedgers, LedgerTypes);

TYPED_TEST(BothLedgers, PutOfAKnownKeyReturnsTheStoredRecord) {
    auto& ledger = this->h.ledger;
    const TransferRecord first = record("k", at("2026-03-01T09:30:00Z"), "first");
    EXPECT_EQ(ledger.put(first), first);
    EXPECT_EQ(ledger.put(record("k", at("2026-03-01T09:40:00Z"), "second")), first);
    ASSERT_EQ(ledger.allRecords().size(), 1u);
    EXPECT_EQ(ledger.allRecords()[0], first);
}

TYPED_TEST(BothLedgers, UpdateReplacesKnownKeysAndIgnoresUnknownOnes) {
    auto& ledger = this->h.ledger;
    EXPECT_EQ(ledger.update("nope", TransferStatus::running, std::nullopt, 0), std::nullopt);
    EXPECT_TRUE(ledger.allRecords().empty());
    ledger.put(record("k"));
    ledger.update("k", TransferStatus::dispatched, "lost", at("2026-03-01T09:31:00Z"));
    const auto updated = ledger.update("k", TransferStatus::dispatched, std::nullopt, at("2026-03-01T09:32:00Z"));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->attempt(), 2);
    EXPECT_EQ(updated->error(), std::nullopt);
    EXPECT_EQ(ledger.allRecords(), std::vector<TransferRecord>{*updated});
}

TYPED_TEST(BothLedgers, ListsByCreationTime) {
    auto& ledger = this->h.ledger;
    ledger.put(record("c", at("2026-03-01T09:30:03Z")));
    ledger.put(record("a", at("2026-03-01T09:30:01Z")));
    ledger.put(record("b", at("2026-03-01T09:30:02Z")));
    std::vector<std::string> keys;
    for (const auto& r : ledger.allRecords()) keys.push_back(r.idempotencyKey());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TransferLedger, RecordLookup) {
    TransferLedger ledger;
    ledger.put(record("k"));
    EXPECT_EQ(ledger.record("k"), record("k"));
    EXPECT_EQ(ledger.record("other"), std::nullopt);
}

TEST(PersistentTransferLedger, FirstPutCreatesFoldersAndAOneElementFile) {
    ScratchFolder folder;
    const std::string path = folder.file("a/b/transfers.json");
    PersistentTransferLedger ledger(path);
    EXPECT_FALSE(std::filesystem::exists(folder.file("a")));  // loading writes nothing
    EXPECT_EQ(ledger.update("k", TransferStatus::running, std::nullopt, 0), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder.file("a")));

    ledger.put(record("k"));
    const Json file = parseJson(readWholeFile(path));
    ASSERT_TRUE(file.is_array());
    EXPECT_EQ(file.size(), 1u);
    EXPECT_EQ(readWholeFile(path), writeJson(Json::array({record("k").toJson(DateForm::iso8601)}), kStoredFile));
}

TEST(PersistentTransferLedger, KnownKeyPutLeavesTheFileAlone) {
    ScratchFolder folder;
    const std::string path = folder.file("transfers.json");
    PersistentTransferLedger ledger(path);
    ledger.put(record("k"));
    std::filesystem::remove(path);
    ledger.put(record("k", at("2026-03-01T09:40:00Z"), "other"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PersistentTransferLedger, ReloadKeepsRecordsAtWholeSecondsAndOldSchemaUntilUpdated) {
    ScratchFolder folder;
    const std::string path = folder.file("transfers.json");
    {
        PersistentTransferLedger ledger(path);
        ledger.put(record("a", at("2026-03-01T09:30:00Z", 0.2)));
        ledger.put(record("b", at("2026-03-01T09:30:00Z", 0.7)));
    }
    // Hand-edit one record's schema to an older version.
    Json file = parseJson(readWholeFile(path));
    for (Json& r : file)
        if (r["idempotencyKey"] == "b") r["schemaVersion"] = "harbinode.transfer.v0";
    writeWholeFile(path, writeJson(file, kStoredFile));

    PersistentTransferLedger reloaded(path);
    const auto all = reloaded.allRecords();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].createdAt(), all[1].createdAt());
    for (const auto& r : all) {
        EXPECT_EQ(r.createdAt(), at("2026-03-01T09:30:00Z"));
        EXPECT_EQ(r.schemaVersion(), r.idempotencyKey() == "b" ? "harbinode.transfer.v0" : "harbinode.transfer.v1");
    }
    reloaded.update("b", TransferStatus::succeeded, std::nullopt, at("2026-03-01T09:35:00Z"));
    for (const auto& r : PersistentTransferLedger(path).allRecords()) EXPECT_EQ(r.schemaVersion(), "harbinode.transfer.v1");
}

struct BadFileCase {
    const char* name;
    std::string contents;
    bool movedAside;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class PersistentTransferLedgerBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(PersistentTransferLedgerBadFile, LoadsEmptyAndPreservesTheOldFile) {
    ScratchFolder folder;
    const std::string path = folder.file("transfers.json");
    writeWholeFile(path, GetParam().contents);
    PersistentTransferLedger ledger(path);
    EXPECT_TRUE(ledger.allRecords().empty());
    const auto entries = folderEntries(folder.path());
    if (GetParam().movedAside) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].starts_with("transfers.json.unreadable-")) << entries[0];
        EXPECT_EQ(readWholeFile(folder.file(entries[0])), GetParam().contents);
    }
    ledger.put(record("k"));
    EXPECT_EQ(PersistentTransferLedger(path).allRecords().size(), 1u);
}

std::string recordWith(const std::function<void(Json&)>& change) {
    Json json = record("k").toJson(DateForm::iso8601);
    change(json);
    return writeJson(Json::array({json}), kStoredFile);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PersistentTransferLedgerBadFile,
    ::testing::Values(BadFileCase{"emptyArray", "[]", false}, BadFileCase{"invalidJson", "[{", true},
                      BadFileCase{"unknownStatus", recordWith([](Json& j) { j["status"] = "done"; }), true},
                      BadFileCase{"missingAttempt", recordWith([](Json& j) { j.erase("attempt"); }), true},
                      BadFileCase{"notAnArray", R"({"k":1})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PersistentTransferLedger, AnythingButARegularFileIsUnreadableAndMovedAsideUnopened) {
    for (const std::string kind : {"fifo", "link to /dev/zero", "link to a valid ledger"}) {
        ScratchFolder folder;
        const std::string path = folder.file("data/transfers.json");
        const std::string elsewhere = folder.file("elsewhere.json");
        std::filesystem::create_directories(folder.file("data"));
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "link to /dev/zero") {
            std::filesystem::create_symlink("/dev/zero", path);
        } else {
            PersistentTransferLedger(elsewhere).put(record("k"));
            std::filesystem::create_symlink(elsewhere, path);
        }
        const auto started = std::chrono::steady_clock::now();
        PersistentTransferLedger ledger(path);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << kind;
        EXPECT_TRUE(ledger.allRecords().empty()) << kind;
        const auto entries = folderEntries(folder.file("data"));
        ASSERT_EQ(entries.size(), 1u) << kind;
        EXPECT_TRUE(entries[0].starts_with("transfers.json.unreadable-")) << kind;
        ledger.put(record("new"));
        EXPECT_EQ(PersistentTransferLedger(path).allRecords().size(), 1u) << kind;
        if (kind == "link to a valid ledger") {
            // The file the link led to is neither read nor replaced.
            const auto kept = PersistentTransferLedger(elsewhere).allRecords();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].idempotencyKey(), "k");
        }
    }
}

TEST(PersistentTransferLedger, OptionalFieldsMayBeMissingInTheFile) {
    ScratchFolder folder;
    const std::string path = folder.file("transfers.json");
    writeWholeFile(path, recordWith([](Json& j) {
                       j.erase("error");
                       j.erase("parentBeadID");
                   }));
    const auto all = PersistentTransferLedger(path).allRecords();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].error(), std::nullopt);
    EXPECT_EQ(all[0].parentBeadID(), std::nullopt);
}

TEST(PersistentTransferLedger, FailedWritesKeepChangesInMemoryUntilTheNextWrite) {
    ScratchFolder folder;
    writeWholeFile(folder.file("blocker"), "not a folder");
    PersistentTransferLedger ledger(folder.file("blocker/transfers.json"));
    EXPECT_THROW(ledger.put(record("k")), FileError);
    ASSERT_EQ(ledger.allRecords().size(), 1u);
    EXPECT_THROW(ledger.update("k", TransferStatus::running, std::nullopt, 1), FileError);
    EXPECT_EQ(ledger.allRecords()[0].status(), TransferStatus::running);
    EXPECT_NO_THROW(ledger.put(record("k")));  // known key: nothing to write

    std::filesystem::remove(folder.file("blocker"));
    ledger.put(record("other"));
    EXPECT_EQ(PersistentTransferLedger(folder.file("blocker/transfers.json")).allRecords().size(), 2u);
}

}  // namespace
}  // namespace harbinode
