// Receipts read straight from the store's bytes must be exactly what the JSON parser reads from them: every form the
// writer makes is read so, nothing else is, and no text the parser refuses gets through.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Records/StoredReceiptReader.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::at;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;
using Record = ExecutionRecord<SignedJobReceipt>;

const std::string kAwkward =
    std::string("tab\t, line\n, quote \" and \\ back, slash /, nul \0, \x01\x1f\x7f, ", 52) +
                             "Zo\xC3\xAB \xE2\x80\xA8 \xF0\x9F\x98\x80";

Record receiptRecord(std::string text, bool full, std::vector<std::string> detail) {
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 5)));
    const auto optional = [&](auto value) { return full ? std::optional(value) : std::nullopt; };
    JobReceipt receipt(Uuid::random(), "Build " + text, "mac-" + text, text, optional(text), full, text,
                       std::move(detail), at("2026-03-01T09:30:00Z"), optional(Uuid::random()),
                       optional(Uuid::random()));
    return Record(text.empty() ? "KEY" : text, SignedJobReceipt(std::move(receipt), signer),
                  at("2026-03-01T09:31:07Z"));
}

std::string storedBytes(const Record& record) {
    return JSONFile::encodeElement(record.toJson(DateForm::iso8601), JSONFileOptions::storedFile());
}

// What the parser reads from the text, or absent where it refuses it.
std::optional<Record> parserRead(std::string_view text) {
    try {
        return Record::fromJson(parseJson(text), DateForm::iso8601);
    } catch (const JsonDecodeError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

std::optional<Record> readStraight(std::string_view text) {
    auto read = readStoredReceiptRecord(text);
    if (!read) return std::nullopt;
    return Record(std::move(read->idempotencyKey), std::move(read->receipt), read->savedAt);
}

TEST(StoredReceiptReader, EveryFormTheWriterMakesIsReadAsTheParserReadsIt) {
    const std::vector<Record> records = {
        receiptRecord("plain", true, {"one", "two"}),
        receiptRecord("plain", false, {}),
        receiptRecord("", false, {""}),
        receiptRecord(kAwkward, true, {kAwkward, "", "/"}),
        receiptRecord(kAwkward, false, std::vector<std::string>(12, kAwkward)),
    };
    for (const Record& record : records) {
        const std::string text = storedBytes(record);
        SCOPED_TRACE(text);
        const auto read = readStraight(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, record);
        EXPECT_EQ(read, parserRead(text));
    }
}

TEST(StoredReceiptReader, NoChangedByteGetsPastWhatTheParserWouldRefuseOrReadOtherwise) {
    // Short texts, each kind of awkward byte once, both optional UUIDs, so every kind of place is changed.
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 5)));
    const std::string text = storedBytes(Record(
        "k", SignedJobReceipt(JobReceipt(Uuid::random(), std::string("t/\"\\\t\x01\x7f \xC3\xAB\xF0\x9F\x98\x80"), "m",
                                         "n", std::string("c"), true, "", {"d", ""}, at("2026-03-01T09:30:00Z"),
                                         Uuid::random(), Uuid::random()),
                              signer),
        at("2026-03-01T09:31:07Z")));
    std::size_t readDirectly = 0;
    const auto check = [&](const std::string& changed) {
        const auto read = readStraight(changed);
        if (!read) return;
        ++readDirectly;
        EXPECT_EQ(read, parserRead(changed)) << changed;
        // Read directly only when it is the writer's own form, so the bytes kept are the bytes it would write.
        EXPECT_EQ(storedBytes(*read), changed);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        check(text.substr(0, i) + text.substr(i + 1));
        for (const char c : {'x', '"', '\\', ' ', '\n', '/', ',', '}', '\x80', '\xC0', '\xFF'}) {
            if (text[i] == c) continue;
            std::string changed = text;
            changed[i] = c;
            check(changed);
        }
    }
    // Letters inside texts stay texts: many of the changes are still the writer's form.
    EXPECT_GT(readDirectly, 100u);

    // Valid JSON in other forms is left to the parser.
    const Record record = receiptRecord("plain", true, {"one"});
    const std::string canonical = storedBytes(record);
    std::string lowerID = canonical;
    const std::string id = record.value().receipt().id().upperString();
    lowerID.replace(lowerID.find(id), id.size(), record.value().receipt().id().lowerString());
    for (const std::string& other :
         {writeJson(record.toJson(DateForm::iso8601), kCanonicalEscaped), lowerID,
          std::string(canonical).insert(1, "\n    \"extra\" : 1,"),
          std::string(canonical).replace(canonical.find("plain"), 1, "\\u0070")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(readStraight(other));
        EXPECT_TRUE(parserRead(other));
    }
}

// A file of records in other forms (written by hand, say) loads as the parser reads it, and the next save writes
// every record in the store's own form.
TEST(StoredReceiptReader, TheStoreReadsOtherFormsThroughTheParserAndWritesItsOwn) {
    ScratchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    const Record first = receiptRecord("first", true, {"a"});
    const Record second = receiptRecord("second", false, {});
    writeWholeFile(path, "[" + writeJson(first.toJson(DateForm::iso8601), kWireDefault) + " ,\n" + storedBytes(second) +
                             ", " + writeJson(first.toJson(DateForm::iso8601), kCanonicalRaw) + "]");
    SignedReceiptStore store(path, [] { return at("2026-03-02T00:00:00Z"); });
    EXPECT_FALSE(store.loadProblem());
    EXPECT_EQ(store.all(), (std::vector<Record>{first, second}));  // the repeated key keeps its first record

    const Record third = receiptRecord("third", false, {"c"});
    store.save(third.value(), third.idempotencyKey());
    EXPECT_EQ(readWholeFile(path), "[\n  " + storedBytes(first) + ",\n  " + storedBytes(second) + ",\n  " +
                                       storedBytes(*store.record(third.idempotencyKey())) + "\n]");
}

}  // namespace
}  // namespace harbinode
