/*
 * Opens a loopback listener and uses up its accept queue with a connection of its own. The
 * constructor works in a fixed order: bind, listen, learn the port, connect the filler. Both
 * sockets then stay open until the destructor, because the port is silent only while they do.
 */
#include "Support/SilentPort.hpp"

#include "Support/RawSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace harbinode::testing {

SilentPort::SilentPort(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAddress(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 0) != 0) {
        // Taken before close, which may change errno. A throwing constructor gets no destructor
        // call, so the socket is closed by hand.
        const std::string reason = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
    // Port 0 lets the kernel choose, so the real number is read back for the filler.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    // The one place in the accept queue, taken and never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopbackAddress(port_);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        const std::string reason = std::strerror(errno);
        if (filler_ >= 0) ::close(filler_);
        ::close(listener_);
        throw std::runtime_error("cannot fill the queue of 127.0.0.1:" + std::to_string(port_) + ": " + reason);
    }
}

SilentPort::~SilentPort() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
}

}  // namespace harbinode::testing
