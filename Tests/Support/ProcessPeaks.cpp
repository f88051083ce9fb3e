/*
 * Polls another process by pid on a background thread that starts with the object, raising each
 * peak when a sample exceeds it.
 */
#include "Support/ProcessPeaks.hpp"

#include "Support/ConnectionCrowd.hpp"

#include <algorithm>
#include <chrono>

namespace harbinode::testing {

ProcessPeaks::ProcessPeaks(int pid)
    : pid_(pid), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
              // This thread is the peaks' sole writer, so a separate load and store lose nothing.
              descriptors_ = std::max(descriptors_.load(), openDescriptors(pid_));
              resident_ = std::max(resident_.load(), testing::residentBytes(pid_));
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}

ProcessPeaks::~ProcessPeaks() {
    thread_.request_stop();
    thread_.join();
}

}  // namespace harbinode::testing
