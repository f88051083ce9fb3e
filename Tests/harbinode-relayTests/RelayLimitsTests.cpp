// harbinode-relay facing clients that never pair: what one address, one pair id or one party can hold at the
// relay, its open-file limit and running out of descriptors, and how a broken side reaches its partner. Each
// runs the real program over TLS on loopback, with the documented limits.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/ConnectionCrowd.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RelayClients.hpp"
#include "harbinode-relayTests/RelayProcess.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <span>
#include <sstream>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::ConnectionCrowd;
using testing::meetAtRelay;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::openDescriptors;
using testing::receiveExactly;
using testing::receiveWithin;
using testing::RelayPair;
using testing::RelayProcess;
using testing::residentBytes;
using testing::runIp;
using testing::sendText;

constexpr std::size_t kUnjoinedPerAddress = 128;
constexpr std::size_t kWaitersPerPairAndRole = 64;
constexpr std::size_t kMiB = std::size_t(1) << 20;

using Clock = std::chrono::steady_clock;

std::string helloText(const RelayPairing& pairing, RelayRole role) { return stringOf(pairing.hello(role)); }
std::string tagOf(const RelayPairing& pairing) { return pairing.pairID().substr(0, 8); }

// Byte i of a test stream: the little-endian index of its 8-byte word, so a byte lost, repeated or moved shows.
std::uint8_t streamByte(std::uint64_t i) { return static_cast<std::uint8_t>((i >> 3) >> (8 * (i & 7))); }

// The stream's bytes from `at` (a multiple of 8) into `out` (a multiple of 8 long), a word at a time.
void fillStream(std::uint64_t at, std::uint8_t* out, std::size_t count) {
    for (std::uint64_t word = at / 8, end = (at + count) / 8; word < end; ++word, out += 8) std::memcpy(out, &word, 8);
}

// The offset of the first byte of `bytes` that differs from the stream at `at`, or absent.
std::optional<std::uint64_t> firstDifference(std::uint64_t at, const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    for (; i < count && (at + i) % 8 != 0; ++i) {
        if (bytes[i] != streamByte(at + i)) return at + i;
    }
    for (; i + 8 <= count; i += 8) {
        const std::uint64_t word = (at + i) / 8;
        if (std::memcmp(bytes + i, &word, 8) != 0) break;
    }
    for (; i < count; ++i) {
        if (bytes[i] != streamByte(at + i)) return at + i;
    }
    return std::nullopt;
}

// Writes `total` bytes of the test stream after `first`, one MiB at a time, each write after the last one ended.
struct StreamWriter : std::enable_shared_from_this<StreamWriter> {
    StreamWriter(std::shared_ptr<ByteStream> to, std::uint64_t bytes) : stream(std::move(to)), total(bytes), chunk(kMiB) {}

    void start(const std::string& first) {
        head = first;
        stream->write(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()),
                      [self = shared_from_this()](std::error_code error) {
                          if (error) return self->finish(error);
                          self->next();
                      });
    }
    void next() {
        const std::uint64_t at = sent.load();
        if (at == total) return finish({});
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - at));
        fillStream(at, chunk.data(), count);
        stream->write(std::span(chunk.data(), count), [self = shared_from_this(), count](std::error_code error) {
            if (error) return self->finish(error);
            self->sent += count;
            self->next();
        });
    }
    void finish(std::error_code error) { done.set_value(error); }

    std::shared_ptr<ByteStream> stream;
    std::uint64_t total;
    std::vector<std::uint8_t> chunk;
    std::string head;
    std::atomic<std::uint64_t> sent{0};
    std::promise<std::error_code> done;
};

// Reads the test stream until `total` bytes have come, the stream ends or a byte differs.
struct StreamChecker : std::enable_shared_from_this<StreamChecker> {
    StreamChecker(std::shared_ptr<ByteStream> from, std::uint64_t bytes) : stream(std::move(from)), total(bytes), buffer(65536) {}

    void next() {
        stream->readSome(buffer, [self = shared_from_this()](StreamRead read) {
            self->firstWrong = firstDifference(self->received, self->buffer.data(), read.count);
            if (self->firstWrong) return self->done.set_value();
            self->received += read.count;
            if (read.count == 0 || self->received >= self->total) return self->done.set_value();
            self->next();
        });
    }

    std::shared_ptr<ByteStream> stream;
    std::uint64_t total;
    std::vector<std::uint8_t> buffer;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> firstWrong;
    std::promise<void> done;
};

std::shared_ptr<ByteStream> connectedTLS(NetworkLoop& loop, std::uint16_t port) {
    auto ready = std::make_shared<std::promise<std::error_code>>();
    auto stream = loop.connectTLS("localhost", port, [ready](std::error_code error) { ready->set_value(error); });
    auto outcome = ready->get_future();
    if (outcome.wait_for(15s) != std::future_status::ready) throw std::runtime_error("the TLS connection timed out");
    if (const auto error = outcome.get()) throw std::runtime_error("the TLS connection failed: " + error.message());
    return stream;
}

// Both ways through a joined pair.
void passBytesBothWays(const RelayPair& pipes, std::size_t count) {
    const std::string toWorker(count, 'w');
    const std::string toCoordinator(count, 'c');
    auto send = std::async(std::launch::async, [&] {
        sendText(pipes.coordinator, toWorker);
        sendText(pipes.worker, toCoordinator);
    });
    EXPECT_EQ(receiveExactly(pipes.worker, count, 15s), toWorker);
    EXPECT_EQ(receiveExactly(pipes.coordinator, count, 15s), toCoordinator);
    send.wait();
}

bool waitForDescriptors(const RelayProcess& relay, std::size_t count, std::chrono::milliseconds limit) {
    return relay.waitForDescriptors([count](std::size_t held) { return held == count; }, limit);
}

std::string softOpenFileLimit(int pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            return soft;
        }
    }
    return "";
}

TEST(RelayProgramLimits, AWaitingPartysEarlyBytesAreHeldWithinABoundAndAllReachItsPartnerInOrder) {
    RelayProcess relay;
    auto loop = std::make_shared<AsioNetworkLoop>();
    auto sending = std::make_shared<AsioNetworkLoop>();  // each side on a thread of its own
    const RelayPairing pairing = relay.newPairing();
    const std::uint64_t total = 256 * kMiB;
    const std::size_t before = residentBytes(relay.pid());

    // The coordinator speaks first, as an SSH client does: its hello, then 256 MiB without waiting for the reply.
    auto early = std::make_shared<StreamWriter>(connectedTLS(*sending, relay.port()), total);
    auto written = early->done.get_future();
    early->start(helloText(pairing, RelayRole::coordinator));
    // Until it stalls (the relay stops reading) or has sent everything.
    std::uint64_t last = 0;
    int still = 0;
    for (const auto until = Clock::now() + 60s; Clock::now() < until && still < 4 && early->sent < total;) {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t now = early->sent;
        still = now == last ? still + 1 : 0;
        last = now;
    }
    const std::size_t after = residentBytes(relay.pid());
    const std::size_t grown = after > before ? after - before : 0;
    std::printf("relay memory grew by %.1f MiB while the waiting party had sent %.1f MiB\n", double(grown) / kMiB,
                double(early->sent.load()) / kMiB);
    EXPECT_LE(grown, 64 * kMiB);
    EXPECT_LT(early->sent.load(), total) << "the relay took every byte of a party nobody joined";

    // A party whose reading stopped at the bound and that then breaks off is let go: nothing is held for it. (A
    // plain close would not be seen yet: its end waits behind bytes the relay does not read.)
    {
        const std::size_t held = openDescriptors(relay.pid());
        ConnectionCrowd gone(relay.port(), {.count = 1, .firstBytes = helloText(relay.newPairing(), RelayRole::worker) +
                                                                     std::string(128 * 1024, 'x')});
        ASSERT_TRUE(gone.waitUntilSettled(10s));
        std::this_thread::sleep_for(200ms);
        gone.reset();
        EXPECT_TRUE(waitForDescriptors(relay, held, 5s)) << openDescriptors(relay.pid()) << " descriptors, " << held;
    }

    // The worker joins: the early bytes come first, intact, then the pipe carries the rest.
    {
        BackgroundOpen worker(pairing, RelayRole::worker, *loop);
        RelayPipe::Connection joined;
        ASSERT_NO_THROW(joined = worker.joinedWithin(15s));
        auto check = std::make_shared<StreamChecker>(joined, total);
        auto checked = check->done.get_future();
        check->next();
        ASSERT_EQ(checked.wait_for(120s), std::future_status::ready) << check->received << " bytes came";
        EXPECT_EQ(check->firstWrong, std::nullopt) << "byte " << *check->firstWrong << " differs";
        EXPECT_EQ(check->received, total);
        ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(written.get());
        joined->cancel();
    }
    early->stream->cancel();
    early.reset();
    sending.reset();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST(RelayProgramLimits, WaitersPerPairIDAndRoleAreLimitedAndTheRefusalIsLogged) {
    RelayProcess relay;
    auto loop = std::make_shared<AsioNetworkLoop>();
    const RelayPairing pairing = relay.newPairing();

    // Two more workers than may wait: two are closed without a reply, once each is said once.
    ConnectionCrowd workers(relay.port(), {.count = kWaitersPerPairAndRole + 2,
                                           .firstBytes = helloText(pairing, RelayRole::worker)});
    ASSERT_TRUE(workers.waitUntilClosedByServer(2, 10s)) << relay.out();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(workers.closedByServer(), 2u);
    EXPECT_EQ(workers.open(), kWaitersPerPairAndRole);
    const std::string refused = "refused a worker from 127\\.0\\.0\\.1:[0-9]+ on pair " + tagOf(pairing) + ": " +
                                std::to_string(kWaitersPerPairAndRole) + " workers already wait there";
    EXPECT_EQ(relay.lines(refused).size(), 1u) << relay.out();
    EXPECT_EQ(relay.lines("refused .* more .*").size(), 0u) << relay.out();

    // Coordinators are counted on their own, and each joins a waiting worker; a worker may wait again.
    for (int i = 0; i < 2; ++i) {
        BackgroundOpen coordinator(pairing, RelayRole::coordinator, *loop);
        EXPECT_NO_THROW(coordinator.joinedWithin(10s)->cancel());
    }
    EXPECT_TRUE(relay.process().waitForOutput("joined pipe 2", 10s));
    ConnectionCrowd another(relay.port(), {.count = 1, .firstBytes = helloText(pairing, RelayRole::worker)});
    ASSERT_TRUE(another.waitUntilSettled(10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(another.open(), 1u);
    EXPECT_EQ(relay.lines(refused).size(), 1u) << relay.out();

    workers.close();
    another.close();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST(RelayProgramLimits, ConnectionsNotYetJoinedAreLimitedPerSourceAddress) {
    RelayProcess relay;
    auto loop = std::make_shared<AsioNetworkLoop>();
    const std::size_t idle = openDescriptors(relay.pid());

    // Plain TCP that never starts TLS counts from its accept; two past the limit are closed at once.
    ConnectionCrowd held(relay.port(), {.from = "127.0.0.3", .count = kUnjoinedPerAddress + 2, .tls = false, .firstBytes = {}});
    ASSERT_TRUE(held.waitUntilClosedByServer(2, 10s)) << openDescriptors(relay.pid()) << " descriptors";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(held.closedByServer(), 2u);
    EXPECT_EQ(openDescriptors(relay.pid()), idle + kUnjoinedPerAddress);
    const std::string refused = "refused a connection from 127\\.0\\.0\\.3: " + std::to_string(kUnjoinedPerAddress) +
                                " of its connections are not yet joined";
    EXPECT_EQ(relay.lines(refused).size(), 1u) << relay.out();

    // Another address is not held back.
    {
        RelayPair pipes = meetAtRelay(relay.newPairing(), *loop, 10s);
        passBytesBothWays(pipes, 1000);
        pipes.coordinator->cancel();
        pipes.worker->cancel();
    }

    // Once its connections go, the address is let in again.
    held.close();
    EXPECT_TRUE(waitForDescriptors(relay, idle, 10s)) << openDescriptors(relay.pid());
    const RelayPairing later = relay.newPairing();
    ConnectionCrowd again(relay.port(), {.from = "127.0.0.3", .count = 1, .firstBytes = helloText(later, RelayRole::worker)});
    ASSERT_TRUE(again.waitUntilSettled(10s));
    {
        BackgroundOpen coordinator(later, RelayRole::coordinator, *loop);
        EXPECT_NO_THROW(coordinator.joinedWithin(10s)->cancel());
    }
    EXPECT_TRUE(again.waitUntilReceived(0, "OK\n", 10s));

    again.close();
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

// An IPv6 site is given a /64 network: its addresses count as one, and another network is not held back.
TEST(RelayProgramLimits, TheAddressesOfOneIPv6NetworkCountAsOneSource) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    for (const char* address : {"2001:db8:1:2::a/64", "2001:db8:1:2::b/64", "2001:db8:1:3::a/64"}) {
        const auto failed = runIp(std::string("-6 addr add ") + address + " dev lo nodad");
        ASSERT_FALSE(failed) << *failed;
    }
    RelayProcess relay(std::nullopt, "::");
    ConnectionCrowd first(relay.port(), {.from = "2001:db8:1:2::a", .count = 100, .tls = false, .firstBytes = {}});
    ConnectionCrowd second(relay.port(), {.from = "2001:db8:1:2::b", .count = kUnjoinedPerAddress - 100 + 2,
                                          .tls = false, .firstBytes = {}});
    ASSERT_TRUE(second.waitUntilClosedByServer(1, 10s) && first.waitUntilSettled(10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.closedByServer() + second.closedByServer(), 2u);
    EXPECT_EQ(relay.lines("refused a connection from 2001:db8:1:2::/64: " + std::to_string(kUnjoinedPerAddress) +
                          " of its connections are not yet joined").size(), 1u)
        << relay.out();

    ConnectionCrowd elsewhere(relay.port(), {.from = "2001:db8:1:3::a", .count = 1, .tls = false, .firstBytes = {}});
    ASSERT_TRUE(elsewhere.waitUntilSettled(10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(elsewhere.open(), 1u);
}

TEST(RelayProgramLimits, AFloodOfSilentConnectionsFromOneAddressDoesNotStopAPair) {
    RelayProcess relay(RelayProcess::OpenFiles{1024, 4096});
    EXPECT_TRUE(relay.process().waitForOutput("\nopen-file limit raised from 1024 to 4096\n", 5s)) << relay.out();
    EXPECT_EQ(softOpenFileLimit(relay.pid()), "4096");
    auto loop = std::make_shared<AsioNetworkLoop>();
    const std::size_t idle = openDescriptors(relay.pid());

    const auto start = Clock::now();
    ConnectionCrowd flood(relay.port(), {.from = "127.0.0.2", .count = 2000, .firstBytes = {}});
    EXPECT_TRUE(flood.waitUntilSettled(10s));
    const std::size_t during = openDescriptors(relay.pid());
    std::printf("during the flood the relay held %zu descriptors (%zu when idle); %zu of 2000 silent TLS connections "
                "open\n", during, idle, flood.open());
    EXPECT_EQ(flood.open(), kUnjoinedPerAddress);
    EXPECT_LE(during, idle + kUnjoinedPerAddress);

    try {
        RelayPair pipes = meetAtRelay(relay.newPairing(), *loop, 15s);
        passBytesBothWays(pipes, kMiB);
        pipes.coordinator->cancel();
        pipes.worker->cancel();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the pair did not get through: " << error.what();
    }
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_EQ(relay.lines("refused a connection from 127\\.0\\.0\\.2: .*").size(), 1u) << relay.out();

    flood.close();
    EXPECT_TRUE(waitForDescriptors(relay, idle, 10s)) << openDescriptors(relay.pid());
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST(RelayProgramLimits, OutOfDescriptorsItServesThePipesItHasAndSaysSoOnce) {
    // Its own bound keeps a reserve of descriptors; one set beyond them lets descriptors run out.
    RelayProcess relay(
        RelayProcess::Options{.openFiles = RelayProcess::OpenFiles{40, 40}, .arguments = {"--max-connections", "1000"}});
    EXPECT_TRUE(relay.process().waitForOutput("\nopen-file limit 40 (the hard limit)\n", 5s)) << relay.out();
    auto loop = std::make_shared<AsioNetworkLoop>();
    const std::size_t idle = openDescriptors(relay.pid());
    // The sanitizer build checks each class's type once, through a pipe it cannot make without a descriptor:
    // the relay's ways of dropping a connection are taken once while it still has some.
    for (const auto& [tls, first] : {std::pair{false, ""}, {false, "HBN1"}, {true, "HBN1"}}) {
        ConnectionCrowd once(relay.port(), {.from = "127.0.0.4", .count = 1, .tls = tls, .firstBytes = first});
        ASSERT_TRUE(once.waitUntilSettled(10s));
    }
    ASSERT_TRUE(waitForDescriptors(relay, idle, 10s));

    {
        RelayPair running = meetAtRelay(relay.newPairing(), *loop, 10s);
        passBytesBothWays(running, 1000);
        ConnectionCrowd crowd(relay.port(), {.from = "127.0.0.4", .count = 60, .tls = false, .firstBytes = {}});
        ASSERT_TRUE(relay.waitForLine("cannot accept connections \\(Too many open files\\); serving those it has", 10s))
            << relay.out();
        passBytesBothWays(running, 1000);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(relay.lines("cannot accept .*").size(), 1u) << relay.out();
    }
    {
        RelayPair later;
        EXPECT_NO_THROW(later = meetAtRelay(relay.newPairing(), *loop, 10s)) << relay.out();
        if (later.worker) passBytesBothWays(later, 1000);
    }
    EXPECT_TRUE(relay.waitForLine("accepting connections again after [0-9]+\\.[0-9] s", 5s)) << relay.out();

    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST(RelayProgramLimits, AReadErrorReachesThePartnerAsAnAbortAndAnEndAsAnEnd) {
    RelayProcess relay;
    auto loop = std::make_shared<AsioNetworkLoop>();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end");
        const RelayPairing pairing = relay.newPairing();
        ConnectionCrowd worker(relay.port(), {.count = 1, .firstBytes = helloText(pairing, RelayRole::worker)});
        ASSERT_TRUE(worker.waitUntilSettled(10s));
        RelayPipe::Connection coordinator;
        ASSERT_NO_THROW(coordinator = BackgroundOpen(pairing, RelayRole::coordinator, *loop).joinedWithin(10s));
        sendText(coordinator, "ping");
        ASSERT_TRUE(worker.waitUntilReceived(0, "OK\nping", 10s)) << worker.received(0);

        if (reset) {
            worker.reset();
            EXPECT_THROW(receiveWithin(coordinator, 65536, 10s), NetworkError);
        } else {
            worker.finishSending();
            EXPECT_EQ(receiveWithin(coordinator, 65536, 10s), std::nullopt);
            // The other direction still works after an end.
            sendText(coordinator, "pong");
            EXPECT_TRUE(worker.waitUntilReceived(0, "OK\npingpong", 10s)) << worker.received(0);
        }
        coordinator->cancel();
    }
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

}  // namespace
}  // namespace harbinode
