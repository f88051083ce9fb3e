// harbinode-relay facing clients that make up their own pair ids: one source pairing with itself, many sources
// at the total bound, a flood until allocations fail, waiters paused with no descriptor left, what pairing costs
// the log, and how a strict TLS client reads the end of a stream. Each runs the real program over TLS on loopback
// with the open-file limits of a host (soft 1024, hard 20,000) unless it says otherwise.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/ConnectionCrowd.hpp"
#include "Support/PairingChurn.hpp"
#include "Support/ProcessPeaks.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinode-relay/RelayServer.hpp"
#include "harbinode-relayTests/RelayProcess.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionCrowd;
using testing::mappedBytes;
using testing::meetAtRelay;
using testing::openDescriptors;
using testing::PairingChurn;
using testing::passBothWays;
using testing::ProcessPeaks;
using testing::RelayPair;
using testing::RelayProcess;
using testing::residentBytes;
using testing::trustedTestAuthority;
using Clock = std::chrono::steady_clock;
using Hellos = ConnectionCrowd::Options::Hellos;

constexpr std::size_t kConnectionsPerAddress = kRelayConnectionsPerAddress;
constexpr std::size_t kOneMiB = std::size_t(1) << 20;
constexpr RelayProcess::OpenFiles kHostOpenFiles{1024, 20000};
// Room for a few dozen connections of a relay that holds 100 KB for each, a few hundred of one that holds little.
constexpr std::size_t kCapHeadroom = 8 * kOneMiB;
// Far fewer than a minute of pairing gets through an idle relay, even a sanitized one on a loaded machine.
constexpr std::size_t kChurnPairsAtLeast = 1000;

// A build of the relay whose memory is what it is in service: a sanitized one pads every allocation, keeps what it
// frees for a while, and never has an allocation fail.
std::string unsanitizedRelayProgram() {
#ifdef HARBINODE_UNSANITIZED_RELAY
    return HARBINODE_UNSANITIZED_RELAY;
#else
    return testing::relayProgram();
#endif
}

std::string addressOf(int last) { return "127.0.0." + std::to_string(last); }

// Until the relay's descriptors and the crowds' counts have stayed put for a second; false when `limit` passed first.
bool waitUntilSteady(const RelayProcess& relay, const std::vector<const ConnectionCrowd*>& crowds,
                     std::chrono::milliseconds limit) {
    const auto reading = [&] {
        std::vector<std::size_t> now{openDescriptors(relay.pid())};
        for (const auto* crowd : crowds) {
            now.push_back(crowd->open());
            now.push_back(crowd->closedByServer());
        }
        return now;
    };
    auto last = reading();
    auto steadySince = Clock::now();
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        auto now = reading();
        if (now != last) steadySince = Clock::now();
        if (Clock::now() - steadySince >= 1s) return true;
        last = std::move(now);
    }
    return false;
}

bool waitUntilDescriptorsAtMost(const RelayProcess& relay, std::size_t count, std::chrono::milliseconds limit) {
    return relay.waitForDescriptors([count](std::size_t held) { return held <= count; }, limit);
}

// What a pair from 127.0.0.1 gets through the relay within 15 s: empty when it joined and passed `count` bytes
// each way intact, else what went wrong.
std::string pairPasses(const RelayProcess& relay, std::size_t count) {
    auto loop = std::make_shared<AsioNetworkLoop>();
    const auto start = Clock::now();
    std::string failure;
    try {
        RelayPair pipes = meetAtRelay(relay.newPairing(), *loop, 15s);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 15s - Clock::now());
        if (!passBothWays(pipes, count, std::max(left, 1ms))) failure = "the bytes did not pass both ways";
        pipes.worker->cancel();
        pipes.coordinator->cancel();
    } catch (const std::exception& error) {
        failure = std::string("the pair did not join: ") + error.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failure.empty() && took > 15) failure = "it took " + std::to_string(took) + " s";
    loop.reset();
    AsioNetworkLoop::waitUntilEveryLoopEnded(10s);
    return failure;
}

// A pair that `from` makes up joins within 15 s.
bool pairFromJoins(const RelayProcess& relay, const std::string& from) {
    ConnectionCrowd pair(relay.port(), {.from = from, .count = 2, .hellos = Hellos::ownPairs});
    return pair.waitUntilSettled(15s) && pair.open() == 2;
}

TEST(RelayProgramFlood, OneSourcePairingWithItselfHoldsAtMostItsBoundAndAPairFromElsewherePassesMeanwhile) {
    // Its memory as in service: a sanitized relay keeps what it frees for a while and pads every allocation.
    RelayProcess relay(RelayProcess::Options{.openFiles = kHostOpenFiles, .program = unsanitizedRelayProgram()});
    std::this_thread::sleep_for(300ms);
    const std::size_t idleDescriptors = openDescriptors(relay.pid());
    const std::size_t idleResident = residentBytes(relay.pid());
    ProcessPeaks peaks(relay.pid());

    // Pairs it made up, a few at a time, each joined before the next: every one held by the relay until it goes.
    ConnectionCrowd flood(relay.port(), {.from = "127.0.0.2", .count = 4000, .hellos = Hellos::ownPairs, .atOnce = 64});
    ASSERT_TRUE(flood.waitUntilSettled(60s)) << flood.open() << " joined, " << flood.closedByServer() << " closed";
    ASSERT_TRUE(waitUntilSteady(relay, {&flood}, 10s));
    const std::size_t held = openDescriptors(relay.pid()) - std::min(openDescriptors(relay.pid()), idleDescriptors);
    std::printf("the relay holds %zu connections of 4000 from one source pairing with itself (%zu joined)\n", held,
                flood.open());
    EXPECT_LE(flood.open(), kConnectionsPerAddress);
    EXPECT_LE(held, kConnectionsPerAddress);

    const std::size_t joined = flood.open();
    const auto start = Clock::now();
    EXPECT_EQ(pairPasses(relay, kOneMiB), "");
    std::printf("a pair from elsewhere joined and passed 1 MiB each way in %.3f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    const std::size_t grown = peaks.residentBytes() - std::min(peaks.residentBytes(), idleResident);
    std::printf("resident memory grew by %.1f MiB, to %zu descriptors at the peak\n", double(grown) / kOneMiB,
                peaks.descriptors());
    EXPECT_LE(grown, 128 * kOneMiB);
    // Never more at any moment: beside the bound only the pair from elsewhere, and a few refused connections
    // between their accept and their close.
    EXPECT_LE(peaks.descriptors(), idleDescriptors + kConnectionsPerAddress + 2 + 8);
    EXPECT_EQ(flood.open(), joined) << "the flood's pairs were let go to make room";
}

TEST(RelayProgramFlood, AtTheTotalBoundAPairFromANewSourceStillJoins) {
    constexpr std::size_t kTotal = 300;
    RelayProcess relay(RelayProcess::Options{.openFiles = kHostOpenFiles,
                                             .arguments = {"--max-connections", std::to_string(kTotal)}});
    std::this_thread::sleep_for(300ms);
    const std::size_t idle = openDescriptors(relay.pid());

    // 40 sources, 9 waiting parties each, each on a pair id of its own: more than the total.
    std::vector<std::unique_ptr<ConnectionCrowd>> sources;
    std::vector<const ConnectionCrowd*> watched;
    for (int last = 10; last < 50; ++last) {
        sources.push_back(std::make_unique<ConnectionCrowd>(
            relay.port(), ConnectionCrowd::Options{.from = addressOf(last), .count = 9, .hellos = Hellos::ownWaiters}));
        watched.push_back(sources.back().get());
    }
    ASSERT_TRUE(waitUntilSteady(relay, watched, 20s));
    std::size_t open = 0;
    std::size_t closed = 0;
    for (const auto& crowd : sources) {
        open += crowd->open();
        closed += crowd->closedByServer();
    }
    std::printf("of 360 waiting parties from 40 sources the relay holds %zu, closed %zu\n", open, closed);
    EXPECT_LE(open, kTotal);
    EXPECT_GE(closed, 360 - kTotal) << "the total was not reached";
    EXPECT_LE(openDescriptors(relay.pid()), idle + kTotal);

    EXPECT_TRUE(pairFromJoins(relay, "127.0.0.2")) << relay.out();
    EXPECT_LE(openDescriptors(relay.pid()), idle + kTotal);
}

TEST(RelayProgramFlood, AfterAllocationsFailedUnderAMemoryCapTheRelayAcceptsAgainOnceTheFloodLeaves) {
    // Every allocation from the one heap that grows by brk, so the cap is met by the flood's allocations as they
    // pass it, not by a thread's new arena.
    RelayProcess relay(RelayProcess::Options{.openFiles = kHostOpenFiles,
                                             .program = unsanitizedRelayProgram(),
                                             .environment = {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"}}});
    std::this_thread::sleep_for(300ms);
    const rlimit cap{mappedBytes(relay.pid()) + kCapHeadroom, mappedBytes(relay.pid()) + kCapHeadroom};
    ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_AS, &cap, nullptr), 0) << std::strerror(errno);

    // Source after source, each within every bound of the relay's, until the relay turns connections away: it
    // has no room for them.
    {
        std::vector<std::unique_ptr<ConnectionCrowd>> flood;
        std::vector<const ConnectionCrowd*> watched;
        std::size_t joined = 0;
        std::size_t closed = 0;
        const auto full = [&] { return closed > 0 || !relay.lines(".*fail.*").empty(); };
        for (int last = 20; last < 36 && !full(); ++last) {
            flood.push_back(std::make_unique<ConnectionCrowd>(
                relay.port(), ConnectionCrowd::Options{.from = addressOf(last), .count = kConnectionsPerAddress,
                                                       .hellos = Hellos::ownPairs, .atOnce = 64}));
            watched.push_back(flood.back().get());
            waitUntilSteady(relay, watched, 30s);
            joined += flood.back()->open();
            closed += flood.back()->closedByServer();
        }
        std::printf("under the cap %zu connections joined, %zu were closed by the relay\n", joined, closed);
        ASSERT_TRUE(full()) << "the cap was never reached";
        EXPECT_EQ(relay.lines("refused .*").size(), 0u) << "a bound, not the cap, turned them away: " << relay.out();
    }

    // The flood has left: memory is back.
    EXPECT_EQ(pairPasses(relay, 65536), "") << relay.out() << relay.process().err();
}

TEST(RelayProgramFlood, WaitersPausedWithNoDescriptorLeftAreReleasedWhenTheirClientsClose) {
    // A hard limit as low as the soft one, so the relay cannot raise it, and a bound of its own set beyond it:
    // 128 waiters are more than its descriptors.
    RelayProcess relay(RelayProcess::Options{.openFiles = RelayProcess::OpenFiles{130, 130},
                                             .arguments = {"--max-connections", "1000"}});
    std::this_thread::sleep_for(300ms);
    const std::size_t idle = openDescriptors(relay.pid());
    // Each sends more than the relay keeps for a waiting party, so the relay stops reading it.
    const ConnectionCrowd::Options waiting{
        .from = "127.0.0.3", .count = 128, .firstBytes = std::string(68 * 1024, 'x'), .hellos = Hellos::ownWaiters};
    // The sanitizer build checks each class's type once, through a pipe it cannot make without a descriptor: the
    // relay's ways of holding and dropping these connections are taken once while it still has some.
    for (const auto& [tls, first] : {std::pair{false, ""}, {false, "HBN1"}, {true, "HBN1"}}) {
        ConnectionCrowd once(relay.port(), {.from = "127.0.0.3", .count = 1, .tls = tls, .firstBytes = first});
        ASSERT_TRUE(once.waitUntilSettled(10s));
    }
    {
        ConnectionCrowd once(relay.port(), [&] {
            auto one = waiting;
            one.count = 1;
            return one;
        }());
        ASSERT_TRUE(waitUntilSteady(relay, {&once}, 10s));
    }
    ASSERT_TRUE(waitUntilDescriptorsAtMost(relay, idle, 10s));
    {
        ConnectionCrowd waiters(relay.port(), waiting);
        ASSERT_TRUE(waitUntilSteady(relay, {&waiters}, 20s));
        std::printf("the relay holds %zu descriptors (%zu idle) for %zu waiting parties\n", openDescriptors(relay.pid()),
                    idle, waiters.open());
        EXPECT_TRUE(relay.waitForLine("cannot accept connections .*", 1s)) << "descriptors were left: " << relay.out();
    }
    EXPECT_TRUE(waitUntilDescriptorsAtMost(relay, idle, 15s))
        << openDescriptors(relay.pid()) << " descriptors, " << idle << " when idle";
    // The address's count came back with them: it may have parties wait again, and pair.
    ConnectionCrowd again(relay.port(), {.from = "127.0.0.3", .count = 16, .hellos = Hellos::ownWaiters});
    EXPECT_TRUE(again.waitUntilSettled(15s));
    EXPECT_EQ(again.open(), 16u) << relay.out() << relay.process().err();
    EXPECT_TRUE(pairFromJoins(relay, "127.0.0.3")) << relay.out();
}

TEST(RelayProgramFlood, AMinuteOfOneAddressPairingWithItselfAddsAtMost64KBToTheLog) {
    RelayProcess relay(RelayProcess::Options{.openFiles = kHostOpenFiles});
    std::this_thread::sleep_for(300ms);
    const std::size_t before = relay.out().size();
    PairingChurn churn(relay.port(), {.from = "127.0.0.4", .lanes = 1, .duration = 60s});
    ASSERT_TRUE(churn.waitUntilDone(90s));
    std::this_thread::sleep_for(1s);  // the last pipes' closes are logged
    const std::size_t added = relay.out().size() - before;
    std::printf("%zu pipes (%zu failed) in 60 s added %zu bytes to the log\n", churn.pairs(), churn.failures(), added);
    EXPECT_GE(churn.pairs(), kChurnPairsAtLeast) << "the relay did not let the address pair with itself";
    EXPECT_LE(added, std::size_t(64000)) << relay.out().substr(before, 4000);
}

// A TLS 1.3 client on OpenSSL itself, as strict as it is by default: a stream that ends without a close_notify is
// an error, not an end. Every read and write waits at most 10 s.
class StrictTLSClient {
public:
    struct Read {
        std::string bytes;
        bool end = false;   // a clean end: the peer's close_notify
        std::string error;  // what OpenSSL said instead
    };

    explicit StrictTLSClient(std::uint16_t port) {
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_) throw std::runtime_error("SSL_CTX_new failed");
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(context_, trustedTestAuthority().certificateFile().c_str(), nullptr) != 1) {
            throw std::runtime_error("the test CA could not be loaded");
        }
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{10, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("could not connect to the relay");
        }
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, socket_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("the TLS handshake failed: " + lastError());
    }
    ~StrictTLSClient() {
        if (ssl_) SSL_free(ssl_);
        if (socket_ >= 0) ::close(socket_);
        if (context_) SSL_CTX_free(context_);
    }
    StrictTLSClient(const StrictTLSClient&) = delete;
    StrictTLSClient& operator=(const StrictTLSClient&) = delete;

    bool send(const std::string& bytes) {
        std::size_t written = 0;
        return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
    }

    Read read() {
        Read read;
        char buffer[4096];
        std::size_t count = 0;
        ERR_clear_error();
        const int outcome = SSL_read_ex(ssl_, buffer, sizeof buffer, &count);
        if (outcome == 1) {
            read.bytes.assign(buffer, count);
            return read;
        }
        const int error = SSL_get_error(ssl_, outcome);
        if (error == SSL_ERROR_ZERO_RETURN) {
            read.end = true;
        } else {
            read.error = "SSL_get_error " + std::to_string(error) + ": " + lastError();
        }
        return read;
    }

    // Exactly `count` bytes, or what ended the reading first.
    Read readExactly(std::size_t count) {
        Read all;
        while (all.bytes.size() < count) {
            Read next = read();
            if (next.bytes.empty()) {
                next.bytes = all.bytes;
                return next;
            }
            all.bytes += next.bytes;
        }
        return all;
    }

    // Our close_notify: we send no more, and may still read.
    void finishSending() { SSL_shutdown(ssl_); }

private:
    static std::string lastError() {
        const unsigned long code = ERR_peek_last_error();
        if (code == 0) return std::strerror(errno);
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }

    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int socket_ = -1;
};

TEST(RelayProgramFlood, AStrictTLSClientReadsThePartnersEndAsACleanEndAndMaySendAfterIt) {
    RelayProcess relay;
    const std::string pairID = testing::madeUpPairID();
    StrictTLSClient worker(relay.port());
    ASSERT_TRUE(worker.send("HBN1 worker " + pairID + "\n"));
    StrictTLSClient coordinator(relay.port());
    ASSERT_TRUE(coordinator.send("HBN1 coordinator " + pairID + "\n"));
    ASSERT_EQ(worker.readExactly(3).bytes, "OK\n");
    ASSERT_EQ(coordinator.readExactly(3).bytes, "OK\n");

    ASSERT_TRUE(coordinator.send("the last words"));
    coordinator.finishSending();
    EXPECT_EQ(worker.readExactly(14).bytes, "the last words");
    const auto end = worker.read();
    EXPECT_TRUE(end.end) << "read " << end.bytes.size() << " bytes, then " << end.error;
    EXPECT_EQ(end.error, "");

    // Half-closed: the other way still carries bytes, then its own end.
    ASSERT_TRUE(worker.send("an answer after the end"));
    EXPECT_EQ(coordinator.readExactly(23).bytes, "an answer after the end");
    worker.finishSending();
    const auto other = coordinator.read();
    EXPECT_TRUE(other.end) << "read " << other.bytes.size() << " bytes, then " << other.error;
}

}  // namespace
}  // namespace harbinode
