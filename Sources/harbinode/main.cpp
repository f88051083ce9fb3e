// harbinode: one subcommand per run; everything but the process's own streams lives in HarbinodeCommandLine.
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "harbinode/CommandLineTool.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Each printed line reaches a pipe at its line break.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return harbinode::runCommandLine(std::move(args), std::cout, std::cerr, std::cin,
                                     harbinode::systemCommandLineServices(harbinode::currentHomeFolder()));
}
