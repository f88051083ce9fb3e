#pragma once
// Which `swift` a build-and-test job finds at /usr/bin/swift on this machine: the real toolchain, or, only where
// there is none at all, the small fake of ours (Tests/Support/Programs/fake-swift) that prints XCTest- and Swift
// Testing-style result lines. A toolchain that is there but does not start fails the tests that need it.
// HARBINODE_TEST_SWIFT=fake asks for the fake even where a toolchain is installed.
#include "Support/PrivateNetwork.hpp"

#include <optional>
#include <string>

namespace harbinode::testing {

// The first line of "/usr/bin/swift --version" when it says "Swift version"; absent otherwise.
std::optional<std::string> realSwiftVersion();
// True when this run uses the fake: no toolchain at all (neither /usr/bin/swift nor one under /opt/swift), or
// asked for.
bool usesFakeSwift();
// Why the toolchain that is there cannot run the job (it does not start, or /usr/bin/swift is missing);
// absent when it works or the fake is used.
std::optional<std::string> swiftToolchainProblem();
// One line for the test's output: which swift runs, and its version or what is wrong with it.
std::string swiftInUse();
// XCTest's result line, whole, as a pattern: "Executed 2 tests, with 0 failures (0 unexpected) in 0.002 (0.002)
// seconds" for ("2 tests", "0 failures").
std::string xctestResultLinePattern(const std::string& tests, const std::string& failures);
// swift's line about a test process that died, as a pattern.
std::string crashedTestProcessPattern();
// Runs the current test again in a private network namespace (fixed ports 22 and 8443); where the fake is
// used, also in a private mount namespace whose /usr/bin shows the fake as swift on top of the real folder.
// Fails the test without running it where the toolchain has a problem.
void expectToPassInPrivateNetworkWithSwift();

}  // namespace harbinode::testing
