#pragma once
// Clients of a server on loopback that behave as no well-made client does, for tests of a server that faces the
// internet: many connections from one source address, all started at once on a thread of their own (none waits
// for another), each optionally finishing a TLS handshake (any certificate accepted) and sending a few bytes, then
// sitting silent while it watches for the server to close it. Against the relay they may also say hellos on pair
// ids they made up: pairs that join each other, or parties that wait for nobody. Every wait is bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace harbinode::testing {

class ConnectionCrowd {
public:
    struct Options {
        std::string from = "127.0.0.1";  // the source address: any of 127.0.0.0/8 (to 127.0.0.1), or an IPv6
                                         // address of this machine (to ::1)
        std::size_t count = 1;
        bool tls = true;         // false: plain TCP that never starts TLS
        std::string firstBytes{};  // sent once the connection is up (after the handshake with TLS)
        // A relay hello before firstBytes (TLS only).
        enum class Hellos {
            none,
            ownPairs,    // connection 2k a worker and 2k+1 a coordinator on a pair id made up for pair k; such a
                         // connection is up once the relay has answered "OK\n", and when the server closes one of
                         // a pair before both are up, the crowd closes the other
            ownWaiters,  // every connection a worker on a pair id of its own, which nobody joins
        };
        Hellos hellos = Hellos::none;
        // At most this many connections coming up at a time, the next started as one is up or closed (ownPairs:
        // a pair at a time). 0: all at once.
        std::size_t atOnce = 0;
    };

    // Starts every connection. Raises this process's soft open-file limit when it needs more descriptors.
    ConnectionCrowd(std::uint16_t port, Options options);
    ~ConnectionCrowd();  // close()
    ConnectionCrowd(const ConnectionCrowd&) = delete;
    ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

    // Connections that came up (TLS: handshake done, first bytes written; ownPairs: joined) and that the server
    // has not closed.
    std::size_t open() const;
    // Connections the server refused, closed or reset, whether before they came up or after.
    std::size_t closedByServer() const;
    // Connections of a pair the crowd closed because the server had closed the other.
    std::size_t dropped() const;
    // Waits until every connection is open or closed (by the server, or dropped); false when the limit passed first.
    bool waitUntilSettled(std::chrono::milliseconds limit) const;
    // Waits until at least `count` connections were closed by the server.
    bool waitUntilClosedByServer(std::size_t count, std::chrono::milliseconds limit) const;
    // What the server sent on connection `index` so far (up to 64 KiB).
    std::string received(std::size_t index) const;
    bool waitUntilReceived(std::size_t index, const std::string& text, std::chrono::milliseconds limit) const;

    // Ends our sending on every open connection (TCP's end, without a TLS close_notify); they still read.
    void finishSending();
    // Closes every connection with a TCP reset: the server's next read fails.
    void reset();
    // Closes every connection and stops the thread.
    void close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A pair id nobody else uses: 43 characters of [A-Za-z0-9_-], as the relay expects.
std::string madeUpPairID();

// The number of entries in /proc/<pid>/fd: the descriptors a process holds.
std::size_t openDescriptors(int pid);
// VmRSS of /proc/<pid>/status, in bytes.
std::size_t residentBytes(int pid);
// VmSize of /proc/<pid>/status, in bytes.
std::size_t mappedBytes(int pid);

}  // namespace harbinode::testing
