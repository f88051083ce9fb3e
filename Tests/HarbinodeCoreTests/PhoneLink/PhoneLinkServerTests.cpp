// The phone link server against the TLS test relay, with the test playing the phone: it joins the relay as the
// coordinator on the phone's pair id, reads snapshot lines and writes decision lines signed with its own key.
#include "HarbinodeCore/PhoneLink/PhoneLinkServer.hpp"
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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::sendText;
using testing::TestRelay;
using testing::TestRelayReply;
using testing::trustedTestAuthority;
using testing::unusedLoopbackPort;

using Steady = std::chrono::steady_clock;

const Ed25519PrivateKey& phoneKey() {
    static const Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(Bytes(32, 0x42));
    return key;
}

PhoneSnapshot snapshotNamed(const std::string& running) {
    PhoneSnapshot snapshot;
    snapshot.coordinatorName = "Studio";
    snapshot.macs = {{"Build Box", "idle"}};
    snapshot.pending = PhoneSnapshot::Approval{"approval-1", "Run tests", "swift test", "Build Box"};
    snapshot.running = running;
    return snapshot;
}

// What the server is asked for; counts the asks, and can fail them.
class SnapshotBoard {
public:
    explicit SnapshotBoard(PhoneSnapshot first) : current_(std::move(first)) {}
    PhoneSnapshot get() {
        std::lock_guard lock(mutex_);
        ++asks_;
        asked_.notify_all();
        if (failure_) throw std::runtime_error(*failure_);
        return current_;
    }
    void failWith(std::string description) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(description);
    }
    void set(PhoneSnapshot snapshot) {
        std::lock_guard lock(mutex_);
        current_ = std::move(snapshot);
    }
    std::size_t asks() const {
        std::lock_guard lock(mutex_);
        return asks_;
    }
    bool waitForAsks(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, limit, [&] { return asks_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable asked_;
    PhoneSnapshot current_;
    std::optional<std::string> failure_;
    std::size_t asks_ = 0;
};

// Takes decisions; can hold the first one until the test lets it go, and notices overlapping calls.
class DecisionDesk {
public:
    void take(const PhoneDecision& decision) {
        std::unique_lock lock(mutex_);
        if (inside_) overlapped_ = true;
        inside_ = true;
        taken_.push_back(decision);
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return !holdFirst_ || taken_.size() > 1 || released_; });
        inside_ = false;
    }
    void holdFirst() {
        std::lock_guard lock(mutex_);
        holdFirst_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return taken_.size() >= count; });
    }
    std::vector<PhoneDecision> taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    bool overlapped() const {
        std::lock_guard lock(mutex_);
        return overlapped_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PhoneDecision> taken_;
    bool inside_ = false, overlapped_ = false, holdFirst_ = false, released_ = false;
};

class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A real clock that notes each pause and the thread that made it.
class CountingClock final : public Clock {
public:
    Timestamp now() const override { return real_.now(); }
    std::chrono::nanoseconds sinceBoot() const override { return real_.sinceBoot(); }
    void sleepFor(std::chrono::nanoseconds duration) override { real_.sleepFor(duration); }
    bool pause(std::chrono::nanoseconds duration, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back({duration, std::this_thread::get_id()});
        }
        return real_.pause(duration, stop);
    }
    // The pauses made on one thread.
    std::vector<std::chrono::nanoseconds> pausesOn(std::thread::id thread) const {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::nanoseconds> durations;
        for (const auto& [duration, by] : pauses_)
            if (by == thread) durations.push_back(duration);
        return durations;
    }

private:
    SystemClock real_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::chrono::nanoseconds, std::thread::id>> pauses_;
};

// The phone's end: a coordinator pipe on the phone's pair id, read line by line with every read bounded.
class EmulatedPhone {
public:
    EmulatedPhone(const RelayPairing& pairing, NetworkLoop& loop) {
        BackgroundOpen open(pairing, RelayRole::coordinator, loop);
        channel_.emplace(open.joinedWithin());
    }
    ~EmulatedPhone() { channel_->close(); }

    struct Read {
        enum Kind { line, ended, broken, silent } kind;
        std::string text;  // the line, or what broke the link
    };
    // The next line; `ended` at the relay's clean end of the link, `broken` when reading failed (a reset);
    // `silent` when nothing came within the limit. On anything but a line the phone hangs up, as a phone does.
    Read next(std::chrono::milliseconds limit = 5s) {
        auto read = std::async(std::launch::async, [this]() -> Read {
            try {
                return {Read::line, channel_->receiveLine()};
            } catch (const RelayError&) {
                return {Read::ended, {}};
            } catch (const std::exception& error) {
                return {Read::broken, error.what()};
            }
        });
        if (read.wait_for(limit) != std::future_status::ready) {
            channel_->close();
            read.wait();
            return {Read::silent, {}};
        }
        Read result = read.get();
        if (result.kind != Read::line) channel_->close();
        return result;
    }
    PhoneSnapshot nextSnapshot(std::chrono::milliseconds limit = 5s) {
        Read read = next(limit);
        if (read.kind != Read::line) throw std::runtime_error("no snapshot line came");
        return PhoneSnapshot::fromJson(parseJson(read.text));
    }
    void sendRaw(const std::string& bytes) { sendText(channel_->connection(), bytes); }
    void close() { channel_->close(); }

private:
    std::optional<PairingChannel> channel_;
};

class PhoneLinkServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustedTestAuthority();
        relay_ = std::make_unique<TestRelay>();
        phone_ = PairedPhone{"phone-1", "Ana's iPhone", phoneKey().publicKey(), RelayPairing::newPairID()};
        pairing_.emplace("localhost", relay_->port(), phone_.pairID);
    }
    void TearDown() override {
        stopServer();
        relay_.reset();
        phoneLoop_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    // run() on a thread of its own that holds the server, as the app does.
    void startServer(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                     std::uint16_t port = 0) {
        auto server = std::make_shared<PhoneLinkServer>(
            phone_, [this] { return board_.get(); }, [this](const PhoneDecision& d) { desk_.take(d); },
            [this](const std::string& line) { log_.add(line); },
            PhoneLinkServer::Relay{"localhost", port ? port : relay_->port()}, std::make_shared<AsioNetworkLoop>(),
            std::move(clock));
        auto finished = std::make_shared<std::promise<void>>();
        finished_ = finished->get_future();
        server_ = std::jthread([server, finished](std::stop_token stop) {
            server->run(stop);
            finished->set_value();
        });
    }
    bool finishedWithin(std::chrono::milliseconds limit) {
        return finished_.wait_for(limit) == std::future_status::ready;
    }
    void stopServer() {
        if (!server_.joinable()) return;
        server_.request_stop();
        // An open waiting at the relay, or a pending read, ends only with the relay.
        if (!finishedWithin(500ms)) relay_->stop();
        server_.join();
    }
    bool serverWaiting(std::size_t count = 1) { return relay_->waitForWaiting(phone_.pairID, "worker", count); }
    std::unique_ptr<EmulatedPhone> joinPhone() { return std::make_unique<EmulatedPhone>(*pairing_, *phoneLoop_); }
    std::string decisionLine(const std::string& approvalID, bool approve) {
        return writeJson(PhoneDecision(approvalID, approve, SystemClock().now(), phoneKey()).toJson(), kWireDefault);
    }

    std::unique_ptr<TestRelay> relay_;
    PairedPhone phone_;
    std::optional<RelayPairing> pairing_;
    std::shared_ptr<NetworkLoop> phoneLoop_ = std::make_shared<AsioNetworkLoop>();
    SnapshotBoard board_{snapshotNamed("first")};
    DecisionDesk desk_;
    LogLines log_;
    std::future<void> finished_;
    std::jthread server_;
};

const std::vector<std::string> kOneLink = {"Ana's iPhone connected", "Ana's iPhone disconnected"};

TEST_F(PhoneLinkServerTest, PhoneGetsTheSnapshotAtOnceAndEachChangeWithinASecond) {
    startServer();
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    auto joined = Steady::now();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));
    EXPECT_LT(Steady::now() - joined, 900ms);  // at once, not at a later one-second check
    ASSERT_TRUE(log_.waitFor(1));
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"Ana's iPhone connected"});

    for (const char* running : {"second", "third"}) {
        board_.set(snapshotNamed(running));
        const auto changed = Steady::now();
        EXPECT_EQ(phone->nextSnapshot(), snapshotNamed(running));
        EXPECT_LE(Steady::now() - changed, 1500ms);
    }
    // Unchanged, the link stays quiet though the server keeps looking.
    const std::size_t asks = board_.asks();
    EXPECT_EQ(phone->next(2500ms).kind, EmulatedPhone::Read::silent);
    EXPECT_GE(board_.asks(), asks + 2);

    // The phone hung up: the link ends and the server waits for it again.
    ASSERT_TRUE(log_.waitFor(2));
    EXPECT_EQ(log_.lines(), kOneLink);
    EXPECT_TRUE(serverWaiting());
}

TEST_F(PhoneLinkServerTest, TwoChangesWithinOneCheckSendOnlyTheStateFoundThen) {
    startServer();
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));
    // Right after a check, two changes; the next check, a second later, finds the second.
    ASSERT_TRUE(board_.waitForAsks(board_.asks() + 1));
    board_.set(snapshotNamed("passing"));
    board_.set(snapshotNamed("latest"));
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("latest"));
    EXPECT_EQ(phone->next(1500ms).kind, EmulatedPhone::Read::silent);
}

TEST_F(PhoneLinkServerTest, BackToBackDecisionsArriveInOrderOneAtATime) {
    desk_.holdFirst();
    startServer();
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));

    phone->sendRaw(decisionLine("approval-1", true) + "\n" + decisionLine("approval-1", false) + "\n");
    ASSERT_TRUE(desk_.waitFor(1));
    // The second line waits until the handler has returned for the first.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(desk_.taken().size(), 1u);
    desk_.release();
    ASSERT_TRUE(desk_.waitFor(2));
    EXPECT_FALSE(desk_.overlapped());

    const auto decisions = desk_.taken();
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_TRUE(decisions[0].approve());
    EXPECT_FALSE(decisions[1].approve());
    // Handed on as read: the handler's check passes with the phone's key.
    for (const PhoneDecision& decision : decisions)
        EXPECT_TRUE(decision.isValid("approval-1", phone_.approvalKey, SystemClock().now(), 120));
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"Ana's iPhone connected"});
}

TEST_F(PhoneLinkServerTest, AnUnreadableLineEndsTheLinkAndANewOneFollowsAtOnce) {
    auto clock = std::make_shared<CountingClock>();
    startServer(clock);
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"garbage", "garbage\n"},
        {"a decision without signature", "{\"approvalID\":\"approval-1\",\"approve\":true,\"decidedAt\":800000000}\n"},
        {"a date written as text",
         "{\"approvalID\":\"a\",\"approve\":true,\"decidedAt\":\"800000000\",\"signature\":\"\"}\n"},
        {"a line too long", std::string(PairingChannel::kMaximumLineBytes + 1, 'x')},
    };
    std::size_t links = 0;
    for (const auto& [name, line] : lines) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(serverWaiting());
        auto phone = joinPhone();
        // Every link starts with the current snapshot, though the last link sent the same.
        EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));
        phone->sendRaw(line);
        EXPECT_EQ(phone->next().kind, EmulatedPhone::Read::ended);
        ++links;
        ASSERT_TRUE(log_.waitFor(2 * links));
        // Back at the relay (each link costs the server's hello and the phone's), with no pause.
        ASSERT_TRUE(relay_->waitForHellos(2 * links + 1));
        EXPECT_EQ(relay_->hellos().back().role, "worker");
        EXPECT_TRUE(clock->pausesOn(server_.get_id()).empty());
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < links; ++i) expected.insert(expected.end(), kOneLink.begin(), kOneLink.end());
    EXPECT_EQ(log_.lines(), expected);
    EXPECT_TRUE(desk_.taken().empty());
}

// What the phone sent after the line that ended the link is still unread when the server closes it. Closed with
// it unread, the connection would reach the relay as a reset, which the relay passes on as one; the phone must
// read the relay's clean end instead.
TEST_F(PhoneLinkServerTest, ALinkEndedWithThePhonesBytesUnreadEndsCleanlyForThePhone) {
    testing::EndWatchingProxy proxy(relay_->port());
    desk_.holdFirst();
    startServer(std::make_shared<SystemClock>(), proxy.port());
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));
    // While the handler holds the first decision nothing is read: a garbage line, and more than one read
    // takes behind it, wait at the server.
    phone->sendRaw(decisionLine("approval-1", true) + "\n");
    ASSERT_TRUE(desk_.waitFor(1));
    phone->sendRaw("garbage\n" + std::string(40000, 'x') + "\n");
    std::this_thread::sleep_for(300ms);
    desk_.release();
    const EmulatedPhone::Read read = phone->next();
    EXPECT_EQ(read.kind, EmulatedPhone::Read::ended) << read.text;
    ASSERT_TRUE(log_.waitFor(2));
    EXPECT_EQ(log_.lines(), kOneLink);
    EXPECT_EQ(desk_.taken().size(), 1u);
    ASSERT_TRUE(proxy.waitForEnds(1));
    EXPECT_EQ(proxy.ends().front(), testing::EndWatchingProxy::End::clean);
}

TEST_F(PhoneLinkServerTest, APairIDThatMakesNoPairingReturnsAtOnceSilently) {
    for (std::string pairID : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "/"}) {
        phone_.pairID = pairID;
        const auto started = Steady::now();
        startServer();
        EXPECT_TRUE(finishedWithin(2s)) << pairID;
        EXPECT_LT(Steady::now() - started, 500ms) << pairID;
        server_.join();
    }
    EXPECT_TRUE(relay_->hellos().empty());
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(board_.asks(), 0u);
}

TEST_F(PhoneLinkServerTest, ARefusingRelayIsTriedAgainEverySecondInSilence) {
    auto clock = std::make_shared<CountingClock>();
    startServer(clock, unusedLoopbackPort());
    std::this_thread::sleep_for(2500ms);
    const auto pauses = clock->pausesOn(server_.get_id());
    EXPECT_GE(pauses.size(), 2u);
    EXPECT_LE(pauses.size(), 4u);
    for (auto pause : pauses) EXPECT_EQ(pause, 1s);

    // A stop during a pause ends run at once.
    const auto stopped = Steady::now();
    server_.request_stop();
    EXPECT_TRUE(finishedWithin(1s));
    EXPECT_LT(Steady::now() - stopped, 500ms);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PhoneLinkServerTest, ARelayThatAnswersNoIsTriedAgainAfterAPauseInSilence) {
    relay_->setReply(TestRelayReply::otherLetters);
    auto clock = std::make_shared<CountingClock>();
    startServer(clock);
    ASSERT_TRUE(serverWaiting());
    EXPECT_THROW(joinPhone(), RelayError);
    const auto refused = Steady::now();
    ASSERT_TRUE(relay_->waitForHellos(3));
    EXPECT_EQ(relay_->hellos().back().role, "worker");
    EXPECT_GE(relay_->hellos().back().at - refused, 900ms);
    EXPECT_EQ(clock->pausesOn(server_.get_id()), std::vector<std::chrono::nanoseconds>{1s});
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(board_.asks(), 0u);
}

TEST_F(PhoneLinkServerTest, AStopEndsTheLinkOrTheWaitAtTheRelayAtOnce) {
    startServer();
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));

    // The reader's pending read is cut short: the link ends and no new open follows.
    const auto stopped = Steady::now();
    server_.request_stop();
    EXPECT_TRUE(finishedWithin(2s));
    EXPECT_LT(Steady::now() - stopped, 2s);
    EXPECT_EQ(phone->next().kind, EmulatedPhone::Read::ended);
    EXPECT_EQ(log_.lines(), kOneLink);
    EXPECT_EQ(relay_->hellos().size(), 2u);
    server_.join();

    // Stopped while it waits at the relay for the phone: it leaves at once, logging nothing.
    startServer();
    ASSERT_TRUE(serverWaiting());
    server_.request_stop();
    EXPECT_TRUE(finishedWithin(2s));
    EXPECT_TRUE(serverWaiting(0));
    EXPECT_EQ(log_.lines(), kOneLink);
}

TEST_F(PhoneLinkServerTest, ASnapshotThatCannotBeMadeIsLoggedWithItsCause) {
    startServer();
    ASSERT_TRUE(serverWaiting());
    auto phone = joinPhone();
    EXPECT_EQ(phone->nextSnapshot(), snapshotNamed("first"));
    board_.failWith("The app did not answer in time.");
    ASSERT_TRUE(log_.waitFor(2));
    phone->close();
    ASSERT_TRUE(log_.waitFor(3));
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"Ana's iPhone connected",
                                                      "Ana's iPhone: The app did not answer in time.",
                                                      "Ana's iPhone disconnected"}));
}

}  // namespace
}  // namespace harbinode
