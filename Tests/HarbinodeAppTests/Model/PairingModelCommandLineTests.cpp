// The app's pairing model against the command line's pairing commands run as programs, through the TLS test
// relay: `harbinode pair-host` as the worker for the model's "Add a Mac", `harbinode pair-join` as the
// coordinator for the model's "Take jobs". The command line reaches the relay on its fixed port, so these run in
// a private network; pair-host sends the machine's host key, so its test also lays a throwaway key over it.
#include "HarbinodeAppTests/Model/PairingFixture.hpp"
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/System/HostName.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/Pattern.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RawSocket.hpp"
#include "Support/SshdServer.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace harbinode {
namespace {

using testing::Pattern;
using testing::kHostKey;
using namespace std::chrono_literals;
using testing::CommandLineProcess;
using testing::readWholeFile;
using testing::runEventsUntil;
using testing::ScratchFolder;
using testing::unusedLoopbackPort;
using testing::writeWholeFile;
using Kind = PairingStep::Kind;

constexpr const char* kAgent = "/home/ana/bin/harbinode-agent";
constexpr const char* kSameNumber = "Does the other Mac show the same check number? [y/N] ";
constexpr const char* kAllow = "Allow exactly these on this Mac? [y/N] ";

std::string program() { return HARBINODE_COMMAND_LINE_PATH; }

std::map<std::string, std::string> environmentWithHome(const std::string& home) {
    auto environment = currentEnvironment();  // carries the test authority as SSL_CERT_FILE
    environment["HOME"] = home;
    return environment;
}

// The type and the key of a public key line, without its comment.
std::string withoutComment(const std::string& line) {
    std::istringstream fields(line);
    std::string type;
    std::string key;
    fields >> type >> key;
    return type + " " + key;
}

std::string effectiveLoginName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

std::string coordinatorDisplayName() { return localizedHostName(kMachineInfoPath).value_or("Coordinator"); }

// "Pairing code: ABCD-EFGH   (...)": the code, once pair-host has printed it.
std::string codeShownBy(const CommandLineProcess& host) {
    if (!host.waitForOutput("(type it on the Mac that will send jobs; valid while this waits)\n")) return {};
    const auto match = Pattern("^Pairing code: ([A-Z2-9]{4}-[A-Z2-9]{4})   \\(").search(host.out());
    return match ? (*match)[1] : std::string();
}

class PairingModelCommandLine : public testing::PairingFixture {
protected:
    // The worker model's machine (for pair-join): its own data folder in its home and its own host key file.
    ScratchFolder worker;
    std::string workerData = worker.file(".harbinode");
    std::string hostKeyFile = worker.file("ssh_host_ed25519_key.pub");
    std::unique_ptr<MenuBarModel> workerMenuBar;
    std::unique_ptr<PairingModel> workerPairing;

    ~PairingModelCommandLine() override { workerPairing.reset(); }

    // The command line meets its peer on the relay's fixed port.
    void relayOnItsFixedPort() {
        relay.reset();
        testing::TestRelay::Options options;
        options.port = kRelayPort;
        relay = std::make_unique<testing::TestRelay>(options);
    }

    PairingModel& makeWorker() {
        std::filesystem::create_directories(workerData);
        writeWholeFile(hostKeyFile, std::string(kHostKey) + " root@build-box\n");
        PairingModel::Services s = pairingServices();
        s.homeFolder = worker.path();
        s.agentPath = kAgent;
        s.localName = [] { return std::optional<std::string>("Build Box"); };
        s.hostKeyPath = hostKeyFile;
        s.sshPort = unusedLoopbackPort();
        workerMenuBar = std::make_unique<MenuBarModel>(workerData, services());
        workerPairing = std::make_unique<PairingModel>(*workerMenuBar, s);
        return *workerPairing;
    }

    // Drives the model's loop (bounded) until the program's output holds the text.
    bool untilOutput(const CommandLineProcess& process, const std::string& text) {
        return runEventsUntil([&] { return process.out().find(text) != std::string::npos; }, 20s);
    }
};

TEST_F(PairingModelCommandLine, PairHostOnTheWorkerPairsWithTheAppAddingTheMac) {
    if (!testing::insidePrivateNetwork()) {
        testing::PrivateNetworkOptions options;
        options.throwawayMachineHostKey = true;
        return testing::expectToPassInPrivateNetwork(options);
    }
    relayOnItsFixedPort();
    makePairing();
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());
    ScratchFolder workerHome;

    CommandLineProcess host(program(),
                            {"pair-host", "--home", workerHome.path(), "--id", "build-box", "--name", "Build Box",
                             "--agent", kAgent},
                            environmentWithHome(workerHome.path()));
    host.write("y\ny\n");
    const std::string code = codeShownBy(host);
    ASSERT_FALSE(code.empty()) << host.out() << host.err();

    bool added = false;
    ASSERT_TRUE(pairing->addMac(code, {"swift-build-test", "observe-panes"}, owner, [&] { added = true; }));
    ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck)) << pairing->addStep.get().note() << host.err();
    const PairingStep::ConfirmCheck check = *pairing->addStep.get().as<PairingStep::ConfirmCheck>();
    EXPECT_EQ(check.otherName, "Build Box");
    // Both sides show one number.
    ASSERT_TRUE(untilOutput(host, "Check number: " + check.number + ". Paired with Studio.\n")) << host.out();
    pairing->answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return added; }, 20s)) << host.out() << host.err();
    ASSERT_EQ(host.waitForExit(), 0) << host.out() << host.err();

    EXPECT_EQ(pairing->addStep.get(), PairingStep::finished("Added Build Box. It takes jobs while its Harbinode is open."));
    EXPECT_EQ(host.out(), "Pairing code: " + code + "   (type it on the Mac that will send jobs; valid while this waits)\n" +
                              "Check number: " + check.number + ". Paired with Studio.\n" + kSameNumber +
                              "Studio asks to be allowed: swift-build-test, observe-panes\n" + kAllow +
                              "Paired. Run `harbinode relay-worker --pair-file " + workerHome.path() +
                              "/.harbinode/relay-pair` when you want to take jobs.\n");
    // Nothing is installed at the agent path it names, which pair-host only warns about, in one line.
    EXPECT_TRUE(host.err().starts_with("harbinode: warning: " + std::string(kAgent) + " is not an executable file"))
        << host.err();
    EXPECT_EQ(host.err().find('\n'), host.err().size() - 1) << host.err();

    // The coordinator's: the machine's host key without its comment, the worker registered under the account
    // that ran pair-host and listed by the menu-bar model.
    const std::string machineKey = readWholeFile(std::string(testing::kMachineHostKey) + ".pub");
    EXPECT_EQ(readWholeFile(data + "/build-box-host.pub"), withoutComment(machineKey) + "\n");
    const auto registered = PersistentNodeRegistry(data + "/targets.json").allNodes();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].id(), "build-box");
    EXPECT_EQ(registered[0].endpoint(), effectiveLoginName() + "@build-box.relay");
    EXPECT_EQ(registered[0].workerProgram(), kAgent);
    EXPECT_EQ(registered[0].capabilities(), (TextSet{"swift-build-test", "observe-panes"}));
    ASSERT_TRUE(registered[0].relayPairID());
    ASSERT_EQ(model->nodes.get().size(), 1u);
    EXPECT_EQ(model->nodes.get().front().relayPairID(), registered[0].relayPairID());

    // The worker's, in the home pair-host was given.
    const std::string workerFolder = workerHome.file(".harbinode");
    EXPECT_EQ(readWholeFile(workerFolder + "/relay-pair"), *registered[0].relayPairID() + "\n");
    EXPECT_EQ(readWholeFile(workerFolder + "/worker-id"), "build-box\n");
    EXPECT_EQ(readWholeFile(workerFolder + "/owner-approval.pub"), base64Encode(owner.publicKeyRepresentation()) + "\n");
    EXPECT_EQ(readWholeFile(workerFolder + "/allowed-capabilities"), "swift-build-test\nobserve-panes\n");
    const std::string clientKey = SSHDevelopmentIdentityStore(data + "/dev-ssh.key").openSSHPublicKey();
    EXPECT_EQ(readWholeFile(workerHome.file(".ssh/authorized_keys")),
              "restrict,command=\"" + std::string(kAgent) + " --forced\" " + clientKey + " harbinode-mac-a\n");
}

TEST_F(PairingModelCommandLine, PairJoinOnTheCoordinatorPairsWithTheAppTakingJobs) {
    if (!testing::insidePrivateNetwork()) return testing::expectToPassInPrivateNetwork();
    relayOnItsFixedPort();
    makeWorker();
    bool taken = false;
    ASSERT_TRUE(workerPairing->startTakingJobs([&] { taken = true; }));
    ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::showingCode)) << workerPairing->takeStep.get().note();
    const std::string code = workerPairing->takeStep.get().as<PairingStep::ShowingCode>()->code;

    ScratchFolder coordinatorHome;
    const std::string directory = coordinatorHome.file("coordinator-data");
    CommandLineProcess join(program(),
                            {"pair-join", "--code", code, "--capabilities", "observe-panes", "--directory", directory},
                            environmentWithHome(coordinatorHome.path()));
    join.write("y\n");

    ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::confirmCheck)) << join.out() << join.err();
    const PairingStep::ConfirmCheck check = *workerPairing->takeStep.get().as<PairingStep::ConfirmCheck>();
    EXPECT_EQ(check.otherName, coordinatorDisplayName());
    ASSERT_TRUE(untilOutput(join, "Check number: " + check.number + ". Pairing with Build Box.\n")) << join.out();
    workerPairing->answer(true);
    ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::approveCapabilities)) << join.out() << join.err();
    EXPECT_EQ(workerPairing->takeStep.get(), PairingStep::approveCapabilities(coordinatorDisplayName(), {"observe-panes"}));
    workerPairing->answer(true);
    ASSERT_TRUE(runEventsUntil([&] { return taken; }, 20s)) << join.out() << join.err();
    ASSERT_EQ(join.waitForExit(), 0) << join.out() << join.err();

    EXPECT_EQ(workerPairing->takeStep.get(),
              PairingStep::finished("Paired with " + coordinatorDisplayName() +
                                    ". Turn on Take jobs below when you want its work."));
    EXPECT_EQ(join.out(), "Check number: " + check.number + ". Pairing with Build Box.\n" + kSameNumber +
                              "Paired with Build Box (build-box); allowed: observe-panes.\n");
    EXPECT_EQ(join.err(), "");

    // The coordinator's, in the folder pair-join was given: the host key without its comment, the worker
    // registered behind the relay.
    EXPECT_EQ(readWholeFile(directory + "/build-box-host.pub"), std::string(kHostKey) + "\n");
    const auto registered = PersistentNodeRegistry(directory + "/targets.json").allNodes();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].id(), "build-box");
    EXPECT_EQ(registered[0].endpoint(), "ana@build-box.relay");
    EXPECT_EQ(registered[0].workerProgram(), kAgent);
    EXPECT_EQ(registered[0].capabilities(), (TextSet{"observe-panes"}));
    ASSERT_TRUE(registered[0].relayPairID());

    // The worker's: the owner's approval key is the one pair-join signs with, the SSH key its client key.
    EXPECT_EQ(readWholeFile(workerData + "/relay-pair"), *registered[0].relayPairID() + "\n");
    EXPECT_EQ(readWholeFile(workerData + "/worker-id"), "build-box\n");
    const CapabilityApprovalSigner coordinatorOwner(
        FileApprovalIdentityStore(ApprovalIdentityLocation::developmentDefault(coordinatorHome.path())).signer());
    EXPECT_EQ(readWholeFile(workerData + "/owner-approval.pub"),
              base64Encode(coordinatorOwner.publicKeyRepresentation()) + "\n");
    EXPECT_EQ(readWholeFile(workerData + "/allowed-capabilities"), "observe-panes\n");
    const std::string clientKey = SSHDevelopmentIdentityStore(directory + "/dev-ssh.key").openSSHPublicKey();
    EXPECT_EQ(readWholeFile(worker.file(".ssh/authorized_keys")),
              "restrict,command=\"" + std::string(kAgent) + " --forced\" " + clientKey + " harbinode-" +
                  NodeConnection::localNodeID(directory) + "\n");
}

}  // namespace
}  // namespace harbinode
