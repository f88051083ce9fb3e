/*
 * Puts an epoll descriptor under asio's care, so that a hang-up on the socket inside it completes
 * an ordinary wait for reading.
 */
#include "HarbinodePlatform/Network/HangupWatch.hpp"

#include <sys/epoll.h>
#include <unistd.h>

namespace harbinode {

void HangupWatch::start(const asio::any_io_executor& executor, int socket, std::function<void()> onHangup) {
    stop();
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return;
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    event.data.fd = socket;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, socket, &event) != 0) {
        ::close(set);
        return;
    }
    set_.emplace(executor, set);
    set_->async_wait(asio::posix::stream_descriptor::wait_read,
                     [this, onHangup = std::move(onHangup)](std::error_code error) {
                         if (error) return;  // stopped: this watch may be gone
                         // Closed before the callback runs, so that a callback which starts this
                         // watch again does not have its new wait dropped here.
                         stop();
                         onHangup();
                     });
}

void HangupWatch::stop() {
    if (!set_) return;
    std::error_code ignored;
    set_->close(ignored);
    set_.reset();
}

}  // namespace harbinode
