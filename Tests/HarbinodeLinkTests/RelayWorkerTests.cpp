// The worker's relay loop against the TLS test relay, with an echo server standing in for the local SSH server:
// one log line per joined coordinator, back at the relay at once, a one-second pause after a failed pass, and
// a stop that ends a pause or a pipe waiting at the relay at once.
#include "HarbinodeLink/RelayWorker.hpp"
#include "Support/EndWatchingProxy.hpp"
#include "Support/RawSocket.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::receiveExactly;
using testing::receiveWithin;
using testing::sendText;
using testing::TestRelay;
using testing::trustedTestAuthority;
using testing::unusedLoopbackPort;

using Clock = std::chrono::steady_clock;

// Answers every byte with itself, on 127.0.0.1.
class EchoServer {
public:
    EchoServer() {
        listener_ = loop_->listenOnLoopback(0, [this](std::shared_ptr<TCPStream> stream) {
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(stream);
            }
            std::make_shared<Echo>(stream)->next();
        });
    }
    ~EchoServer() {
        listener_->close();
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) connection->cancel();
    }
    std::uint16_t port() const { return listener_->port(); }

private:
    struct Echo : std::enable_shared_from_this<Echo> {
        explicit Echo(std::shared_ptr<TCPStream> s) : stream(std::move(s)), buffer(4096) {}
        void next() {
            stream->readSome(buffer, [self = shared_from_this()](StreamRead read) {
                if (read.count == 0) return self->stream->cancel();
                self->stream->write(std::span<const std::uint8_t>(self->buffer.data(), read.count),
                                    [self](std::error_code error) {
                                        if (error) return self->stream->cancel();
                                        self->next();
                                    });
            });
        }
        std::shared_ptr<TCPStream> stream;
        std::vector<std::uint8_t> buffer;
    };

    std::shared_ptr<NetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
    std::unique_ptr<LoopbackListener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<TCPStream>> connections_;
};

// RelayWorker::serve on a thread of its own, with its log lines kept.
class ServingWorker {
public:
    ServingWorker(const RelayPairing& pairing, std::uint16_t sshPort, TestRelay& relay) : relay_(relay) {
        auto finished = std::make_shared<std::promise<void>>();
        finished_ = finished->get_future();
        thread_ = std::jthread([this, pairing, sshPort, finished](std::stop_token stop) {
            AsioNetworkLoop loop;
            RelayWorker::serve(
                pairing, sshPort, [this](const std::string& line) { keep(line); }, stop, loop,
                [this](const RelayWorkerState& state) {
                    std::lock_guard lock(mutex_);
                    states_.push_back(state);
                });
            finished->set_value();
        });
    }
    ~ServingWorker() {
        thread_.request_stop();
        // Should a stop fail to end the wait at the relay, ending the relay lets the test end.
        if (!finishedWithin(2s)) relay_.stop();
        thread_.join();
    }

    void requestStop() { thread_.request_stop(); }
    bool finishedWithin(std::chrono::milliseconds limit) { return finished_.wait_for(limit) == std::future_status::ready; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Each change of state the loop reported, in order.
    std::vector<RelayWorkerState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    bool waitForLines(std::size_t count, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    }

private:
    void keep(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        logged_.notify_all();
    }

    TestRelay& relay_;
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<std::string> lines_;
    std::vector<RelayWorkerState> states_;
    std::future<void> finished_;
    std::jthread thread_;
};

class RelayWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustedTestAuthority();
        relay_ = std::make_unique<TestRelay>();
        pairing_.emplace("localhost", relay_->port(), RelayPairing::newPairID());
    }
    void TearDown() override {
        relay_.reset();
        coordinators_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    bool workersWaiting(std::size_t count) { return relay_->waitForWaiting(pairing_->pairID(), "worker", count); }
    RelayPipe::Connection joinCoordinator() {
        BackgroundOpen coordinator(*pairing_, RelayRole::coordinator, *coordinators_);
        return coordinator.joinedWithin();
    }
    std::size_t workerHellos() const {
        std::size_t count = 0;
        for (const auto& hello : relay_->hellos()) count += hello.role == "worker";
        return count;
    }

    std::unique_ptr<TestRelay> relay_;
    std::optional<RelayPairing> pairing_;
    std::shared_ptr<NetworkLoop> coordinators_ = std::make_shared<AsioNetworkLoop>();
};

TEST_F(RelayWorkerTest, HandsEachCoordinatorToLocalSSHAndIsBackAtTheRelayAtOnce) {
    EchoServer ssh;
    ServingWorker worker(*pairing_, ssh.port(), *relay_);
    ASSERT_TRUE(workersWaiting(1));

    auto first = joinCoordinator();
    sendText(first, "ping");
    EXPECT_EQ(receiveExactly(first, 4), "ping");
    ASSERT_TRUE(worker.waitForLines(1));
    EXPECT_EQ(worker.lines(), std::vector<std::string>{"joined a coordinator; handed the pipe to local SSH"});

    // Back at the relay while the first connection still runs.
    ASSERT_TRUE(workersWaiting(1));
    auto second = joinCoordinator();
    sendText(second, "second");
    EXPECT_EQ(receiveExactly(second, 6), "second");
    sendText(first, "first again");
    EXPECT_EQ(receiveExactly(first, 11), "first again");
    ASSERT_TRUE(worker.waitForLines(2));
    EXPECT_EQ(worker.lines().size(), 2u);
    // Nothing failed: it waited at the relay throughout.
    EXPECT_EQ(worker.states(), std::vector<RelayWorkerState>{RelayWorkerState::waiting()});

    // The end of the coordinator's stream reaches local SSH, which closes, and the end comes back.
    first->shutdownSend();
    EXPECT_EQ(receiveWithin(first), std::nullopt);
}

TEST_F(RelayWorkerTest, WithoutLocalSSHAPassCostsOneSecondAndLogsNothing) {
    const std::uint16_t sshPort = unusedLoopbackPort();
    ServingWorker worker(*pairing_, sshPort, *relay_);
    ASSERT_TRUE(workersWaiting(1));

    auto coordinator = joinCoordinator();
    const auto joined = Clock::now();
    // The worker ends the pipe when local SSH cannot be reached; the coordinator hangs up, as the relay port's
    // splice does.
    EXPECT_EQ(receiveWithin(coordinator), std::nullopt);
    coordinator->cancel();
    ASSERT_TRUE(relay_->waitForHellos(3));
    const auto hellos = relay_->hellos();
    const auto back = hellos.back().at;
    EXPECT_EQ(hellos.back().role, "worker");
    EXPECT_GE(back - joined, 900ms);
    EXPECT_LT(back - joined, 2500ms);
    EXPECT_TRUE(worker.lines().empty());

    // Cancelling during the pause ends serve at once.
    auto next = joinCoordinator();
    EXPECT_EQ(receiveWithin(next), std::nullopt);
    next->cancel();
    std::this_thread::sleep_for(200ms);
    const auto stopped = Clock::now();
    worker.requestStop();
    EXPECT_TRUE(worker.finishedWithin(2s));
    EXPECT_LT(Clock::now() - stopped, 400ms);
    EXPECT_EQ(workerHellos(), 2u);
    EXPECT_TRUE(worker.lines().empty());

    // Each coordinator that could not be handed on is reported with the cause, and the wait at the relay between.
    const auto noSSH = RelayWorkerState::failing(
        "A coordinator came through the relay, but the local SSH server on port " + std::to_string(sshPort) +
        " could not be reached (Connection refused): check that this machine's SSH server is running.");
    EXPECT_EQ(worker.states(), (std::vector<RelayWorkerState>{RelayWorkerState::waiting(), noSSH,
                                                              RelayWorkerState::waiting(), noSSH}));
}

// An SSH client speaks first, so a coordinator's bytes can already be at the worker when local SSH turns out to
// be out of reach. Dropped with them unread, the pipe would reach the relay as a reset, which the relay passes on
// as one; the worker closes it in order instead, and the coordinator reads the relay's clean end.
TEST_F(RelayWorkerTest, WithoutLocalSSHTheCoordinatorReadsACleanEndThoughItsBytesWereUnread) {
    testing::EndWatchingProxy proxy(relay_->port());
    // Held at the relay until the worker comes, then sent with its "OK": more than the worker's first read takes.
    auto coordinator = testing::helloWithEarlyBytes(*pairing_, RelayRole::coordinator, *coordinators_,
                                                    "SSH-2.0-OpenSSH_9.2p1\r\n" + std::string(40000, 'k'));
    ASSERT_TRUE(relay_->waitForWaiting(pairing_->pairID(), "coordinator", 1));
    std::this_thread::sleep_for(300ms);
    ServingWorker worker(RelayPairing("localhost", proxy.port(), pairing_->pairID()), unusedLoopbackPort(), *relay_);
    try {
        EXPECT_EQ(testing::receiveToEnd(coordinator), "OK\n");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    coordinator->cancel();
    ASSERT_TRUE(proxy.waitForEnds(1));
    EXPECT_EQ(proxy.ends().front(), testing::EndWatchingProxy::End::clean);
    ASSERT_TRUE(workersWaiting(1));
    EXPECT_TRUE(worker.lines().empty());
}

TEST_F(RelayWorkerTest, AStopEndsServeAtOnceWhileSplicesMadeBeforeRunOn) {
    EchoServer ssh;
    ServingWorker worker(*pairing_, ssh.port(), *relay_);
    ASSERT_TRUE(workersWaiting(1));
    auto spliced = joinCoordinator();
    ASSERT_TRUE(worker.waitForLines(1));
    ASSERT_TRUE(workersWaiting(1));

    // Stopped while its next pipe waits at the relay: that wait is given up at once.
    const auto stopped = Clock::now();
    worker.requestStop();
    EXPECT_TRUE(worker.finishedWithin(2s));
    EXPECT_LT(Clock::now() - stopped, 2s);
    EXPECT_TRUE(workersWaiting(0));

    // A coordinator arriving after the stop is not joined, so never reaches SSH.
    BackgroundOpen late(*pairing_, RelayRole::coordinator, *coordinators_);
    EXPECT_TRUE(relay_->waitForWaiting(pairing_->pairID(), "coordinator", 1));
    EXPECT_EQ(relay_->joins(), 1u);
    EXPECT_EQ(worker.lines().size(), 1u);

    // The splice made before the stop runs on.
    sendText(spliced, "still spliced");
    EXPECT_EQ(receiveExactly(spliced, 13), "still spliced");
}

}  // namespace
}  // namespace harbinode
