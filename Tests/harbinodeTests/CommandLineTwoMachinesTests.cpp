// The road between two machines as their owner sets it up: two network namespaces joined by a virtual Ethernet
// link, each with an address of its own. The coordinator's machine also runs harbinode-relay on its address with
// a certificate for a host name from a CA of this test's own, which both machines trust and find by name; the
// worker pairs through it with pair-host, the coordinator with pair-join, the worker serves with relay-worker,
// and an approved observe-panes comes back through the relay.
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Pattern.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SecondMachine.hpp"
#include "Support/SshdServer.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/mount.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::CommandLineProcess;
using testing::expectToPassInPrivateNetwork;
using testing::insidePrivateNetwork;
using testing::kMachineHostKey;
using testing::PrivateNetworkOptions;
using testing::RunAs;
using testing::ScratchFolder;
using testing::SecondMachine;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::TestAccount;
using testing::TestCertificateAuthority;
using testing::writeWholeFile;

namespace fs = std::filesystem;

constexpr const char* kRelayName = "relay.harbinode.test";

std::string program(const std::string& name) { return std::string(HARBINODE_BINARY_DIR) + "/" + name; }

TEST(CommandLineTwoMachines, PairThroughARelayOnItsOwnAddressAndObservePanes) {
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    if (!insidePrivateNetwork()) {
        PrivateNetworkOptions options;
        options.throwawayMachineHostKey = true;  // pair-host sends the machine's host key; sshd serves the same
        options.privateMounts = true;
        return expectToPassInPrivateNetwork(options);
    }
    SecondMachine workerMachine;
    const std::string here = SecondMachine::kHereAddress;

    // Both machines find the relay by its name in a hosts file of this test's own, laid over /etc/hosts in this
    // private mount namespace, and trust its certificate through a CA of this test's own.
    ScratchFolder files;
    ::chmod(files.path().c_str(), 0755);
    const std::string hosts = files.file("hosts");
    writeWholeFile(hosts, "127.0.0.1 localhost\n" + here + " " + kRelayName + "\n");
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const TestCertificateAuthority authority(files.path(), "owners-ca");
    ::chmod(authority.certificateFile().c_str(), 0644);
    const IssuedCertificate issued = authority.issue(kRelayName);
    writeWholeFile(files.file("chain.pem"), issued.certificatePEM);
    writeWholeFile(files.file("key.pem"), issued.privateKeyPEM);

    CommandLineProcess relay(program("harbinode-relay"),
                             {"--address", here, "--port", std::to_string(kRelayPort), "--certificate",
                              files.file("chain.pem"), "--key", files.file("key.pem")},
                             currentEnvironment());
    ASSERT_TRUE(relay.waitForOutput("listening on " + here + ":8443\n")) << relay.out() << relay.err();

    // The worker machine: an account of this test's own behind an sshd on its 127.0.0.1:22, which serves the
    // machine's host key and reads the authorized_keys that pairing writes; the owner runs the programs as it.
    std::unique_ptr<SshdServer> server;
    workerMachine.run([&] {
        SshdServer::Options options;
        options.port = NodeConnection::kDirectSSHPort;
        options.ownAccountShell = "/bin/sh";
        options.authorizedKeysFile = "%h/.ssh/authorized_keys";
        options.hostKeyFile = kMachineHostKey;
        server = std::make_unique<SshdServer>(options);
    });
    const TestAccount& account = server->account();
    const std::string agent = server->installAgent();
    const std::string tool = server->folder() + "/harbinode";
    fs::copy_file(program("harbinode"), tool);
    server->writeInHome(".harbinode/relay-host", std::string(kRelayName) + "\n");
    const std::map<std::string, std::string> workerEnvironment = {{"HOME", account.home},
                                                                  {"PATH", "/usr/bin:/bin"},
                                                                  {"LANG", "C.UTF-8"},
                                                                  {"SSL_CERT_FILE", authority.certificateFile()}};
    const RunAs asWorker{account.uid, account.gid};
    auto onWorker = [&](const std::vector<std::string>& arguments) {
        std::unique_ptr<CommandLineProcess> started;
        workerMachine.run([&] { started = std::make_unique<CommandLineProcess>(tool, arguments, workerEnvironment, asWorker); });
        return started;
    };

    // The coordinator: this machine, with its own data folder naming the same relay.
    ScratchFolder coordinatorHome;
    const std::string directory = coordinatorHome.file(".harbinode");
    fs::create_directories(directory);
    writeWholeFile(directory + "/relay-host", std::string(kRelayName) + "\n");

    auto host = onWorker({"pair-host", "--id", "build-box", "--name", "Build Box", "--agent", agent});
    host->write("y\ny\n");
    ASSERT_TRUE(host->waitForOutput("(type it on the Mac that will send jobs; valid while this waits)\n"))
        << host->out() << host->err();
    const auto shown = Pattern("^Pairing code: ([A-Z2-9]{4}-[A-Z2-9]{4}) ").search(host->out());
    ASSERT_TRUE(shown);
    CommandLineProcess join(program("harbinode"), {"pair-join", "--code", (*shown)[1], "--capabilities", "observe-panes"},
                            {{"HOME", coordinatorHome.path()},
                             {"PATH", "/usr/bin:/bin"},
                             {"SSL_CERT_FILE", authority.certificateFile()}});
    join.write("y\n");
    ASSERT_EQ(join.waitForExit(), 0) << join.out() << join.err() << relay.out();
    ASSERT_EQ(host->waitForExit(), 0) << host->out() << host->err();
    EXPECT_TRUE(join.out().ends_with("Paired with Build Box (build-box); allowed: observe-panes.\n")) << join.out();
    EXPECT_EQ(host->err(), "");  // the agent it names is there: no warning

    const auto nodes = PersistentNodeRegistry(directory + "/targets.json").allNodes();
    ASSERT_EQ(nodes.size(), 1u);
    auto takingJobs = onWorker({"relay-worker", "--pair-file", account.home + "/.harbinode/relay-pair"});
    ASSERT_TRUE(takingJobs->waitForOutput(std::string("waiting at ") + kRelayName + ":8443 for the coordinator\n"))
        << takingJobs->out() << takingJobs->err();

    // An approved observe-panes from the coordinator, through the relay to the worker's sshd and agent. This
    // process trusts the test's CA from here on (its first TLS connection is this one).
    const ProcessResult session =
        server->runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "paired", "-n", "main"});
    ASSERT_TRUE(session.succeeded()) << session.errorOutput;
    ::setenv("SSL_CERT_FILE", authority.certificateFile().c_str(), 1);
    const NodeConnection connection(nodes[0], directory,
                                    NodeConnectionServices{std::make_shared<LibsshConnector>(),
                                                           std::make_shared<AsioNetworkLoop>(),
                                                           std::make_shared<SystemClock>()});
    const CapabilityApprovalSigner owner(
        FileApprovalIdentityStore(ApprovalIdentityLocation::developmentDefault(coordinatorHome.path())).signer());
    const auto observed = connection.send(TmuxOperation::observePanes(), "paired", "main", std::nullopt, std::nullopt,
                                          NodeConnection::localNodeID(directory), owner);
    EXPECT_EQ(rawValue(observed.state), rawValue(TmuxCommandState::completed)) << observed.message << server->log();
    ASSERT_TRUE(observed.observation && observed.observation->topology()) << observed.message;
    const auto& panes = observed.observation->topology()->panes();
    ASSERT_EQ(panes.size(), 1u);
    EXPECT_EQ(panes[0].pane.session().value(), "paired");
    EXPECT_EQ(panes[0].pane.window().value(), "main");
    EXPECT_TRUE(takingJobs->waitForOutput(std::string(RelayWorker::kJoinedLine) + "\n", 10s)) << takingJobs->out();

    // The relay joined the worker from its own address with the coordinator: once to pair, once for the call.
    takingJobs->stop();
    ::kill(relay.pid(), SIGTERM);
    EXPECT_EQ(relay.waitForExit(10s), 0) << relay.err();
    const std::string joined = "joined pipe [12] \\(pair [A-Za-z0-9_-]{8}\\): worker 10\\.37\\.0\\.2:[0-9]+, coordinator "
                               "10\\.37\\.0\\.1:[0-9]+\n";
    const std::string log = relay.out();
    EXPECT_EQ(Pattern(joined).count(log), 2u) << log;
    EXPECT_TRUE(log.ends_with("stopped\n")) << log;
}

}  // namespace
}  // namespace harbinode
