// Stores write their files element by element; the bytes must stay exactly those of the whole array written
// as one JSON value, which is how the files were always written and what other readers of them expect.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/JsonArrayWriter.hpp"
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

// The whole-array form the stores wrote before: one JSON value, then the writer.
std::string wholeArrayBytes(const std::vector<Json>& elements) {
    Json array = Json::array();
    for (const Json& element : elements) array.push_back(element);
    return writeJson(array, kStoredFile);
}

// Texts that the writer treats apart: "/", quotes, backslashes, control characters, non-ASCII, empty.
const std::vector<std::string> kTexts = {"build and test src/app", "", "quote \" and \\ back", "tab\tline\nnul",
                                         std::string("nul \0 and \x1f", 11), "Zo\xC3\xAB's caf\xC3\xA9 \xE2\x80\xA8",
                                         "https://example.com/a?b=c"};

TEST(JsonArrayWriter, WritesWhatTheWholeArrayWrites) {
    const std::vector<std::vector<Json>> lists = {
        {},
        {Json(1)},
        {Json::object(), Json::array(), Json(nullptr)},
        {parseJson(R"({"b":[1,{"d":{},"c":[]}],"a":"x/y","A":2.5,"\u00e9":true})"), Json("s"), Json(-0.125)},
        {parseJson(R"([[[]],[{"z":{"y":{"x":"/"}}}]])"), Json(18446744073709551615u), Json(-9223372036854775807)},
    };
    for (const JsonWriteOptions options : {kCanonicalEscaped, kCanonicalRaw, kStoredFile, kWireDefault,
                                           JsonWriteOptions{true, false, false}}) {
        for (const auto& list : lists) {
            JsonArrayWriter writer(options);
            Json array = Json::array();
            for (const Json& element : list) {
                writer.append(element);
                array.push_back(element);
            }
            const std::string expected = writeJson(array, options);
            std::size_t elementBytes = 0;
            for (const Json& element : list) elementBytes += writer.encodeElement(element).size();
            EXPECT_EQ(JsonArrayWriter::arrayBytes(options, elementBytes, list.size()), expected.size()) << expected;
            EXPECT_EQ(writer.finish(), expected);
            // A finished writer starts a new array.
            EXPECT_EQ(writer.finish(), "[]");
            for (const Json& element : list) writer.append(element);
            EXPECT_EQ(writer.finish(), expected);
        }
    }
}

TEST(StoredFileBytes, EveryStoreWritesTheBytesOfItsWholeArray) {
    ScratchFolder folder;

    // Receipts, saved out of key order; the file lists them by savedAt.
    Timestamp now = at("2026-03-01T10:00:00Z", 0.25);
    SignedReceiptStore receipts(folder.file("receipts.json"), [&now] { return now; });
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 7)));
    std::vector<Json> receiptElements;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const auto commit = i % 3 == 0 ? std::optional<std::string>(kTexts[i]) : std::nullopt;
        const auto request = i % 2 == 0 ? std::optional<Uuid>(Uuid::random()) : std::nullopt;
        const SignedJobReceipt receipt(JobReceipt(Uuid::random(), kTexts[i], "mac-a", "Mac B", commit, i % 2 == 0,
                                                  kTexts[(i + 1) % kTexts.size()], {kTexts[i], "line"},
                                                  at("2026-03-01T09:30:00Z", 0.5 * i), request, std::nullopt),
                                       signer);
        now -= 1;  // each one earlier than the one before
        const auto saved = receipts.save(receipt, "key-" + std::to_string(i * 7 % 5) + kTexts[i]);
        receiptElements.insert(receiptElements.begin(), saved.toJson(DateForm::iso8601));
    }
    EXPECT_EQ(readWholeFile(folder.file("receipts.json")), wholeArrayBytes(receiptElements));

    // Transfers, one of them updated; the file lists them by createdAt.
    PersistentTransferLedger ledger(folder.file("transfers.json"));
    std::vector<TransferRecord> transfers;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const Timestamp created = at("2026-03-01T09:30:00Z", 100.0 - 3.5 * i);
        transfers.push_back(ledger.put(TransferRecord(Uuid::random(), "t-" + kTexts[i], kTexts[i], "mac-a",
                                                      WorkRole::productManager, "mac-b", WorkRole::builder,
                                                      "swift-build-test", kTexts[i], TransferStatus::proposed, 0,
                                                      i % 2 == 1, std::nullopt, created, created)));
    }
    ledger.update("t-" + kTexts[2], TransferStatus::failed, kTexts[4], at("2026-03-02T00:00:00Z"));
    std::vector<Json> transferElements;
    for (const auto& record : ledger.allRecords()) transferElements.push_back(record.toJson(DateForm::iso8601));
    EXPECT_EQ(readWholeFile(folder.file("transfers.json")), wholeArrayBytes(transferElements));

    // Nodes, listed by display name.
    PersistentNodeRegistry registry(folder.file("targets.json"));
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        registry.registerNode(Node("node-" + std::to_string(i), kTexts[i].empty() ? "Empty" : kTexts[i],
                                   "me@host-" + std::to_string(i), WorkRole::builder, {"tmux", kTexts[i]},
                                   NodeStatus::reachable));
    }
    std::vector<Json> nodeElements;
    for (const auto& node : registry.allNodes()) nodeElements.push_back(node.toJson());
    EXPECT_EQ(readWholeFile(folder.file("targets.json")), wholeArrayBytes(nodeElements));

    // A store of one record.
    PersistentTransferLedger single(folder.file("one.json"));
    single.put(transfers.front());
    EXPECT_EQ(readWholeFile(folder.file("one.json")), wholeArrayBytes({transfers.front().toJson(DateForm::iso8601)}));
}

}  // namespace
}  // namespace harbinode
