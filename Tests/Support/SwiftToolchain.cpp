/*
 * Decides between the real swift and a fake one, and reruns the current test in a private network
 * with the one chosen. The choice rests on an environment variable and on whether two paths exist.
 * The version text comes from one cached run of swift, which the problem check and the description
 * share. Both of them ask usesFakeSwift() first, so with the fake chosen they do not start the
 * real toolchain.
 */
#include "Support/SwiftToolchain.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

#ifndef HARBINODE_SOURCE_DIR
#define HARBINODE_SOURCE_DIR ""
#endif

namespace harbinode::testing {

namespace {

constexpr const char* kSwift = "/usr/bin/swift";
// Where the project's machines carry the toolchain; scripts/install-deps links /usr/bin/swift to it.
constexpr const char* kUnpackedToolchain = "/opt/swift/usr/bin/swift";

std::string fakeSwiftProgram() { return std::string(HARBINODE_SOURCE_DIR) + "/Tests/Support/Programs/fake-swift"; }

// Just the exact value "fake" counts; unset or any other value leaves the choice to what is
// installed.
bool fakeRequested() {
    const char* value = std::getenv("HARBINODE_TEST_SWIFT");
    return value && std::strcmp(value, "fake") == 0;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

struct VersionAnswer {
    bool ran = false;  // /usr/bin/swift is there and was run
    std::string output;
};

// /usr/bin/swift --version, once per process. It leaves a folder in its TMPDIR, so it gets one of its own.
const VersionAnswer& versionAnswer() {
    // A function-local static is initialised once, even with concurrent callers, so a failed
    // answer is kept for the process too.
    static const VersionAnswer answer = [] {
        VersionAnswer found;
        if (!exists(kSwift)) return found;
        ScratchFolder temporary;
        ProcessRequest request;
        request.executable = kSwift;
        request.arguments = {"--version"};
        auto environment = currentEnvironment();
        environment["TMPDIR"] = temporary.path();
        request.environment = environment;
        // Error text lands in the same output, so swiftToolchainProblem() can quote what a broken
        // toolchain printed.
        request.stderrMode = StderrMode::toStdout;
        request.timeout = std::chrono::seconds(60);
        const ProcessResult result = SystemProcessRunner().run(request);
        // Set whatever the result was, so a false value tells a missing /usr/bin/swift from one
        // that ran and failed.
        found.ran = true;
        found.output = result.output;
        return found;
    }();
    return answer;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::optional<std::string> realSwiftVersion() {
    const std::string& output = versionAnswer().output;
    const std::size_t found = output.find("Swift version");
    if (found == std::string::npos) return std::nullopt;
    // Other lines may come first, so the start of the matching line is looked up: in "note\nSwift
    // version" the phrase is at 5, rfind gives 4 and the text is taken from 5.
    const std::size_t start = output.rfind('\n', found);
    return firstLine(output.substr(start == std::string::npos ? 0 : start + 1));
}

// Both paths must be absent. A toolchain under /opt/swift without the link counts as present, so
// swiftToolchainProblem() reports it and the fake does not hide it.
bool usesFakeSwift() { return fakeRequested() || (!exists(kSwift) && !exists(kUnpackedToolchain)); }

std::optional<std::string> swiftToolchainProblem() {
    if (usesFakeSwift() || realSwiftVersion()) return std::nullopt;
    const VersionAnswer& answer = versionAnswer();
    if (!answer.ran) {
        return std::string("a toolchain is at ") + kUnpackedToolchain + " but " + kSwift +
               " is missing (scripts/install-deps links it once the toolchain starts)";
    }
    const std::string said = firstLine(answer.output);
    return std::string(kSwift) + " is not a working Swift toolchain: " + (said.empty() ? "it printed nothing" : said);
}

std::string swiftInUse() {
    if (usesFakeSwift()) return "swift: the fake of Tests/Support/Programs/fake-swift (no toolchain used)";
    if (auto problem = swiftToolchainProblem()) return "swift: " + *problem;
    return "swift: the real toolchain, " + *realSwiftVersion();
}

// Both arguments enter the pattern unescaped, so regex characters in them keep their special
// meaning.
std::string xctestResultLinePattern(const std::string& tests, const std::string& failures) {
    return "Executed " + tests + ", with " + failures + R"( \(0 unexpected\) in [0-9.]+ \([0-9.]+\) seconds)";
}

std::string crashedTestProcessPattern() {
    return R"(error: Process '/home/[^']*/TallyPackageTests\.xctest' exited with unexpected signal code [0-9]+)";
}

void expectToPassInPrivateNetworkWithSwift() {
    if (auto problem = swiftToolchainProblem()) {
        ADD_FAILURE() << "the Swift toolchain cannot run the job: " << *problem;
        return;
    }
    PrivateNetworkOptions options;
    // A real build takes a while on a busy machine.
    options.limit = std::chrono::seconds(280);
    if (!usesFakeSwift()) return expectToPassInPrivateNetwork(options);

    // The overlay's own folders live on a tmpfs mounted inside, over an empty folder of ours.
    ScratchFolder layers;
    options.privateMounts = true;
    options.environment["HARBINODE_TEST_SWIFT"] = "fake";
    // The upper layer holds just swift, so the rest of /usr/bin still shows through from lowerdir.
    // Overlayfs wants upper and work on one filesystem, hence both on the tmpfs. The tmpfs has to
    // be mounted before the folders are made in it, and && stops the chain at the first step that
    // fails.
    options.setup = "mount -t tmpfs tmpfs '" + layers.path() + "' && mkdir '" + layers.path() + "/upper' '" +
                    layers.path() + "/work' && cp '" + fakeSwiftProgram() + "' '" + layers.path() +
                    "/upper/swift' && chmod 755 '" + layers.path() +
                    "/upper/swift' && mount -t overlay overlay -o 'lowerdir=/usr/bin,upperdir=" + layers.path() +
                    "/upper,workdir=" + layers.path() + "/work' /usr/bin";
    expectToPassInPrivateNetwork(options);
}

}  // namespace harbinode::testing
