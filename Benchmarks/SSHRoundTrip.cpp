// Round trips of one approved observe-panes request, each way timed in turn in every round so load on the
// machine falls on all of them alike:
//   - the whole `harbinode tmux-ssh-envelope --operation observe-panes` process;
//   - OpenSSH's ssh client sending the same frame to the same sshd and forced command;
//   - the transport alone, inside this process (libssh), and its session channel open alone;
//   - the agent alone (`--stdio-tmux`, frame in, frame out, no sshd), with no transfers file and with one
//     of 10,000 records, and typing a line (which holds the pane's lock), beside a bare `tmux list-panes` on the
//     same tmux server;
//   - what every agent call adds: one spend in a record of spent approvals holding 300 others, and taking and
//     releasing one pane's lock, in this process.
// Then valgrind's callgrind counts the instructions of one agent request and one command-line run, which
// load on the machine does not move.
//
// Port 22 is fixed for the command line, so the program runs itself again inside a private network
// namespace (unshare --net) with its loopback up. Built and run by Benchmarks/ssh-roundtrip; needs root,
// scripts/test-setup's account and valgrind. HARBINODE_BENCH_ROUNDS sets the number of rounds (30).
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeCore/Capabilities/SpentApprovalStore.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandRenderer.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodePlatform/System/FileLock.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace harbinode;
using namespace harbinode::testing;

namespace {

constexpr const char* kNamespaceFlag = "HARBINODE_BENCH_NAMESPACE";
constexpr const char* kSession = "bench";
constexpr const char* kWindow = "main";

int rounds() {
    const char* text = std::getenv("HARBINODE_BENCH_ROUNDS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : 30;
}

struct Summary {
    double median, minimum, maximum, deviation;
};

Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / n;
    double variance = 0;
    for (double s : samples) variance += (s - mean) * (s - mean);
    return {median, samples.front(), samples.back(), std::sqrt(variance / n)};
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A series times its whole round trip, or, with `timedPart`, only the part that function reports.
struct Series {
    const char* label;
    std::function<void()> roundTrip;
    std::vector<double> samples;
    std::function<double()> timedPart = nullptr;

    double run() const {
        if (timedPart) return timedPart();
        const auto start = std::chrono::steady_clock::now();
        roundTrip();
        return millisecondsSince(start);
    }
};

// What one sample leaves running (sshd closing a session, a process exiting) must not land on the next one,
// so samples are a short untimed pause apart.
constexpr auto kSettle = std::chrono::milliseconds(20);

// One warm-up of each, then every round runs each series once, in turn.
void measureInTurn(std::vector<Series>& series, int count) {
    for (auto& s : series) {
        try {
            s.run();
        } catch (const std::exception& error) {
            throw std::runtime_error(std::string(s.label) + ": " + error.what());
        }
    }
    for (int i = 0; i < count; ++i) {
        for (auto& s : series) {
            std::this_thread::sleep_for(kSettle);
            s.samples.push_back(s.run());
        }
    }
}

void print(const Series& s) {
    const Summary m = summarize(s.samples);
    std::printf("%-44s median %7.1f ms   min %7.1f   max %7.1f   stddev %6.1f   (%zu rounds)\n", s.label, m.median,
                m.minimum, m.maximum, m.deviation, s.samples.size());
}

double medianOf(const Series& s) { return summarize(s.samples).median; }

void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void expectCompleted(const TmuxCommandAcknowledgement& ack, const char* where) {
    if (ack.state != TmuxCommandState::completed && ack.state != TmuxCommandState::accepted) {
        throw std::runtime_error(std::string(where) + ": " + ack.message);
    }
}

ProcessResult mustRun(const ProcessRequest& request, const char* where) {
    ProcessResult result = SystemProcessRunner().run(request);
    if (!result.launched) throw std::runtime_error(std::string(where) + ": " + result.launchError);
    return result;
}

// Runs the request under callgrind and returns the instructions it counted in that one process.
long long callgrindInstructions(ProcessRequest request, const std::string& outputFile, const char* where) {
    request.arguments.insert(request.arguments.begin(),
                             {"--tool=callgrind", "--callgrind-out-file=" + outputFile, request.executable});
    request.executable = "/usr/bin/valgrind";
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(120);
    const ProcessResult result = mustRun(request, where);
    std::smatch match;
    static const std::regex collected(R"(Collected : ([0-9]+))");
    if (!std::regex_search(result.errorOutput, match, collected)) {
        throw std::runtime_error(std::string(where) + " under callgrind: " + result.errorOutput);
    }
    return std::stoll(match[1].str());
}

// A transfers file of `count` proposed records, as a coordinator's ledger holds them.
void writeTransfers(const std::string& path, int count) {
    Json array = Json::array();
    const Timestamp t = nowTimestamp();
    for (int i = 0; i < count; ++i) {
        array.push_back(TransferRecord(Uuid::random(), "transfer-" + std::to_string(i), std::nullopt, "mac-a",
                                       WorkRole::productManager, kTestWorkerID, WorkRole::builder,
                                       "swift-build-test", "build and test src/app", TransferStatus::proposed, 0,
                                       true, std::nullopt, t + i, t + i)
                            .toJson(DateForm::iso8601));
    }
    JSONFile::write(array, path);
}

int runInsidePrivateNetwork() {
    printLoad("at start");
    SshdServer server(SshdServer::Options{"127.0.0.1", 22});
    const std::string agent = server.installAgent();
    server.writeWorkerFiles();
    ScratchFolder scratch;
    const SSHDevelopmentIdentityStore identity(scratch.file("dev-ssh.key"));
    const Ed25519PrivateKey clientKey = identity.privateKey();
    server.authorize(identity.openSSHPublicKey(), agent + " --forced", std::string("harbinode-") + kTestWorkerID);
    writeWholeFile(scratch.file("worker-host.pub"), server.hostKeyLine() + "\n");
    writeSecretFile(scratch.file("owner.key"), stringOf(testOwnerApprovalKey().rawRepresentation()), false);
    const std::string keyFile = server.writeClientKeyFile(clientKey, "client.key");

    auto envelopeFor = [&](TmuxOperation operation) {
        return approvedEnvelope(paneCommand(kSession, kWindow, std::move(operation)), "mac-a", kTestWorkerID,
                                testOwnerApprovalKey());
    };
    auto frameFor = [&](TmuxOperation operation) {
        return stringOf(SSHCapabilityFrame().encode(envelopeFor(std::move(operation))));
    };

    // The whole command line, as the owner runs it.
    auto commandLine = [&](const std::string& operation) {
        ProcessRequest request;
        request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
        request.arguments = {"tmux-ssh-envelope", "--ssh-host", "127.0.0.1", "--ssh-user", server.account().name,
                             "--host-key-file", scratch.file("worker-host.pub"), "--ssh-key-file",
                             scratch.file("dev-ssh.key"), "--worker", agent, "--approved-worker", agent,
                             "--source", "mac-a", "--target", kTestWorkerID, "--session", kSession, "--window",
                             kWindow, "--key-file", scratch.file("owner.key"), "--approved", "--operation", operation};
        request.environment = std::map<std::string, std::string>{{"HOME", scratch.path()}, {"PATH", "/usr/bin:/bin"}};
        return request;
    };
    auto runCommandLine = [&](const std::string& operation) {
        const ProcessResult result = mustRun(commandLine(operation), "harbinode");
        if (!result.succeeded() || result.output.rfind("completed: ", 0) != 0) {
            throw std::runtime_error("harbinode " + operation + ": " + result.output + "\nsshd:\n" + server.log());
        }
    };
    runCommandLine("ensure-session");

    SSHCapabilityTransport transport(SSHTarget::make(server.host(), server.port(), server.account().name, agent, agent),
                                     SSHHostKeyPin::make(server.hostKeyLine()), clientKey,
                                     std::make_shared<LibsshConnector>());

    // The agent alone, on a tmux server of its own; once more with a large transfers file in its home.
    ScratchFolder home;
    ScratchFolder homeWithTransfers;
    for (const ScratchFolder* folder : {&home, &homeWithTransfers}) {
        writeWholeFile(folder->file(".harbinode/owner-approval.pub"),
                       base64Encode(testOwnerApprovalKey().publicKey()) + "\n");
    }
    writeTransfers(homeWithTransfers.file(".harbinode/transfers.json"), 10000);
    const std::string tmuxFolder = home.file("tmux");
    std::filesystem::create_directories(tmuxFolder);
    std::filesystem::permissions(tmuxFolder, std::filesystem::perms::owner_all);
    auto agentEnvironment = [&](const ScratchFolder& folder) {
        return std::map<std::string, std::string>{{"HOME", folder.path()}, {"HBN_WORKER_ID", kTestWorkerID},
                                                  {"TMUX_TMPDIR", tmuxFolder}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                  {"SHELL", "/bin/sh"}, {"LC_CTYPE", "C.UTF-8"}};
    };
    auto agentRequest = [&](const ScratchFolder& folder, TmuxOperation operation) {
        ProcessRequest request;
        request.executable = agent;
        request.arguments = {"--stdio-tmux"};
        request.environment = agentEnvironment(folder);
        request.stdinMode = StdinMode::data;
        request.stdinData = frameFor(std::move(operation));
        // No timeout here: the runner would then poll for the child's exit and add its slice to every sample.
        return request;
    };
    // The agent's own time, frame in and frame out: the signed frame is made before the clock starts and the
    // answer decoded after it stops, as a bare tmux call has neither.
    auto timeAgent = [&](const ScratchFolder& folder, TmuxOperation operation) {
        const ProcessRequest request = agentRequest(folder, std::move(operation));
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = mustRun(request, "agent");
        const double elapsed = millisecondsSince(start);
        expectCompleted(SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(bytesOf(result.output)), "agent");
        return elapsed;
    };
    auto runAgent = [&](const ScratchFolder& folder, TmuxOperation operation) { timeAgent(folder, std::move(operation)); };
    runAgent(home, TmuxOperation::ensureSession());

    std::vector<Series> series;
    series.push_back({"harbinode tmux-ssh-envelope (whole process)", [&] { runCommandLine("observe-panes"); }, {}});
    // ssh is handed a frame made before its clock starts.
    series.push_back({"OpenSSH ssh, same frame, same forced command", nullptr, {}, [&] {
                          ProcessRequest request;
                          request.executable = "/usr/bin/ssh";
                          request.arguments = server.sshClientArguments(keyFile, agent + " --stdio-tmux");
                          request.stdinMode = StdinMode::data;
                          request.stdinData = frameFor(TmuxOperation::observePanes());
                          request.stderrMode = StderrMode::capture;
                          const auto start = std::chrono::steady_clock::now();
                          const ProcessResult result = mustRun(request, "ssh");
                          const double elapsed = millisecondsSince(start);
                          if (!result.succeeded()) throw std::runtime_error("ssh: " + result.errorOutput);
                          expectCompleted(
                              SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(bytesOf(result.output)), "ssh");
                          return elapsed;
                      }});
    series.push_back({"transport in this process (libssh)", [&] {
                          expectCompleted(transport.send(envelopeFor(TmuxOperation::observePanes())), "transport");
                      }, {}});
    // The session channel open alone, on a connection made and authenticated untimed: where a delayed ACK
    // on the coordinator's side shows.
    series.push_back({"session channel open alone (libssh)", nullptr, {}, [&] {
                          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                          auto connection =
                              LibsshConnector().connect({server.host(), server.port(), "ssh-ed25519", deadline});
                          connection->authenticate(server.account().name, clientKey, deadline);
                          const auto start = std::chrono::steady_clock::now();
                          auto channel = connection->openSession(deadline);
                          return millisecondsSince(start);
                      }});
    series.push_back({"agent alone (--stdio-tmux)", nullptr, {},
                      [&] { return timeAgent(home, TmuxOperation::observePanes()); }});
    series.push_back({"agent alone, 10,000 transfers on file", nullptr, {},
                      [&] { return timeAgent(homeWithTransfers, TmuxOperation::observePanes()); }});
    // A line the pane's shell ignores.
    series.push_back({"agent alone, typing a line (pane lock)", nullptr, {},
                      [&] { return timeAgent(home, TmuxOperation::send(":")); }});
    // What the record and the lock cost one call: a busy worker's record holds a few hundred approvals.
    const SpentApprovalStore record(scratch.file("record/spent-approvals"));
    for (int i = 0; i < 300; ++i) record.spend(Uuid::random(), nowTimestamp() + 3600, nowTimestamp());
    series.push_back({"one spend, 300 approvals on record", [&] {
                          if (record.spend(Uuid::random(), nowTimestamp() + 3600, nowTimestamp()) !=
                              SpentApprovalStore::Outcome::recorded) {
                              throw std::runtime_error("a new approval was found spent");
                          }
                      }, {}});
    std::filesystem::create_directories(scratch.file("pane-locks"));
    series.push_back({"one pane lock, taken and released", [&] {
                          const ExclusiveFileLock lock(scratch.file("pane-locks/pane-0.lock"),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(5));
                      }, {}});
    series.push_back({"bare tmux list-panes, same server", [&] {
                          ProcessRequest request;
                          request.executable = "/usr/bin/tmux";
                          request.arguments = {"list-panes", "-s", "-t", std::string("=") + kSession + ":", "-F",
                                               kTmuxPaneListingFormat};
                          request.environment = agentEnvironment(home);
                          if (!mustRun(request, "tmux").succeeded()) throw std::runtime_error("tmux list-panes failed");
                      }, {}});

    const int count = rounds();
    measureInTurn(series, count);

    // HARBINODE_BENCH_CALLGRIND_DIR keeps both profiles for callgrind_annotate.
    const char* keep = std::getenv("HARBINODE_BENCH_CALLGRIND_DIR");
    const std::string profiles = keep ? keep : scratch.path();
    const long long agentInstructions = callgrindInstructions(agentRequest(home, TmuxOperation::observePanes()),
                                                              profiles + "/callgrind.agent", "agent");
    const long long commandLineInstructions =
        callgrindInstructions(commandLine("observe-panes"), profiles + "/callgrind.harbinode", "harbinode");

    ProcessRequest kill;
    kill.executable = "/usr/bin/tmux";
    kill.arguments = {"kill-server"};
    kill.environment = agentEnvironment(home);
    kill.timeout = std::chrono::seconds(10);
    SystemProcessRunner().run(kill);

    for (const auto& s : series) print(s);
    const double commandRatio = medianOf(series[0]) / medianOf(series[1]);
    const double transportRatio = medianOf(series[2]) / medianOf(series[1]);
    const double agentRatio = medianOf(series[4]) / medianOf(series[9]);
    const double transfersRatio = medianOf(series[5]) / medianOf(series[4]);
    const bool commandMet = commandRatio <= 0.45;
    const bool agentMet = agentRatio <= 1.6;
    const bool spendMet = medianOf(series[7]) <= 1.0;
    std::printf("ratio harbinode / ssh (medians)              %.2f  (target at most 0.45: %s)\n", commandRatio,
                commandMet ? "met" : "MISSED");
    std::printf("ratio transport / ssh (medians)              %.2f\n", transportRatio);
    std::printf("ratio agent / bare tmux (medians)            %.2f  (target at most 1.6: %s)\n", agentRatio,
                agentMet ? "met" : "MISSED");
    std::printf("ratio agent with transfers / without         %.2f\n", transfersRatio);
    std::printf("added to every agent call (spend)            %.2f ms  (target at most 1 ms: %s); to a typing call "
                "(spend and lock) %.2f ms\n",
                medianOf(series[7]), spendMet ? "met" : "MISSED", medianOf(series[7]) + medianOf(series[8]));
    std::printf("callgrind instructions, one agent request    %lld\n", agentInstructions);
    std::printf("callgrind instructions, one harbinode run    %lld\n", commandLineInstructions);
    printLoad("at end");
    return commandMet && agentMet && spendMet ? 0 : 1;
}

}  // namespace

int main() {
    try {
        if (std::getenv(kNamespaceFlag) != nullptr) return runInsidePrivateNetwork();
        if (auto reason = sshdUnavailableReason()) throw std::runtime_error(*reason);
        ProcessRequest request;
        request.executable = "/usr/bin/unshare";
        request.arguments = {"--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\"",
                             std::filesystem::read_symlink("/proc/self/exe").string()};
        auto environment = currentEnvironment();
        environment[kNamespaceFlag] = "1";
        request.environment = environment;
        request.stdoutMode = StdoutMode::inherit;
        request.stderrMode = StderrMode::inherit;
        const ProcessResult result = mustRun(request, "unshare");
        return result.exitStatus;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ssh-roundtrip: %s\n", error.what());
        return 2;
    }
}
