#include "Support/SwiftToolchain.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#ifndef HARBINODE_SOURCE_DIR
#define HARBINODE_SOURCE_DIR ""
#endif

namespace harbinode::testing {

namespace {

constexpr const char* kSwift = "/usr/bin/swift";

std::string fakeSwiftProgram() { return std::string(HARBINODE_SOURCE_DIR) + "/Tests/Support/Programs/fake-swift"; }

bool fakeRequested() {
    const char* value = std::getenv("HARBINODE_TEST_SWIFT");
    return value && std::strcmp(value, "fake") == 0;
}

}  // namespace

std::optional<std::string> realSwiftVersion() {
    ProcessRequest request;
    request.executable = kSwift;
    request.arguments = {"--version"};
    request.stderrMode = StderrMode::toStdout;
    request.timeout = std::chrono::seconds(60);
    const ProcessResult result = SystemProcessRunner().run(request);
    if (!result.succeeded() || result.output.find("Swift version") == std::string::npos) return std::nullopt;
    return result.output.substr(0, result.output.find('\n'));
}

bool usesFakeSwift() { return fakeRequested() || !realSwiftVersion(); }

std::string swiftInUse() {
    if (usesFakeSwift()) return "swift: the fake of Tests/Support/Programs/fake-swift (no toolchain used)";
    return "swift: the real toolchain, " + *realSwiftVersion();
}

void expectToPassInPrivateNetworkWithSwift() {
    PrivateNetworkOptions options;
    // A real build takes a while on a busy machine.
    options.limit = std::chrono::seconds(280);
    if (!usesFakeSwift()) return expectToPassInPrivateNetwork(options);

    // The overlay's own folders live on a tmpfs mounted inside, over an empty folder of ours.
    ScratchFolder layers;
    options.privateMounts = true;
    options.environment["HARBINODE_TEST_SWIFT"] = "fake";
    options.setup = "mount -t tmpfs tmpfs '" + layers.path() + "' && mkdir '" + layers.path() + "/upper' '" +
                    layers.path() + "/work' && cp '" + fakeSwiftProgram() + "' '" + layers.path() +
                    "/upper/swift' && chmod 755 '" + layers.path() +
                    "/upper/swift' && mount -t overlay overlay -o 'lowerdir=/usr/bin,upperdir=" + layers.path() +
                    "/upper,workdir=" + layers.path() + "/work' /usr/bin";
    expectToPassInPrivateNetwork(options);
}

}  // namespace harbinode::testing
