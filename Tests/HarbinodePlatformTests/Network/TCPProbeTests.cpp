// Whether a local port takes TCP connections, judged within a limit: a listener, a refusal (at once) and a
// port whose handshakes are dropped (at the limit).
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/TCPProbe.hpp"
#include "Support/RawSocket.hpp"
#include "Support/SilentPort.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::SilentPort;
using testing::unusedLoopbackPort;

TEST(TCPProbe, ReadyRefusedAndSilentPorts) {
    AsioNetworkLoop loop;
    auto listener = loop.listenOnLoopback(0, [](std::shared_ptr<TCPStream> accepted) { accepted->cancel(); });
    SilentPort silent;

    const struct {
        const char* name;
        std::uint16_t port;
        bool accepts;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    } cases[] = {
        {"a listener", listener->port(), true, 0ms, 1500ms},
        {"nothing listening", unusedLoopbackPort(), false, 0ms, 1500ms},
        {"handshakes dropped", silent.port(), false, 2000ms, 3500ms},
    };
    for (const auto& row : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(acceptsTCPConnections(loop, "127.0.0.1", row.port, 2s), row.accepts) << row.name;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, row.atLeast) << row.name;
        EXPECT_LE(took, row.atMost) << row.name;
    }
    listener->close();
}

}  // namespace
}  // namespace harbinode
