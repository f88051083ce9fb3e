// The relay route beside the direct one: round trips of one approved observe-panes envelope through the SSH
// transport straight to sshd, and through a loopback relay port, the TLS test relay and a relay worker to the
// same sshd; then bulk bytes through a spliced relay pipe beside plain loopback TCP; then how long a pair takes to
// join while a storm of TLS handshakes from other addresses arrives.
// Built and run by Benchmarks/relay; needs root (its own sshd and the test account).
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeLink/RelayLocalPort.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/RawSocket.hpp"
#include "Support/RelayClients.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"
#include "Support/TestRelay.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace harbinode;
using namespace harbinode::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the samples first and prints last, so output never falls inside a timed section. Main
// sets up one sshd and one relay and pushes each workload through measure(), which returns times
// in milliseconds for median() to reduce. The command and bulk routes run the same closure body or
// transfer() against different ports, so the difference between two rows comes from the route.
// Both Workers, the relay ports, the joins and the storm share that single relay, and destroying a
// Worker stops it, so the Workers must last until the relay measurements are over. Failures travel
// as exceptions to main, which turns them into exit status 2.
constexpr int kRoundTrips = 60;
constexpr int kTransfers = 5;
// Must stay a whole multiple of the 1 MiB chunk in transfer(): its loop sends whole chunks, so any
// other size would overshoot and fail the byte count check.
constexpr std::size_t kTransferBytes = std::size_t(256) << 20;
constexpr int kStormPerSecond = 1800;
constexpr int kStormThreads = 16;
constexpr int kJoins = 20;

// Clients that each finish a TLS handshake and close, from 127.0.0.10 on, at a steady rate over several threads.
class HandshakeStorm {
public:
    explicit HandshakeStorm(std::uint16_t port) {
        // One context serves all the storm's threads; each connection makes its own SSL object
        // from it.
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
        // Threads start in the constructor body, after the members declared below threads_ are
        // initialised, so run() can read stop_ and the counters at once.
        for (int i = 0; i < kStormThreads; ++i) threads_.emplace_back([this, port, i] { run(port, i); });
    }
    ~HandshakeStorm() {
        // The flag is checked once per pass, so a join may wait for a sleep and a handshake in
        // progress. The context is freed after the joins because running threads still call
        // SSL_new on it.
        stop_ = true;
        for (auto& thread : threads_) thread.join();
        SSL_CTX_free(context_);
    }
    std::size_t done() const { return done_; }
    std::size_t tried() const { return tried_; }

private:
    void run(std::uint16_t port, int index) {
        // The time between two attempts of one thread, not of the whole storm: 1000000 * 16 / 1800
        // gives 8888 microseconds, about 112.5 attempts a second per thread and 1800 over 16
        // threads.
        const auto period = std::chrono::microseconds(1000000 * kStormThreads / kStormPerSecond);
        auto next = Clock::now();
        for (unsigned n = 0; !stop_; ++n) {
            // Advances a fixed schedule instead of sleeping a period after each attempt. A thread
            // held up by a slow handshake finds its next times already past, does not sleep, and
            // catches up.
            next += period;
            std::this_thread::sleep_until(next);
            // Counted before connecting, so refused or timed-out attempts are included; done_
            // grows only when SSL_connect succeeds. The gap between the two shows what the relay
            // did not finish.
            ++tried_;
            const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f00000a + static_cast<unsigned>(index * 16) + n % 16);
            ::bind(handle, reinterpret_cast<sockaddr*>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Bounds each wait for data to two seconds, so a relay that accepts but does not
            // answer cannot hold the thread, and with it the destructor's join, for good.
            timeval limit{2, 0};
            ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if (::connect(handle, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                SSL* ssl = SSL_new(context_);
                SSL_set_fd(ssl, handle);
                if (SSL_connect(ssl) == 1) ++done_;
                // Does not close the socket, since SSL_set_fd leaves ownership with the caller;
                // hence the separate close below.
                SSL_free(ssl);
            }
            ::close(handle);
        }
    }

    SSL_CTX* context_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> tried_{0};
};

// Takes a copy, so the caller's samples keep their order. Needs at least one sample. With 60 it
// averages sorted entries 29 and 30; with 5 it takes entry 2.
double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Calls run rounds + 1 times, so 5 transfers move the data 6 times. An exception from run passes
// through and drops the samples taken so far.
std::vector<double> measure(int rounds, const std::function<void()>& run) {
    run();  // warm-up, not counted
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        run();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return samples;
}

void expectCompleted(const TmuxCommandAcknowledgement& ack, const char* where) {
    if (ack.state != TmuxCommandState::completed) throw std::runtime_error(std::string(where) + ": " + ack.message);
}

// Reads every connection to its end and reports how many bytes it got.
class Sink {
public:
    Sink() {
        listener_ = loop_->listenOnLoopback(0, [this](std::shared_ptr<TCPStream> stream) {
            auto drain = std::make_shared<Drain>(stream, this);
            drain->next();
        });
    }
    ~Sink() { listener_->close(); }
    std::uint16_t port() const { return listener_->port(); }
    // Call this before connecting, and run one transfer at a time: a connection that ends fulfils
    // whichever promise is current, and a promise can be fulfilled only once.
    std::future<std::size_t> expect() {
        std::lock_guard lock(mutex_);
        promise_ = std::promise<std::size_t>();
        return promise_.get_future();
    }

private:
    // Keeps itself alive through the shared pointer held by its pending read and goes away once no
    // further read is started. It holds the Sink by plain pointer, so the Sink must outlive the
    // connection.
    struct Drain : std::enable_shared_from_this<Drain> {
        Drain(std::shared_ptr<TCPStream> s, Sink* owner) : stream(std::move(s)), sink(owner), buffer(1 << 16) {}
        void next() {
            stream->readSome(buffer, [self = shared_from_this()](StreamRead read) {
                self->total += read.count;
                // A count of zero marks the end of the stream; anything above it starts another
                // read into the same buffer, so reads never overlap and total needs no lock.
                if (read.count > 0) return self->next();
                self->stream->cancel();
                std::lock_guard lock(self->sink->mutex_);
                self->sink->promise_.set_value(self->total);
            });
        }
        std::shared_ptr<TCPStream> stream;
        Sink* sink;
        std::vector<std::uint8_t> buffer;
        std::size_t total = 0;
    };

    std::shared_ptr<NetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
    std::unique_ptr<LoopbackListener> listener_;
    std::mutex mutex_;
    std::promise<std::size_t> promise_;
};

// Writes kTransferBytes to the port and waits until the sink has them all.
void transfer(std::uint16_t port, Sink& sink) {
    static const std::string chunk(1 << 20, 'b');
    // Taken before the connection exists, so the result cannot land in the previous transfer's
    // promise.
    auto done = sink.expect();
    RawSocket socket = RawSocket::connect(port);
    for (std::size_t sent = 0; sent < kTransferBytes; sent += chunk.size()) {
        if (!socket.send(chunk)) throw std::runtime_error("the transfer was cut off");
    }
    // The sink reports only when it reads the end of the stream, so without this the wait below
    // would run into its timeout.
    socket.finishSending();
    // Waiting here puts the draining inside the timed section; otherwise bytes still in socket
    // buffers would count as delivered.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("sink timed out");
    if (done.get() != kTransferBytes) throw std::runtime_error("the sink got a different byte count");
}

// RelayWorker::serve on a thread of its own. Its pipe waits at the relay until the relay goes, so stopping
// it stops the relay.
class Worker {
public:
    // The thread captures pairing and port by value, so the caller's copies may go. The relay is
    // kept by reference and must outlive this object.
    Worker(const RelayPairing& pairing, std::uint16_t port, TestRelay& relay)
        : relay_(relay), thread_([pairing, port](std::stop_token stop) {
              AsioNetworkLoop loop;
              RelayWorker::serve(pairing, port, nullptr, stop, loop);
          }) {}
    // The body asks the thread to stop and then ends the relay that serve() may be waiting on;
    // thread_'s own destructor joins afterwards. Joining before relay_.stop() could wait forever.
    ~Worker() {
        thread_.request_stop();
        relay_.stop();
    }

private:
    TestRelay& relay_;
    std::jthread thread_;
};

void printRow(const char* label, double value, const char* unit) { std::printf("%-52s %9.2f %s\n", label, value, unit); }

}  // namespace

int main() {
    try {
        trustedTestAuthority();
        SshdServer server;
        const std::string agent = server.installAgent();
        server.writeWorkerFiles();
        const auto clientKey = Ed25519PrivateKey::generate();
        server.authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey.publicKey())), agent + " --forced",
                         "harbinode-mac-a");
        auto relay = std::make_unique<TestRelay>();
        const RelayPairing sshPairing("localhost", relay->port(), RelayPairing::newPairID());
        // Declared after relay, so if something below throws, the worker is destroyed first, while
        // the relay it stops still exists.
        std::optional<Worker> sshWorker(std::in_place, sshPairing, static_cast<std::uint16_t>(server.port()), *relay);

        // Builds a newly approved envelope for each call. That happens inside the timed closures
        // on all three routes, so it adds the same work to each.
        const auto envelopeFor = [](TmuxOperation operation) {
            return approvedEnvelope(paneCommand("bench", "main", std::move(operation)), "mac-a", kTestWorkerID,
                                    testOwnerApprovalKey());
        };
        // The host key pin is the same for any port, because the same sshd answers at the far end
        // of the relay.
        const auto transportTo = [&](int port) {
            return SSHCapabilityTransport(SSHTarget::make("127.0.0.1", port, server.account().name, agent, agent),
                                          SSHHostKeyPin::make(server.hostKeyLine()), clientKey,
                                          std::make_shared<LibsshConnector>());
        };
        const auto direct = transportTo(server.port());
        // Runs once, untimed, so the session that observe-panes looks at is there before the first
        // sample.
        expectCompleted(direct.send(envelopeFor(TmuxOperation::ensureSession())), "ensure-session");

        auto directSamples = measure(kRoundTrips, [&] {
            expectCompleted(direct.send(envelopeFor(TmuxOperation::observePanes())), "direct");
        });
        // As a node connection does it: a relay port opened for the call and closed after it.
        auto relaySamples = measure(kRoundTrips, [&] {
            // Opening the port, building the transport and closing the port are all inside the
            // sample; the kept-port series below does these once, outside the clock.
            RelayLocalPort port(sshPairing, std::make_shared<AsioNetworkLoop>());
            expectCompleted(transportTo(port.port()).send(envelopeFor(TmuxOperation::observePanes())), "relay");
            port.close();
        });
        RelayLocalPort kept(sshPairing, std::make_shared<AsioNetworkLoop>());
        const auto throughKept = transportTo(kept.port());
        auto keptSamples = measure(kRoundTrips, [&] {
            expectCompleted(throughKept.send(envelopeFor(TmuxOperation::observePanes())), "relay, port kept");
        });
        kept.close();

        Sink sink;
        const RelayPairing bulkPairing("localhost", relay->port(), RelayPairing::newPairID());
        // This worker leads to the sink instead of sshd, under a pair ID of its own that keeps its
        // pipe apart from the ssh worker's.
        std::optional<Worker> bulkWorker(std::in_place, bulkPairing, sink.port(), *relay);
        auto plainSamples = measure(kTransfers, [&] { transfer(sink.port(), sink); });
        RelayLocalPort bulkPort(bulkPairing, std::make_shared<AsioNetworkLoop>());
        auto splicedSamples = measure(kTransfers, [&] { transfer(bulkPort.port(), sink); });
        bulkPort.close();

        // Pairs joining while handshakes arrive from elsewhere at a steady rate.
        auto loop = std::make_shared<AsioNetworkLoop>();
        std::vector<double> joinSamples;
        double stormRate = 0;
        double triedRate = 0;
        {
            HandshakeStorm storm(relay->port());
            // Lets the storm get going before the counters are read, so its start does not distort
            // the rates.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::size_t before = storm.done();
            const std::size_t triedBefore = storm.tried();
            const auto start = Clock::now();
            // The rates cover the untimed warm-up join too, since the counters and the clock span
            // the whole measure() call: 21 joins for 20 samples.
            joinSamples = measure(kJoins, [&] {
                // A new pair ID per join keeps it from meeting an end left over from an earlier
                // one.
                meetAtRelay(RelayPairing("localhost", relay->port(), RelayPairing::newPairID()), *loop);
            });
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            stormRate = double(storm.done() - before) / seconds;
            triedRate = double(storm.tried() - triedBefore) / seconds;
        }
        loop.reset();

        const double directMedian = median(directSamples);
        const double relayMedian = median(relaySamples);
        const double keptMedian = median(keptSamples);
        const double megabytes = double(kTransferBytes) / double(1 << 20);
        // Medians are in milliseconds, hence the division: 256 MiB in 512 ms gives 500 MiB/s.
        const double plainRate = megabytes / (median(plainSamples) / 1000);
        const double splicedRate = megabytes / (median(splicedSamples) / 1000);

        std::printf("approved observe-panes, median of %d round trips:\n", kRoundTrips);
        printRow("  direct to sshd", directMedian, "ms");
        printRow("  through the relay, one relay port per call", relayMedian, "ms");
        printRow("  through the relay, one relay port for all calls", keptMedian, "ms");
        printRow("  ratio relay / direct (port per call)", relayMedian / directMedian, "x");
        printRow("  ratio relay / direct (port kept)", keptMedian / directMedian, "x");
        std::printf("bulk transfer of %zu MiB, median of %d:\n", kTransferBytes >> 20, kTransfers);
        printRow("  plain loopback TCP", plainRate, "MiB/s");
        printRow("  spliced relay pipe (port, TLS relay, worker)", splicedRate, "MiB/s");
        printRow("  ratio spliced / plain", splicedRate / plainRate, "x");
        std::printf("a pair joining while TLS handshakes arrive from other addresses, %d joins:\n", kJoins);
        printRow("  connections arriving a second meanwhile", triedRate, "/s");
        printRow("  of which handshakes the relay finished", stormRate, "/s");
        printRow("  median time to join", median(joinSamples), "ms");
        printRow("  longest time to join", *std::max_element(joinSamples.begin(), joinSamples.end()), "ms");
        // Only the port-per-call ratio decides the exit status: 10 ms direct against 11.4 ms
        // relayed is 1.14 and returns 0, while 11.6 ms returns 1. The other rows are for
        // information.
        const bool withinAim = relayMedian / directMedian <= 1.15;
        std::printf("aim: relay route at most 1.15x the direct one: %s\n", withinAim ? "met" : "NOT MET");

        // The first reset already stops the relay for both workers; the second then calls stop()
        // on it again and joins the ssh worker's thread.
        bulkWorker.reset();
        sshWorker.reset();
        return withinAim ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay benchmark: %s\n", error.what());
        return 2;
    }
}
