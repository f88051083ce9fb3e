/*
 * Opens a connection through the relay and carries bytes between two joined streams. An opening
 * connects over TLS, writes its hello, waits for the relay's short answer and then hands its
 * caller either the stream or a failure, once. The blocking calls wait on a promise that a
 * completion handler fulfils, so another thread has to be running those handlers. A splice needs
 * no owner: its two pumps stay alive through the handlers they have pending.
 */
#include "HarbinodeLink/RelayPipe.hpp"

#include "HarbinodePlatform/Network/NetworkError.hpp"

#include <future>
#include <vector>

namespace harbinode {

namespace {

// A failure on the way to the relay, told with the relay's host and port and what to check there.
NetworkError atRelay(const RelayPairing& pairing, NetworkError::Kind kind, std::error_code code) {
    const std::string where = pairing.host() + ":" + std::to_string(pairing.port());
    // An empty code adds nothing, so the sentences below have to read well with and without the
    // bracketed reason.
    const std::string reason = code ? " (" + code.message() + ")" : "";
    switch (kind) {
    case NetworkError::Kind::certificateRejected:
        return NetworkError(kind, code,
                            "The relay's TLS certificate was not accepted for " + pairing.host() + reason +
                                ": check that the certificate is for " + pairing.host() +
                                " and that the CA that signed it is in this machine's system trust store (README, On "
                                "real machines, step 2).");
    case NetworkError::Kind::secureSetupFailed:
        return NetworkError(kind, code,
                            "A secure connection to the relay at " + where + " could not be set up" + reason + ".");
    case NetworkError::Kind::timedOut:
        // Two different timeouts share this kind: the code tells a relay that accepted TCP but
        // stalled in the TLS setup from one that was not reached at all, and the latter shares the
        // advice below.
        if (code == secureSetupTimeoutCode()) {
            return NetworkError(kind, code,
                                "The relay at " + where + " took the connection but did not finish the secure "
                                "connection in time: check that harbinode-relay is running there and answering.");
        }
        [[fallthrough]];
    case NetworkError::Kind::connectionFailed:
        return NetworkError(kind, code,
                            where + " refused the connection or could not be reached" + reason +
                                ": check the relay host in ~/.harbinode/relay-host and that harbinode-relay is running "
                                "there.");
    case NetworkError::Kind::transferFailed:
    case NetworkError::Kind::listenFailed:
        break;
    }
    return NetworkError(kind, code, "The connection to the relay at " + where + " failed" + reason + ".");
}

}  // namespace

NetworkError relayConnectFailure(const RelayPairing& pairing, std::error_code code) {
    return atRelay(pairing, NetworkError::kindWhileConnecting(code), code);
}

namespace {

// Our own cancel is told as closed, not as a network failure; RelayLocalPort relies on the
// difference to leave out opens that were given up.
std::exception_ptr transferFailure(const RelayPairing& pairing, std::error_code error) {
    if (isCancellation(error)) return std::make_exception_ptr(RelayError::closed());
    return std::make_exception_ptr(atRelay(pairing, NetworkError::Kind::transferFailed, error));
}

// One direction of a splice. It lives in its own completion handlers: read, send, read again.
class Pump : public std::enable_shared_from_this<Pump> {
public:
    Pump(RelayPipe::Connection from, RelayPipe::Connection to)
        : from_(std::move(from)), to_(std::move(to)), buffer_(RelayPipe::kSpliceChunkBytes) {}

    // The buffer serves one operation at a time: the next read starts only after the write of the
    // last bytes has completed, so a slow receiver also slows the reading.
    void next() {
        from_->readSome(buffer_, [self = shared_from_this()](StreamRead read) { self->onRead(read); });
    }

private:
    void onRead(StreamRead read) {
        const bool ends = read.ended || read.error;
        // Bytes can arrive together with the end or an error; they are sent first, and the end is
        // passed on once that write is done.
        if (read.count > 0) {
            to_->write(std::span<const std::uint8_t>(buffer_.data(), read.count),
                       [self = shared_from_this(), ends](std::error_code error) {
                           // A failed write ends both streams, so the pump of the opposite
                           // direction stops as well.
                           if (error) {
                               self->from_->cancel();
                               self->to_->cancel();
                           } else if (ends) {
                               self->finish();
                           } else {
                               self->next();
                           }
                       });
            return;
        }
        if (ends) return finish();
        next();
    }

    // The end passes on as the end of the other side's sending; the side that ended is done.
    void finish() {
        to_->shutdownSend();
        from_->cancel();
    }

    RelayPipe::Connection from_;
    RelayPipe::Connection to_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

const char* RelayError::what() const noexcept {
    switch (kind_) {
        case Kind::refused: return "The relay did not join this Mac with its partner.";
        case Kind::closed: return "The relay connection closed.";
    }
    return "The relay connection closed.";
}

// The hello is kept as a member because write takes only a view of it; the write's handler holds
// this object, so the bytes last until it completes.
RelayOpening::RelayOpening(const RelayPairing& pairing, RelayRole role, Done done, Waiting waiting)
    : pairing_(pairing), hello_(pairing.hello(role)), done_(std::move(done)), waiting_(std::move(waiting)) {}

void RelayOpening::start(NetworkLoop& loop) {
    // Held while the connection is made, so its handler cannot look for it before it is stored.
    std::lock_guard lock(mutex_);
    // A cancel that came before the start has already delivered the closed outcome, so no
    // connection is made.
    if (cancelled_) return;
    stream_ = loop.connectTLS(pairing_.host(), pairing_.port(),
                              [self = shared_from_this()](std::error_code error) { self->onReady(error); });
}

std::shared_ptr<ByteStream> RelayOpening::stream() {
    std::lock_guard lock(mutex_);
    return stream_;
}

void RelayOpening::cancel() {
    // An open that has already ended keeps its outcome, a joined pipe included.
    std::shared_ptr<ByteStream> stream;
    // The guard lets one outcome through. If the pipe was joined first, this does nothing and the
    // stream stays open for whoever received it.
    const bool cancelled = once_.deliver([&] {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            stream = stream_;
        }
        // Moved into a local so that whatever the callback holds is released after the call, not
        // kept as long as the opening lives.
        auto done = std::move(done_);
        done(nullptr, std::make_exception_ptr(RelayError::closed()));
    });
    // Outside the guard: cancelling can run the connection's handlers at once, and they may end here too.
    if (cancelled && stream) stream->cancel();
}

void RelayOpening::onReady(std::error_code error) {
    if (error) {
        if (isCancellation(error)) return fail(std::make_exception_ptr(RelayError::closed()));
        // Made before it is delivered: no copy of its text is still dropped here once the caller reads it.
        const std::exception_ptr failure =
            std::make_exception_ptr(relayConnectFailure(pairing_, error));
        return fail(failure);
    }
    auto connection = stream();
    connection->write(hello_, [self = shared_from_this()](std::error_code written) {
        if (written) return self->fail(transferFailure(self->pairing_, written));
        // The relay now has the hello, and its answer may take until the partner comes; this tells
        // the caller that the wait has begun.
        if (auto waiting = std::move(self->waiting_)) waiting();
        self->readReply();
    });
}

void RelayOpening::readReply() {
    stream()->readSome(std::span<std::uint8_t>(reply_.data() + held_, reply_.size() - held_),
                       [self = shared_from_this()](StreamRead read) { self->onReply(read); });
}

void RelayOpening::onReply(StreamRead read) {
    if (read.error) return fail(transferFailure(pairing_, read.error));
    // The end of the stream, or a read that brought nothing, ends the wait at once.
    if (read.count == 0) return fail(std::make_exception_ptr(RelayError::refused()));
    held_ += read.count;
    // An answer may come in pieces: "O" leaves held_ at 1, the next read continues at offset 1,
    // and "K\n" brings it to 3. Reading stops at a final newline or a full buffer, so a long
    // answer cannot grow without limit.
    if (reply_[held_ - 1] != '\n' && held_ < reply_.size()) return readReply();
    if (held_ == 3 && reply_[0] == 'O' && reply_[1] == 'K' && reply_[2] == '\n') return succeed();
    fail(std::make_exception_ptr(RelayError::refused()));
}

void RelayOpening::fail(std::exception_ptr failure) {
    once_.deliver([&] {
        auto done = std::move(done_);
        done(nullptr, failure);
    });
    // Comes after the outcome, so the caller sees the real failure and not the cancellation this
    // causes.
    if (auto connection = stream()) connection->cancel();
}

void RelayOpening::succeed() {
    auto connection = stream();
    bool delivered = once_.deliver([&] {
        auto done = std::move(done_);
        done(connection, nullptr);
    });
    // A cancel won the race and the caller was already told closed, so nobody else would end this
    // stream.
    if (!delivered) connection->cancel();
}

std::shared_ptr<RelayOpening> RelayPipe::startOpen(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop,
                                                   RelayOpening::Done done, RelayOpening::Waiting waiting) {
    auto opening = std::make_shared<RelayOpening>(pairing, role, std::move(done), std::move(waiting));
    opening->start(loop);
    return opening;
}

RelayPipe::Connection RelayPipe::open(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop) {
    return open(pairing, role, loop, std::stop_token());
}

RelayPipe::Connection RelayPipe::open(const RelayPairing& pairing, RelayRole role, NetworkLoop& loop,
                                      std::stop_token stop) {
    // A promise cannot be copied, so the handler shares it; it also lives as long as the handler
    // does.
    auto outcome = std::make_shared<std::promise<Connection>>();
    auto joined = outcome->get_future();
    auto opening = startOpen(pairing, role, loop, [outcome](Connection connection, std::exception_ptr failure) {
        if (failure) {
            outcome->set_exception(failure);
        } else {
            outcome->set_value(std::move(connection));
        }
    });
    Connection connection;
    {
        // If the stop was already asked, this cancels at once and get() throws closed. Its
        // destructor waits for a callback running on another thread, so the reference to opening
        // stays valid.
        std::stop_callback cancelOnStop(stop, [&opening] { opening->cancel(); });
        connection = joined.get();
    }
    // The relay may join the pipe while the stop is being asked: whoever stopped no longer wants it.
    if (stop.stop_requested()) {
        connection->cancel();
        throw RelayError::closed();
    }
    return connection;
}

// Plain TCP, without TLS or a hello: blocks until the connection is made, or cancels it and
// throws.
std::shared_ptr<TCPStream> RelayPipe::ready(NetworkLoop& loop, const std::string& host, std::uint16_t port) {
    auto outcome = std::make_shared<std::promise<std::error_code>>();
    auto readiness = outcome->get_future();
    auto connection = loop.connectTCP(host, port, [outcome](std::error_code error) { outcome->set_value(error); });
    std::error_code error = readiness.get();
    if (!error) return connection;
    connection->cancel();
    if (isCancellation(error)) throw RelayError::closed();
    throw NetworkError::whileConnecting(error);
}

void RelayPipe::send(const Bytes& bytes, ByteStream& connection) {
    auto outcome = std::make_shared<std::promise<std::error_code>>();
    auto sent = outcome->get_future();
    connection.write(bytes, [outcome](std::error_code error) { outcome->set_value(error); });
    if (std::error_code error = sent.get()) throw NetworkError::whileTransferring(error);
}

// Blocks for a single read. Bytes come back even if the end or an error came with them; otherwise
// nullopt means the stream ended and an empty result means it goes on. A maximum of 0 counts as 1,
// so that the read has room.
std::optional<Bytes> RelayPipe::receive(ByteStream& connection, std::size_t maximum) {
    Bytes buffer(std::max<std::size_t>(maximum, 1));
    auto outcome = std::make_shared<std::promise<StreamRead>>();
    auto received = outcome->get_future();
    connection.readSome(buffer, [outcome](StreamRead read) { outcome->set_value(read); });
    StreamRead read = received.get();
    if (read.count > 0) {
        buffer.resize(read.count);
        return buffer;
    }
    if (read.error) throw NetworkError::whileTransferring(read.error);
    if (read.ended) return std::nullopt;
    return Bytes{};
}

// Ends our sending first, then reads and drops what still arrives until the other side ends too.
// Closing a TCP socket with unread data can reset the connection and lose bytes the peer has not
// read yet.
void RelayPipe::closeInOrder(ByteStream& connection, std::stop_token stop) {
    std::stop_callback cancelOnStop(stop, [&connection] { connection.cancel(); });
    connection.shutdownSend();
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    // Shared with the handler: a read still pending at the deadline completes only after the cancel below.
    auto buffer = std::make_shared<Bytes>(16384);
    std::size_t dropped = 0;
    // The deadline covers the whole drain, not each read, and the byte limit stops a peer that
    // keeps sending. The count is tested before each read, so it can pass the limit by at most one
    // buffer, 16384 bytes.
    while (dropped <= kCloseDrainBytes) {
        auto outcome = std::make_shared<std::promise<StreamRead>>();
        auto done = outcome->get_future();
        connection.readSome(*buffer, [outcome, buffer](StreamRead read) { outcome->set_value(read); });
        if (done.wait_until(deadline) != std::future_status::ready) break;
        const StreamRead read = done.get();
        if (read.ended || read.error) break;
        dropped += read.count;
    }
    connection.cancel();
}

// Starts one pump for each direction over the same two streams and returns without waiting for
// either to finish.
void RelayPipe::splice(Connection a, Connection b) {
    std::make_shared<Pump>(a, b)->next();
    std::make_shared<Pump>(b, a)->next();
}

}  // namespace harbinode
