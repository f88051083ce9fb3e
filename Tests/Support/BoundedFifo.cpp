#include "Support/BoundedFifo.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode::testing {

BoundedFifo::BoundedFifo(std::string path, std::chrono::milliseconds limit) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_);
    releaser_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
        // Someone waits on the FIFO: a writer that comes and goes ends a blocked open and then the read. Tried
        // until the test is over, since a reader may arrive after the limit too.
        do {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        } while (!done_.wait_for(lock, std::chrono::milliseconds(100), [this] { return finished_; }));
    });
}

BoundedFifo::~BoundedFifo() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    releaser_.join();
}

}  // namespace harbinode::testing
