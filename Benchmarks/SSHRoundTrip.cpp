// Round trips of one approved observe-panes envelope: through the transport (libssh), through OpenSSH's
// ssh client to the same sshd and forced command, and the agent alone (frame in, frame out, no sshd).
// Built and run by Benchmarks/ssh-roundtrip; needs root (its own sshd and the test account).
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace harbinode;
using namespace harbinode::testing;

namespace {

constexpr int kRounds = 20;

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

std::vector<double> measure(const std::function<void()>& roundTrip) {
    roundTrip();  // warm-up, not counted
    std::vector<double> samples;
    for (int i = 0; i < kRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        roundTrip();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return samples;
}

void print(const char* label, const Summary& s) {
    std::printf("%-34s median %7.1f ms   min %7.1f   max %7.1f   stddev %6.1f   (%d round trips)\n", label, s.median,
                s.minimum, s.maximum, s.deviation, kRounds);
}

void expectCompleted(const TmuxCommandAcknowledgement& ack, const char* where) {
    if (ack.state != TmuxCommandState::completed) throw std::runtime_error(std::string(where) + ": " + ack.message);
}

}  // namespace

int main() {
    try {
        SshdServer server;
        std::string agent = server.installAgent();
        server.writeWorkerFiles();
        auto clientKey = Ed25519PrivateKey::generate();
        server.authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(clientKey.publicKey())), agent + " --forced",
                         "harbinode-mac-a");
        std::string keyFile = server.writeClientKeyFile(clientKey, "client.key");

        auto target = SSHTarget::make(server.host(), server.port(), server.account().name, agent, agent);
        SSHCapabilityTransport transport(target, SSHHostKeyPin::make(server.hostKeyLine()), clientKey,
                                         std::make_shared<LibsshConnector>());
        auto envelopeFor = [&](TmuxOperation operation) {
            return approvedEnvelope(paneCommand("bench", "main", std::move(operation)), "mac-a", kTestWorkerID,
                                    testOwnerApprovalKey());
        };
        expectCompleted(transport.send(envelopeFor(TmuxOperation::ensureSession())), "transport ensure-session");

        auto viaTransport = measure([&] { expectCompleted(transport.send(envelopeFor(TmuxOperation::observePanes())), "transport"); });

        SystemProcessRunner runner;
        auto viaOpenSSH = measure([&] {
            ProcessRequest request;
            request.executable = "/usr/bin/ssh";
            request.arguments = server.sshClientArguments(keyFile, agent + " --stdio-tmux");
            request.stdinMode = StdinMode::data;
            request.stdinData = stringOf(SSHCapabilityFrame().encode(envelopeFor(TmuxOperation::observePanes())));
            // No timeout here: the runner would then poll for the child's exit and add its slice to every sample.
            ProcessResult result = runner.run(request);
            expectCompleted(SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(bytesOf(result.output)), "ssh");
        });

        // The agent alone, on a tmux server of its own.
        ScratchFolder home;
        writeWholeFile(home.file(".harbinode/owner-approval.pub"), base64Encode(testOwnerApprovalKey().publicKey()) + "\n");
        std::string tmuxFolder = home.file("tmux");
        std::filesystem::create_directories(tmuxFolder);
        std::filesystem::permissions(tmuxFolder, std::filesystem::perms::owner_all);
        std::map<std::string, std::string> environment{{"HOME", home.path()},          {"HBN_WORKER_ID", kTestWorkerID},
                                {"TMUX_TMPDIR", tmuxFolder},    {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                {"SHELL", "/bin/sh"},           {"LC_CTYPE", "C.UTF-8"}};
        auto runAgent = [&](TmuxOperation operation) {
            ProcessRequest request;
            request.executable = agent;
            request.arguments = {"--stdio-tmux"};
            request.environment = environment;
            request.stdinMode = StdinMode::data;
            request.stdinData = stringOf(SSHCapabilityFrame().encode(envelopeFor(std::move(operation))));
            // No timeout here: the runner would then poll for the child's exit and add its slice to every sample.
            ProcessResult result = runner.run(request);
            expectCompleted(SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(bytesOf(result.output)), "agent");
        };
        runAgent(TmuxOperation::ensureSession());
        auto agentAlone = measure([&] { runAgent(TmuxOperation::observePanes()); });
        ProcessRequest kill;
        kill.executable = "/usr/bin/tmux";
        kill.arguments = {"kill-server"};
        kill.environment = environment;
        kill.timeout = std::chrono::seconds(10);
        runner.run(kill);

        Summary transportSummary = summarize(viaTransport);
        Summary sshSummary = summarize(viaOpenSSH);
        print("transport (libssh, TCP_NODELAY)", transportSummary);
        print("OpenSSH ssh client", sshSummary);
        print("agent alone (frame in, frame out)", summarize(agentAlone));
        double ratio = transportSummary.median / sshSummary.median;
        std::printf("ratio transport / ssh (medians)    %.2f %s\n", ratio, ratio <= 0.5 ? "(at or under half)" : "(OVER HALF)");
        return ratio <= 0.5 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ssh-roundtrip: %s\n", error.what());
        return 2;
    }
}
