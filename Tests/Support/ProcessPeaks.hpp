#pragma once
// The most descriptors and resident memory another process held while this object lived, sampled every 20 ms on
// a thread of its own: what a flood cost a server at its height.
#include <atomic>
#include <cstddef>
#include <thread>

namespace harbinode::testing {

class ProcessPeaks {
public:
    explicit ProcessPeaks(int pid);
    ~ProcessPeaks();  // stops sampling
    ProcessPeaks(const ProcessPeaks&) = delete;
    ProcessPeaks& operator=(const ProcessPeaks&) = delete;

    std::size_t descriptors() const { return descriptors_; }
    std::size_t residentBytes() const { return resident_; }

private:
    int pid_;
    std::atomic<std::size_t> descriptors_{0};
    std::atomic<std::size_t> resident_{0};
    std::jthread thread_;
};

}  // namespace harbinode::testing
