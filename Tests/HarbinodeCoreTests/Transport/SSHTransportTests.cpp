// The SSH transport against a real OpenSSH server on a loopback port, with small forced-command scripts
// standing in for the agent, plus the transport's ordering rules against a scripted fake connection.
#include "HarbinodeCore/Fleet/NodeLoadReport.hpp"
#include "HarbinodeCore/Transport/FailureCause.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/SshdServer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::connectionInHandshake;
using testing::RawSocket;
using testing::SshdServer;
using testing::sshdUnavailableReason;
using testing::unusedLoopbackPort;
using Kind = SSHCapabilityTransportError::Kind;

// Gives the kind of the transport error, or nullopt when the call returned. Other exception types
// pass through to the test framework, so a connection or JSON error cannot be mistaken for
// success.
template <class Call>
std::optional<Kind> transportErrorOf(Call&& call) {
    try {
        call();
    } catch (const SSHCapabilityTransportError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// For /proc/self/fd the descriptor that the iterator itself holds open is listed too. It appears
// in each such count alike, so two counts can still be compared.
std::size_t countEntries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

class SSHTransportTest : public ::testing::Test {
protected:
    // One server is shared by the tests of this fixture, and scripts and authorized keys pile up
    // on it. If sshd is unavailable, server_ stays null and SetUp deals with the reason.
    static void SetUpTestSuite() {
        if (auto reason = sshdUnavailableReason()) return;
        server_ = new SshdServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // This has to come before the null check: without sshd, server_ is null by design, and the
        // assertion would report a missing program as a broken fixture.
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        ASSERT_NE(server_, nullptr);
    }

    // A fresh client key allowed to run only `script` (body of a /bin/sh script).
    SSHCapabilityTransport transportRunning(const std::string& body, double responseTimeout = 30,
                                               std::optional<std::string> pin = std::nullopt) {
        // The counter is static because the server outlives a single test: forced-1.sh,
        // forced-2.sh and so on keep one transport's script from overwriting another's.
        static int counter = 0;
        std::string script = server_->writeScript("forced-" + std::to_string(++counter) + ".sh", body);
        Ed25519PrivateKey key = Ed25519PrivateKey::generate();
        server_->authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())), script);
        return transportWith(key, responseTimeout, pin);
    }

    // Does not authorize the key, so a test can call it directly with a key the server has never
    // seen. Without a pin it uses the server's real host key; passing another line provokes a
    // mismatch.
    SSHCapabilityTransport transportWith(const Ed25519PrivateKey& key, double responseTimeout = 30,
                                            std::optional<std::string> pin = std::nullopt) {
        auto target = SSHTarget::make(server_->host(), server_->port(), server_->account().name, kProgram, kProgram);
        return SSHCapabilityTransport(target, SSHHostKeyPin::make(pin.value_or(server_->hostKeyLine())), key,
                                      std::make_shared<LibsshConnector>(), kSSHFrameMaximumPayloadBytes,
                                      responseTimeout);
    }

    static constexpr const char* kProgram = "/opt/harbinode/harbinode-agent";
    static SshdServer* server_;
};

SshdServer* SSHTransportTest::server_ = nullptr;

TEST_F(SSHTransportTest, WritesTheRequestAfterExecAndReturnsStandardOutputOnly) {
    // The request reaches the program's standard input whole and ends there (cat exits at end of file);
    // a megabyte of standard error neither stalls the channel nor joins the reply.
    auto transport = transportRunning("head -c 1000000 /dev/zero >&2\ncat");
    // The request is 200003 bytes, below the reply cap of 300000, so the echo fits. In the script
    // head runs before cat, so nothing reads the request until the megabyte of standard error has
    // been taken.
    Bytes request = bytesOf(std::string(200000, 'r') + "end");
    EXPECT_EQ(transport.exec({"--stdio-tmux", request, 300000, 20}), request);
}

TEST_F(SSHTransportTest, ExecutesTheWorkerProgramWithTheArgument) {
    // sshd runs the forced script instead of the command the client asked for and leaves that
    // command in SSH_ORIGINAL_COMMAND, so the script can echo back exactly what was requested.
    auto transport = transportRunning(R"(printf '%s' "$SSH_ORIGINAL_COMMAND")");
    EXPECT_EQ(stringOf(transport.exec({"--load-report", {}, 4096, 20})), std::string(kProgram) + " --load-report");
}

TEST_F(SSHTransportTest, ReplyCapIsInclusive) {
    auto transport = transportRunning("head -c 4096 /dev/zero");
    // The same 4096-byte reply is measured against two caps: equal to the cap it is returned
    // whole, one byte over it is an error and not a shortened reply.
    EXPECT_EQ(transport.exec({"--load-report", {}, 4096, 20}).size(), 4096u);
    EXPECT_EQ(transportErrorOf([&] { transport.exec({"--load-report", {}, 4095, 20}); }), Kind::payloadTooLarge);
}

TEST_F(SSHTransportTest, SilentFailureOfTheWorkerIsJudgedByTheReply) {
    auto transport = transportRunning("echo 'something broke' >&2\nexit 1");
    // Neither exit status 1 nor text on standard error makes exec throw; it returns the empty
    // reply and leaves the judgement to its caller.
    EXPECT_TRUE(transport.exec({"--stdio-tmux", bytesOf("frame"), 100, 20}).empty());
    // The program is gone before a large request is written: the reply still decides, not the write.
    for (int i = 0; i < 3; ++i) {
        // The request is 1 MiB, and the script may exit before or during the write. That race can
        // fall differently on each run, hence the repeats.
        EXPECT_TRUE(transport.exec({"--stdio-tmux", Bytes(1 << 20, 'x'), 100, 20}).empty());
    }
    // The two callers judge the same empty reply differently: uploadArchive misses its
    // confirmation and reports invalidTarget, while loadReport fails to parse an empty text as
    // JSON.
    EXPECT_EQ(transportErrorOf([&] {
                  transport.uploadArchive(bytesOf("tar"), "/home/someone/.harbinode/snapshots/app-" + std::string(40, 'a'));
              }),
              Kind::invalidTarget);
    EXPECT_THROW(transport.loadReport(), JsonDecodeError);
}

// A worker that answers nothing is quoted by the first line it wrote to standard error (bounded, one visible
// line), whatever it wrote before or after it; what to check then names the program its key ran.
TEST_F(SSHTransportTest, NoAnswerQuotesTheFirstLineTheWorkerWroteToStandardError) {
    const std::string folder = "/home/someone/.harbinode/snapshots/app-" + std::string(40, 'a');
    const std::string where = server_->host() + ":" + std::to_string(server_->port());
    // Shared by the cases that quote a line. The last case has nothing to quote and expects a
    // shorter hint, without the part about the forced command, so it spells out its own text.
    const std::string check = std::string(" Check that ") + kProgram +
                              " is installed there as the agent its key runs (the forced command in its "
                              "authorized_keys) and that ";
    struct Case {
        const char* name;
        std::string script;
        std::function<void(const SSHCapabilityTransport&)> call;
        std::string text;
    };
    // A full stop follows the quotation only if the quoted line does not end with one: compare
    // "requests." with "not found". In the long case 8 characters precede 300 zeros; 232 zeros are
    // kept, 240 characters in all, then an ellipsis. The escape character counts as one of the 240
    // but is shown as visible text.
    const std::vector<Case> cases = {
        {"the agent's refusal", "echo 'harbinode-agent: this key may only run Harbinode requests.' >&2\nexit 2",
         [&](const SSHCapabilityTransport& t) { t.uploadArchive(bytesOf("tar"), folder); },
         where + " did not take the snapshot into " + folder + ": its agent answered nothing; it wrote \u201Charbinode-"
             "agent: this key may only run Harbinode requests.\u201D" + check + "the pairing allows swift-build-test."},
        {"blank lines first, more lines after, no full stop",
         "printf '\\n\\nsh: 1: /opt/harbinode/harbinode-agent: not found\\nsecond line\\n' >&2\nexit 127",
         [](const SSHCapabilityTransport& t) { t.loadReport(); },
         where + "'s agent answered no load report; it wrote \u201Csh: 1: /opt/harbinode/harbinode-agent: not "
                 "found\u201D." + check + "the worker's pairing files are in place."},
        {"control characters and a long line", "printf 'bad\\033[2J %0300d\\n' 0 >&2\nexit 1",
         [](const SSHCapabilityTransport& t) { t.loadReport(); },
         where + "'s agent answered no load report; it wrote \u201Cbad\\x1b[2J " + std::string(232, '0') + "\u2026\u201D." +
             check + "the worker's pairing files are in place."},
        {"nothing on standard error", "exit 1", [](const SSHCapabilityTransport& t) { t.loadReport(); },
         where + "'s agent answered no load report. Check that " + kProgram +
             " is installed there and that the worker's pairing files are in place."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto transport = transportRunning(c.script);
        try {
            c.call(transport);
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL
            // would return from the test here.
            ADD_FAILURE() << "the call went through";
        } catch (const std::exception& error) {
            // The exception type depends on the call, upload or load report, so the handler takes
            // the common base and compares only the message.
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

TEST_F(SSHTransportTest, UploadAcceptsOkOnlyAfterTrimming) {
    const std::string folder = "/home/someone/.harbinode/snapshots/app-" + std::string(40, '0');
    struct Case {
        const char* reply;
        bool accepted;
    };
    // The doubled backslash reaches the shell as \n, which printf turns into a newline. "okay"
    // begins with "ok" and "OK" differs only in case, so neither a prefix match nor a case-blind
    // comparison would pass.
    for (const Case& c : {Case{"ok\\n", true}, Case{"  ok  ", true}, Case{"OK\\n", false}, Case{"okay", false}}) {
        // The script reads the whole archive before it answers, so the upload is not cut short by
        // a program that exits early.
        auto transport = transportRunning(std::string("cat >/dev/null\nprintf '") + c.reply + "'");
        auto error = transportErrorOf([&] { transport.uploadArchive(bytesOf("archive"), folder); });
        EXPECT_EQ(error.has_value(), !c.accepted) << c.reply;
    }
}

TEST_F(SSHTransportTest, UploadOutsideTheSnapshotRuleNeverConnects) {
    // Nothing listens on this target: a connection attempt would fail with a connection error instead.
    auto key = Ed25519PrivateKey::generate();
    auto target = SSHTarget::make("127.0.0.1", 1, "someone", kProgram, kProgram);
    SSHCapabilityTransport transport(target, SSHHostKeyPin::make(server_->hostKeyLine()), key,
                                     std::make_shared<LibsshConnector>());
    // Each folder breaks the rule in one way: a home that is not under /home, upper-case letters
    // in the 40-character suffix, and a well-formed folder with a further argument behind it.
    for (std::string folder : {"/root/.harbinode/snapshots/app-" + std::string(40, 'a'),
                               "/home/someone/.harbinode/snapshots/app-" + std::string(40, 'A'),
                               "/home/someone/.harbinode/snapshots/app-" + std::string(40, 'a') + " --stdio-tmux"}) {
        EXPECT_EQ(transportErrorOf([&] { transport.uploadArchive({}, folder); }), Kind::invalidTarget) << folder;
    }
}

TEST_F(SSHTransportTest, SleepingWorkerHitsTheResponseTimeout) {
    auto transport = transportRunning("exec sleep 5");
    auto started = std::chrono::steady_clock::now();
    // The limit of 0.5 seconds in the request applies here, not the transport's default of 30.
    EXPECT_EQ(transportErrorOf([&] { transport.exec({"--stdio-tmux", {}, 100, 0.5}); }), Kind::timedOut);
    // The worker sleeps for 5 seconds, so returning earlier shows that the call gave up on its own
    // and did not wait for the program to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Zero means that the time is already up, not that there is no limit.
    EXPECT_EQ(transportErrorOf([&] { transport.exec({"--stdio-tmux", {}, 100, 0}); }), Kind::timedOut);
}

TEST_F(SSHTransportTest, WrongHostKeyIsUntrustedHost) {
    // The pin is a well-formed key line, just not this server's. The client key is authorized and
    // the script would answer, so only the host key can be the reason for the failure.
    auto transport = transportRunning("printf ok", 30, server_->otherHostKeyLine());
    EXPECT_EQ(transportErrorOf([&] { transport.exec({"--load-report", {}, 100, 20}); }), Kind::untrustedHost);
}

TEST_F(SSHTransportTest, ServerWithoutAKeyOfThePinnedTypeIsUntrustedHost) {
    // Only the pinned key's type is negotiated; a worker that now holds only an RSA host key presents
    // another key all the same.
    SshdServer::Options options;
    options.hostKeyType = "rsa";
    SshdServer rsaServer(options);
    auto target = SSHTarget::make(rsaServer.host(), rsaServer.port(), rsaServer.account().name, kProgram, kProgram);
    // The pin belongs to the shared server, and the new client key is not authorized on the RSA
    // one. Getting untrustedHost and not an authentication failure shows that the host is refused
    // first.
    SSHCapabilityTransport transport(target, SSHHostKeyPin::make(server_->hostKeyLine()), Ed25519PrivateKey::generate(),
                                     std::make_shared<LibsshConnector>());
    EXPECT_EQ(transportErrorOf([&] { transport.exec({"--load-report", {}, 100, 20}); }), Kind::untrustedHost);
}

TEST_F(SSHTransportTest, UnauthorizedKeyFailsAuthentication) {
    // The key is never passed to authorize. The pin is the right one, so the call gets past the
    // host check and fails on the client key.
    auto transport = transportWith(Ed25519PrivateKey::generate());
    try {
        transport.exec({"--load-report", {}, 100, 20});
        FAIL() << "an unknown key was accepted";
    } catch (const SSHClientError& error) {
        EXPECT_EQ(error.kind(), SSHClientError::Kind::authenticationFailed) << error.what();
        EXPECT_EQ(std::string(error.what()),
                  server_->host() + ":" + std::to_string(server_->port()) +
                      "'s SSH server refused this coordinator's key for " + server_->account().name +
                      ": pair it again, or put that key back in the authorized_keys of " + server_->account().name +
                      " there. Nothing was sent.");
    }
}

TEST_F(SSHTransportTest, RefusedConnectionIsTheConnectionError) {
    auto key = Ed25519PrivateKey::generate();
    auto target = SSHTarget::make("127.0.0.1", 1, "someone", kProgram, kProgram);
    SSHCapabilityTransport transport(target, SSHHostKeyPin::make(server_->hostKeyLine()), key,
                                     std::make_shared<LibsshConnector>());
    try {
        transport.exec({"--load-report", {}, 100, 20});
        FAIL() << "connected to a closed port";
    } catch (const SSHClientError& error) {
        EXPECT_EQ(error.kind(), SSHClientError::Kind::connectionFailed) << error.what();
        EXPECT_EQ(std::string(error.what()), "127.0.0.1:1 could not be reached (Connection refused): "
                                             "check that it is on and its SSH server is running. Nothing was sent.");
        // failureCause is handed the exception now being handled, so this has to stay inside the
        // catch block: outside it std::current_exception() returns null.
        EXPECT_EQ(failureCause(std::current_exception()), "its SSH server could not be reached");
    }
}

// --- A server that ends the connection before the session starts. ------------------------------------

std::string busyServerText(const std::string& host) {
    // Names the host without its port, unlike the connection error's text, and callers compare the
    // whole string.
    return host + "'s SSH server closed the connection before the session started (it may be refusing new "
                  "connections while busy); nothing was sent.";
}

// What the call ends with: the busy-server text, or the name of another failure.
std::string outcomeOf(const SSHCapabilityTransport& transport) {
    // Only SSHSessionNotStartedError gives its bare text; other failures get a prefix. A
    // comparison with busyServerText therefore checks the exception type as well as the wording.
    try {
        transport.exec({"--load-report", {}, 100, 20});
        return "answered";
    } catch (const SSHSessionNotStartedError& error) {
        return error.what();
    } catch (const SSHClientError& error) {
        return std::string("SSHClientError: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// One connection on a loopback port of its own, treated as `behaviour` says, then closed.
class OneConnectionServer {
public:
    enum class Behaviour { closeAtOnce, resetAtOnce, bannerThenClose };

    // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
    // back. listen succeeds before the thread starts, so a client may connect as soon as the
    // constructor returns: it waits in the backlog until the thread accepts it.
    explicit OneConnectionServer(Behaviour behaviour) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The conditions run left to right and stop at the first failure, so errno still belongs
        // to the call that failed when the message is built.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, behaviour] {
            pollfd waiting{listener_, POLLIN, 0};
            // Without this limit of 20 seconds a test that never connects would hang for good in
            // the destructor's join.
            if (::poll(&waiting, 1, 20000) <= 0) return;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            if (behaviour == Behaviour::resetAtOnce) {
                // Lingering switched on with a time of zero makes close drop the connection with a
                // reset instead of the usual orderly shutdown.
                const linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            if (behaviour == Behaviour::bannerThenClose) {
                const char banner[] = "SSH-2.0-OpenSSH_9.2p1\r\n";
                // sizeof counts the terminating null byte, which must not go out, hence the minus
                // one. MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE
                // could end the whole test process.
                [[maybe_unused]] const auto sent = ::send(connection, banner, sizeof banner - 1, MSG_NOSIGNAL);
                // Gives the client time to read the banner, so that the close arrives as a
                // separate, later event.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(connection);
        });
    }
    ~OneConnectionServer() {
        // The thread polls and accepts on listener_, so it has to finish before the descriptor is
        // closed. If nobody has connected, the join lasts until the poll runs out.
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(SSHTransportEarlyEnd, AConnectionEndedBeforeTheSessionSaysTheServerMayBeBusy) {
    // The pinned host key is freshly generated and matches no server. That does not matter here,
    // since the connection ends before a host key is presented.
    const auto transportTo = [](int port) {
        return SSHCapabilityTransport(SSHTarget::make("127.0.0.1", port, "someone", "/opt/harbinode/harbinode-agent", "/opt/harbinode/harbinode-agent"),
                                      SSHHostKeyPin::make(openSSHPublicKeyLine(
                                          ed25519SSHPublicKey(Ed25519PrivateKey::generate().publicKey()))),
                                      Ed25519PrivateKey::generate(), std::make_shared<LibsshConnector>());
    };
    using Behaviour = OneConnectionServer::Behaviour;
    for (const auto& [behaviour, name] : {std::pair{Behaviour::closeAtOnce, "closed at once"},
                                          std::pair{Behaviour::resetAtOnce, "reset at once"},
                                          std::pair{Behaviour::bannerThenClose, "closed after the banner"}}) {
        // A new server for each round, because its thread accepts one connection and then ends.
        OneConnectionServer server(behaviour);
        EXPECT_EQ(outcomeOf(transportTo(server.port())), busyServerText("127.0.0.1")) << name;
    }
    // Nothing listening is not a busy server: the connection error stays.
    EXPECT_EQ(outcomeOf(transportTo(unusedLoopbackPort())).rfind("SSHClientError: ", 0), 0u);
}

TEST(SSHTransportEarlyEnd, ASshdBusyWithAnotherConnectionDropsTheCallAndATryLaterWorks) {
    HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
    SshdServer::Options options;
    // In sshd's start:rate:full notation this drops new connections with a probability of 100
    // percent once one unauthenticated connection is open, so the refusal below does not depend on
    // chance.
    options.maxStartups = "1:100:1";
    SshdServer server(options);
    const std::string script = server.writeScript("report.sh", "printf ok");
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    server.authorize(openSSHPublicKeyLine(ed25519SSHPublicKey(key.publicKey())), script);
    const SSHCapabilityTransport transport(
        SSHTarget::make(server.host(), server.port(), server.account().name, "/opt/harbinode/harbinode-agent", "/opt/harbinode/harbinode-agent"),
        SSHHostKeyPin::make(server.hostKeyLine()), key, std::make_shared<LibsshConnector>());
    {
        // Another call still in its handshake: sshd has greeted it and holds its one unauthenticated slot.
        std::optional<RawSocket> other = connectionInHandshake(server);
        ASSERT_TRUE(other) << server.log();
        // The other connection lives until the end of this block, so it is still open during the
        // call and gone before the retries start.
        EXPECT_EQ(outcomeOf(transport), busyServerText(server.host())) << server.log();
    }
    // Nothing was sent, so trying again once the server has room is safe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stays empty as long as the call is dropped, which is what keeps the loop going. A reply ends
    // it, and so does the deadline of 10 seconds, after which the comparison below fails.
    std::string outcome;
    do {
        // The first tries may still be dropped, as sshd needs a moment to notice that the other
        // client has left. Only SSHSessionNotStartedError leads to another try; other exceptions
        // end the test.
        try {
            outcome = stringOf(transport.exec({"--load-report", {}, 100, 20}));
        } catch (const SSHSessionNotStartedError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } while (outcome.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(outcome, "ok");
}

TEST_F(SSHTransportTest, CallsLeaveNoThreadOrDescriptorBehind) {
    auto transport = transportRunning("cat");
    transport.exec({"--stdio-tmux", bytesOf("warm"), 100, 20});  // libraries settle their one-time state
    // The baseline is taken after the warm-up call; taken before it, state that the libraries set
    // up once and keep would count as a leak.
    std::size_t threads = countEntries("/proc/self/task");
    std::size_t descriptors = countEntries("/proc/self/fd");
    for (int i = 0; i < 20; ++i) {
        std::string text = "call " + std::to_string(i);
        // An ASSERT, so a wrong reply stops the test here, before counts taken after a failed call
        // could confuse the picture.
        ASSERT_EQ(stringOf(transport.exec({"--stdio-tmux", bytesOf(text), 100, 20})), text);
    }
    // The counts must be equal, so even one thread left behind in 20 calls fails the test.
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
}

// --- The transport's ordering rules, against a scripted connection. ---------------------------------

struct Script {
    // The key that the fake server presents. A test makes it equal to the fixture's pinned key, or
    // different to provoke a refusal.
    SSHPublicKey hostKey;
    bool execAccepted = true;
    // Replies in reading order, each with its own end flag. Left empty, the channel reports the
    // end at the first read.
    std::vector<SSHOutputChunk> output;
    // One log for connector, connection and channel, so it shows the order of steps across all
    // three objects.
    std::vector<std::string> events;
};

// Records what is done to the channel and plays back the scripted output. It holds a reference to
// the Script and does not own it, as the connection and the connector do too, so the Script must
// outlive them.
class FakeChannel : public SSHExecChannel {
public:
    explicit FakeChannel(Script& script) : script_(script) {}
    bool exec(const std::string& command, SSHClock::time_point) override {
        // Logged before the answer is given, so a refused command also appears in the events.
        script_.events.push_back("exec " + command);
        return script_.execAccepted;
    }
    void write(const Bytes& data, SSHClock::time_point) override {
        script_.events.push_back("write " + stringOf(data));
    }
    void sendEndOfFile() override { script_.events.push_back("eof"); }
    SSHOutputChunk readOutput(SSHClock::time_point) override {
        // Past the last scripted chunk this reports an empty chunk with the end flag set, so a
        // reader that waits for the end always gets it, even if no scripted chunk carries the
        // flag.
        if (next_ >= script_.output.size()) return {{}, true};
        return script_.output[next_++];
    }

private:
    Script& script_;
    std::size_t next_ = 0;
};

class FakeConnection : public SSHConnection {
public:
    explicit FakeConnection(Script& script) : script_(script) {}
    // Leaves no event. The tests see the host key check only by what follows it, or fails to
    // follow it, in the log.
    SSHPublicKey hostKey() const override { return script_.hostKey; }
    // Accepts any key and logs only the user name, so authentication never fails in these tests.
    void authenticate(const std::string& username, const Ed25519PrivateKey&, SSHClock::time_point) override {
        script_.events.push_back("authenticate " + username);
    }
    // Each session gets a channel with its own read position, so a second session would replay the
    // output from the start.
    std::unique_ptr<SSHExecChannel> openSession(SSHClock::time_point) override {
        script_.events.push_back("session");
        return std::make_unique<FakeChannel>(script_);
    }

private:
    Script& script_;
};

class FakeConnector : public SSHConnector {
public:
    explicit FakeConnector(Script& script) : script_(script) {}
    std::unique_ptr<SSHConnection> connect(const SSHConnectRequest& request) override {
        // The key type is logged so that a test can see which one the transport asked for: with
        // the fixture's pin that is ssh-ed25519.
        script_.events.push_back("connect " + request.host + ":" + std::to_string(request.port) + " " + request.hostKeyType);
        return std::make_unique<FakeConnection>(script_);
    }

private:
    Script& script_;
};

class ScriptedTransport : public ::testing::Test {
protected:
    // The connector inside the returned transport refers to the caller's Script, so the Script has
    // to live longer. The tests declare it first and use the transport as a temporary.
    SSHCapabilityTransport transport(Script& script) {
        auto target = SSHTarget::make("worker.local", 2222, "me", "/a/harbinode-agent", "/a/harbinode-agent");
        return SSHCapabilityTransport(target, SSHHostKeyPin::make(pinLine), Ed25519PrivateKey::generate(),
                                      std::make_shared<FakeConnector>(script));
    }
    Ed25519PrivateKey hostKey = Ed25519PrivateKey::fromRaw(Bytes(32, 7));
    // Computed from hostKey, and members are initialized in order of declaration, so hostKey has
    // to stay above this line.
    std::string pinLine = openSSHPublicKeyLine(ed25519SSHPublicKey(hostKey.publicKey()));
};

TEST_F(ScriptedTransport, ChecksTheHostKeyBeforeAuthenticating) {
    Script script;
    // Made from 32 bytes of 8 where the pinned key comes from 32 bytes of 7: the same key type,
    // but another key.
    script.hostKey = ed25519SSHPublicKey(Ed25519PrivateKey::fromRaw(Bytes(32, 8)).publicKey());
    EXPECT_EQ(transportErrorOf([&] { transport(script).exec({"--load-report", {}, 10, 5}); }), Kind::untrustedHost);
    // The whole log is this one entry: after the mismatch there is neither an authentication nor a
    // session.
    EXPECT_EQ(script.events, std::vector<std::string>{"connect worker.local:2222 ssh-ed25519"});
}

TEST_F(ScriptedTransport, RefusedExecGetsNoRequestBytes) {
    Script script;
    script.hostKey = ed25519SSHPublicKey(hostKey.publicKey());
    script.execAccepted = false;
    EXPECT_EQ(transportErrorOf([&] { transport(script).exec({"--stdio-tmux", bytesOf("secret"), 10, 5}); }),
              Kind::invalidTarget);
    // As the last event is the exec, neither a write nor an end of file followed the refusal.
    EXPECT_EQ(script.events.back(), "exec /a/harbinode-agent --stdio-tmux");
}

TEST_F(ScriptedTransport, WritesOnceAfterExecThenEndOfFileThenCollects) {
    Script script;
    script.hostKey = ed25519SSHPublicKey(hostKey.publicKey());
    // The empty chunk in the middle has no end flag, so it must not be taken for the end of the
    // reply. The last chunk carries data and the flag together, and its bytes still count: 2 + 0 +
    // 2 = 4, exactly the cap.
    script.output = {{bytesOf("ab"), false}, {{}, false}, {bytesOf("cd"), true}};
    EXPECT_EQ(stringOf(transport(script).exec({"--stdio-tmux", bytesOf("req"), 4, 5})), "abcd");
    // Comparing the complete list also rules out a second write or a repeated end of file. Reads
    // are not logged; the collected "abcd" stands as evidence for them.
    EXPECT_EQ(script.events, (std::vector<std::string>{"connect worker.local:2222 ssh-ed25519", "authenticate me",
                                                       "session", "exec /a/harbinode-agent --stdio-tmux",
                                                       "write req", "eof"}));
}

}  // namespace
}  // namespace harbinode
