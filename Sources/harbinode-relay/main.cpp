// harbinode-relay: the relay that two machines meet at, serving until SIGINT or SIGTERM; everything but the
// process's own streams and signals lives in HarbinodeRelay.
#include "HarbinodePlatform/System/StopSignals.hpp"
#include "harbinode-relay/RelayProgram.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Blocked before the relay's thread starts, so only wait() takes them.
    harbinode::StopSignals signals;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return harbinode::runRelayProgram(args, std::cout, std::cerr, [&signals] { signals.wait(); });
}
