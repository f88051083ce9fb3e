// What one source costs a harbinode-relay by pairing with itself: descriptors and resident memory of the relay
// before, at the peak of and after 4,000 connections from 127.0.0.2 in pairs that client made up itself (soft
// open-file limit 1024, hard 20,000), whether and how fast a pair from 127.0.0.1 joins and passes 1 MiB each
// way while they stay; then the bytes the relay logs in 60 s of one address pairing with itself as fast as it
// can. Built and run by Benchmarks/relay-flood, against the relay binary it is given.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/ConnectionCrowd.hpp"
#include "Support/PairingChurn.hpp"
#include "Support/ProcessPeaks.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinode-relayTests/RelayProcess.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

using namespace harbinode;
using namespace harbinode::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFloodConnections = 4000;
constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr auto kChurnTime = 60s;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double mib(std::size_t bytes) { return double(bytes) / double(kMiB); }

// Until the relay's descriptor count has stayed put for a second (at most `limit`).
void waitUntilSteady(int pid, std::chrono::seconds limit) {
    std::size_t last = openDescriptors(pid);
    auto steadySince = Clock::now();
    for (const auto until = Clock::now() + limit; Clock::now() < until && Clock::now() - steadySince < 1s;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = openDescriptors(pid);
        if (now != last) steadySince = Clock::now();
        last = now;
    }
}

void printRow(const char* label, const std::string& value) { std::printf("%-58s %s\n", label, value.c_str()); }
std::string figures(std::size_t descriptors, std::size_t resident) {
    char text[64];
    std::snprintf(text, sizeof text, "%6zu descriptors  %8.1f MiB", descriptors, mib(resident));
    return text;
}

void flood(const std::string& program) {
    RelayProcess relay(RelayProcess::Options{.openFiles = RelayProcess::OpenFiles{1024, 20000}, .program = program});
    auto loop = std::make_shared<AsioNetworkLoop>();
    std::this_thread::sleep_for(500ms);
    printRow("relay idle", figures(openDescriptors(relay.pid()), residentBytes(relay.pid())));
    ProcessPeaks peaks(relay.pid());

    const auto start = Clock::now();
    ConnectionCrowd crowd(relay.port(), {.from = "127.0.0.2",
                                         .count = kFloodConnections,
                                         .hellos = ConnectionCrowd::Options::Hellos::ownPairs,
                                         .atOnce = 64});
    const bool settled = crowd.waitUntilSettled(120s);
    char text[160];
    std::snprintf(text, sizeof text, "%zu joined, %zu closed by the relay, %zu dropped, in %.1f s%s", crowd.open(),
                  crowd.closedByServer(), crowd.dropped(), secondsSince(start), settled ? "" : " (not settled)");
    printRow("flood from 127.0.0.2 (4,000 connections in own pairs)", text);
    printRow("relay with the flood held", figures(openDescriptors(relay.pid()), residentBytes(relay.pid())));

    // A pair from elsewhere while the flood stays.
    const auto asked = Clock::now();
    try {
        RelayPair pipes = meetAtRelay(relay.newPairing(), *loop, 15s);
        const double joined = secondsSince(asked);
        const auto passing = Clock::now();
        const bool passed = passBothWays(pipes, kMiB, 15s);
        std::snprintf(text, sizeof text, "joined in %.3f s, 1 MiB each way %s in %.3f s", joined,
                      passed ? "passed" : "NOT passed", secondsSince(passing));
        pipes.worker->cancel();
        pipes.coordinator->cancel();
    } catch (const std::exception& error) {
        std::snprintf(text, sizeof text, "did not join within 15 s (%.1f s): %s", secondsSince(asked), error.what());
    }
    printRow("pair from 127.0.0.1 during the flood", text);
    printRow("relay at the peak", figures(peaks.descriptors(), peaks.residentBytes()));

    crowd.close();
    waitUntilSteady(relay.pid(), 30s);
    std::this_thread::sleep_for(5s);
    printRow("relay 5 s after the flood left", figures(openDescriptors(relay.pid()), residentBytes(relay.pid())));
    loop.reset();
    AsioNetworkLoop::waitUntilEveryLoopEnded(10s);
}

void churn(const std::string& program) {
    RelayProcess relay(RelayProcess::Options{.openFiles = RelayProcess::OpenFiles{1024, 20000}, .program = program});
    std::this_thread::sleep_for(500ms);
    const std::size_t before = relay.out().size();
    PairingChurn pairs(relay.port(), {.from = "127.0.0.3", .lanes = 8, .duration = kChurnTime});
    if (!pairs.waitUntilDone(kChurnTime + 30s)) std::printf("the churn did not end in time\n");
    std::this_thread::sleep_for(1s);  // the last closes logged
    const std::string log = relay.out();
    const std::size_t bytes = log.size() - before;
    const auto lines = static_cast<std::size_t>(std::count(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(), '\n'));
    char text[160];
    std::snprintf(text, sizeof text, "%zu pipes (%zu failed), %zu log bytes in %zu lines", pairs.pairs(), pairs.failures(),
                  bytes, lines);
    printRow("60 s of 127.0.0.3 pairing with itself (8 at once)", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: relay-flood <harbinode-relay>\n");
        return 2;
    }
    try {
        trustedTestAuthority();
        flood(argv[1]);
        churn(argv[1]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay-flood: %s\n", error.what());
        return 1;
    }
}
