// build-test over a road with one thing broken, as an owner meets it: the relay program on 127.0.0.1:8443 with
// its own throwaway CA, `harbinode relay-worker` handing each coordinator to a real sshd on 127.0.0.1:22 whose
// forced command is the built agent, and the coordinator's build-test. Each break ends the run with one line on
// standard error that says what happened and what to check. Ports 22 and 8443 are fixed, so each test runs in a
// private network.
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/GitRepository.hpp"
#include "Support/Pattern.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::CommandLineProcess;
using testing::expectToPassInPrivateNetwork;
using testing::GitRepository;
using testing::insidePrivateNetwork;
using testing::kTestWorkerID;
using testing::Pattern;
using testing::ScratchFolder;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::testOwnerApprovalKey;
using testing::uniqueRepositoryName;
using testing::writeWholeFile;

namespace fs = std::filesystem;

std::string program(const std::string& name) { return std::string(HARBINODE_BINARY_DIR) + "/" + name; }

// The relay program with a throwaway CA of its own in a folder of the test's.
class RelayProgram {
public:
    RelayProgram() { start(); }

    void start() {
        process_ = std::make_unique<CommandLineProcess>(
            program("harbinode-relay"), std::vector<std::string>{"--port", "8443", "--folder", folder_.path()},
            currentEnvironment());
        if (!process_->waitForOutput("listening on 127.0.0.1:8443\n")) {
            throw std::runtime_error("the relay did not start: " + process_->out() + process_->err());
        }
    }
    std::string authority() const { return folder_.path() + "/relay-ca.pem"; }
    CommandLineProcess& process() { return *process_; }

private:
    ScratchFolder folder_;
    std::unique_ptr<CommandLineProcess> process_;
};

// The worker: sshd on 127.0.0.1:22 with the agent as the forced command of the coordinator's key, and, when
// started, `harbinode relay-worker` on its pair id.
class Worker {
public:
    Worker() {
        SshdServer::Options options;
        options.port = 22;
        server_ = std::make_unique<SshdServer>(options);
        agent_ = server_->installAgent();
        server_->writeWorkerFiles();
        forcedCommand_ = agent_ + " --forced";
        writeWholeFile(home_.file("relay-pair"), pairID_ + "\n");
    }

    // Keys authorized from now on start the agent only after `seconds`, once they have touched `mark`.
    void startAgentLate(const std::string& mark, int seconds) {
        forcedCommand_ = server_->writeScript("late-agent", "touch '" + mark + "'\nsleep " + std::to_string(seconds) +
                                                                "\nexec " + agent_ + " --forced");
    }
    void authorize(const std::string& clientKey) { server_->authorize(clientKey, forcedCommand_); }
    void takeJobs(const RelayProgram& relay) {
        relayWorker_ = std::make_unique<CommandLineProcess>(
            program("harbinode"), std::vector<std::string>{"relay-worker", "--pair-file", home_.file("relay-pair")},
            std::map<std::string, std::string>{{"HOME", home_.path()}, {"SSL_CERT_FILE", relay.authority()}});
        if (!relayWorker_->waitForOutput("waiting at localhost:8443 for the coordinator\n")) {
            throw std::runtime_error("the relay worker did not reach the relay: " + relayWorker_->err());
        }
    }
    void stopSSHServer() { server_.reset(); }

    SshdServer& server() { return *server_; }
    const std::string& agent() const { return agent_; }
    const std::string& pairID() const { return pairID_; }
    std::string account() const { return server_ ? server_->account().name : testing::kTestAccountName; }
    CommandLineProcess& relayWorker() { return *relayWorker_; }

private:
    std::unique_ptr<SshdServer> server_;
    std::string agent_;
    std::string forcedCommand_;
    ScratchFolder home_;
    std::string pairID_ = RelayPairing::newPairID();
    std::unique_ptr<CommandLineProcess> relayWorker_;
};

// A coordinator's home with the worker paired: its pinned host key, a client key (authorized there unless
// told otherwise), the owner's key, and the worker in targets.json as `node`.
class Coordinator {
public:
    Coordinator(Worker& worker, const Node& node, bool authorized = true) {
        const std::string data = home_.file(".harbinode");
        createFolders(data, mode_t(0700));
        const std::string clientKey = SSHDevelopmentIdentityStore(data + "/dev-ssh.key").openSSHPublicKey();
        if (authorized) worker.authorize(clientKey);
        writeWholeFile(data + "/" + kTestWorkerID + "-host.pub", worker.server().hostKeyLine() + "\n");
        writeSecretFile(data + "/dev-approval.key", stringOf(testOwnerApprovalKey().rawRepresentation()), false);
        PersistentNodeRegistry(data + "/targets.json").registerNode(node);
    }

    ProcessRequest buildTest(const std::string& repository, const RelayProgram& relay) const {
        ProcessRequest request;
        request.executable = program("harbinode");
        request.arguments = {"build-test", "--target", kTestWorkerID, "--repo", repository, "--approved"};
        request.environment = std::map<std::string, std::string>{{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"},
                                                                 {"SSL_CERT_FILE", relay.authority()}};
        request.stderrMode = StderrMode::capture;
        request.timeout = 120s;
        return request;
    }

private:
    ScratchFolder home_;
};

Node relayedNode(const std::string& account, const std::string& pairID, const std::string& agent) {
    return Node(kTestWorkerID, "Test worker", account + "@" + kTestWorkerID + ".relay", WorkRole::builder, TextSet{},
                NodeStatus::reachable, std::nullopt, pairID, agent);
}

Node directNode(const std::string& account, const std::string& agent) {
    return Node(kTestWorkerID, "Test worker", account + "@127.0.0.1", WorkRole::builder, TextSet{},
                NodeStatus::reachable, std::nullopt, std::nullopt, agent);
}

struct Repository {
    GitRepository git{uniqueRepositoryName("road")};
    std::string commit;
    std::string snapshotFolder(const std::string& account) const {
        return "/home/" + account + "/.harbinode/snapshots/" + fs::path(git.path()).filename().string() + "-" + commit;
    }
};

std::unique_ptr<Repository> committed() {
    auto repository = std::make_unique<Repository>();
    writeWholeFile(repository->git.file("Package.swift"), "// swift-tools-version:5.9\n");
    repository->commit = repository->git.commitAll("the package");
    return repository;
}

// A run that ended on an error: status 1, the copying line only, and the one line on standard error.
void expectTheRunToEndWith(const ProcessResult& result, const Repository& repository, const std::string& line) {
    EXPECT_TRUE(result.exited && result.exitStatus == 1) << result.output << result.errorOutput;
    EXPECT_EQ(result.output, "Copying " + fs::path(repository.git.path()).filename().string() + " @ " +
                                 repository.commit.substr(0, 7) + " to worker-test\n");
    EXPECT_EQ(result.errorOutput, "harbinode: " + line + "\n");
}

class CommandLineBrokenRoad : public ::testing::Test {
protected:
    void SetUp() override { HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason()); }
};

// A key the worker does not hold, a worker program its key does not run, no relay worker on the pairing's id,
// and its SSH server stopped: each named by the worker's id and the way to it (through the relay, or straight).
TEST_F(CommandLineBrokenRoad, EachBreakSaysWhatHappenedAndWhatToCheck) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    RelayProgram relay;
    Worker worker;
    worker.takeJobs(relay);
    const auto repository = committed();
    const std::string account = worker.account();
    const std::string folder = repository->snapshotFolder(account);
    worker.server().removeFromHome(folder);

    // No relay worker waits on this pair id (the worker's waits on its own): the SSH handshake's 20 s run out.
    // Started first and waited for last.
    const Coordinator otherPairing(worker, relayedNode(account, RelayPairing::newPairID(), worker.agent()));
    auto unjoined = std::async(std::launch::async, [&] {
        return SystemProcessRunner().run(otherPairing.buildTest(repository->git.path(), relay));
    });

    struct Case {
        const char* name;
        Node node;
        bool authorized;
        std::string line;
    };
    const std::string otherAgent = "/usr/local/bin/harbinode-agent";
    const std::vector<Case> cases = {
        {"a key the worker does not hold, relayed", relayedNode(account, worker.pairID(), worker.agent()), false,
         "worker-test's SSH server refused this coordinator's key for " + account +
             " through the relay at localhost: pair it again, or put that key back in the authorized_keys of " +
             account + " there. Nothing was sent."},
        {"a key the worker does not hold, direct", directNode(account, worker.agent()), false,
         "worker-test's SSH server refused this coordinator's key for " + account +
             " at 127.0.0.1:22: pair it again, or put that key back in the authorized_keys of " + account +
             " there. Nothing was sent."},
        {"a worker program its key does not run", relayedNode(account, worker.pairID(), otherAgent), true,
         "worker-test did not take the snapshot into " + folder +
             " through the relay at localhost: its agent answered nothing; it wrote \u201Charbinode-agent: this key "
             "may only run Harbinode requests.\u201D Check that " + otherAgent +
             " is installed there as the agent its key runs (the forced command in its authorized_keys) and that "
             "the pairing allows swift-build-test."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coordinator coordinator(worker, c.node, c.authorized);
        expectTheRunToEndWith(SystemProcessRunner().run(coordinator.buildTest(repository->git.path(), relay)),
                              *repository, c.line);
    }

    expectTheRunToEndWith(unjoined.get(), *repository,
                          "worker-test did not answer within 20 s through the relay at localhost: check that "
                          "`harbinode relay-worker` is running there and waits on this pairing's id. Nothing was sent.");

    // The worker's SSH server stopped: its relay worker takes the coordinator and cannot hand it on; straight,
    // nothing takes the connection.
    const Coordinator coordinator(worker, relayedNode(account, worker.pairID(), worker.agent()));
    const Coordinator straight(worker, directNode(account, worker.agent()));
    worker.stopSSHServer();
    expectTheRunToEndWith(SystemProcessRunner().run(coordinator.buildTest(repository->git.path(), relay)), *repository,
                          "worker-test's relay worker could not hand the connection to its SSH server, or that server "
                          "closed it: check that the SSH server is running on worker-test (`harbinode relay-worker` "
                          "there says which). Nothing was sent.");
    expectTheRunToEndWith(SystemProcessRunner().run(straight.buildTest(repository->git.path(), relay)), *repository,
                          "worker-test could not be reached at 127.0.0.1:22 (Connection refused): "
                          "check that it is on and its SSH server is running. Nothing was sent.");
    // Which the relay worker says on its side.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (worker.relayWorker().err().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(worker.relayWorker().err(),
              "harbinode: A coordinator came through the relay, but the local SSH server on port 22 could not be reached "
              "(Connection refused): check that this machine's SSH server is running.\n");
}

// A relay that takes the connection and then does nothing (its process stopped): not a missing relay worker.
TEST_F(CommandLineBrokenRoad, AFrozenRelayDidNotFinishTheSecureConnection) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    RelayProgram relay;
    Worker worker;
    const auto repository = committed();
    const Coordinator coordinator(worker, relayedNode(worker.account(), worker.pairID(), worker.agent()));
    ASSERT_EQ(::kill(relay.process().pid(), SIGSTOP), 0);
    const ProcessResult result = SystemProcessRunner().run(coordinator.buildTest(repository->git.path(), relay));
    ::kill(relay.process().pid(), SIGCONT);
    expectTheRunToEndWith(result, *repository,
                          "worker-test could not be reached through the relay: The relay at localhost:8443 took the "
                          "connection but did not finish the secure connection in time: check that harbinode-relay is "
                          "running there and answering.");
}

// The relay dies while the worker has the request: the cut pipe is told as such, not as the agent's silence.
TEST_F(CommandLineBrokenRoad, ARelayThatDiesMidCallCutThePipe) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetwork();
    RelayProgram relay;
    Worker worker;
    worker.takeJobs(relay);
    // The agent starts only a while after sshd took the request, and says when it did.
    ScratchFolder marks;
    ::chmod(marks.path().c_str(), 0777);
    const std::string mark = marks.file("started");
    worker.startAgentLate(mark, 5);
    const auto repository = committed();
    const Coordinator coordinator(worker, relayedNode(worker.account(), worker.pairID(), worker.agent()));
    worker.server().removeFromHome(repository->snapshotFolder(worker.account()));

    auto run = std::async(std::launch::async, [&] {
        return SystemProcessRunner().run(coordinator.buildTest(repository->git.path(), relay));
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(mark));
    ASSERT_EQ(::kill(relay.process().pid(), SIGKILL), 0);
    const ProcessResult result = run.get();
    // The relay's side ended or was reset, as the kernel closed its connections.
    const std::string cut = "The connection through the relay at localhost was cut before worker-test answered (";
    const std::string mayHaveRun = "); the request may have run there.";
    EXPECT_TRUE(result.errorOutput == "harbinode: " + cut + "the relay ended it" + mayHaveRun + "\n" ||
                result.errorOutput == "harbinode: " + cut + "Connection reset by peer" + mayHaveRun + "\n")
        << result.errorOutput;
    EXPECT_EQ(result.exitStatus, 1);
}

}  // namespace
}  // namespace harbinode
