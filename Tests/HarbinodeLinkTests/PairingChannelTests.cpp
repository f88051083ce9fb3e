// The JSON-line channel over a joined relay pipe: one message per line, nothing taken past a line feed, the
// line limit, the end of the stream, decoding errors, and a close that ends a waiting receive.
#include "HarbinodeLink/PairingChannel.hpp"
#include "HarbinodeLink/PairingHello.hpp"
#include "Support/RelayClients.hpp"
#include "Support/TestRelay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::meetAtRelay;
using testing::receiveExactly;
using testing::receiveWithin;
using testing::RelayPair;
using testing::sendText;
using testing::TestRelay;
using testing::trustedTestAuthority;

// Drives a real PairingChannel over two pipes joined at a local relay, with the far end mostly
// written and read as raw text so that each test controls the exact bytes. SetUp trusts the test
// authority before the pipes meet at the relay. Receives that could hang run through bounded,
// which closes the channel after 15 seconds, and throwsClosed turns the expected ending into a
// bool. TearDown works from the pipes down to the loop, then waits for the loops to end.
class PairingChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        trustedTestAuthority();
        relay_ = std::make_unique<TestRelay>();
        pipes_ = meetAtRelay(RelayPairing("localhost", relay_->port(), RelayPairing::newPairID()), *loop_);
    }
    void TearDown() override {
        for (auto& pipe : {pipes_.coordinator, pipes_.worker}) {
            if (pipe) pipe->cancel();
        }
        pipes_ = {};
        relay_.reset();
        loop_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }

    // A receive on the worker's end, given up (and the channel closed) after a bounded wait.
    template <class Call>
    auto bounded(PairingChannel& channel, Call call) {
        // The call runs on another thread so that this one can time it. The future carries an
        // exception out of the call and get() rethrows it here, which throwsClosed and
        // EXPECT_THROW rely on. After a timeout the close may end the receive with the very error
        // a test expects, so the recorded failure is what tells the two apart.
        auto pending = std::async(std::launch::async, call);
        if (pending.wait_for(15s) != std::future_status::ready) {
            channel.close();
            pending.wait();
            ADD_FAILURE() << "the receive did not end in time";
        }
        return pending.get();
    }

    std::shared_ptr<NetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
    std::unique_ptr<TestRelay> relay_;
    RelayPair pipes_;
};

// True just for the closed error: another RelayError or a normal return gives false, and an
// exception of a different type passes through to fail the test.
template <class Call>
bool throwsClosed(Call call) {
    try {
        call();
    } catch (const RelayError& error) {
        return error == RelayError::closed();
    }
    return false;
}

TEST_F(PairingChannelTest, SendWritesOneCompactLine) {
    PairingChannel channel(pipes_.coordinator);
    // The second name holds a real line feed. It has to leave as a backslash and an n, or it would
    // cut the message into two lines.
    const PairingOffer offer{"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9", {"observe-panes", "line\nbreak"}};
    channel.send(offer);
    const std::string expected =
        "{\"pairID\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\",\"capabilities\":[\"observe-panes\",\"line\\nbreak\"]}\n";
    EXPECT_EQ(receiveExactly(pipes_.worker, expected.size()), expected);
    PairingChannel peer(pipes_.worker);
    channel.send(offer);
    EXPECT_EQ(bounded(peer, [&] { return peer.receive<PairingOffer>(); }), offer);
}

TEST_F(PairingChannelTest, TwoMessagesInOneSegmentAreTwoReceivesAndNothingMoreIsTaken) {
    PairingChannel channel(pipes_.worker);
    sendText(pipes_.coordinator,
             "{\"accepted\":true,\"capabilities\":[\"observe-panes\"]}\n{\"accepted\":false,\"capabilities\":[]}\nraw tail");
    EXPECT_EQ(bounded(channel, [&] { return channel.receive<PairingAnswer>(); }), (PairingAnswer{true, {"observe-panes"}}));
    EXPECT_EQ(bounded(channel, [&] { return channel.receive<PairingAnswer>(); }), (PairingAnswer{false, {}}));
    // Whatever follows the second line feed is still in the connection.
    EXPECT_EQ(receiveExactly(pipes_.worker, 8), "raw tail");
}

TEST_F(PairingChannelTest, LineOfTheLimitIsReceivedOneByteMoreClosesTheChannel) {
    PairingChannel channel(pipes_.worker);
    // A whole message of exactly 16383 bytes.
    PairingOffer offer{"p", {std::string()}};
    // With an empty name the message takes 34 bytes, so 16349 letters fill it up to 16383. An 'x'
    // needs no escape, so each adds exactly one byte.
    const std::size_t frame = writeJson(offer.toJson(), kWireDefault).size();
    offer.capabilities[0].assign(PairingChannel::kMaximumLineBytes - frame, 'x');
    const std::string line = writeJson(offer.toJson(), kWireDefault);
    ASSERT_EQ(line.size(), 16383u);
    sendText(pipes_.coordinator, line + "\n");
    EXPECT_EQ(bounded(channel, [&] { return channel.receive<PairingOffer>(); }), offer);

    // No line feed follows: the channel has to give up on the byte count alone instead of waiting
    // for the line to finish.
    sendText(pipes_.coordinator, std::string(16384, 'y'));
    EXPECT_TRUE(throwsClosed([&] { bounded(channel, [&] { return channel.receiveLine(); }); }));
}

TEST_F(PairingChannelTest, EndOfStreamInsideALineIsClosed) {
    PairingChannel channel(pipes_.worker);
    sendText(pipes_.coordinator, "{\"accepted\":tr");
    pipes_.coordinator->shutdownSend();
    EXPECT_TRUE(throwsClosed([&] { bounded(channel, [&] { return channel.receive<PairingAnswer>(); }); }));
}

TEST_F(PairingChannelTest, DecodingErrorsPassThroughAndTheNextLineStillArrives) {
    PairingChannel channel(pipes_.worker);
    // The first line is not JSON; the second is, but lacks its capabilities. Each failed receive
    // uses up its whole line, so the third starts cleanly.
    sendText(pipes_.coordinator, "not json\n{\"accepted\":true}\n{\"pairID\":\"p\",\"capabilities\":[]}\n");
    EXPECT_THROW(bounded(channel, [&] { return channel.receive<PairingAnswer>(); }), JsonDecodeError);
    EXPECT_THROW(bounded(channel, [&] { return channel.receive<PairingAnswer>(); }), JsonDecodeError);
    EXPECT_EQ(bounded(channel, [&] { return channel.receive<PairingOffer>(); }), (PairingOffer{"p", {}}));
}

TEST_F(PairingChannelTest, CloseEndsAWaitingReceiveAndThePeerSeesTheEnd) {
    PairingChannel channel(pipes_.worker);
    auto waiting = std::async(std::launch::async, [&] { return channel.receiveLine(); });
    // Still pending after 200 ms, so the close below meets a receive that is really waiting.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    const auto closedAt = std::chrono::steady_clock::now();
    channel.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 5s);
    EXPECT_TRUE(throwsClosed([&] { waiting.get(); }));
    EXPECT_EQ(receiveWithin(pipes_.coordinator), std::nullopt);
    channel.close();  // twice is fine
}

}  // namespace
}  // namespace harbinode
