#pragma once
// A FIFO for tests of code that must never open or read one. Should the code wait on it anyway, a writer
// opens and closes it after `limit`, so the wait ends (and the test fails on its timing) instead of hanging.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace harbinode::testing {

class BoundedFifo {
public:
    explicit BoundedFifo(std::string path, std::chrono::milliseconds limit = std::chrono::seconds(5));
    ~BoundedFifo();
    BoundedFifo(const BoundedFifo&) = delete;
    BoundedFifo& operator=(const BoundedFifo&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread releaser_;
};

}  // namespace harbinode::testing
