#pragma once
// Which `swift` a build-and-test job finds at /usr/bin/swift on this machine: the real toolchain, or, where there
// is none, the small fake of ours (Tests/Support/Programs/fake-swift) that prints XCTest- and Swift Testing-style
// result lines. HARBINODE_TEST_SWIFT=fake asks for the fake even where a toolchain is installed.
#include "Support/PrivateNetwork.hpp"

#include <optional>
#include <string>

namespace harbinode::testing {

// The first line of "/usr/bin/swift --version" when it says "Swift version"; absent otherwise.
std::optional<std::string> realSwiftVersion();
// True when this run uses the fake: no toolchain, or asked for.
bool usesFakeSwift();
// One line for the test's output: which swift runs, and its version.
std::string swiftInUse();
// Runs the current test again in a private network namespace (fixed ports 22 and 8443); where the fake is
// used, also in a private mount namespace whose /usr/bin shows the fake as swift on top of the real folder.
void expectToPassInPrivateNetworkWithSwift();

}  // namespace harbinode::testing
