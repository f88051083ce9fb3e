#pragma once
// A second machine for a test that runs inside a private network (Support/PrivateNetwork): a network namespace
// of its own, joined to the test's by a virtual Ethernet link, each side with an address of its own on it and
// neither a loopback address. Work given to run() happens on a thread that has entered the second machine's
// namespace, so the programs it starts (servers, processes) live on that machine. Needs root.
#include <functional>
#include <string>
#include <sys/types.h>

namespace harbinode::testing {

class SecondMachine {
public:
    // Throws std::runtime_error when the namespace or the link cannot be made.
    SecondMachine();
    // Stops the process that holds the namespace, by its pid; the link goes with the namespace.
    ~SecondMachine();
    SecondMachine(const SecondMachine&) = delete;
    SecondMachine& operator=(const SecondMachine&) = delete;

    // The test's own end of the link, and the second machine's.
    static constexpr const char* kHereAddress = "10.37.0.1";
    static constexpr const char* kThereAddress = "10.37.0.2";

    // Runs `work` inside the second machine and waits for it; rethrows what it throws.
    void run(const std::function<void()>& work) const;

private:
    pid_t holder_ = -1;
    int namespace_ = -1;
};

}  // namespace harbinode::testing
