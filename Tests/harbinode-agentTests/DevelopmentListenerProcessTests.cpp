// The agent's development listener as a process: `harbinode-agent [port] --http-development`.
// It listens on every interface, so this test moves itself into a network namespace of its own
// (only the loopback interface, up) and talks to the agent on 127.0.0.1 there.
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Worker/ResourceOpening.hpp"
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "Support/RawSocket.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TmuxServer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::requestReply;
using testing::postRequest;
using testing::RawSocket;
using testing::replyBody;
using testing::statusLine;

// Both programs come from the build folder, so the tests exercise the binaries of this build and
// not whatever an installed PATH would offer.
const std::string kBuiltAgent = std::string(HARBINODE_BINARY_DIR) + "/harbinode-agent";
const std::string kTool = std::string(HARBINODE_BINARY_DIR) + "/harbinode";

// Empty when this process now has a network of its own with the loopback interface up.
std::string enterPrivateNetwork() {
    // Children started later inherit the new namespace, so the agent, the command line tool and
    // the test's own sockets share one private loopback. Creating it needs privileges, and a
    // refusal is returned as text. A fresh namespace starts with its loopback interface down,
    // which is why the ip command follows.
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    ProcessRequest request;
    request.executable = ip;
    request.arguments = {"link", "set", "lo", "up"};
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(10);
    auto result = SystemProcessRunner().run(request);
    if (!result.succeeded()) return "ip link set lo up: " + result.launchError + result.errorOutput;
    return {};
}

// One agent process, killed by its pid when the test ends.
class AgentProcess {
public:
    // Starts the agent with exactly the given arguments and environment, nothing inherited from
    // the test's own variables. Standard input is /dev/null, standard output goes to a pipe that
    // firstLine reads, and standard error stays that of the test.
    AgentProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
        int pipeEnds[2];
        // Close-on-exec keeps the agent from holding the pipe's original descriptors. The copy
        // that adddup2 makes as descriptor 1 does not carry the flag, so that one survives the
        // exec.
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::vector<std::string> argvStore{kBuiltAgent};
        argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
        // The pointers refer into argvStore, so they are taken after its last insertion; growing
        // the vector later could move the strings and leave them dangling. The environment below
        // follows the same order.
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (const auto& [k, v] : environment) envStore.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int error = ::posix_spawn(&pid_, kBuiltAgent.c_str(), &actions, nullptr, argv.data(), envp.data());
        // The parent must also give up its write end here. While it stayed open, read would not
        // report end of file after the agent exits, and firstLine would wait for its whole limit.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the agent: " + std::string(std::strerror(error)));
        }
    }
    // Waiting after the kill means the process is gone and its port free before destruction
    // returns. Tests that start another agent on the same port depend on this.
    ~AgentProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) ::close(output_);
    }

    // The first line on standard output, within the limit.
    std::optional<std::string> firstLine(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        // The deadline is fixed once and the remaining time recomputed for each poll, so output
        // that trickles in without a newline cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            // A poll that times out or is interrupted goes back to the loop head, where the clock
            // decides whether to give up.
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[256];
            ssize_t count = ::read(output_, buffer, sizeof buffer);
            // Zero bytes mean that the agent closed its output, usually by exiting. The caller
            // gets the same empty result as for a timeout, only sooner.
            if (count <= 0) return std::nullopt;
            line.append(buffer, static_cast<std::size_t>(count));
        }
        // Bytes read after the first newline are dropped with the local buffer, so this is meant
        // to be called once per process.
        return line.substr(0, line.find('\n'));
    }

    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
    // second answer also collects the exit status, so later calls get -1 and still report false.
    bool stillRunning() {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

void writeProgram(const std::string& path, const std::string& body) {
    testing::writeWholeFile(path, "#!/bin/sh\n" + body);
    // This replaces the file's mode with 0744. The owner's execute bit is what lets the agent,
    // running as the same user, launch the script by name.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
}

// Every test gets its own scratch folder, tmux server, fake programs and signing key, while the
// network namespace is entered once and shared. The fixed port numbers can be reused because a
// test's agents are local to its body and are killed before the next test starts.
class DevelopmentListenerProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The function-local static runs the namespace change once per process, even if the suite
        // is set up again, and keeps the text alive for the pointer.
        static const std::string failure = enterPrivateNetwork();
        networkFailure = &failure;
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no agent starts listening
        // on the machine's real interfaces when the private network could not be made.
        ASSERT_TRUE(networkFailure->empty()) << *networkFailure;
        ASSERT_TRUE(std::filesystem::exists(kBuiltAgent)) << kBuiltAgent;
        fakes = scratch.file("fakes");
        records = scratch.file("records");
        std::filesystem::create_directories(fakes);
        std::filesystem::create_directories(records);
        // Each fake records its arguments one per line, then a line "--".
        writeProgram(fakes + "/xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + records +
                                              "/xdg-open'\necho -- >> '" + records + "/xdg-open'\n[ -e '" + records +
                                              "/xdg-open.fail' ] && exit 4\nexit 0\n");
        // The call is recorded before the marker files are looked at, so failed launches count
        // too. With terminal.linger present, the script writes its own pid and then execs sleep,
        // which keeps that pid; the number in terminal.pid is therefore the process that TearDown
        // has to kill.
        writeProgram(fakes + "/x-terminal-emulator",
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + records + "/terminal'\necho -- >> '" +
                         records + "/terminal'\n[ -e '" + records + "/terminal.fail' ] && exit 3\nif [ -e '" + records +
                         "/terminal.linger' ]; then echo $$ > '" + records + "/terminal.pid'; exec sleep 30; fi\nexit 0\n");
        // The command line test passes this same key file to the tool, so the tool's signatures
        // match the public key that the agent receives from agentEnvironment.
        signer.emplace(FileApprovalIdentityStore(scratch.file("owner/dev-approval.key")).signer());
    }

    void TearDown() override {
        // A terminal left running on purpose is stopped by its pid.
        auto pidFile = records + "/terminal.pid";
        if (std::filesystem::exists(pidFile)) {
            long pid = std::stol(testing::readWholeFile(pidFile));
            // The guard matters because kill treats 0 and negative numbers as process groups, and
            // 1 is the init process.
            if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    std::map<std::string, std::string> agentEnvironment() const {
        auto environment = tmux.environment();
        // The order decides which program is found: the fakes hide a real xdg-open or terminal,
        // the tmux wrapper comes before the system's tmux, and the system folders still supply sh
        // and the other tools.
        environment["PATH"] = fakes + ":" + tmux.wrapperFolder() + ":/usr/bin:/bin";
        environment["HBN_APPROVAL_PUBLIC_KEY"] = base64Encode(signer->publicKeyRepresentation());
        return environment;
    }

    // Starts the agent and waits for its listening line.
    std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> arguments = {"8787", "--http-development"},
                                             std::uint16_t expectedPort = 8787) {
        auto agent = std::make_unique<AgentProcess>(arguments, agentEnvironment());
        // Waiting for this line keeps the first request from racing the agent's start. The port is
        // passed separately from the arguments because one test leaves it out to check the
        // default.
        auto line = agent->firstLine();
        EXPECT_EQ(line, "harbinode-agent listening on port " + std::to_string(expectedPort) + " (development only)");
        return agent;
    }

    // Signs with the private half of the key whose public half agentEnvironment gives the agent.
    // The ticket belongs to the returned envelope, so a replay test must send the same envelope
    // again and not call this twice.
    TmuxCommandEnvelope signedEnvelope(const TmuxCommand& command) const {
        return issueApprovedEnvelope(command, tmuxCapabilityRequest(command, false), "mac-a", "mac-b", *signer, "tmux-",
                                     nowTimestamp());
    }

    // The payload is "{}" so that the expected "pong" in a reply cannot be a mere echo of the
    // request.
    static std::string pingEvent() {
        NodeEvent event;
        event.id = Uuid::random();
        event.kind = NodeEventKind::ping;
        event.payload = "{}";
        event.talkback = TalkbackSignal::completed;
        event.createdAt = nowTimestamp();
        return writeJson(event.toJson(DateForm::iso8601));
    }

    // Turns a record file back into argument lists. The lines "-e", "/bin/sh", "--" give one call
    // with two arguments. No file means no calls, and lines without a closing "--" are left out.
    // An argument that is itself "--" or holds a line break would be split, so tests avoid such
    // arguments.
    std::vector<std::vector<std::string>> recorded(const std::string& name) const {
        std::vector<std::vector<std::string>> calls;
        if (!std::filesystem::exists(records + "/" + name)) return calls;
        std::istringstream lines(testing::readWholeFile(records + "/" + name));
        std::vector<std::string> call;
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") {
                calls.push_back(call);
                call.clear();
            } else {
                call.push_back(line);
            }
        }
        return calls;
    }

    // Static because SetUpTestSuite runs before any fixture object exists. An empty string behind
    // it means that the network is ready.
    static inline const std::string* networkFailure = nullptr;
    testing::ScratchFolder scratch;
    testing::TmuxServer tmux;
    std::string fakes;
    std::string records;
    // Filled in SetUp; signedEnvelope and agentEnvironment dereference it without a check, so they
    // may be called only after that.
    std::optional<CapabilityApprovalSigner> signer;
};

// Tests compare the whole reply with this text, so the order and spelling of the headers and the
// two-byte body are fixed as well as the status.
std::string reply400() {
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
           "close\r\n\r\n{}";
}

// One agent serves all the requests below, so a malformed one that stopped or blocked it would
// also make the later ones fail.
TEST_F(DevelopmentListenerProcess, ReadsRequestsByTheHeaderRules) {
    auto agent = startAgent({"--http-development"}, 8787);  // the default port
    const std::uint16_t port = 8787;
    const std::string ping = pingEvent();
    const std::string length = std::to_string(ping.size());
    // Returns the faulty reply as text instead of asserting, so a failed comparison with "pong"
    // prints what the agent really sent.
    auto pongOf = [](const std::optional<std::string>& reply) {
        if (!reply || statusLine(*reply) != "HTTP/1.1 200 OK") return std::string("(no 200: ") + reply.value_or("none") + ")";
        return NodeEvent::fromJson(parseJson(replyBody(*reply)), DateForm::iso8601).payload;
    };

    // A header split over several writes.
    {
        auto socket = RawSocket::connect(port);
        const std::string request = postRequest("/", ping);
        // Pieces of five bytes cut through header names and the body, and the pauses make it
        // likely that they arrive as separate reads. The agent has to gather input until the
        // header and the announced body are complete.
        for (std::size_t i = 0; i < request.size(); i += 5) {
            ASSERT_TRUE(socket.send(request.substr(i, 5)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(pongOf(socket.readToEnd()), "pong");
    }
    // Nearly all cases carry the same valid ping, so the outcome depends on the header alone. A
    // length of 3 cuts the JSON short and must give 400, which shows that the first of two lengths
    // counts. Bytes past the announced length are ignored. "/tmux?x" is not taken as the tmux
    // route, so its ping is answered like one sent to "/".
    struct Case {
        const char* name;
        std::string request;
        std::string expected;  // "pong", or the whole 400 reply
    };
    // The numeric cases sit at different borders: 4194305 is 4 * 1024 * 1024 + 1, one byte over 4
    // MiB; 9223372036854775807 is the largest signed 64-bit value, where adding the header size
    // would overflow; the thirty-digit number does not fit 64 bits at all.
    const Case cases[] = {
        {"GET like POST", postRequest("/", ping, "GET"), "pong"},
        {"lower case, no blank", "POST / HTTP/1.1\r\ncontent-length:" + length + "\r\n\r\n" + ping, "pong"},
        {"blank before colon", "POST / HTTP/1.1\r\nContent-Length :" + length + "\r\n\r\n" + ping, reply400()},
        {"first of two lengths", "POST / HTTP/1.1\r\nContent-Length: " + length + "\r\nContent-Length: 3\r\n\r\n" + ping,
         "pong"},
        {"first of two lengths, short", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: " + length +
                                            "\r\n\r\n" + ping,
         reply400()},
        {"extra bytes after the body", postRequest("/", ping) + "GET /tmux HTTP/1.1\r\n\r\n{garbage", "pong"},
        {"one-word request line", "POST\r\nContent-Length: " + length + "\r\n\r\n" + ping, "pong"},
        {"one-word request line, no event", "POST\r\nContent-Length: 2\r\n\r\n{}", reply400()},
        {"query string is an event", postRequest("/tmux?x", ping), "pong"},
        {"line breaks of other kinds", "POST /\vHost: x\fContent-Length: " + length + "\r\n\r\n" + ping, "pong"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n" + ping, reply400()},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n" + ping, reply400()},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 123456789012345678901234567890\r\n\r\n" + ping,
         reply400()},
        {"over the size limit", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n" + ping, reply400()},
        {"no length", "POST / HTTP/1.1\r\n\r\n" + ping, reply400()},
    };
    for (const auto& c : cases) {
        // Reading to the end proves the agent closed the connection after its reply.
        auto reply = requestReply(port, c.request);
        ASSERT_TRUE(reply) << c.name << ": no reply, or the connection stayed open";
        if (c.expected == "pong") {
            EXPECT_EQ(pongOf(reply), "pong") << c.name;
        } else {
            EXPECT_EQ(*reply, c.expected) << c.name;
        }
    }

    // An oversized request is answered 400 and closed.
    {
        // Here the size is exceeded inside the header, with no blank line and no length sent, so
        // the limit has to apply to the bytes gathered so far. The result of send is ignored
        // because the agent may answer and close before taking them all.
        auto socket = RawSocket::connect(port);
        socket.send("POST / HTTP/1.1\r\nX-Padding: " + std::string(4 * 1024 * 1024 + 1000, 'p'));
        EXPECT_EQ(socket.readToEnd(), reply400());
    }
    // A peer that stops before the request is whole gets no reply.
    {
        auto socket = RawSocket::connect(port);
        // The header announces the full ping but only ten bytes of it follow, so the end of
        // sending is what tells the agent that the rest will not come.
        socket.send("POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + ping.substr(0, 10));
        socket.finishSending();
        EXPECT_TRUE(socket.closedWithoutReply());
    }
    EXPECT_TRUE(agent->stillRunning());
}

TEST_F(DevelopmentListenerProcess, RunsASignedEnvelopeOnceInRealTmux) {
    tmux.startSession("build");
    // The pane's shell must be in the foreground before keys are sent to it. The "=" signs make
    // tmux match the session and window names exactly, not by prefix.
    ASSERT_TRUE(tmux.waitForCommand("=build:=main.0", {"sh"}));
    auto agent = startAgent();
    // The typed command holds "ran%sok" and "-via-listener-" apart, and printf joins them into
    // "ran-via-listener-ok". That text therefore appears on the screen through execution and not
    // through the echo of the typed line, which makes the count at the end reliable.
    TmuxCommand command(TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(0), std::nullopt),
                        TmuxOperation::send("printf 'ran%sok\\n' -via-listener-"));

    const auto envelope = signedEnvelope(command);
    // Serialized once, so the three requests below carry the same bytes and the same ticket. The
    // first goes out as GET, since the route is expected not to depend on the method.
    const std::string body = writeJson(envelope.toJson(DateForm::iso8601));

    auto reply = requestReply(8787, postRequest("/tmux", body, "GET"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(statusLine(*reply), "HTTP/1.1 200 OK") << *reply;
    auto first = TmuxCommandAcknowledgement::fromJson(parseJson(replyBody(*reply)), DateForm::iso8601);
    EXPECT_EQ(first.state, TmuxCommandState::accepted) << first.message;
    ASSERT_TRUE(tmux.waitForText("=build:=main.0", "ran-via-listener-ok"));
    ASSERT_TRUE(tmux.waitForCommand("=build:=main.0", {"sh"}));

    // The same envelope again on the same listener: its ticket is spent.
    reply = requestReply(8787, postRequest("/tmux", body));
    ASSERT_TRUE(reply);
    ASSERT_EQ(statusLine(*reply), "HTTP/1.1 200 OK");
    // A refused command still arrives with status 200; the refusal is in the acknowledgement's
    // state, so both have to be checked.
    auto second = TmuxCommandAcknowledgement::fromJson(parseJson(replyBody(*reply)), DateForm::iso8601);
    EXPECT_EQ(second.state, TmuxCommandState::blocked) << second.message;

    // And on a listener started afresh, with a ledger of its own: the worker's record knows the ticket.
    agent.reset();
    // The old agent had to be destroyed first, because it held port 8787. The new one gets the
    // same HOME, which is how the record of spent tickets outlives the restart.
    agent = startAgent();
    reply = requestReply(8787, postRequest("/tmux", body));
    ASSERT_TRUE(reply);
    ASSERT_EQ(statusLine(*reply), "HTTP/1.1 200 OK");
    auto third = TmuxCommandAcknowledgement::fromJson(parseJson(replyBody(*reply)), DateForm::iso8601);
    EXPECT_EQ(third.message, "Capability approval ticket rejected: alreadyConsumed.");
    const std::string record = testing::readWholeFile(tmux.environment().at("HOME") + "/.harbinode/spent-approvals");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // file begins with the ticket's id in upper case followed by a space.
    EXPECT_EQ(record.rfind(envelope.signedApproval->approval.id.upperString() + " ", 0), 0u) << record;
    // There is nothing to wait for when a command should not run, so a replayed one gets this long
    // to show itself before the screen is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string screen = tmux.capture("=build:=main.0");
    std::size_t runs = 0;
    for (auto at = screen.find("ran-via-listener-ok"); at != std::string::npos;
         at = screen.find("ran-via-listener-ok", at + 1)) {
        ++runs;
    }
    EXPECT_EQ(runs, 1u) << screen;
}

TEST_F(DevelopmentListenerProcess, CommandLineEnvelopeChangesARealPane) {
    // An unbuilt tool counts as a failure, not a skip, so this path cannot silently go untested.
    if (!std::filesystem::exists(kTool)) GTEST_FAIL() << "missing " << kTool;
    tmux.startSession("build");
    ASSERT_TRUE(tmux.waitForCommand("=build:=main.0", {"sh"}));
    auto agent = startAgent();
    ProcessRequest request;
    request.executable = kTool;
    // The tool builds, signs and posts the envelope itself, using the key file made in SetUp. The
    // text again splits the expected word around "%s", so finding "cli-and-listener-ok" in the
    // pane proves that the shell ran it.
    request.arguments = {"tmux-envelope", "--endpoint", "http://127.0.0.1:8787/tmux", "--approved",
                         "--source", "mac-a", "--target", "mac-b", "--session", "build", "--window", "main",
                         "--pane-index", "0", "--operation", "send", "--text", "printf 'cli%sok\\n' -and-listener-",
                         "--key-file", scratch.file("owner/dev-approval.key")};
    request.environment = agentEnvironment();
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(30);
    auto result = SystemProcessRunner().run(request);
    EXPECT_TRUE(result.succeeded()) << result.output << result.errorOutput;
    EXPECT_EQ(result.output.rfind("accepted: ", 0), 0u) << result.output;
    EXPECT_TRUE(tmux.waitForText("=build:=main.0", "cli-and-listener-ok"));
}

TEST_F(DevelopmentListenerProcess, OpensResourcesWithTheDesktopOpener) {
    auto agent = startAgent();
    auto open = [&](const std::string& body) {
        auto reply = requestReply(8787, postRequest("/resource-open", body));
        EXPECT_TRUE(reply && statusLine(*reply) == "HTTP/1.1 200 OK") << reply.value_or("no reply");
        // Receipts are read with DateForm::number, unlike the replies of the other routes in these
        // tests, which use ISO 8601 dates. Without a reply, "{}" is parsed in its place after the
        // failure has been noted.
        return ResourceOpenReceipt::fromJson(parseJson(reply ? replyBody(*reply) : "{}"), DateForm::number);
    };
    // The escaped slashes are plain slashes once the JSON is decoded. The recorded call must hold
    // the URL as one argument with "?" and "&" intact, which shows that no shell split it.
    auto receipt = open(R"({"url":"https:\/\/example.com\/a?b=1&c=-d","ownerApproved":true})");
    EXPECT_TRUE(receipt.opened);
    EXPECT_EQ(receipt.message, "Opened by macOS.");
    EXPECT_EQ(recorded("xdg-open"), (std::vector<std::vector<std::string>>{{"https://example.com/a?b=1&c=-d"}}));

    // Leaving ownerApproved out must count as not approved, and the opener's call count stays at
    // one.
    receipt = open(R"({"url":"https:\/\/example.com"})");
    EXPECT_FALSE(receipt.opened);
    EXPECT_EQ(receipt.message, "Owner approval is required before opening this resource.");
    EXPECT_EQ(recorded("xdg-open").size(), 1u);

    // The marker makes the fake exit with 4 after recording, so the count rises to two although
    // the receipt says that nothing was opened.
    testing::writeWholeFile(records + "/xdg-open.fail", "");
    receipt = open(R"({"url":"http:\/\/example.org","ownerApproved":true})");
    EXPECT_FALSE(receipt.opened);
    EXPECT_EQ(receipt.message, "macOS could not open the requested resource.");
    EXPECT_EQ(recorded("xdg-open").size(), 2u);

    // A file URL is refused with a 400 even though the owner approved it, and the unchanged count
    // shows that the opener was not started.
    auto refused = requestReply(8787, postRequest("/resource-open", R"({"url":"file:\/\/\/etc\/passwd","ownerApproved":true})"));
    EXPECT_EQ(refused, reply400());
    EXPECT_EQ(recorded("xdg-open").size(), 2u);
}

TEST_F(DevelopmentListenerProcess, OpensATerminalAttachedToTheSession) {
    auto agent = startAgent();
    const std::string approved =
        R"({"surface":"iterm2","pane":{"session":{"value":"build"},"window":{"value":"main"}},)"
        R"("requiresOwnerApproval":true,"approved":true})";
    auto openTerminal = [&](const std::string& body) {
        auto reply = requestReply(8787, postRequest("/terminal", body));
        EXPECT_TRUE(reply && statusLine(*reply) == "HTTP/1.1 200 OK") << reply.value_or("no reply");
        return TerminalSurfaceAcknowledgement::fromJson(parseJson(reply ? replyBody(*reply) : "{}"),
                                                        DateForm::iso8601);
    };
    // The terminal must run a shell command that execs tmux, with each word in single quotes. The
    // PATH set there holds the wrapper folder and the system folders but not the fakes folder that
    // leads the agent's own PATH.
    const std::vector<std::string> expectedCall = {
        "-e", "/bin/sh", "-c",
        "exec env 'PATH=" + tmux.wrapperFolder() + ":/usr/bin:/bin' '" + tmux.wrapper() +
            "' 'attach-session' '-t' 'build'"};

    auto ack = openTerminal(approved);
    EXPECT_EQ(ack.state, TmuxCommandState::completed);
    EXPECT_EQ(ack.message, "iTerm2 opened for the named tmux target.");
    EXPECT_EQ(recorded("terminal"), (std::vector<std::vector<std::string>>{expectedCall}));

    // A terminal whose window stays open: the reply does not wait for it.
    testing::writeWholeFile(records + "/terminal.linger", "");
    // The fake now turns into a 30 second sleep. A reply that waited for it would miss the 10
    // second bound by far, while a slow machine still has room.
    const auto started = std::chrono::steady_clock::now();
    ack = openTerminal(approved);
    EXPECT_EQ(ack.state, TmuxCommandState::completed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::filesystem::remove(records + "/terminal.linger");

    testing::writeWholeFile(records + "/terminal.fail", "");
    ack = openTerminal(approved);
    EXPECT_EQ(ack.state, TmuxCommandState::failed);
    EXPECT_EQ(ack.message, "macOS denied the iTerm2 automation request.");

    // With the program gone the launch itself fails, and this must be reported differently from a
    // terminal that started and exited with an error.
    std::filesystem::remove(fakes + "/x-terminal-emulator");
    ack = openTerminal(approved);
    EXPECT_EQ(ack.state, TmuxCommandState::failed);
    EXPECT_EQ(ack.message, "Could not create the iTerm2 Apple Events request.");

    ack = openTerminal(R"({"surface":"iterm2","pane":{"session":{"value":"build"},"window":{"value":"main"}},)"
                       R"("requiresOwnerApproval":true,"approved":false})");
    EXPECT_EQ(ack.state, TmuxCommandState::blocked);
    EXPECT_EQ(ack.message, "Owner approval is required.");
    // The three calls are the plain, the lingering and the failing launch. Neither the removed
    // program nor the unapproved request adds one.
    EXPECT_EQ(recorded("terminal").size(), 3u);
}

TEST_F(DevelopmentListenerProcess, EventsUpdateTheTransferLedger) {
    auto agent = startAgent();
    const std::string ledgerFile = tmux.home() + "/.harbinode/transfers.json";
    // The record is sent as dispatched and expected back as succeeded, so the change of status
    // must come from the agent's handling of the work-completed event.
    TransferRecord record(Uuid::random(), "transfer-42", std::nullopt, "mac-a", WorkRole::productManager, "mac-b",
                          WorkRole::builder, "swift-build-test", "build and test", TransferStatus::dispatched, 1,
                          true, std::nullopt, nowTimestamp(), nowTimestamp());
    // Each call makes a new event id but keeps the record's transfer id, so a repeat looks like a
    // new event about the same transfer.
    auto workCompleted = [&](const std::string& payload) {
        NodeEvent event;
        event.id = Uuid::random();
        event.kind = NodeEventKind::workCompleted;
        event.payload = payload;
        event.transferID = record.id();
        event.createdAt = nowTimestamp();
        auto reply = requestReply(8787, postRequest("/events", writeJson(event.toJson(DateForm::iso8601))));
        EXPECT_TRUE(reply && statusLine(*reply) == "HTTP/1.1 200 OK") << reply.value_or("no reply");
        auto ack = NodeEvent::fromJson(parseJson(reply ? replyBody(*reply) : "{}"), DateForm::iso8601);
        EXPECT_EQ(ack.payload, "received:work-completed");
        EXPECT_EQ(ack.transferID, record.id());
    };

    auto ping = requestReply(8787, postRequest("/", pingEvent()));
    ASSERT_TRUE(ping);
    EXPECT_EQ(NodeEvent::fromJson(parseJson(replyBody(*ping)), DateForm::iso8601).payload, "pong");

    // The second round reports the same transfer again; the ledger must still hold one entry, not
    // two.
    for (int round = 0; round < 2; ++round) {
        workCompleted(writeJson(record.toJson(DateForm::iso8601)));
        auto stored = parseJson(testing::readWholeFile(ledgerFile));
        ASSERT_EQ(stored.size(), 1u) << round;
        auto read = TransferRecord::fromJson(stored[0], DateForm::iso8601);
        EXPECT_EQ(read.idempotencyKey(), "transfer-42");
        EXPECT_EQ(read.status(), TransferStatus::succeeded);
    }
    // A payload that cannot be parsed is still acknowledged, but the ledger must stay byte for
    // byte as it was.
    const std::string before = testing::readWholeFile(ledgerFile);
    workCompleted("this is not JSON");
    EXPECT_EQ(testing::readWholeFile(ledgerFile), before);
}

TEST_F(DevelopmentListenerProcess, ALedgerThatIsNotARegularFileIsMovedAsideAndServingGoesOn) {
    const std::string data = tmux.home() + "/.harbinode";
    std::filesystem::create_directories(data);
    const std::string ledgerFile = data + "/transfers.json";
    TransferRecord record(Uuid::random(), "transfer-7", std::nullopt, "mac-a", WorkRole::productManager, "mac-b",
                          WorkRole::builder, "swift-build-test", "build and test", TransferStatus::dispatched, 1,
                          true, std::nullopt, nowTimestamp(), nowTimestamp());
    // Both kinds would trap a plain read: opening a fifo for reading waits for a writer, and
    // /dev/zero has no end. The one second limits below turn such a hang into a failure.
    for (const std::string kind : {"fifo", "link to /dev/zero"}) {
        // Clears what the previous round left, including the renamed entry, so the count of one
        // below holds. Removing a symbolic link deletes the link and leaves /dev/zero alone.
        for (const auto& entry : std::filesystem::directory_iterator(data)) std::filesystem::remove(entry.path());
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(ledgerFile.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", ledgerFile);
        }
        const auto started = std::chrono::steady_clock::now();
        // Built directly and not through startAgent, whose wait of 15 seconds would hide a slow
        // start. Being local to the loop body, the agent is gone before the next round uses the
        // port.
        AgentProcess agent({"--http-development"}, agentEnvironment());
        EXPECT_EQ(agent.firstLine(std::chrono::seconds(1)), "harbinode-agent listening on port 8787 (development only)")
            << kind;
        auto ping = requestReply(8787, postRequest("/", pingEvent()));
        ASSERT_TRUE(ping) << kind;
        EXPECT_EQ(NodeEvent::fromJson(parseJson(replyBody(*ping)), DateForm::iso8601).payload, "pong");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << kind;

        // What lay there was renamed aside as it is, not read.
        const auto entries = testing::folderEntries(data);
        ASSERT_EQ(entries.size(), 1u) << kind;
        EXPECT_TRUE(entries[0].starts_with("transfers.json.unreadable-")) << entries[0];
        struct stat aside {};
        // lstat looks at the entry itself. stat would follow the link and describe /dev/zero, a
        // character device, so the link check would fail.
        ASSERT_EQ(::lstat((data + "/" + entries[0]).c_str(), &aside), 0);
        EXPECT_EQ(kind == "fifo" ? S_ISFIFO(aside.st_mode) : S_ISLNK(aside.st_mode), true) << kind;

        // The next finished transfer starts a fresh ledger file.
        NodeEvent event;
        event.id = Uuid::random();
        event.kind = NodeEventKind::workCompleted;
        event.payload = writeJson(record.toJson(DateForm::iso8601));
        event.createdAt = nowTimestamp();
        ASSERT_TRUE(requestReply(8787, postRequest("/events", writeJson(event.toJson(DateForm::iso8601)))));
        auto stored = parseJson(testing::readWholeFile(ledgerFile));
        ASSERT_EQ(stored.size(), 1u) << kind;
        EXPECT_EQ(TransferRecord::fromJson(stored[0], DateForm::iso8601).status(), TransferStatus::succeeded);
    }
}

TEST_F(DevelopmentListenerProcess, PortTakenEndsWithAFailure) {
    auto first = startAgent({"9100", "--http-development"}, 9100);
    // startAgent would expect the listening line, which must not appear here. The first agent
    // already holds port 9100, so the second should close its output without printing a line.
    AgentProcess second({"9100", "--http-development"}, agentEnvironment());
    EXPECT_FALSE(second.firstLine(std::chrono::seconds(10)).has_value());
    // It ends by itself, with a non-zero status.
    for (int i = 0; i < 100 && second.stillRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second.stillRunning());
    // The failed start must not disturb the agent that already owns the port.
    EXPECT_TRUE(first->stillRunning());
}

}  // namespace
}  // namespace harbinode
