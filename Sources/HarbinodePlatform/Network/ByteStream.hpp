#pragma once
// An ordered, reliable byte stream (TCP, or TLS over TCP) driven by completion handlers. Every method may be
// called from any thread; the work and every handler run on the stream's event loop, one at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

namespace harbinode {

// The outcome of one read.
struct StreamRead {
    std::size_t count = 0;  // bytes placed at the start of the buffer
    bool ended = false;     // the peer ended its stream (TCP end, TLS close_notify or a TLS stream cut short)
    std::error_code error;  // a failure; a cancelled stream fails its pending and later operations
};

class ByteStream {
public:
    using ReadHandler = std::function<void(StreamRead)>;
    using WriteHandler = std::function<void(std::error_code)>;

    virtual ~ByteStream() = default;

    // One read of at least 1 and at most buffer.size() bytes, or the end, or an error. The buffer must stay
    // valid until the handler has run. At most one read at a time.
    virtual void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) = 0;
    // Writes every byte, then runs the handler; the bytes must stay valid until then. At most one write at a time.
    virtual void write(std::span<const std::uint8_t> bytes, WriteHandler handler) = 0;
    // Ends our sending direction, and reading goes on until the peer's end. TCP: shutdown of sending. TLS:
    // close_notify (the TCP end once TLS has ended or failed). No write may be in flight.
    virtual void shutdownSend() = 0;
    // Closes both directions at once: pending and later operations fail. Safe to call more than once.
    virtual void cancel() = 0;
};

// A plain TCP stream, which can also notice that its peer went away without reading anything.
class TCPStream : public ByteStream {
public:
    // Runs the handler once, on the loop, when the peer ends its sending or the connection breaks. Bytes
    // waiting to be read stay unread. A later call replaces an earlier watch.
    virtual void watchHangup(std::function<void()> onHangup) = 0;
    // Drops the watch; its handler will not run.
    virtual void stopWatchingHangup() = 0;
};

}  // namespace harbinode
