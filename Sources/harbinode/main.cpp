// harbinode: one subcommand per run; everything but the process's own streams lives in HarbinodeCommandLine.
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "harbinode/CommandLineTool.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Each printed line reaches a pipe at its line break.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = harbinode::runCommandLine(std::move(args), std::cout, std::cerr, std::cin,
                                                 harbinode::systemCommandLineServices(harbinode::currentHomeFolder()));
    // A relay connection closed just now may still be ending its TLS session on the loop's thread.
    harbinode::AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::seconds(2));
    return status;
}
