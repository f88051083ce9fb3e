// How long one new record takes in a file-backed store that already holds N records, and the most memory
// the save holds at once beyond what the store held before it (peakBytes, and as a multiple of the file).
// Both stores rewrite their whole file (encode, write, fsync, rename) on every new record. The receipt
// store's records are also written the way the stores wrote them before, as one JSON value, for reference.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace harbinode;

// Live heap bytes and their high-water mark, counted by the global allocation functions below.
namespace {
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* counted(void* memory) {
    if (!memory) throw std::bad_alloc();
    const long long live = liveBytes += static_cast<long long>(malloc_usable_size(memory));
    long long peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return memory;
}

void uncounted(void* memory) {
    if (!memory) return;
    liveBytes -= static_cast<long long>(malloc_usable_size(memory));
    std::free(memory);
}
}  // namespace

void* operator new(std::size_t size) { return counted(std::malloc(size)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size)); }
void operator delete(void* memory) noexcept { uncounted(memory); }
void operator delete[](void* memory) noexcept { uncounted(memory); }
void operator delete(void* memory, std::size_t) noexcept { uncounted(memory); }
void operator delete[](void* memory, std::size_t) noexcept { uncounted(memory); }

namespace {

// Starts a new high-water mark at the present live bytes; the result is how far it rose since.
long long resetPeak() {
    const long long live = liveBytes.load();
    peakBytes = live;
    return live;
}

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

// Rewrites the file as the last save left it: on disk, not only in the page cache. A file still dirty
// here would be written back, or its pages dropped, inside the measured save.
void restore(const std::string& path, const std::string& bytes) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!flushed) throw std::runtime_error("could not flush " + path);
}

void reportMemory(benchmark::State& state, const std::string& path, long long peak) {
    const auto fileBytes = static_cast<double>(std::filesystem::file_size(path));
    state.counters["fileBytes"] = fileBytes;
    state.counters["peakBytes"] = static_cast<double>(peak);
    state.counters["peakPerFile"] = static_cast<double>(peak) / fileBytes;
}

void BM_ReceiptStoreSave(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = receiptFileBytes(count);
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::generate());
    BenchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore(path, bytes);
        auto store = std::make_unique<SignedReceiptStore>(path, nowTimestamp);
        const SignedJobReceipt receipt = makeReceipt(signer, count);
        const std::string key = receipt.receipt().id().upperString();
        const long long before = resetPeak();
        state.ResumeTiming();

        store->save(receipt, key);

        state.PauseTiming();
        peak = std::max(peak, peakBytes.load() - before);
        if (store->all().size() != static_cast<std::size_t>(count) + 1) state.SkipWithError("store did not load");
        store.reset();
        state.ResumeTiming();
    }
    reportMemory(state, path, peak);
}

// The same records written as the stores did before: the whole array built as one JSON value, then written.
void BM_ReceiptStoreSaveAsOneValue(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = receiptFileBytes(count);
    BenchFolder folder;
    const std::string path = folder.file("signed-receipts.json");
    restore(path, bytes);
    const SignedReceiptStore store(path, nowTimestamp);
    const std::vector<ExecutionRecord<SignedJobReceipt>> records = store.all();
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const long long before = resetPeak();
        state.ResumeTiming();

        Json array = Json::array();
        for (const auto& record : records) array.push_back(record.toJson(DateForm::iso8601));
        JSONFile::write(array, path, JSONFileOptions::storedFile());

        state.PauseTiming();
        array = Json();
        peak = std::max(peak, peakBytes.load() - before);
        state.ResumeTiming();
    }
    reportMemory(state, path, peak);
}

void BM_TransferLedgerPut(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = transferFileBytes(count);
    BenchFolder folder;
    const std::string path = folder.file("transfers.json");
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        restore(path, bytes);
        auto ledger = std::make_unique<PersistentTransferLedger>(path);
        const TransferRecord record = makeTransfer(count);
        const long long before = resetPeak();
        state.ResumeTiming();

        ledger->put(record);

        state.PauseTiming();
        peak = std::max(peak, peakBytes.load() - before);
        if (ledger->allRecords().size() != static_cast<std::size_t>(count) + 1) state.SkipWithError("ledger did not load");
        ledger.reset();
        state.ResumeTiming();
    }
    reportMemory(state, path, peak);
}

BENCHMARK(BM_ReceiptStoreSave)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptStoreSaveAsOneValue)->Arg(100)->Arg(10000)->Arg(50000)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferLedgerPut)->Arg(100)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
