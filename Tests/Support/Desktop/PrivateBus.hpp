#pragma once
// A D-Bus bus daemon of the test's own, in a scratch folder: no service activation, everyone may own any
// name. Stopped by its pid when the object goes. Stands in for the session or the system bus.
#include "Support/ScratchFolder.hpp"

#include <string>
#include <sys/types.h>

namespace harbinode::testing {

class PrivateBus {
public:
    PrivateBus();  // throws std::runtime_error when the daemon does not start within 10 s
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    ScratchFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

}  // namespace harbinode::testing
