#pragma once
// For tests that need a fixed port (8443, 22) or addresses of their own: the test runs again in a child
// process inside a private network namespace (unshare --net, as root) with its loopback interface up, where it
// may bind anything without disturbing the machine.
//
//   if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
//   ... the test itself ...
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace harbinode::testing {

bool insidePrivateNetwork();
// Runs the current test in the namespace and expects it to pass there (or skips when this machine cannot
// make one: not root, or no unshare).
void expectToPassInPrivateNetwork();

struct PrivateNetworkOptions {
    // Also a private mount namespace, for mounts that only this run may see.
    bool privateMounts = false;
    // Shell commands run inside, as root, before the test starts again; a failing one fails the test.
    std::string setup;
    // Added to the environment of the run inside.
    std::map<std::string, std::string> environment;
    // How long the run inside may take.
    std::chrono::seconds limit{240};
    // A throwaway Ed25519 key over the machine's /etc/ssh/ssh_host_ed25519_key and its .pub (an overlay on
    // /etc/ssh in a private mount namespace), so a program that sends the machine's host key and an sshd
    // serving that key (SshdServer::Options::hostKeyFile) agree without the real key being read.
    bool throwawayMachineHostKey = false;
};
void expectToPassInPrivateNetwork(const PrivateNetworkOptions& options);
// Runs /usr/sbin/ip (or /sbin/ip) with these arguments; the error output when it fails, absent on success.
std::optional<std::string> runIp(const std::string& arguments);

}  // namespace harbinode::testing
