/*
 * Relays bytes between each client and a server connection opened for it, and notes how the
 * client's side ended. One thread accepts and starts a further thread per connection, which serves
 * both directions until both have ended, one fails or the proxy stops. The recorded ends and the
 * list of threads are shared under one mutex. Polls are short so that each thread soon notices the
 * stop flag, which the destructor relies on when it joins them.
 */
#include "Support/EndWatchingProxy.hpp"

#include "Support/RawSocket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace harbinode::testing {

namespace {

using namespace std::chrono_literals;

// How long a client's end is watched for the reset that a close with unread bytes sends right behind it.
constexpr auto kResetWatch = 300ms;
constexpr int kPollMilliseconds = 50;

// Without a limit, a peer that stops reading would block a send for good, and with it the
// destructor's join. After 5 seconds without progress the send fails and sendAll gives up.
void boundSends(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
        // into an error return; otherwise SIGPIPE would by default end the whole test program.
        const ssize_t written = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// Closes with a reset.
void abortSocket(int fd) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of a normal end.
    linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// After a client's end: true when the connection is reset within the watch.
bool resetFollows(int fd) {
    const auto until = std::chrono::steady_clock::now() + kResetWatch;
    for (;;) {
        tcp_info info{};
        socklen_t size = sizeof info;
        int error = 0;
        socklen_t errorSize = sizeof error;
        // The proxy has not yet shut down its own side here, so after a clean end the socket stays
        // half open. A fully closed state therefore means that a reset came.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) return true;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 && error != 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

EndWatchingProxy::EndWatchingProxy(std::uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("end-watching proxy: socket failed");
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into the same
    // address.
    sockaddr_in address = loopbackAddress(0);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        throw std::runtime_error("end-watching proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

EndWatchingProxy::~EndWatchingProxy() {
    stopping_ = true;
    // Joined first, so that no connection thread can be added once the list is taken below.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out so that they are joined without the lock: a connection thread
        // may still need it in record, and joining while holding it would deadlock.
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
}

std::vector<EndWatchingProxy::End> EndWatchingProxy::ends() const {
    std::lock_guard lock(mutex_);
    return ends_;
}

bool EndWatchingProxy::waitForEnds(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns the condition's value when the wait is over, so enough ends already recorded give
    // true at once and a timeout gives false.
    return changed_.wait_for(lock, limit, [&] { return ends_.size() >= count; });
}

void EndWatchingProxy::record(End end) {
    std::lock_guard lock(mutex_);
    ends_.push_back(end);
    changed_.notify_all();
}

void EndWatchingProxy::acceptLoop() {
    while (!stopping_) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(serverPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            continue;
        }
        const int on = 1;
        for (int fd : {client, server}) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            boundSends(fd);
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client, server] { serve(client, server); });
    }
}

void EndWatchingProxy::serve(int client, int server) {
    bool clientEnded = false;
    bool serverEnded = false;
    std::vector<char> buffer(65536);
    while (!stopping_ && !(clientEnded && serverEnded)) {
        // A socket at its end stays readable, so asking for POLLIN again would make poll return at
        // once and spin the loop.
        pollfd entries[2] = {{client, static_cast<short>(clientEnded ? 0 : POLLIN), 0},
                             {server, static_cast<short>(serverEnded ? 0 : POLLIN), 0}};
        if (::poll(entries, 2, kPollMilliseconds) <= 0) continue;
        if (entries[0].revents != 0) {
            const ssize_t count = ::recv(client, buffer.data(), buffer.size(), 0);
            if (count > 0) {
                if (!sendAll(server, buffer.data(), static_cast<std::size_t>(count))) break;
            } else if (count == 0) {
                clientEnded = true;
                if (serverEnded) {
                    // The server has finished sending, so there is no need to look for a reset.
                    record(End::clean);
                } else if (resetFollows(client)) {
                    // Nothing has been passed to the server yet. Had its sending side been shut
                    // before the check, the server could see a clean end ahead of the reset.
                    record(End::reset);
                    abortSocket(server);
                    ::close(client);
                    return;
                } else {
                    // Recorded before the server is told, so a test that reacts to the server
                    // seeing the end finds it listed. Only the sending direction is shut, and the
                    // server's remaining bytes still reach the client.
                    record(End::clean);
                    ::shutdown(server, SHUT_WR);
                }
            } else if (errno != EINTR) {
                record(End::reset);
                abortSocket(server);
                ::close(client);
                return;
            }
        }
        if (entries[1].revents != 0) {
            const ssize_t count = ::recv(server, buffer.data(), buffer.size(), 0);
            if (count > 0) {
                if (!sendAll(client, buffer.data(), static_cast<std::size_t>(count))) break;
            } else if (count == 0) {
                serverEnded = true;
                ::shutdown(client, SHUT_WR);
            } else if (errno != EINTR) {
                // A failure on the server's side is passed to the client as a reset but not
                // recorded, since the list tells only how clients ended.
                abortSocket(client);
                ::close(server);
                return;
            }
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace harbinode::testing
