// How long registering one node takes in a registry that already holds N nodes (the whole targets.json is
// encoded, written, synced and renamed into place every time), and how long one routing choice over 1,000
// load reports takes.
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Fleet/NodeRouter.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"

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

// A temporary folder of its own for one benchmark run, deleted with its contents at the end of the
// scope. Removal errors are swallowed, since a destructor must not throw.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harbinode-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable string.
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

// The id follows i, so different numbers give different nodes. The multiplier scatters the display
// names, so they do not follow the order of the ids: 13 gives 102,947 and thus "Node 2947".
Node makeNode(int i) {
    const std::string id = "node-" + std::to_string(i);
    Node node(id, "Node " + std::to_string((i * 7919) % 100000), "builder@" + id + ".relay", WorkRole::builder,
              {"swift-build-test", "observe-panes"}, NodeStatus::reachable, nowTimestamp(), "pair-" + id,
              "/home/builder/.local/bin/harbinode-agent");
    return node;
}

// targets.json holding `count` nodes, made once per size.
const std::string& registryFileBytes(int count) {
    static std::map<int, std::string> cache;
    // References into a std::map stay valid when other sizes are added, so callers may keep the
    // returned one.
    std::string& bytes = cache[count];
    if (bytes.empty()) {
        Json array = Json::array();
        for (int i = 0; i < count; ++i) array.push_back(makeNode(i).toJson());
        bytes = writeJson(array, kStoredFile);
    }
    return bytes;
}

void restore(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Only registerNode is timed. Each turn first puts the file back to `count` nodes, because the
// turn before left one more, and loads it into a new registry.
void BM_RegisterNode(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& bytes = registryFileBytes(count);
    BenchFolder folder;
    const std::string path = folder.file(PersistentNodeRegistry::kFileName);
    for (auto _ : state) {
        state.PauseTiming();
        restore(path, bytes);
        auto registry = std::make_unique<PersistentNodeRegistry>(path);
        // The ids in the file end at count - 1, so this node is an addition and not a replacement.
        // With 10 nodes the check below expects 11.
        const Node node = makeNode(count);
        state.ResumeTiming();

        registry->registerNode(node);

        state.PauseTiming();
        if (registry->allNodes().size() != static_cast<std::size_t>(count) + 1) state.SkipWithError("registry did not load");
        registry.reset();
        state.ResumeTiming();
    }
    state.counters["fileBytes"] = static_cast<double>(std::filesystem::file_size(path));
}

// The remainders mix the cases repeatably: 39 gets serious heat, a true flag with the value 59,
// and 3.9, while 130 gets no report although 13 divides it, as the test for ten comes first.
std::vector<RoutingCandidate> candidates(int count) {
    std::vector<RoutingCandidate> list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        std::optional<NodeLoadReport> report;
        if (i % 10 != 0) {  // every tenth node did not answer
            report = NodeLoadReport(i % 13 == 0 ? NodeLoadReport::Heat::serious : NodeLoadReport::Heat::nominal, i % 3 == 0,
                                   i % 3 == 0 ? std::optional<int>(20 + i % 80) : std::nullopt, (i % 50) / 10.0, 8,
                                   i % 4, 5'000'000'000LL + i * 1'000'000'000LL, nowTimestamp());
        }
        list.push_back({makeNode(i), report});
    }
    return list;
}

void BM_ChooseNode(benchmark::State& state) {
    const auto list = candidates(static_cast<int>(state.range(0)));
    std::size_t reasons = 0;
    for (auto _ : state) {
        RoutingDecision decision = NodeRouter::choose(list);
        reasons = decision.reasons.size();
        // Keeps the compiler from dropping a choice whose result is otherwise hardly used.
        benchmark::DoNotOptimize(decision);
    }
    state.counters["reasons"] = static_cast<double>(reasons);
}

// Wall time is reported because waiting for the disk uses little CPU time, and the fixed 50 turns
// bound the untimed reloading.
BENCHMARK(BM_RegisterNode)->Arg(10)->Arg(100)->Arg(1000)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChooseNode)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
