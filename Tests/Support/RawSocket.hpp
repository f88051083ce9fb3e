#pragma once
// A plain TCP client for talking to a listener byte by byte: split writes, early close, read to end.
#include <chrono>
#include <netinet/in.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode::testing {

class RawSocket {
public:
    // Connects to 127.0.0.1:port, retrying (bounded) while nothing listens yet. Throws std::runtime_error.
    static RawSocket connect(std::uint16_t port, std::chrono::milliseconds patience = std::chrono::seconds(10));
    RawSocket(RawSocket&& other) noexcept;
    RawSocket& operator=(RawSocket&&) = delete;
    ~RawSocket();

    // Writes everything; false when the peer is gone.
    bool send(std::string_view bytes);
    // No more bytes from us (the listener sees the peer finish).
    void finishSending();
    // Everything until the peer closes, or absent when it does not close within the limit.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Exactly `count` bytes, or absent when the peer closes or the limit passes first.
    std::optional<std::string> readExactly(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer closed without sending anything within the limit.
    bool closedWithoutReply(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    explicit RawSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t unusedLoopbackPort();

// 127.0.0.1 at `port`, for bind and connect.
sockaddr_in loopbackAddress(std::uint16_t port);

// One whole exchange: connect, send the request, read the reply to the end.
std::optional<std::string> requestReply(std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(15));
// The status line of a reply ("HTTP/1.1 200 OK"), and its body after the blank line.
std::string statusLine(const std::string& reply);
std::string replyBody(const std::string& reply);
// "POST <path> HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: n\r\n\r\n<body>"
std::string postRequest(std::string_view path, std::string_view body, std::string_view method = "POST");

}  // namespace harbinode::testing
