#pragma once
// The relay: two parties that cannot reach each other meet here over TLS. Each names its side and a pair id in
// one hello line ("HBN1 <role> <pair id>\n"); the relay holds the connection until a party of the other role
// arrives on the same pair id, answers "OK\n" to both and from then on passes every byte on unchanged and in
// order, the end of either side's stream included; a side that fails is passed on as an abort (a TCP reset), not
// as an end. Parties of one role wait on a pair id in arrival order, for as long as they stay connected; a
// connection whose first 64 bytes hold no well-formed hello, or that has sent none within the hello limit after
// its TLS handshake, is closed.
//
// It faces the internet, so what a client can hold is bounded: what a waiting party sends before it is joined is
// kept up to a bound, then the relay stops reading it until it is joined (nothing is dropped or reordered);
// connections not yet joined are limited per source address, and all connections per source address and in
// all; waiting parties per pair id and role; a session takes a buffer only while bytes move and gives it back
// when its partner is idle; a handler that fails costs only its own pipe.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/TLSServer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harbinode {

// How one side of a join is answered. The relay's own answer is "OK\n" and then the pipe; tests make a relay
// that answers otherwise.
struct RelayAnswer {
    std::vector<std::string> writes{"OK\n"};  // each written on its own, so each is its own TLS record
    bool passOn = true;                       // false: a refusal; nothing is passed on to or from this side
    bool closeAfter = false;                  // close this side once the writes are done
    bool withPartnersFirstBytes = false;      // hold the writes back and send them in one record with the
                                              // first bytes the partner sends
};

// What happened at the relay, in order, on the relay's thread.
struct RelayEvent {
    enum class Kind {
        hello,                  // a well-formed hello arrived (role, pair id, the waiting counts after it)
        gaveUp,                 // a waiting party closed before it was joined (role, pair id, waiting counts)
        joined,                 // a pipe was joined (pipe, pair id, peers)
        closed,                 // both connections of a pipe are closed (pipe, pair id, peers, bytes, lasted)
        refusedClosedByClient,  // a party given a refusing answer closed its connection
        refusedAddress,         // connections from `source` were closed at once because of `bound` (at `limit`).
                                // The first of a stretch (`refused` 1), then sums (`more`) at most once a minute
                                // and once the stretch is over (the address holds none not yet joined, or none at
                                // all; the relay holds fewer than its most). Sums of the relay's own bound name
                                // no address
        madeRoom,               // the relay held its most connections (`limit`): to take one from `peer`, the
                                // oldest connection not yet joined of `source`, which held the most, was closed.
                                // Told as refusedAddress of the relay's own bound is
        refusedWaiter,          // parties of `role` on the pair id were closed: `limit` of them waited already.
                                // The first of a stretch (`refused` 1, its `peer`), then sums as above, the last
                                // once nobody of that role waits there
        acceptFailing,          // no connection can be accepted (`detail` says why); the pipes it has go on
        acceptingAgain,         // connections are accepted again, `lasted` after that began to fail
        failed,                 // a handler failed (`detail`) serving `peer` (empty: serving none): that connection
                                // was aborted, and its partner's
    };
    enum class Bound {
        unjoined,     // the address held `limit` connections not yet joined
        connections,  // the address held `limit` connections, joined or not
        total,        // the relay held `limit` connections, and no address with one not yet joined held more
    };
    Kind kind = Kind::hello;
    Bound bound = Bound::unjoined;  // refusedAddress
    RelayRole role = RelayRole::worker;
    std::string pairID;
    std::size_t waitingWorkers = 0;       // hello, gaveUp: parties of each role now waiting on the pair id
    std::size_t waitingCoordinators = 0;
    std::uint64_t pipe = 0;  // joined, closed: numbered from 1 in the order joined
    std::string workerPeer;  // joined, closed: the address and port of each side
    std::string coordinatorPeer;
    std::string workerSource;  // joined, closed: what each side counts as (its address, or its IPv6 /64)
    std::string coordinatorSource;
    std::uint64_t bytesToWorker = 0;  // closed: what was passed on each way
    std::uint64_t bytesToCoordinator = 0;
    std::chrono::milliseconds lasted{0};  // closed: from the join to the close of the second connection
    std::string source;   // refusedAddress, madeRoom: the address (an IPv6 /64 network: "2001:db8:1:2::/64")
    std::string peer;     // refusedAddress, madeRoom, refusedWaiter, failed: the address and port of the connection
    std::size_t refused = 0;  // refusedAddress, refusedWaiter
    bool more = false;
    std::size_t limit = 0;
    std::string detail;  // acceptFailing, failed
};

// The relay's limits: the defaults of RelayServer::Options, with which harbinode-relay runs.
inline constexpr std::chrono::milliseconds kRelayHelloLimit{10000};  // from the end of the TLS handshake
inline constexpr std::size_t kRelayUnjoinedPerAddress = 128;          // in the handshake, the hello or waiting
// Joined or not: a small office behind one address (a dozen workers waiting, phones, a coordinator making dozens
// of calls at once) holds far fewer.
inline constexpr std::size_t kRelayConnectionsPerAddress = 512;
inline constexpr std::size_t kRelayWaitersPerPairAndRole = 64;
inline constexpr std::size_t kRelayEarlyBytes = 65536;  // kept for a waiting party before its reading stops

class RelayServer {
public:
    struct Options {
        TLSServerOptions listen;  // its per-source limit and notices are the relay's own (below)
        // Optional; runs on the relay's thread. When it throws, the connection being served fails (see failed).
        std::function<void(const RelayEvent&)> events;
        std::function<RelayAnswer(RelayRole side)> answer;   // optional; absent: the relay's own answer
        std::chrono::milliseconds helloLimit = kRelayHelloLimit;
        std::size_t unjoinedPerAddress = kRelayUnjoinedPerAddress;  // 0: no limit
        std::size_t connectionsPerAddress = kRelayConnectionsPerAddress;  // 0: no limit
        // All connections at once; 0: the open-file limit at the start less a reserve of descriptors (see
        // TLSServerOptions::total). Beyond it a newcomer takes the place of the oldest connection not yet joined
        // of the address that holds the most, or is refused when no address holds more than its own.
        std::size_t totalConnections = 0;
        std::size_t waitersPerPairAndRole = kRelayWaitersPerPairAndRole;  // 0: no limit
        std::size_t earlyBytes = kRelayEarlyBytes;
    };

    // Listening when it returns; throws TLSServerError.
    explicit RelayServer(Options options);
    ~RelayServer();  // stop()
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const;

    // Closes the listener and every connection (each open pipe reports closed) and ends the relay's thread.
    // Safe to call more than once; never from an event handler.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace harbinode
