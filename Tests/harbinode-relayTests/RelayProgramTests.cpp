// harbinode-relay as a person runs it: the command line, a relay with the owner's own certificate that logs
// each pipe and stops cleanly on SIGTERM, the throwaway CA it makes without one, and what stops it starting.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/TLSServer.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Pattern.hpp"
#include "Support/RelayClients.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinode-relay/RelayProgram.hpp"
#include "harbinode-relayTests/RelayProcess.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::matchesPattern;
using testing::CommandLineProcess;
using testing::folderEntries;
using testing::meetAtRelay;
using testing::OwnCertificate;
using testing::readWholeFile;
using testing::receiveExactly;
using testing::receiveWithin;
using testing::RelayPair;
using testing::ScratchFolder;
using testing::sendText;
using testing::trustedTestAuthority;
using testing::writeWholeFile;

namespace fs = std::filesystem;

std::string program() { return testing::relayProgram(); }

// Runs the program in this process; `whileRunning` sees what it printed so far, and ends the run by returning.
struct InProcessRun {
    int status = -1;
    std::string out;
    std::string err;
    // Set only from the callback, so false after a run means the program returned before it began
    // serving.
    bool started = false;
};
// Two string streams stand in for the program's output, and the callback is where the caller gets
// its turn. With no `whileRunning` the callback returns at once, so a relay that can start does
// so, stops again and leaves its whole output in the result.
InProcessRun runInProcess(const std::vector<std::string>& arguments,
                          const std::function<void(const std::string& out)>& whileRunning = nullptr) {
    InProcessRun run;
    std::ostringstream out;
    std::ostringstream err;
    run.status = runRelayProgram(arguments, out, err, [&] {
        run.started = true;
        if (whileRunning) whileRunning(out.str());
    });
    // Copied after the run has ended, so it also holds what was printed on the way out, such as
    // "stopped"; `whileRunning` sees only the part before that.
    run.out = out.str();
    run.err = err.str();
    return run;
}

// Each bad command line goes through the parser alone and then through the whole program, which
// must answer with status 2 and the usage text. Status 1 is kept for a well-formed command line
// whose relay cannot start.
TEST(RelayProgram, RefusesACommandLineItCannotServe) {
    // 65536 is one past the largest 16-bit port. "84x" begins with digits, so a parser that
    // stopped at the first other character would take it as 84. A certificate and its key are
    // accepted only together, and not beside a folder; a bare "8443" belongs to no option.
    const std::vector<std::vector<std::string>> bad = {
        {"--port"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "84x"},
        {"--address", ""},
        {"--listen", "0.0.0.0"},
        {"--certificate", "chain.pem"},
        {"--key", "key.pem"},
        {"--certificate", "chain.pem", "--key", "key.pem", "--folder", "/tmp"},
        {"8443"},
    };
    for (const auto& arguments : bad) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(parseRelayArguments(arguments), std::nullopt);
        const InProcessRun run = runInProcess(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_FALSE(run.started);
        EXPECT_EQ(run.err, std::string(kRelayUsage) + "\n");
    }

    const auto defaults = parseRelayArguments({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->address, "127.0.0.1");
    EXPECT_EQ(defaults->port, 8443);
    EXPECT_FALSE(defaults->certificateFile || defaults->keyFile || defaults->folder);
    // The options come in a different order from the other tests, and port 0 is accepted as a
    // value rather than taken as missing.
    const auto given = parseRelayArguments({"--key", "k.pem", "--address", "::", "--port", "0", "--certificate", "c.pem"});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->address, "::");
    EXPECT_EQ(given->port, 0);
    EXPECT_EQ(given->certificateFile, "c.pem");
    EXPECT_EQ(given->keyFile, "k.pem");
}

// This one needs a process of its own: a SIGTERM sent to an in-process run would reach the test
// program itself.
TEST(RelayProgram, ServesWithTheOwnersCertificateLogsEachPipeAndStopsOnSIGTERM) {
    OwnCertificate certificate;
    CommandLineProcess relay(program(), {"--port", "0", "--certificate", certificate.chain, "--key", certificate.key},
                             currentEnvironment());
    // Port 0 lets the system choose, so the first printed line is the only place to learn the
    // port, and it has to be complete before it is searched.
    ASSERT_TRUE(relay.waitForOutput("\n")) << relay.err();
    const std::string first = relay.out();
    const auto listening = Pattern("^listening on 127\\.0\\.0\\.1:([0-9]+)\n").search(first);
    ASSERT_TRUE(listening) << first;
    const auto port = static_cast<std::uint16_t>(std::stoi((*listening)[1]));

    // Two pipes, one after the other: bytes both ways, then both ends close.
    auto loop = std::make_shared<AsioNetworkLoop>();
    // All three pipes share this pairing, so their log lines carry the same tag while the pipe
    // number goes on rising.
    const RelayPairing pairing("localhost", port, RelayPairing::newPairID());
    for (int pipe = 1; pipe <= 2; ++pipe) {
        RelayPair pipes = meetAtRelay(pairing, *loop);
        sendText(pipes.coordinator, "hello worker");
        // These 12 bytes, and the 2 of "hi" the other way, are the counts the closing log line
        // must report.
        EXPECT_EQ(receiveExactly(pipes.worker, 12), "hello worker");
        sendText(pipes.worker, "hi");
        EXPECT_EQ(receiveExactly(pipes.coordinator, 2), "hi");
        pipes.coordinator->cancel();
        pipes.worker->cancel();
        // Waiting for the closing line before the next pair meets fixes the order of the log;
        // otherwise "joined pipe 2" could come before "closed pipe 1" and the expected text below
        // would not fit.
        ASSERT_TRUE(relay.waitForOutput("closed pipe " + std::to_string(pipe), 10s)) << relay.out();
    }

    // A third pipe is still open when the relay is told to stop: it is closed and logged, and the relay ends.
    RelayPair open = meetAtRelay(pairing, *loop);
    ASSERT_TRUE(relay.waitForOutput("joined pipe 3", 10s)) << relay.out();
    ::kill(relay.pid(), SIGTERM);
    // Status 0 shows that the relay handled the signal and returned, rather than being ended by
    // it.
    EXPECT_EQ(relay.waitForExit(10s), 0) << relay.out() << relay.err();
    EXPECT_EQ(receiveWithin(open.worker), std::nullopt);

    const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";
    const std::string tag = pairing.pairID().substr(0, 8);
    // "(N)" is a placeholder and not yet a regular expression: `numbered` swaps it for the pipe
    // number first, so for pipe 1 the pattern starts "joined pipe 1 \(pair ".
    std::string joined = "joined pipe (N) \\(pair " + tag + "\\): worker 127\\.0\\.0\\.1:[0-9]+, coordinator 127\\.0\\.0\\.1:[0-9]+\n";
    auto numbered = [&](const std::string& line, int n) { return Pattern("\\(N\\)").replace(line, std::to_string(n)); };
    const std::string closedWithBytes =
        "closed pipe (N) after [0-9]+\\.[0-9] s: 12 bytes to the worker, 2 bytes to the coordinator\n";
    // Only the joined and closed lines carry a time; the two opening lines and "stopped" have
    // none.
    const std::string expected = "listening on 127\\.0\\.0\\.1:" + std::to_string(port) + "\nopen-file limit [^\n]+\n" + time +
                                 numbered(joined, 1) + time + numbered(closedWithBytes, 1) + time + numbered(joined, 2) +
                                 time + numbered(closedWithBytes, 2) + time + numbered(joined, 3) + time +
                                 "closed pipe 3 after [0-9]+\\.[0-9] s: 0 bytes to the worker, 0 bytes to the coordinator\n"
                                 "stopped\n";
    EXPECT_TRUE(matchesPattern(relay.out(), expected)) << relay.out();
    EXPECT_EQ(relay.err(), "");
    // The pair id itself never reaches the log.
    EXPECT_EQ(relay.out().find(pairing.pairID()), std::string::npos);

    // The TLS streams close on the network loop's thread once let go; the process must not end before they have.
    open = {};
    // This pointer would keep the loop alive, so it is let go before the wait, after the streams
    // that ran on it.
    loop.reset();
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(std::chrono::seconds(10)));
}

TEST(RelayProgram, WithoutACertificateMakesAThrowawayCAForLocalhost) {
    ScratchFolder folder;
    std::string tmp = folder.file("tmp");
    // The folder starts out empty, so whatever is found in it after the run was left by the
    // program.
    fs::create_directory(tmp);
    // TMPDIR decides where its own temporary folder goes; this process's copy is read at the call.
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::string caFile;
    const InProcessRun run = runInProcess({"--port", "0"}, [&](const std::string& out) {
        const auto match = Pattern("listening on 127\\.0\\.0\\.1:[0-9]+\nca (.*/relay-ca\\.pem)\nopen-file limit [^\n]+\n").match(out);
        // A failed ASSERT returns from this lambda only, which also ends the run; the checks after
        // the run are still made.
        ASSERT_TRUE(match) << out;
        caFile = (*match)[1];
        // The CA lies in a folder of its own inside TMPDIR, as in tmp/made/relay-ca.pem, hence two
        // steps up to reach tmp.
        EXPECT_EQ(fs::path(caFile).parent_path().parent_path(), fs::path(tmp));
        // Read while the relay still runs, because the file is gone once it has stopped.
        EXPECT_NE(readWholeFile(caFile).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    });
    ::unsetenv("TMPDIR");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("stopped\n")) << run.out;
    // The folder it made for the CA went with it.
    EXPECT_TRUE(folderEntries(tmp).empty());

    // A folder given keeps the CA for the clients that were told to trust it.
    const InProcessRun kept = runInProcess({"--port", "0", "--folder", folder.file("ca")});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_NE(kept.out.find("\nca " + folder.file("ca/relay-ca.pem") + "\n"), std::string::npos) << kept.out;
    EXPECT_TRUE(fs::exists(folder.file("ca/relay-ca.pem")));
}

TEST(RelayProgram, SaysWhyItCannotStart) {
    OwnCertificate certificate;
    // A second valid pair, whose key does not belong to the first chain.
    OwnCertificate other;
    TLSServerOptions listening;
    listening.certificateChainPEM = readWholeFile(certificate.chain);
    listening.privateKeyPEM = readWholeFile(certificate.key);
    // Holds its port until the test ends, so the last case finds it in use.
    TLSServer taken(listening, [](std::shared_ptr<TLSServerStream>) {});
    const std::string takenPort = std::to_string(taken.port());

    // `err` is only the beginning of the expected message; some messages go on with a detail in
    // parentheses that the test leaves open.
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::string unusable = "harbinode-relay: The certificate chain or its private key could not be used. (";
    // Named by mistake, a FIFO or a device is refused at once rather than waited on or read without end.
    const std::string fifo = certificate.folder.file("fifo.pem");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = certificate.folder.file("zero.pem");
    // The link has an ordinary .pem name, so only a look at what it leads to reveals the device.
    fs::create_symlink("/dev/zero", zero);
    // The certificate cases give no port and would listen on 8443, yet the file's message is
    // expected, so the files must be checked before the port is tried. A host name passes the
    // parser and fails only at listening, with status 1, not 2.
    const std::vector<Case> cases = {
        {{"--certificate", certificate.folder.file("missing.pem"), "--key", certificate.key},
         "harbinode-relay: Could not open " + certificate.folder.file("missing.pem") + ": No such file or directory\n"},
        {{"--certificate", fifo, "--key", certificate.key}, "harbinode-relay: " + fifo + " is not a regular file\n"},
        {{"--certificate", certificate.chain, "--key", zero}, "harbinode-relay: " + zero + " is not a regular file\n"},
        {{"--certificate", certificate.chain, "--key", other.key}, unusable},
        {{"--certificate", certificate.key, "--key", certificate.key}, unusable},
        {{"--address", "relay.example.org", "--port", "0", "--certificate", certificate.chain, "--key", certificate.key},
         "harbinode-relay: The address to listen on is not an IP address. (relay.example.org)\n"},
        {{"--port", takenPort, "--certificate", certificate.chain, "--key", certificate.key},
         "harbinode-relay: The TLS server could not listen on that address and port. ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto started = std::chrono::steady_clock::now();
        const InProcessRun run = runInProcess(c.arguments);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.started);
        // Not even the "listening on" line may appear, since whoever starts the relay reads the
        // port from it and takes it as ready.
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    }
}

}  // namespace
}  // namespace harbinode
