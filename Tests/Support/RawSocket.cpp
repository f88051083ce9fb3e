/*
 * Talks blocking TCP to a loopback port and bounds the reads with a deadline, so a silent listener
 * cannot hang a test. A RawSocket owns one descriptor, from connect to destruction or a move. The
 * free functions build a request as text, pass it through connect, send and readToEnd, and cut the
 * reply into status line and body.
 */
#include "Support/RawSocket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace harbinode::testing {

// The deadline is checked after a failed attempt, so even zero patience tries once. Each attempt
// takes a fresh socket, and any connect error is retried, not just a refusal.
RawSocket RawSocket::connect(std::uint16_t port, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address = loopbackAddress(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return RawSocket(fd);
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("nothing listens on 127.0.0.1:" + std::to_string(port));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The source is left at -1, which its destructor skips; otherwise both objects would close the
// same descriptor.
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawSocket::~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take part of the bytes: 4 of 10 written leaves 6 for the next round.
        // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that would
        // end the test program.
        ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Closes the sending half alone, so the reply can still be read.
void RawSocket::finishSending() { ::shutdown(fd_, SHUT_WR); }

// One deadline covers the whole read, so a peer that trickles bytes cannot stretch it. On time-out
// the bytes received so far are dropped.
std::optional<std::string> RawSocket::readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // poll also reports a hang-up or an error as ready; recv then tells them apart as 0 or -1.
        ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return received;  // reset after the reply: what arrived is the answer
        }
        if (count == 0) return received;
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

// A count of 0 gives an empty string without touching the socket.
std::optional<std::string> RawSocket::readExactly(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // Asks for no more than is still due, so later bytes stay in the socket for the next read.
        // For 70000 bytes the first call asks for 65536 and, if it gets them all, the second for
        // 4464.
        ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        // Unlike in readToEnd, a close or reset here means too few bytes came, so the partial data
        // is not returned.
        if (got <= 0) return std::nullopt;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

bool RawSocket::closedWithoutReply(std::chrono::milliseconds limit) {
    auto all = readToEnd(limit);
    // A time-out is absent and gives false; a reset before any byte counts as closed.
    return all && all->empty();
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Binding port 0 lets the kernel choose a free port, which getsockname then reads back.
    // Nothing reserves it after the close.
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::string> requestReply(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
    auto socket = RawSocket::connect(port);
    if (!socket.send(request)) return std::nullopt;
    // The reply ends when the server closes the connection; one kept open gives absent after the
    // limit. Connecting has its own patience, outside this limit.
    return socket.readToEnd(limit);
}

// Without a line break find gives npos, and the whole reply is returned.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string replyBody(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK\r\n\r\nhi" the blank line is found at 15, so the body starts at 19.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string postRequest(std::string_view path, std::string_view body, std::string_view method) {
    std::string request(method);
    request += " ";
    request += path;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    return request;
}

}  // namespace harbinode::testing
