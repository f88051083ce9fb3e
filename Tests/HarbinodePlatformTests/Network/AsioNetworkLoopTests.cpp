// The Asio network loop on real loopback sockets: TCP streams and their half-close, the hang-up watch that
// reads nothing, the loopback listener (closing it, and refusing peers that are not loopback), and the end of
// the loop's thread once nothing uses it; a throwing accept handler that costs only its connection, and a trust
// store that cannot be loaded.
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RawSocket.hpp"
#include "Support/SilentPort.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::RawSocket;
using testing::runIp;
using testing::unusedLoopbackPort;

// Blocking helpers over the stream's completion handlers, each bounded.
StreamRead readOnce(ByteStream& stream, std::vector<std::uint8_t>& buffer, std::chrono::milliseconds limit = 10s) {
    auto outcome = std::make_shared<std::promise<StreamRead>>();
    auto future = outcome->get_future();
    stream.readSome(buffer, [outcome](StreamRead read) { outcome->set_value(read); });
    if (future.wait_for(limit) != std::future_status::ready) {
        stream.cancel();
        ADD_FAILURE() << "read did not complete";
        return future.get();
    }
    return future.get();
}

std::error_code writeAll(ByteStream& stream, const std::string& text) {
    auto outcome = std::make_shared<std::promise<std::error_code>>();
    auto future = outcome->get_future();
    stream.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                 [outcome](std::error_code error) { outcome->set_value(error); });
    return future.get();
}

// A listener that keeps every accepted stream.
struct Accepting {
    explicit Accepting(NetworkLoop& loop) {
        listener = loop.listenOnLoopback(0, [this](std::shared_ptr<TCPStream> stream) {
            std::lock_guard lock(mutex);
            streams.push_back(stream);
        });
    }
    std::shared_ptr<TCPStream> next(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (taken < streams.size()) return streams[taken++];
            }
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return streams.size();
    }
    ~Accepting() {
        listener->close();
        std::lock_guard lock(mutex);
        for (auto& stream : streams) stream->cancel();
    }

    std::unique_ptr<LoopbackListener> listener;
    std::mutex mutex;
    std::vector<std::shared_ptr<TCPStream>> streams;
    std::size_t taken = 0;
};

class AsioNetworkLoopTest : public ::testing::Test {
protected:
    void TearDown() override {
        loop_.reset();
        EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
    }
    std::shared_ptr<AsioNetworkLoop> loop_ = std::make_shared<AsioNetworkLoop>();
};

TEST_F(AsioNetworkLoopTest, TCPStreamsCarryBytesAndHalfClose) {
    Accepting server(*loop_);
    auto ready = std::make_shared<std::promise<std::error_code>>();
    auto client = loop_->connectTCP("127.0.0.1", server.listener->port(), [ready](std::error_code error) { ready->set_value(error); });
    ASSERT_EQ(ready->get_future().get(), std::error_code());
    auto accepted = server.next();
    ASSERT_TRUE(accepted);

    std::vector<std::uint8_t> buffer(4);
    EXPECT_EQ(writeAll(*client, "abcdef"), std::error_code());
    StreamRead first = readOnce(*accepted, buffer);
    EXPECT_EQ(first.count, 4u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "abcd");
    EXPECT_EQ(readOnce(*accepted, buffer).count, 2u);

    // Our end of sending: the peer reads the end and can still answer.
    client->shutdownSend();
    StreamRead end = readOnce(*accepted, buffer);
    EXPECT_TRUE(end.ended);
    EXPECT_FALSE(end.error);
    EXPECT_EQ(writeAll(*accepted, "ok"), std::error_code());
    EXPECT_EQ(readOnce(*client, buffer).count, 2u);

    // cancel() fails what is pending and what comes later.
    auto pending = std::make_shared<std::promise<StreamRead>>();
    client->readSome(buffer, [pending](StreamRead read) { pending->set_value(read); });
    client->cancel();
    auto cancelled = pending->get_future();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(isCancellation(cancelled.get().error));
    EXPECT_TRUE(isCancellation(readOnce(*client, buffer).error));
}

TEST_F(AsioNetworkLoopTest, HangupWatchReadsNothingAndFiresOnlyWhenThePeerGoes) {
    Accepting server(*loop_);
    std::optional<RawSocket> peer = RawSocket::connect(server.listener->port());
    auto accepted = server.next();
    ASSERT_TRUE(accepted);

    auto hungUp = std::make_shared<std::promise<void>>();
    std::atomic<int> calls{0};
    accepted->watchHangup([hungUp, &calls] {
        if (++calls == 1) hungUp->set_value();
    });
    auto fired = hungUp->get_future();
    ASSERT_TRUE(peer->send("SSH-2.0-first\r\n"));
    EXPECT_EQ(fired.wait_for(300ms), std::future_status::timeout) << "bytes alone are not a hang-up";

    peer.reset();
    EXPECT_EQ(fired.wait_for(5s), std::future_status::ready);
    // What the peer sent before it went is still there to read.
    std::vector<std::uint8_t> buffer(64);
    StreamRead read = readOnce(*accepted, buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(read.count)), "SSH-2.0-first\r\n");
    EXPECT_TRUE(readOnce(*accepted, buffer).ended);
    EXPECT_EQ(calls.load(), 1);

    // A watch that was stopped never fires.
    std::optional<RawSocket> other = RawSocket::connect(server.listener->port());
    auto second = server.next();
    ASSERT_TRUE(second);
    std::atomic<bool> secondFired{false};
    second->watchHangup([&] { secondFired = true; });
    second->stopWatchingHangup();
    other.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(secondFired.load());
}

TEST_F(AsioNetworkLoopTest, ClosedListenerRefusesAtOnce) {
    Accepting server(*loop_);
    const auto port = server.listener->port();
    ASSERT_NE(port, 0);
    RawSocket first = RawSocket::connect(port);
    ASSERT_TRUE(server.next());
    server.listener->close();
    EXPECT_THROW(RawSocket::connect(port, 0ms), std::runtime_error);
    // A port that is taken is a typed error.
    Accepting busy(*loop_);
    try {
        loop_->listenOnLoopback(busy.listener->port(), [](std::shared_ptr<TCPStream>) {});
        ADD_FAILURE() << "listened twice on one port";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.kind(), NetworkError::Kind::listenFailed);
    }
}

TEST_F(AsioNetworkLoopTest, ListenerRefusesPeersThatAreNotLoopback) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    // A second address on the loopback interface: reachable, but not a loopback address.
    ASSERT_EQ(runIp("addr add 10.11.12.13/32 dev lo"), std::nullopt);
    Accepting server(*loop_);
    const auto port = server.listener->port();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.11.12.13", &source.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0) {
        // Connected at the TCP level: the listener closes it without handing it over.
        char byte;
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    }
    ::close(fd);

    // Nor does it listen on the other address.
    int direct = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other = destination;
    ::inet_pton(AF_INET, "10.11.12.13", &other.sin_addr);
    EXPECT_NE(::connect(direct, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    ::close(direct);

    EXPECT_EQ(server.count(), 0u);
    RawSocket loopback = RawSocket::connect(port);
    EXPECT_TRUE(server.next());
}

TEST_F(AsioNetworkLoopTest, AThrowingAcceptHandlerCostsOnlyItsConnectionAndIsReported) {
    std::mutex mutex;
    std::vector<std::string> reports;
    std::vector<std::shared_ptr<TCPStream>> kept;
    static const std::string kGreeting = "hello\n";
    auto loop = std::make_shared<AsioNetworkLoop>(AsioNetworkLoop::kDefaultSetupLimit, [&](const std::string& line) {
        std::lock_guard lock(mutex);
        reports.push_back(line);
    });
    int handed = 0;  // the loop's thread only
    auto listener = loop->listenOnLoopback(0, [&](std::shared_ptr<TCPStream> stream) {
        if (handed++ == 0) throw std::runtime_error("The handler broke.");
        {
            std::lock_guard lock(mutex);
            kept.push_back(stream);
        }
        stream->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kGreeting.data()),
                                                    kGreeting.size()),
                      [](std::error_code) {});
    });

    RawSocket first = RawSocket::connect(listener->port());
    EXPECT_TRUE(first.closedWithoutReply(5s));
    // The listener goes on: every later connection is taken and served.
    for (int i = 0; i < 3; ++i) {
        RawSocket next = RawSocket::connect(listener->port());
        EXPECT_EQ(next.readExactly(kGreeting.size(), 5s), kGreeting) << "connection " << i + 2;
    }
    listener->close();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports, std::vector<std::string>{"A loopback connection could not be taken: The handler broke."});
        for (auto& stream : kept) stream->cancel();
        kept.clear();
    }
    loop.reset();
}

TEST_F(AsioNetworkLoopTest, ATrustStoreThatCannotBeLoadedFailsTLSWithItsCause) {
    const char* before = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("SSL_CERT_FILE", "/nonexistent/harbinode-trusted.pem", 1);

    auto ready = std::make_shared<std::promise<std::error_code>>();
    auto stream = loop_->connectTLS("localhost", unusedLoopbackPort(),
                                    [ready](std::error_code error) { ready->set_value(error); });
    auto outcome = ready->get_future();
    const bool answered = outcome.wait_for(10s) == std::future_status::ready;
    if (saved) {
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    ASSERT_TRUE(answered);
    // Not a refused connection nor, later, a refused certificate: the cause, before anything is sent.
    const NetworkError error = NetworkError::whileConnecting(outcome.get());
    EXPECT_EQ(error.kind(), NetworkError::Kind::secureSetupFailed);
    EXPECT_NE(std::string(error.what()).find("the trusted certificates could not be loaded"), std::string::npos)
        << error.what();
}

// A TLS connection whose time runs out says whether the server took the TCP connection: a port that drops the
// attempt times out as the network, one that takes it and never answers TLS as a secure setup; only the second
// hears that the TCP connection stood.
TEST_F(AsioNetworkLoopTest, ATLSConnectionThatRunsOutOfTimeSaysWhetherTheServerWasReached) {
    auto quick = std::make_shared<AsioNetworkLoop>(300ms);
    const testing::SilentPort dropping;
    Accepting taking(*loop_);
    struct Case {
        const char* name;
        std::uint16_t port;
        std::error_code code;
        int connected;
    };
    for (const Case& c : {Case{"dropped", dropping.port(), networkTimeoutCode(), 0},
                          Case{"taken, never answered", taking.listener->port(), secureSetupTimeoutCode(), 1}}) {
        SCOPED_TRACE(c.name);
        auto ready = std::make_shared<std::promise<std::error_code>>();
        auto connected = std::make_shared<std::atomic<int>>(0);
        auto stream = quick->connectTLSInSteps("127.0.0.1", c.port, [ready](std::error_code error) { ready->set_value(error); },
                                               [connected] { ++*connected; });
        auto outcome = ready->get_future();
        ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        const std::error_code code = outcome.get();
        EXPECT_EQ(code, c.code) << code.message();
        EXPECT_EQ(NetworkError::kindWhileConnecting(code), NetworkError::Kind::timedOut);
        EXPECT_EQ(connected->load(), c.connected);
    }
    EXPECT_EQ(secureSetupTimeoutCode().message(), "the secure connection was not finished in time");
    quick.reset();
}

}  // namespace
}  // namespace harbinode
