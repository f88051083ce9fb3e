/*
 * Runs the current test a second time, alone, in a child process with a network namespace of its
 * own, and checks that it passed there. The outer run builds a shell script that brings up
 * loopback, does the mounts and setup asked for, and then becomes the test program. An environment
 * variable tells the child which side it is on.
 */
#include "Support/PrivateNetwork.hpp"

#include "HarbinodePlatform/System/Process.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace harbinode::testing {

namespace {

constexpr const char* kFlag = "HARBINODE_PRIVATE_NETWORK";

std::string ipProgram() { return std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

}  // namespace

bool insidePrivateNetwork() { return std::getenv(kFlag) != nullptr; }

void expectToPassInPrivateNetwork() { expectToPassInPrivateNetwork(PrivateNetworkOptions{}); }

// The caller has to ask insidePrivateNetwork() first: the flag is not checked here, so a call from
// the child would start yet another child.
void expectToPassInPrivateNetwork(const PrivateNetworkOptions& options) {
    const bool possible = ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare");
    HARBINODE_REQUIRE_OR_SKIP(possible ? std::nullopt
                                       : std::optional<std::string>("a private network namespace needs root and /usr/bin/unshare"));
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    ProcessRequest request;
    request.executable = "/usr/bin/unshare";
    request.arguments = {"--net"};
    if (options.privateMounts || options.throwawayMachineHostKey) request.arguments.push_back("--mount");
    std::string script = ipProgram() + " link set lo up && ";
    // The overlay's own folders live on a tmpfs mounted inside, over an empty folder of ours.
    ScratchFolder layers;
    if (options.throwawayMachineHostKey) {
        const std::string folder = "'" + layers.path() + "'";
        // The new key lies in the overlay's upper layer, so it hides a key of that name while the
        // rest of /etc/ssh shows through. Both layers sit on one tmpfs because an overlay needs
        // upperdir and workdir on the same filesystem.
        script += "mount -t tmpfs tmpfs " + folder + " && mkdir " + folder + "/upper " + folder +
                  "/work && /usr/bin/ssh-keygen -q -t ed25519 -N '' -C throwaway-host-key -f " + folder +
                  "/upper/ssh_host_ed25519_key && mount -t overlay overlay -o 'lowerdir=/etc/ssh,upperdir=" +
                  layers.path() + "/upper,workdir=" + layers.path() + "/work' /etc/ssh && ";
    }
    if (!options.setup.empty()) script += "{ " + options.setup + "\n} && ";
    // After sh -c and the script, the next two words become $0 and $1: the test program and its
    // filter.
    script += "exec \"$0\" \"$1\"";
    // The link is read here, since inside the shell /proc/self/exe would be the shell.
    for (std::string argument : {std::string("--"), std::string("/bin/sh"), std::string("-c"), script,
                                 std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name}) {
        request.arguments.push_back(argument);
    }
    auto environment = currentEnvironment();
    for (const auto& [key, value] : options.environment) environment[key] = value;
    // Set after the caller's variables, so none of them can replace it.
    environment[kFlag] = "1";
    request.environment = environment;
    request.stderrMode = StderrMode::toStdout;
    request.timeout = options.limit;
    const ProcessResult result = SystemProcessRunner().run(request);
    ASSERT_TRUE(result.launched) << result.launchError;
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.succeeded()) << result.output;
    // A skipped test also exits with 0, so the summary has to say that one test passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Splits at whitespace only, so quotes do not hold an argument together.
std::optional<std::string> runIp(const std::string& arguments) {
    std::vector<std::string> words;
    std::istringstream split(arguments);
    for (std::string word; split >> word;) words.push_back(word);
    ProcessRequest request;
    request.executable = ipProgram();
    request.arguments = words;
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(10);
    const ProcessResult result = SystemProcessRunner().run(request);
    if (result.succeeded()) return std::nullopt;
    return "ip " + arguments + ": " + result.launchError + result.errorOutput;
}

}  // namespace harbinode::testing
