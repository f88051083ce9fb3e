#pragma once
// Noticing that a TCP peer went away while nobody reads its connection: a second epoll set holding only the
// socket, asked only for hang-ups, becomes readable when the peer ends its sending or the connection breaks,
// and the bytes the peer sent stay unread. For the network code of this platform, which runs on asio.
#include <asio.hpp>

#include <functional>
#include <optional>

namespace harbinode {

class HangupWatch {
public:
    // Watches `socket` on `executor`; `onHangup` runs once, there, and must keep alive whatever owns this watch.
    // A watch already running is dropped first. Without a descriptor to spare nothing is watched: TCP keepalive
    // still ends a connection whose peer vanished.
    void start(const asio::any_io_executor& executor, int socket, std::function<void()> onHangup);
    // Drops the watch; its handler will not run. Call it on the executor's thread.
    void stop();

private:
    std::optional<asio::posix::stream_descriptor> set_;
};

}  // namespace harbinode
