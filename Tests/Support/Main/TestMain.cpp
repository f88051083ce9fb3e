// The test programs' main, as GoogleTest's own, but the program ends as the command line's does: once every network
// loop a test left behind has ended. A loop's thread still ending as the process exits would release its crypto
// state after the library's own clean-up, and the leak check would blame whichever test ran last.
#include "HarbinodePlatform/Network/NetworkLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    harbinode::AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::seconds(10));
    return status;
}
