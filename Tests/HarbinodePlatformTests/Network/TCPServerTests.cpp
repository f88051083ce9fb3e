// The one-request TCP server: stop() waits for a reply that is still being made, so what its handler refers to
// may go once stop() returns; a handler that cannot be made or that throws costs only its own connection and
// is reported.
#include "HarbinodePlatform/Network/TCPServer.hpp"
#include "Support/RawSocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;

// Holds a reply until the test lets it go; opened in any case when the test ends.
class Gate {
public:
    ~Gate() { open(); }
    // Called on the thread that makes the reply. It announces its arrival before waiting, so the
    // test can tell that a reply is under way, and it gives up after 20 seconds so that a failed
    // test cannot hang here.
    void enter() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [this] { return open_; });
    }
    // Returns false if no reply got as far as enter() within the limit. The flag stays set, so it
    // does not matter which side comes first.
    bool waitEntered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

// What a handler refers to and its owner frees once the server has stopped.
struct Owner {
    std::string text = "the owner's text";
    std::atomic<bool> replied = false;
};

// Reads its owner only after the gate has opened, so a server that stopped without waiting would
// leave it using an owner that may be gone.
class SlowReply final : public TCPConnectionHandler {
public:
    SlowReply(Owner& owner, Gate& gate) : owner_(owner), gate_(gate) {}
    TCPReadAction received(std::string_view bytes, bool, bool) override {
        // An empty read asks for more; the first bytes of any kind count as the whole request.
        return bytes.empty() ? TCPReadAction::readMore : TCPReadAction::respond;
    }
    std::optional<std::string> respond() override {
        gate_.enter();
        std::string reply = "reply: " + owner_.text;
        owner_.replied = true;
        return reply;
    }

private:
    Owner& owner_;
    Gate& gate_;
};

// The stage at which a handler throws; the factory stage is acted on by the test's factory, not by
// Answering.
enum class Failing { nothing, factory, reading, replying };

class Answering final : public TCPConnectionHandler {
public:
    explicit Answering(Failing failing) : failing_(failing) {}
    TCPReadAction received(std::string_view bytes, bool, bool) override {
        if (failing_ == Failing::reading) throw std::runtime_error("The handler broke.");
        return bytes.empty() ? TCPReadAction::readMore : TCPReadAction::respond;
    }
    std::optional<std::string> respond() override {
        if (failing_ == Failing::replying) throw std::runtime_error("The handler broke.");
        return "ok";
    }

private:
    Failing failing_;
};

TEST(TCPServer, StopWaitsForAReplyStillBeingMadeSoItsOwnerMayGoAfterwards) {
    auto owner = std::make_unique<Owner>();
    Gate gate;
    TCPServerOptions options;
    options.loopbackOnly = true;
    // The owner is looked up when a connection's handler is made, so no connection may be taken
    // once the owner has been reset.
    TCPServer server(options, [&owner, &gate] { return std::make_unique<SlowReply>(*owner, gate); });
    server.start();

    RawSocket client = RawSocket::connect(server.port());
    ASSERT_TRUE(client.send("request"));
    // Without this wait, stop() could run before the reply had begun, and the test would prove
    // nothing.
    ASSERT_TRUE(gate.waitEntered(10s));

    // On a thread of its own, because stop() is expected to block until this thread opens the
    // gate.
    auto stopping = std::async(std::launch::async, [&server] { server.stop(); });
    EXPECT_EQ(stopping.wait_for(1500ms), std::future_status::timeout) << "stop() left a reply being made";
    gate.open();
    ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
    // The flag is set after the owner's text was read, so finding it set once stop() has returned
    // shows that the handler was done with the owner.
    EXPECT_TRUE(owner->replied);
    owner.reset();
}

TEST(TCPServer, AHandlerThatFailsCostsOnlyItsConnectionAndIsReported) {
    struct Row {
        Failing failing;
        std::string report;
    };
    const std::vector<Row> rows = {
        {Failing::factory, "A connection could not be taken: The handler broke."},
        {Failing::reading, "A request could not be read: The handler broke."},
        {Failing::replying, "A reply could not be made: The handler broke."},
    };
    for (const Row& row : rows) {
        // The mutex and the list are declared before the server because its report callback refers
        // to them, and locals are destroyed in reverse order.
        std::mutex mutex;
        std::vector<std::string> reports;
        TCPServerOptions options;
        options.loopbackOnly = true;
        options.report = [&](const std::string& line) {
            std::lock_guard lock(mutex);
            reports.push_back(line);
        };
        int made = 0;  // the network thread only
        TCPServer server(options, [&made, failing = row.failing]() -> std::unique_ptr<TCPConnectionHandler> {
            // Only the first connection gets the row's fault. The two made after it get a working
            // handler, which shows that the server goes on.
            const Failing now = made++ == 0 ? failing : Failing::nothing;
            if (now == Failing::factory) throw std::runtime_error("The handler broke.");
            return std::make_unique<Answering>(now);
        });
        server.start();

        RawSocket failed = RawSocket::connect(server.port());
        // The result is not checked, since the server may already have closed the connection when
        // the factory throws.
        failed.send("request");
        EXPECT_TRUE(failed.closedWithoutReply(10s));
        for (int i = 0; i < 2; ++i) {
            RawSocket served = RawSocket::connect(server.port());
            ASSERT_TRUE(served.send("request"));
            EXPECT_EQ(served.readToEnd(10s), "ok");
        }
        server.stop();
        std::lock_guard lock(mutex);
        // Exactly one line is expected, so a fault reported twice fails as surely as one not
        // reported.
        EXPECT_EQ(reports, std::vector<std::string>{row.report});
    }
}

}  // namespace
}  // namespace harbinode
