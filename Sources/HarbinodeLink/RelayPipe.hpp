#pragma once
// The relay protocol as a client speaks it, and the operations on relay and local connections: open a relay
// pipe, make a local connection ready, send, receive, and splice two connections into one pipe.
//
// Relay protocol: TLS to the pairing's host and port; the hello line "HBN1 <role> <pair id>\n"; the reply
// "OK\n" once the relay has joined this connection with a partner of the other role on the same pair id;
// then a raw byte pipe to that partner.
#include "HarbinodeLink/Once.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Network/ByteStream.hpp"
#include "HarbinodePlatform/Network/NetworkError.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace harbinode {

class RelayError : public std::exception {
public:
    enum class Kind {
        refused,  // "The relay did not join this Mac with its partner."
        closed,   // "The relay connection closed."
    };

    explicit RelayError(Kind kind) noexcept : kind_(kind) {}
    static RelayError refused() noexcept { return RelayError(Kind::refused); }
    static RelayError closed() noexcept { return RelayError(Kind::closed); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const RelayError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// A relay open that failed on the way to the relay, told with the relay's host and port, what went wrong and
// what to check there.
NetworkError relayConnectFailure(const RelayPairing& pairing, std::error_code code);

// One relay open in progress, as a chain of handlers on a network loop.
class RelayOpening : public std::enable_shared_from_this<RelayOpening> {
public:
    // Runs once, on the loop or on the thread that cancels: the joined connection, or the failure
    // (NetworkError, RelayError) with no connection.
    using Done = std::function<void(std::shared_ptr<ByteStream> joined, std::exception_ptr failure)>;
    // Runs at most once, on the loop, when the relay has taken the hello and the wait for a partner begins.
    using Waiting = std::function<void()>;

    RelayOpening(const RelayPairing& pairing, RelayRole role, Done done, Waiting waiting = {});
    void start(NetworkLoop& loop);
    // Ends an open that has not ended yet with RelayError::closed and drops its connection; an open that has
    // ended keeps its outcome. Any thread.
    void cancel();

private:
    void onReady(std::error_code error);
    void readReply();
    void onReply(StreamRead read);
    void fail(std::exception_ptr failure);
    void succeed();
    std::shared_ptr<ByteStream> stream();

    RelayPairing pairing_;
    Bytes hello_;
    Done done_;
    Waiting waiting_;
    Once once_;
    std::mutex mutex_;
    std::shared_ptr<ByteStream> stream_;
    bool cancelled_ = false;
    std::array<std::uint8_t, 3> reply_{};
    std::size_t held_ = 0;
};

class RelayPipe {
public:
    using Connection = std::shared_ptr<ByteStream>;

    // A splice moves at most this many bytes per read.
    static constexpr std::size_t kSpliceChunkBytes = 65536;
    // A pipe ended on purpose waits at most this long for the partner's end, and drops at most about this many
    // of the partner's bytes meanwhile.
    static constexpr std::chrono::milliseconds kCloseLimit{2000};
    static constexpr std::size_t kCloseDrainBytes = 65536;

    // Opens a relay pipe and returns it joined. The reply is read at most 3 bytes at a time, never past its
    // line feed, so whatever the partner sends first is the first thing the caller reads. Waits on the
    // calling thread, which must not be the loop's. Connecting and the handshake are bounded by the loop;
    // the wait for the partner is not. Throws NetworkError while connecting or on a send or read error (its
    // text names the relay and what to check), RelayError::refused for any reply but "OK\n" (the connection
    // is cancelled), RelayError::closed when the connection was cancelled before it was ready.
    static Connection open(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop);
    // The same, ended by `stop`: a stop while the open waits cancels it, and a pipe joined once the stop was
    // asked is closed unused; both throw RelayError::closed.
    static Connection open(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop, std::stop_token stop);
    // The same without waiting: `done` runs once when the open ends, `waiting` (optional) once the relay has
    // taken the hello.
    static std::shared_ptr<RelayOpening> startOpen(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop,
                                                   RelayOpening::Done done, RelayOpening::Waiting waiting = {});

    // A plain TCP connection to host:port, returned once it is ready. Throws NetworkError (the connection is
    // cancelled) or RelayError::closed.
    static std::shared_ptr<TCPStream> ready(NetworkLoop& loop, const std::string& host, std::uint16_t port);

    // Returns once the network layer has taken every byte. Throws NetworkError.
    static void send(const Bytes& bytes, ByteStream& connection);
    // One read of at least 1 and at most `maximum` bytes: the bytes, absent when the peer has ended its
    // stream, or empty bytes for a read that brought nothing. Throws NetworkError.
    static std::optional<Bytes> receive(ByteStream& connection, std::size_t maximum);

    // Ends a pipe on purpose, in order, and returns once it is closed: ends this side's sending (TLS
    // close_notify, or the TCP end), reads and drops what the partner still sends until its end (a close_notify
    // or a bare TCP end alike), within kCloseLimit and kCloseDrainBytes, then cancels. Closed with the partner's
    // bytes unread, the connection would end in a reset, which the relay passes on as one: the partner would
    // read a network failure instead of the end. A stop cancels at once. No read or send of the connection may
    // be pending.
    static void closeInOrder(ByteStream& connection, std::stop_token stop = {});

    // Joins two ready connections into one pipe and returns at once. Each direction keeps one chunk in
    // flight and reads again only after the previous send completed. The end of one side's stream (or a read
    // error) ends the other side's sending and cancels the side that ended; a failed send cancels both.
    static void splice(Connection a, Connection b);
};

}  // namespace harbinode
