#pragma once
// The relay (harbinode-relay's RelayServer) for tests: on 127.0.0.1, with a certificate for "localhost" from a
// throwaway CA, recording what it sees. It reads a hello line ("HBN1 <role> <pair id>\n", at most 64 bytes up
// to its line feed), holds the connection until a party of the other role arrives on the same pair id, writes
// "OK\n" to both and splices them; the end of one side's stream is passed on as the end of the other's.
// Unjoined parties of one role wait in arrival order. Knobs make it answer wrongly.
#include "Support/TestCertificateAuthority.hpp"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace harbinode {
class RelayServer;
}

namespace harbinode::testing {

enum class TestRelayReply {
    ok,                  // "OK\n" to both
    otherLetters,        // "NO\n" to both, and nothing is passed on
    withoutLineFeed,     // "OKX" to both, and nothing is passed on
    okThenEndOfStream,   // "OK", then the relay closes both
    closeAfterOK,        // "OK\n", then the relay closes both
    okWithPartnerBytes,  // the worker's "OK\n" waits for the coordinator's first bytes and goes in one record with them
    splitRecords,        // "O", "K" and "\n" in three TLS records
};

struct TestRelayHello {
    std::string role;
    std::string pairID;
    std::chrono::steady_clock::time_point at;
};

class TestRelay {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: a free port
        // The CA that issues the relay's certificate; absent: the one this process trusts.
        const TestCertificateAuthority* authority = nullptr;
        std::string certificateName = "localhost";
    };

    TestRelay() : TestRelay(Options{}) {}
    explicit TestRelay(Options options);  // listening when it returns; throws std::runtime_error
    ~TestRelay();                         // stop()
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // How later joins are answered.
    void setReply(TestRelayReply reply);

    // Every well-formed hello so far, in order.
    std::vector<TestRelayHello> hellos() const;
    // Waits (bounded) until at least `count` hellos have arrived.
    bool waitForHellos(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Parties of `role` now waiting unjoined on the pair id.
    std::size_t waiting(const std::string& pairID, const std::string& role) const;
    // Waits (bounded) until exactly `count` parties of `role` wait on the pair id.
    bool waitForWaiting(const std::string& pairID, const std::string& role, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Connections the client closed after a refusing answer.
    std::size_t refusedClosedByClient() const;
    bool waitForRefusedClosedByClient(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Joins made so far.
    std::size_t joins() const;

    // Closes the listener and every connection, and stops the relay's thread.
    void stop();

    struct Record;

private:
    std::shared_ptr<Record> record_;
    std::unique_ptr<RelayServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace harbinode::testing
