/*
 * Signals a child process, polls every 10 ms for its exit, and blocks in waitpid only after
 * SIGKILL.
 */
#include "Support/StopChild.hpp"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace harbinode::testing {

void stopChild(pid_t pid) {
    // kill() takes 0 or a negative pid as a process group, or as everything reachable for -1.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace harbinode::testing
