// How long one new record takes in a file-backed store that already holds N records.
// Both stores rewrite their whole file (encode, write, fsync, rename) on every new record.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

using namespace harbinode;

namespace {

constexpr int kIterations = 20;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harbinode-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

SignedJobReceipt makeReceipt(const CapabilityApprovalSigner& signer, int i) {
    return SignedJobReceipt(JobReceipt(Uuid::random(), "swift test", "mac-a", "Mac B",
                                       "4b825dc642cb6eb9a060e54bf8d69288fbee4904", i % 7 != 0,
                                       "Tests passed in /home/alice/src/app", {"Build complete", "Executed 12 tests"},
                                       nowTimestamp(), std::nullopt, std::nullopt),
                            signer);
}

TransferRecord makeTransfer(int i) {
    const Timestamp t = nowTimestamp() + i;
    return TransferRecord(Uuid::random(), "transfer-" + std::to_string(i), std::nullopt, "mac-a",
                          WorkRole::productManager, "mac-b", WorkRole::builder, "swift-build-test",
                          "build and test src/app", TransferStatus::proposed, 0, true, std::nullopt, t, t);
}

// A file holding `count` records, written once per size and restored before every measured save.
const std::string& receiptFileBytes(int count) {
    static std::map<int, std::string> cache;
    auto& bytes = cache[count];
    if (bytes.empty()) {
        const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
        BenchFolder folder;
        Json array = Json::array();
        for (int i = 0; i < count; ++i) {
            const SignedJobReceipt receipt = makeReceipt(signer, i);
            array.push_back(ExecutionRecord<SignedJobReceipt>(receipt.receipt().id().upperString(), receipt,
                                                              nowTimestamp())
                                .toJson(DateForm::iso8601));
        }
        JSONFile::write(array, folder.file("f.json"));
        bytes = readAll(folder.file("f.json"));
    }
    return bytes;
}

const std::string& transferFileBytes(int count) {
    static std::map<int, std::string> cache;
    auto& bytes = cache[count];
    if (bytes.empty()) {
        BenchFolder folder;
        Json array = Json::array();
        for (int i = 0; i < count; ++i) array.push_back(makeTransfer(i).toJson(DateForm::iso8601));
        JSONFile::write(array, folder.file("f.json"));
        bytes = readAll(folder.file("f.json"));
    }
    return bytes;
}

void restore(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void BM_ReceiptStoreSave(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = receiptFileBytes(count);
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
    BenchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    for (auto _ : state) {
        state.PauseTiming();
        restore(path, bytes);
        auto store = std::make_unique<SignedReceiptStore>(path, nowTimestamp);
        const SignedJobReceipt receipt = makeReceipt(signer, count);
        const std::string key = receipt.receipt().id().upperString();
        state.ResumeTiming();

        store->save(receipt, key);

        state.PauseTiming();
        if (store->all().size() != static_cast<std::size_t>(count) + 1) state.SkipWithError("store did not load");
        store.reset();
        state.ResumeTiming();
    }
    state.counters["fileBytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void BM_TransferLedgerPut(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = transferFileBytes(count);
    BenchFolder folder;
    const std::string path = folder.file("transfers.json");
    for (auto _ : state) {
        state.PauseTiming();
        restore(path, bytes);
        auto ledger = std::make_unique<PersistentTransferLedger>(path);
        const TransferRecord record = makeTransfer(count);
        state.ResumeTiming();

        ledger->put(record);

        state.PauseTiming();
        if (ledger->allRecords().size() != static_cast<std::size_t>(count) + 1) state.SkipWithError("ledger did not load");
        ledger.reset();
        state.ResumeTiming();
    }
    state.counters["fileBytes"] = static_cast<double>(std::filesystem::file_size(path));
}

BENCHMARK(BM_ReceiptStoreSave)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferLedgerPut)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
