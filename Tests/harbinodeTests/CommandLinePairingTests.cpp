// pair-host, pair-join, relay-pair and relay-worker as the programs a person runs: two processes that share only
// the code pair through the TLS test relay on 8443 with their answers on standard input, the worker's relay
// loop hands each relay connection to a real sshd, and the coordinator's next call reaches the agent with the
// files pairing wrote. The worker side sends the machine's host key, so these run in a private network and
// mount namespace where a throwaway key lies over /etc/ssh/ssh_host_ed25519_key and sshd serves that key.
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingCode.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Network/NetworkLoop.hpp"
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/HostName.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/PairingPeer.hpp"
#include "Support/Pattern.hpp"
#include "Support/RawSocket.hpp"
#include "Support/PrivateNetwork.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"
#include "Support/TestRelay.hpp"
#include "harbinode/CommandLinePairing.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>
#include <sys/stat.h>

using namespace harbinode;
using namespace harbinode::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The prompts are compared byte for byte and end in a blank, not a line break. Since the answers
// come from a pipe and are not echoed, whatever the program prints next follows on the same line,
// which is why the expected texts below join a prompt directly to the sentence after it.
constexpr const char* kSameNumber = "Does the other Mac show the same check number? [y/N] ";
constexpr const char* kAllow = "Allow exactly these on this Mac? [y/N] ";

std::string program() { return std::string(HARBINODE_BINARY_DIR) + "/harbinode"; }

// Takes over this process's whole environment and replaces only HOME, so a child finds its
// .harbinode and .ssh under the scratch folder a test gives it instead of under the account
// running the tests.
std::map<std::string, std::string> environmentWithHome(const std::string& home) {
    auto environment = currentEnvironment();
    environment["HOME"] = home;
    return environment;
}

// A test calls this as its first step when insidePrivateNetwork() is false and returns straight
// after, so the rest of the test body runs only where that check holds. Nothing that binds a fixed
// port or reads the machine's host key may stand before that guard.
void expectToPassWithMachineHostKey() {
    PrivateNetworkOptions options;
    options.throwawayMachineHostKey = true;
    expectToPassInPrivateNetwork(options);
}

// "Pairing code: ABCD-EFGH   (...)": the code, once the worker has printed it.
std::string codeShownBy(const CommandLineProcess& worker) {
    // Waits for the end of the line, not just its start, so that a code still being written is
    // never matched half. An empty result means the line did not come or did not have the expected
    // shape; callers assert on it before they start the other side.
    if (!worker.waitForOutput("(type it on the Mac that will send jobs; valid while this waits)\n")) return {};
    const auto match = Pattern("^Pairing code: ([A-Z2-9]{4}-[A-Z2-9]{4})   \\(").search(worker.out());
    return match ? (*match)[1] : std::string();
}

// The cast to unsigned char is needed because std::tolower is undefined for a negative char.
// Digits and the dash pass through unchanged: "ABCD-EF2H" becomes "abcd-ef2h".
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The name the tests expect pair-join to give for this machine. No test passes one on the command
// line, so it is worked out here from the machine's own host name, with "Coordinator" where there
// is none.
std::string coordinatorDisplayName() { return localizedHostName(kMachineInfoPath).value_or("Coordinator"); }

// A network loop still ending when the process exits leaves its thread's crypto state unfreed, which the leak
// check reports: each test that runs a command in this process waits for its loops' threads once the test's own
// objects, the command's services among them, no longer hold them.
class LoopsEndWithTheTest : public ::testing::Test {
protected:
    // GoogleTest calls TearDown after the test body has returned, so the body's local connections
    // and services are already destroyed here. A loop held in a fixture member would still be
    // alive at this point, and the wait would run out its ten seconds and fail.
    void TearDown() override { EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s)); }
};

class CommandLinePairing : public LoopsEndWithTheTest {
protected:
    // Runs before the test body, and so before its check for the private network: a machine
    // without a usable sshd is told apart before any namespace is made.
    void SetUp() override { HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason()); }
};
// These two suites start no sshd, so they take over the wait for the loops without the check that
// CommandLinePairing makes first. A test that needs sshd belongs in the suite above.
class CommandLineRelayWorker : public LoopsEndWithTheTest {};
class CommandLinePairingRelay : public LoopsEndWithTheTest {};

}  // namespace

// Walks one worker from pairing to its first jobs. The relay and sshd must stand first; pair-host
// then shows the code that pair-join needs, both programs must have ended before their files are
// read, and relay-worker must be waiting at the relay before the coordinator calls. The expected
// texts are whole outputs, so an extra line on either side fails the test.
TEST_F(CommandLinePairing, HostAndJoinPairAndTheCoordinatorReachesTheWorkerThroughItsRelayLoop) {
    if (!insidePrivateNetwork()) return expectToPassWithMachineHostKey();
    // Called here for its effect, before any relay or child process starts. The same authority's
    // certificate file is copied further down for the worker, which runs as another account.
    trustedTestAuthority();
    TestRelay::Options relayOptions;
    // The programs are separate processes and are given no port, so the relay has to listen where
    // they look by themselves. The private network keeps this fixed port from clashing with
    // anything on the machine.
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);

    // The worker: an account of this test's own, whose sshd on port 22 serves the machine's host key and reads
    // the authorized_keys that pairing writes. Its owner runs the programs as that account.
    SshdServer::Options sshdOptions;
    // The relay worker started below is told no SSH port, so sshd has to be at the standard one.
    // In the authorized_keys path, sshd replaces %h with the home of the account that logs in,
    // which leads it to the file pair-host writes there.
    sshdOptions.port = NodeConnection::kDirectSSHPort;
    sshdOptions.ownAccountShell = "/bin/sh";
    sshdOptions.authorizedKeysFile = "%h/.ssh/authorized_keys";
    sshdOptions.hostKeyFile = kMachineHostKey;
    SshdServer server(sshdOptions);
    const TestAccount& account = server.account();
    const std::string agent = server.installAgent();
    // The worker account runs a copy of the program in the server's folder, and reads a copy of
    // the certificate there, instead of reaching into the build folder or the authority's own
    // folder.
    const std::string tool = server.folder() + "/harbinode";
    fs::copy_file(program(), tool);
    const std::string authority = server.folder() + "/relay-ca.pem";
    fs::copy_file(trustedTestAuthority().certificateFile(), authority);
    // Replaces the mode instead of adding to it, giving 0444. The worker account is not the file's
    // owner, so it depends on the read bit for others; without it the TLS connection to the relay
    // could not be checked.
    fs::permissions(authority, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Written out in full and not taken from this process, so the worker account sees nothing of
    // the tester's settings. SSL_CERT_FILE is the variable OpenSSL reads for its trusted
    // certificates, and it makes the test authority known to this account's programs.
    const std::map<std::string, std::string> workerEnvironment = {{"HOME", account.home},
                                                                  {"PATH", "/usr/bin:/bin"},
                                                                  {"LANG", "C.UTF-8"},
                                                                  {"SSL_CERT_FILE", authority}};
    const RunAs asWorker{account.uid, account.gid};

    // The host key file carries a comment; only the type and the key are sent and pinned.
    const std::string machineKey = readWholeFile(std::string(kMachineHostKey) + ".pub");
    // Makes sure there is a comment to drop. Without this check the next comparison would no
    // longer show that hostKeyWithoutComment removes one.
    ASSERT_NE(machineKey.find(" throwaway-host-key"), std::string::npos) << machineKey;
    ASSERT_EQ(hostKeyWithoutComment(machineKey), server.hostKeyLine());

    // Everything the coordinator does, from pair-join to the signed calls, uses this one home.
    // Registry, pinned host key and approval identity therefore belong together.
    ScratchFolder coordinatorHome;
    const std::string directory = coordinatorHome.file(".harbinode");

    CommandLineProcess host(tool, {"pair-host", "--id", "build-box", "--name", "Build Box", "--agent", agent},
                            workerEnvironment, asWorker);
    // Both answers are written before the questions appear and wait in the pipe: the first is for
    // the check number, the second for the capabilities. The second also shows that blanks around
    // an answer and capital letters do not matter, since the pairing has to succeed.
    host.write("y\n  Yes \n");
    const std::string code = codeShownBy(host);
    ASSERT_FALSE(code.empty()) << host.out() << host.err();
    // Typed as shown, in lower case.
    CommandLineProcess join(program(),
                            {"pair-join", "--code", lowerCase(code), "--capabilities", "swift-build-test,,observe-panes,"},
                            environmentWithHome(coordinatorHome.path()));
    // The coordinator is asked one question only, the check number. The empty pieces in its
    // capability list above, from the doubled and the trailing comma, must vanish: both sides
    // below name exactly two capabilities.
    join.write("y\n");
    ASSERT_EQ(join.waitForExit(), 0) << join.out() << join.err();
    ASSERT_EQ(host.waitForExit(), 0) << host.out() << host.err();

    const std::string joinOut = join.out();
    // The number differs from run to run, so it is taken from pair-join's output and then demanded
    // in pair-host's. That makes the comparison of the worker's text also a check that both sides
    // arrived at the same number.
    const auto number = Pattern("^Check number: ([0-9]{6})\\.").search(joinOut);
    ASSERT_TRUE(number);
    EXPECT_EQ(joinOut, "Check number: " + (*number)[1] + ". Pairing with Build Box.\n" + kSameNumber +
                           "Paired with Build Box (build-box); allowed: swift-build-test, observe-panes.\n");
    EXPECT_EQ(join.err(), "");
    EXPECT_EQ(host.out(), "Pairing code: " + code + "   (type it on the Mac that will send jobs; valid while this waits)\n" +
                              "Check number: " + (*number)[1] + ". Paired with " + coordinatorDisplayName() +
                              ".\n" + kSameNumber + coordinatorDisplayName() +
                              " asks to be allowed: swift-build-test, observe-panes\n" + kAllow +
                              "Paired. Run `harbinode relay-worker --pair-file " + account.home +
                              "/.harbinode/relay-pair` when you want to take jobs.\n");
    EXPECT_EQ(host.err(), "");

    // The coordinator pinned the machine's key and registered the worker under the account that ran pair-host.
    EXPECT_EQ(readWholeFile(directory + "/build-box-host.pub"), server.hostKeyLine() + "\n");
    const auto nodes = PersistentNodeRegistry(directory + "/targets.json").allNodes();
    ASSERT_EQ(nodes.size(), 1u);
    // The endpoint is put together from what each side knew: the account that ran pair-host, and
    // the id given to it, with ".relay" after it. No address of the worker is stored.
    EXPECT_EQ(nodes[0].endpoint(), account.name + "@build-box.relay");
    EXPECT_EQ(nodes[0].workerProgram(), agent);
    const std::string pairFile = account.home + "/.harbinode/relay-pair";
    // Worker and coordinator meet at the relay by this id, so the worker's file has to hold the
    // same one the coordinator put in its registry, followed by a line break.
    EXPECT_EQ(readWholeFile(pairFile), *nodes[0].relayPairID() + "\n");
    EXPECT_EQ(readWholeFile(account.home + "/.harbinode/allowed-capabilities"), "swift-build-test\nobserve-panes\n");

    // The worker takes jobs with the pair file pairing wrote (its id followed by a line break).
    CommandLineProcess takingJobs(tool, {"relay-worker", "--pair-file", pairFile}, workerEnvironment, asWorker);
    ASSERT_TRUE(takingJobs.waitForOutput("waiting at localhost:8443 for the coordinator\n")) << takingJobs.err();
    // The printed line is what the program says of itself; this asks the relay. The calls below
    // need a worker that is already waiting under the shared id, so they must not start before
    // this holds.
    ASSERT_TRUE(relay.waitForWaiting(*nodes[0].relayPairID(), "worker", 1));

    // Gives the agent something to observe: a session "paired" with a window "main", the two names
    // the calls below ask for. It is detached because no terminal is there, and /dev/null as
    // configuration keeps the account's or machine's tmux settings out.
    const ProcessResult session =
        server.runAsAccount({"/usr/bin/tmux", "-f", "/dev/null", "new-session", "-d", "-s", "paired", "-n", "main"});
    ASSERT_TRUE(session.succeeded()) << session.errorOutput;
    const NodeConnection connection(nodes[0], directory,
                                    NodeConnectionServices{std::make_shared<LibsshConnector>(),
                                                           std::make_shared<AsioNetworkLoop>(),
                                                           std::make_shared<SystemClock>()});
    // The identity is opened in the home pair-join ran with, so the calls are signed with the one
    // kept there and not with the tester's own.
    const CapabilityApprovalSigner owner(
        FileApprovalIdentityStore(ApprovalIdentityLocation::developmentDefault(coordinatorHome.path())).signer());
    // The second call shows that the worker's loop goes back to waiting after it has handed over a
    // connection. With one call, a worker that served a single connection and stopped would pass
    // as well.
    for (int call = 0; call < 2; ++call) {
        const auto observed = connection.send(TmuxOperation::observePanes(), "paired", "main", std::nullopt, std::nullopt,
                                              NodeConnection::localNodeID(directory), owner);
        EXPECT_EQ(rawValue(observed.state), rawValue(TmuxCommandState::completed)) << observed.message << server.log();
    }
    // One line per connection handed over.
    const std::string joinedLine = std::string(RelayWorker::kJoinedLine) + "\n";
    EXPECT_TRUE(takingJobs.waitForOutput(joinedLine + joinedLine, 10s)) << takingJobs.out();
    takingJobs.stop();
    // After the stop the output is compared whole: two handed-over connections give two lines, and
    // the waiting line stands once at the top, since it is not repeated after each connection.
    EXPECT_EQ(takingJobs.out(), "waiting at localhost:8443 for the coordinator\n" + joinedLine + joinedLine);
    relay.stop();
}

// Each case answers no at a different question. A no to the check number ends that side with
// status 1 and nothing on standard error, while the other side learns of it only through the relay
// connection closing. A no to the capabilities is sent as an answer, so there both sides end with
// a plain sentence and no error.
TEST_F(CommandLinePairing, ANoEndsThatSideQuietlyAndTheOtherAtTheClosedRelay) {
    if (!insidePrivateNetwork()) return expectToPassWithMachineHostKey();
    trustedTestAuthority();
    TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);

    struct Case {
        const char* name;
        const char* workerAnswers;
        const char* coordinatorAnswers;
        // Only the ends of the outputs are listed, because the code and the check number before
        // them change with each run.
        std::string workerOutEnd;  // after the check-number line
        std::string workerErr;
        std::string coordinatorOutEnd;
        std::string coordinatorErr;
    };
    const std::string closed = "harbinode: The relay connection closed.\n";
    const std::vector<Case> cases = {
        {"no at the worker's number", "n\n", "y\n", kSameNumber, "", kSameNumber, closed},
        {"no at the coordinator's number", "y\ny\n", "no\n", kSameNumber, closed, kSameNumber, ""},
        {"no to the capabilities", "y\nn\n", "y\n",
         std::string(kSameNumber) + coordinatorDisplayName() + " asks to be allowed: swift-build-test\n" + kAllow +
             "Not paired.\n",
         "", std::string(kSameNumber) + "Build Box declined.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder workerHome;
        ScratchFolder coordinatorHome;
        CommandLineProcess host(program(),
                                {"pair-host", "--home", workerHome.path(), "--id", "build-box", "--name", "Build Box"},
                                environmentWithHome(workerHome.path()));
        // Where the coordinator says no to the number, the worker's second "y" is never used: its
        // question about capabilities is not reached, as the expected output shows.
        host.write(c.workerAnswers);
        const std::string code = codeShownBy(host);
        ASSERT_FALSE(code.empty()) << host.out() << host.err();
        CommandLineProcess join(program(), {"pair-join", "--code", code, "--capabilities", "swift-build-test"},
                                environmentWithHome(coordinatorHome.path()));
        join.write(c.coordinatorAnswers);
        // Both sides must end with 1, whichever of them said no, so a script that runs either
        // command can tell that no pairing was made.
        EXPECT_EQ(host.waitForExit(), 1) << host.out() << host.err();
        EXPECT_EQ(join.waitForExit(), 1) << join.out() << join.err();

        EXPECT_TRUE(host.out().ends_with(". Paired with " + coordinatorDisplayName() + ".\n" + c.workerOutEnd))
            << host.out();
        // Nothing is installed at the default agent path under this home, so pair-host warned first.
        EXPECT_EQ(host.err(), agentMissingWarning(defaultAgentPath(workerHome.path())) + "\n" + c.workerErr);
        EXPECT_TRUE(join.out().ends_with(". Pairing with Build Box.\n" + c.coordinatorOutEnd))
            << join.out();
        EXPECT_EQ(join.err(), c.coordinatorErr);

        // No pairing files on either side; the coordinator's own keys may have been made before the exchange.
        EXPECT_FALSE(fs::exists(workerHome.file(".harbinode")));
        // With no .ssh folder there is no authorized_keys either, so a refused coordinator has
        // been given no way to log in.
        EXPECT_FALSE(fs::exists(workerHome.file(".ssh")));
        EXPECT_FALSE(fs::exists(coordinatorHome.file(".harbinode/targets.json")));
        EXPECT_FALSE(fs::exists(coordinatorHome.file(".harbinode/build-box-host.pub")));
    }
    relay.stop();
}

// A hostile peer of either side, played by the test through the relay: what it sends in place of an honest
// hello, offer or answer.
struct HostileMessages {
    std::string macID;
    std::string displayName;
    // Left empty when the test plays a coordinator, apart from the case that puts an escape
    // character in it; a worker does send the account it runs under.
    std::optional<std::string> username;
    // The offer is sent only when the test plays the coordinator, and the answer only when it
    // plays the worker. The defaults are acceptable, so a case that spoils a name in the hello has
    // nothing else wrong with it.
    std::vector<std::string> offer = {"observe-panes"};
    PairingAnswer answer{true, {"observe-panes"}};
};

// The peer takes part in the exchange with proper keys and messages in the right order, and only a
// name, an offer or an answer is bad, so the error expected in each case can come from nothing
// else. No sshd is started, hence a plain TEST, which has to wait for the network loops itself at
// its end.
TEST(CommandLinePairingRefusals, AHostilePeerIsRefusedBeforeAnyQuestionAndNothingIsWritten) {
    if (!insidePrivateNetwork()) return expectToPassWithMachineHostKey();
    trustedTestAuthority();
    TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);

    const std::string badHello = "harbinode: The other side's name, Mac id or user name holds a control character.\n";
    const std::string badName =
        "harbinode: The other side named a capability that is empty or holds white space or a control character.\n";
    const std::string notOffered = "harbinode: The other side allowed a capability it was not asked for.\n";
    struct Case {
        std::string name;
        HostileMessages sent;
        std::string err;
        // True where the hello is acceptable and the refusal comes with a later message, the offer
        // or the answer. The number is then shown and asked about before the refusal; with a bad
        // hello it never appears.
        bool numberAsked;
    };
    // The names are taken as std::string so that a case can carry a NUL: std::string("studio\0",
    // 7) holds the six letters and the NUL, while a plain literal would end before it.
    const auto coordinatorSends = [](std::string macID, std::string displayName, std::optional<std::string> username,
                                     std::vector<std::string> offer = {"observe-panes"}) {
        return HostileMessages{std::move(macID), std::move(displayName), std::move(username), std::move(offer)};
    };
    const auto workerSends = [](std::string macID, std::string displayName, std::string username,
                                PairingAnswer answer = PairingAnswer{true, {"observe-panes"}}) {
        // The members are filled by position, so the empty braces stand for the offer, which a
        // worker never sends; without them the answer would land in the wrong member.
        return HostileMessages{std::move(macID), std::move(displayName), std::move(username), {}, std::move(answer)};
    };

    // pair-host against a hostile coordinator.
    const std::vector<Case> hostCases = {
        {"an offer of two names on two lines", coordinatorSends("studio", "Studio", std::nullopt,
                                                                {"observe-panes\nswift-build-test"}),
         badName, true},
        {"an offer of an empty name", coordinatorSends("studio", "Studio", std::nullopt, {""}), badName, true},
        {"an offer of a name with a blank", coordinatorSends("studio", "Studio", std::nullopt, {"a b"}), badName, true},
        {"an offer of a name with U+202E", coordinatorSends("studio", "Studio", std::nullopt, {"observe-panes\u202E"}),
         badName, true},
        {"NUL in the Mac id", coordinatorSends(std::string("studio\0", 7), "Studio", std::nullopt), badHello, false},
        {"a Mac id that adds a key option",
         coordinatorSends("studio\x1b[2J\" ,command=\"/bin/sh", "Studio", std::nullopt), badHello, false},
        {"U+2028 in the display name", coordinatorSends("studio", "Stu\u2028dio", std::nullopt), badHello, false},
        {"U+202E in the display name", coordinatorSends("studio", "Mac \u202Eoiduts", std::nullopt), badHello, false},
        {"ESC in a user name", coordinatorSends("studio", "Studio", "ana\x1b[2J"), badHello, false},
    };
    for (const Case& c : hostCases) {
        SCOPED_TRACE(c.name);
        ScratchFolder workerHome;
        CommandLineProcess host(program(),
                                {"pair-host", "--home", workerHome.path(), "--id", "build-box", "--name", "Build Box"},
                                environmentWithHome(workerHome.path()));
        // The owner says yes to everything, so the failure each case expects is the program's own
        // refusal and not a no from the person at the keyboard.
        host.write("y\ny\n");
        const std::string code = codeShownBy(host);
        ASSERT_FALSE(code.empty()) << host.out() << host.err();
        // Set inside the peer's exchange and read by the test once waitUntilDone() has returned.
        // It comes after the last receive, so it stands for an answer having come back from
        // pair-host.
        std::atomic<bool> answered = false;
        PairingPeer coordinator(PairingCode(code).rendezvous("localhost", kRelayPort), RelayRole::coordinator,
                                [&](PairingChannel& channel) {
                                    // The order is that of an honest coordinator: hello both ways,
                                    // then the offer, then the wait for an answer. The key fields
                                    // are filler bytes of fitting length, so they give pair-host
                                    // no reason of its own to refuse.
                                    const auto key = X25519PrivateKey::generate();
                                    channel.send(helloWithKey(RelayRole::coordinator, c.sent.macID,
                                                              c.sent.displayName, key,
                                                              openSSHPublicKeyLine(ed25519SSHPublicKey(Bytes(32, 3))),
                                                              Bytes(32, 7), c.sent.username));
                                    channel.receive<PairingHello>();
                                    channel.send(PairingOffer{RelayPairing::newPairID(), c.sent.offer});
                                    channel.receive<PairingAnswer>();
                                    answered = true;
                                });
        EXPECT_EQ(host.waitForExit(), 1) << host.out() << host.err();
        // Nothing is installed at the default agent path under this home, so pair-host warned first.
        EXPECT_EQ(host.err(), agentMissingWarning(defaultAgentPath(workerHome.path())) + "\n" + c.err);
        // A bad hello is refused before the number is shown, a bad offer before the owner is asked to allow it.
        const std::string shownCode =
            "Pairing code: " + code + "   (type it on the Mac that will send jobs; valid while this waits)\n";
        if (c.numberAsked) {
            // The number itself is unknown, so its place is checked by length: "Check number:
            // 123456" is 20 characters, and the output must be exactly as long as the code line,
            // those 20 and the ending together. Any further text in between, such as the question
            // to allow the offer, would break the sum.
            const std::string asked = ". Paired with Studio.\n" + std::string(kSameNumber);
            EXPECT_TRUE(host.out().starts_with(shownCode + "Check number: ") && host.out().ends_with(asked) &&
                        host.out().size() == shownCode.size() + std::string("Check number: 123456").size() + asked.size())
                << host.out();
        } else {
            EXPECT_EQ(host.out(), shownCode);
        }
        // The peer must be finished before the flag is read, and before the case's channel, flag
        // and folder go out of scope.
        ASSERT_TRUE(coordinator.waitUntilDone());
        EXPECT_FALSE(answered);
        EXPECT_FALSE(fs::exists(workerHome.file(".harbinode")));
        EXPECT_FALSE(fs::exists(workerHome.file(".ssh")));
    }

    // pair-join against a hostile worker: its registry stays byte for byte as it was.
    const std::vector<Case> joinCases = {
        {"an answer beyond the offer",
         workerSends("build-box", "Build Box", "ana", PairingAnswer{true, {"swift-build-test", "root-shell"}}),
         notOffered, true},
        {"an answer of two names on two lines",
         workerSends("build-box", "Build Box", "ana", PairingAnswer{true, {"observe-panes\nswift-build-test"}}),
         badName, true},
        {"NUL in the display name", workerSends("build-box", std::string("Build\0Box", 9), "ana"), badHello, false},
        {"ESC in the Mac id", workerSends("build-box\x1b[2J", "Build Box", "ana"), badHello, false},
        {"U+2028 in the user name", workerSends("build-box", "Build Box", "ana\u2028"), badHello, false},
        {"U+202E in the display name", workerSends("build-box", "Build \u202Exob", "ana"), badHello, false},
    };
    // One coordinator home serves all the cases, with a worker already paired in it. An empty
    // registry would not show whether a refused pairing drops or rewrites what was there.
    ScratchFolder coordinatorHome;
    const std::string directory = coordinatorHome.file(".harbinode");
    PersistentNodeRegistry(directory + "/targets.json")
        .registerNode(Node("mini", "Mini", "ana@mini.relay", WorkRole::builder, TextSet{"observe-panes"}));
    const std::string registry = readWholeFile(directory + "/targets.json");
    for (const Case& c : joinCases) {
        SCOPED_TRACE(c.name);
        // Here the test plays the worker, so it has to make the code that pair-host would
        // otherwise have shown, and gives its text to pair-join.
        const PairingCode code = PairingCode::random();
        std::atomic<bool> offered = false;
        PairingPeer worker(code.rendezvous("localhost", kRelayPort), RelayRole::worker, [&](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            channel.send(helloWithKey(RelayRole::worker, c.sent.macID, c.sent.displayName, key,
                                      openSSHPublicKeyLine(ed25519SSHPublicKey(Bytes(32, 4))),
                                      std::nullopt, c.sent.username, "/home/ana/bin/harbinode-agent"));
            channel.receive<PairingHello>();
            channel.receive<PairingOffer>();
            offered = true;
            channel.send(c.sent.answer);
        });
        // Each case has a fresh code and so a fresh meeting place, where exactly one worker is
        // expected. pair-join is started only then, so it finds its partner already there.
        ASSERT_TRUE(relay.waitForWaiting(code.rendezvousID(), "worker", 1));
        CommandLineProcess join(program(), {"pair-join", "--code", code.description(), "--capabilities", "observe-panes"},
                                environmentWithHome(coordinatorHome.path()));
        join.write("y\n");
        EXPECT_EQ(join.waitForExit(), 1) << join.out() << join.err();
        EXPECT_EQ(join.err(), c.err);
        if (c.numberAsked) {
            // The prompt has to be the last thing shown: a bad answer is refused without any word
            // of a pairing. With a bad hello pair-join prints nothing at all, unlike pair-host,
            // which has shown its code by then.
            EXPECT_TRUE(matchesPattern(join.out(), "Check number: [0-9]{6}\\. Pairing with Build Box\\.\n"
                                                   "Does the other Mac show the same check number\\? "
                                                   "\\[y/N\\] "))
                << join.out();
        } else {
            EXPECT_EQ(join.out(), "");
        }
        ASSERT_TRUE(worker.waitUntilDone());
        // pair-join sends its offer only after the hello was accepted and the number confirmed. A
        // worker with a bad hello must therefore never learn which capabilities were wanted, while
        // one with a bad answer has already received the offer.
        EXPECT_EQ(offered, c.numberAsked);
        EXPECT_EQ(readWholeFile(directory + "/targets.json"), registry);
        EXPECT_FALSE(fs::exists(directory + "/build-box-host.pub"));
    }
    relay.stop();
    // As CommandLinePairing's TearDown: the peers' loops end once their connections are let go.
    EXPECT_TRUE(AsioNetworkLoop::waitUntilEveryLoopEnded(10s));
}

TEST_F(CommandLinePairing, AWorkerWithoutItsAgentIsWarnedAndStillPairs) {
    if (!insidePrivateNetwork()) return expectToPassWithMachineHostKey();
    trustedTestAuthority();
    TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);

    ScratchFolder files;
    const std::string notExecutable = files.file("harbinode-agent");
    writeWholeFile(notExecutable, "#!/bin/sh\n");
    // Replaces the mode with 0600, which leaves no execute bit for anyone. This matters when the
    // test runs as root, for whom a single execute bit, whoever it is for, is enough to count as
    // able to run the file.
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::vector<std::string> agentOptions;
        std::string agent;  // empty: the default under the worker's home
    };
    for (const Case& c : std::vector<Case>{{"the default path, where nothing is installed", {}, ""},
                                           {"a file that is not executable", {"--agent", notExecutable}, notExecutable}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder workerHome;
        ScratchFolder coordinatorHome;
        // Worked out inside the loop because the default path depends on the worker home, and that
        // is new for each case.
        const std::string agent = c.agent.empty() ? defaultAgentPath(workerHome.path()) : c.agent;
        std::vector<std::string> arguments = {"pair-host", "--home", workerHome.path(), "--id", "build-box", "--name", "Build Box"};
        arguments.insert(arguments.end(), c.agentOptions.begin(), c.agentOptions.end());
        CommandLineProcess host(program(), arguments, environmentWithHome(workerHome.path()));
        host.write("y\ny\n");
        const std::string code = codeShownBy(host);
        ASSERT_FALSE(code.empty()) << host.out() << host.err();
        // One line, before anything is asked.
        EXPECT_EQ(host.err(), agentMissingWarning(agent) + "\n");
        // Checks part of the wording itself, path included. The comparison above uses the
        // program's own agentMissingWarning and would still pass if that function left out the
        // path.
        EXPECT_NE(host.err().find(" " + agent + " is not an executable file, "), std::string::npos) << host.err();
        CommandLineProcess join(program(), {"pair-join", "--code", code, "--capabilities", "observe-panes"},
                                environmentWithHome(coordinatorHome.path()));
        join.write("y\n");
        EXPECT_EQ(join.waitForExit(), 0) << join.out() << join.err();
        EXPECT_EQ(host.waitForExit(), 0) << host.out() << host.err();
        // Compared again after the end: the warning is given once, and the finished pairing adds
        // nothing to standard error.
        EXPECT_EQ(host.err(), agentMissingWarning(agent) + "\n");
        // Paired all the same, the key running that agent once it is there.
        EXPECT_NE(readWholeFile(workerHome.file(".ssh/authorized_keys")).find("command=\"" + agent + " --forced\""),
                  std::string::npos);
    }
    relay.stop();
}

// pair-join over a registry that does not decode: the worker is registered in a new one, and the owner learns
// first where the old one went.
TEST_F(CommandLinePairing, PairJoinSaysWhereAnUnreadableRegistryWent) {
    if (!insidePrivateNetwork()) return expectToPassWithMachineHostKey();
    trustedTestAuthority();
    TestRelay::Options relayOptions;
    relayOptions.port = kRelayPort;
    TestRelay relay(relayOptions);
    ScratchFolder workerHome;
    ScratchFolder coordinatorHome;
    const std::string registry = coordinatorHome.file(".harbinode/targets.json");
    fs::create_directories(coordinatorHome.file(".harbinode"));
    // Breaks off after the comma, so it is neither empty nor valid JSON. The text is 17 characters
    // long, and the parser reports the end of input one place further on, which is the column 18
    // in the message expected below.
    writeWholeFile(registry, "[{\"id\": \"studio\",");

    // The agent only has to be an executable file for this test, as nothing connects to the
    // worker. /bin/true is one, so pair-host gives no warning about it.
    CommandLineProcess host(program(), {"pair-host", "--home", workerHome.path(), "--id", "build-box", "--name",
                                        "Build Box", "--agent", "/bin/true"},
                            environmentWithHome(workerHome.path()));
    host.write("y\ny\n");
    const std::string code = codeShownBy(host);
    ASSERT_FALSE(code.empty()) << host.out() << host.err();
    CommandLineProcess join(program(), {"pair-join", "--code", code, "--capabilities", "observe-panes"},
                            environmentWithHome(coordinatorHome.path()));
    join.write("y\n");
    EXPECT_EQ(join.waitForExit(), 0) << join.out() << join.err();
    EXPECT_EQ(host.waitForExit(), 0) << host.out() << host.err();
    EXPECT_TRUE(join.out().ends_with("Paired with Build Box (build-box); allowed: observe-panes.\n")) << join.out();

    const auto entries = folderEntries(coordinatorHome.file(".harbinode"));
    // The name the old registry gets ends in a part the test cannot foresee, so it is looked up by
    // its beginning. The check after it must come before the iterator is used, since the end
    // iterator may not be read.
    const auto aside = std::find_if(entries.begin(), entries.end(),
                                    [](const std::string& entry) { return entry.starts_with("targets.json.unreadable-"); });
    ASSERT_NE(aside, entries.end());
    const std::string asidePath = coordinatorHome.file(".harbinode/" + *aside);
    EXPECT_EQ(readWholeFile(asidePath), "[{\"id\": \"studio\",");
    // The loss of the old registry is told on standard error although the command succeeds with
    // status 0; the line on standard output stays the ordinary one for a pairing.
    EXPECT_EQ(join.err(), "harbinode: " + registry + " could not be read, so it was set aside as " + asidePath +
                              " (The data is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
                              "column 18: syntax error while parsing object key - unexpected end of input; expected "
                              "string literal); the workers paired in it are unknown here until it is mended and moved "
                              "back.\n");
    // The new registry stands at the old path and holds only the worker just paired. Nothing from
    // the broken file is carried over.
    ASSERT_EQ(PersistentNodeRegistry(registry).allNodes().size(), 1u);
    relay.stop();
}

TEST(CommandLineRelayPair, GivesARegisteredWorkerOneLastingPairID) {
    ScratchFolder home;
    const std::string registryPath = home.file(".harbinode/targets.json");
    PersistentNodeRegistry(registryPath)
        .registerNode(Node("build-box", "Build Box", "ana@build-box.relay", WorkRole::builder, TextSet{"observe-panes"}));

    // Each run is a process of its own, so an id that comes back the second time must have been
    // read from the registry and cannot have been remembered in memory.
    auto run = [&](const std::vector<std::string>& arguments) {
        ProcessRequest request;
        request.executable = program();
        request.arguments = arguments;
        request.environment = environmentWithHome(home.path());
        request.stderrMode = StderrMode::capture;
        request.timeout = 30s;
        return SystemProcessRunner().run(request);
    };
    const ProcessResult first = run({"relay-pair", "--target", "build-box"});
    ASSERT_EQ(first.exitStatus, 0) << first.errorOutput;
    // The id is 43 base64url characters, which is what 32 bytes take without padding, and a line
    // break follows it. The later comparisons with the registry cut the output to those 43
    // characters.
    ASSERT_TRUE(matchesPattern(first.output, "[A-Za-z0-9_-]{43}\n")) << first.output;
    const ProcessResult second = run({"relay-pair", "--target", "build-box"});
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.output, first.output);
    EXPECT_EQ(PersistentNodeRegistry(registryPath).allNodes().at(0).relayPairID(), first.output.substr(0, 43));

    // An unknown Mac is a usage error, told first, and changes nothing.
    const ProcessResult unknown = run({"relay-pair", "--target", "build"});
    // "build" is the beginning of the paired id "build-box", so this also shows that a shortened
    // id is not accepted. The usage goes to standard output and the reason to standard error.
    EXPECT_EQ(unknown.exitStatus, 2);
    EXPECT_TRUE(unknown.output.starts_with("harbinode export --output PATH\n"));
    EXPECT_EQ(unknown.errorOutput, "harbinode: no paired worker has the id \u201Cbuild\u201D; the ids in " +
                                       registryPath + " are build-box.\n");
    EXPECT_EQ(PersistentNodeRegistry(registryPath).allNodes().at(0).relayPairID(), first.output.substr(0, 43));
}

TEST_F(CommandLineRelayWorker, RefusesAPairFileItCannotUse) {
    ScratchFolder home;
    const std::string validID(43, 'A');
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;  // nothing: no file
    };
    // The text is captured by value because the returned function is kept in the table and called
    // long after the argument is gone.
    auto contents = [](std::string text) { return [text](const std::string& path) { writeWholeFile(path, text); }; };
    // Most contents miss being valid in one way: 42 and 44 characters lie on either side of 43,
    // and the case with "+" drops one letter first so that its length stays right. The padded file
    // begins with a good id but has 43 + 4096 = 4139 bytes.
    const std::vector<Case> cases = {
        {"42 characters", contents(std::string(42, 'A') + "\n")},
        {"44 characters", contents(validID + "B")},
        {"a character outside base64url", contents(validID.substr(1) + "+")},
        {"two ids", contents(validID + "\n" + validID + "\n")},
        {"no file", nullptr},
        // Nothing here may hold the worker: each ends at once.
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
        {"a valid id padded past 4 KiB", contents(validID + std::string(4096, '\n'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home.file("relay-pair");
        // All cases use the same path, so what the last one left must go first. For the link to
        // /dev/zero this removes the link and not what it points to.
        fs::remove_all(path);
        if (c.make) c.make(path);
        ProcessRequest request;
        request.executable = program();
        request.arguments = {"relay-worker", "--pair-file", path};
        request.environment = environmentWithHome(home.path());
        request.stderrMode = StderrMode::capture;
        request.timeout = 30s;
        const auto started = std::chrono::steady_clock::now();
        const ProcessResult result = SystemProcessRunner().run(request);
        // Opening a FIFO for reading normally blocks until someone writes to it, and /dev/zero
        // never comes to an end. Finishing within a second, far below the 30 seconds allowed to
        // the process, shows that the program waits on neither.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(result.exitStatus, 1);
        // The waiting line must not appear: the pair file is judged before the command tells
        // anyone that it is ready for jobs.
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(result.errorOutput.starts_with("harbinode: ")) << result.errorOutput;
    }
}

// Standard output and standard error as one stream, in the order lines were written, readable while the
// command still runs on a thread of its own.
class InterleavedOutput : public std::streambuf {
public:
    // Returns a copy made under the lock, so a test can search or print it while the command goes
    // on writing.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool waitFor(const std::string& wanted, std::chrono::milliseconds limit = 10s) const {
        return waitUntil([&](const std::string& shown) { return shown.find(wanted) != std::string::npos; }, limit);
    }
    // The condition is checked before the clock, so one that already holds succeeds whatever the
    // limit is. It is given a copy of the text, and no lock is held while it runs or during the
    // sleep, so the writing thread is not kept waiting.
    bool waitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done(text())) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

protected:
    int_type overflow(int_type c) override {
        // No buffer is ever set up for this stream, so each character written singly comes through
        // here. The end-of-file value carries no character; returning something other than
        // end-of-file reports success.
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::lock_guard lock(mutex_);
        text_ += traits_type::to_char_type(c);
        return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        // The whole block is added under one lock, so a reader never sees half of it, and the text
        // is ready to read without a flush.
        std::lock_guard lock(mutex_);
        text_.append(data, static_cast<std::size_t>(count));
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The relay is not there, then it shows a certificate this machine does not trust, then the right relay comes
// up on the same port: one line per cause on standard error, however many passes each costs, then the waiting
// line again once the relay takes the worker, which has kept running throughout.
TEST_F(CommandLineRelayWorker, SaysOnceWhatKeepsItFromTheRelayAndWaitsAgainOnceTheRelayTakesIt) {
    trustedTestAuthority();
    ScratchFolder home;
    const std::string pairID = RelayPairing::newPairID();
    writeWholeFile(home.file("relay-pair"), pairID + "\n");
    TestRelay::Options onPort;
    // Nothing listens on this port yet, so the first passes are refused. The two relays below are
    // started one after the other on the same number, which the command keeps throughout.
    onPort.port = unusedLoopbackPort();
    const std::string where = "localhost:" + std::to_string(onPort.port);

    CommandLineServices services = systemCommandLineServices(home.path());
    services.relayPort = onPort.port;
    services.sshPort = unusedLoopbackPort();
    std::stop_source stop;
    services.stop = stop.get_token();
    InterleavedOutput output;
    std::ostream stream(&output);
    std::istringstream noInput;
    std::promise<int> status;
    // The command gets the same stream for output and errors, which is what puts the two in one
    // order. It watches the stop source made above and not the jthread's own, so the jthread's
    // destructor alone would ask for a stop nobody hears and then wait for good.
    std::jthread worker([&] {
        status.set_value(runCommandLine({"relay-worker", "--pair-file", home.file("relay-pair")}, stream, stream,
                                        noInput, services));
    });
    auto ended = status.get_future();
    // However the test ends, the command is stopped before its thread is joined.
    struct StopFirst {
        // Declared after the thread, so it is destroyed before it: the stop is requested first and
        // the join then finds a command that is ending. This also covers the early return of a
        // failed ASSERT.
        std::stop_source& source;
        ~StopFirst() { source.request_stop(); }
    } stopFirst{stop};

    const std::string waiting = "waiting at " + where + " for the coordinator\n";
    const std::string refused = "harbinode: " + where +
                                " refused the connection or could not be reached (Connection refused): check the relay "
                                "host in ~/.harbinode/relay-host and that harbinode-relay is running there.\n";
    const std::string untrusted =
        "harbinode: The relay's TLS certificate was not accepted for localhost (unable to get local issuer "
        "certificate): check that the certificate is for localhost and that the CA that signed it is in this "
        "machine's system trust store (README, On real machines, step 2).\n";
    // Each cause stays while the loop tries again every second: it is told once.
    ASSERT_TRUE(output.waitFor(waiting + refused)) << output.text();
    // Longer than the one second between two tries, so at least one more pass falls into this time
    // and would show a repeated line.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(output.text(), waiting + refused);

    {
        // The block ends the stranger's relay and so frees the port for the right one. Inside it
        // the folder, the authority and the relay are declared in the order they depend on each
        // other, since the options hold only a pointer to the authority.
        ScratchFolder folder;
        TestCertificateAuthority stranger(folder.path(), "stranger-ca");
        TestRelay::Options strangerOptions = onPort;
        strangerOptions.authority = &stranger;
        TestRelay strangerRelay(strangerOptions);
        ASSERT_TRUE(output.waitFor(untrusted)) << output.text();
        std::this_thread::sleep_for(1300ms);
        EXPECT_EQ(output.text(), waiting + refused + untrusted);
        // The worker has to break off at the certificate: a hello received here would mean that it
        // had spoken to a relay it does not trust.
        EXPECT_TRUE(strangerRelay.hellos().empty());
    }

    TestRelay relay(onPort);
    ASSERT_TRUE(relay.waitForWaiting(pairID, "worker", 1));
    // Waits for the text to end in the waiting line, not merely to contain it, because that line
    // has been at the very top since the start. What stands before it is whichever trouble was
    // told last.
    ASSERT_TRUE(output.waitUntil([&](const std::string& shown) { return shown.ends_with(untrusted + waiting) ||
                                                                        shown.ends_with(refused + waiting); }))
        << output.text();
    // A pass in the moment between the two relays may have found the port closed, and said so.
    const std::string shown = output.text();
    EXPECT_TRUE(shown == waiting + refused + untrusted + waiting ||
                shown == waiting + refused + untrusted + refused + waiting)
        << shown;
    // A wait of no length that times out means the promise is still unfulfilled: the command has
    // been running through both failures instead of ending and being started anew.
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the relay worker ended";

    stop.request_stop();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    // Being told to stop is a normal end, so the status is 0, and afterwards the relay must count
    // no worker waiting under this id.
    EXPECT_EQ(ended.get(), 0);
    EXPECT_TRUE(relay.waitForWaiting(pairID, "worker", 0));
}

// Pairing meets an untrusted relay certificate before anything is exchanged, and says which relay and what to do.
TEST_F(CommandLinePairingRelay, AnUntrustedRelayCertificateNamesTheRelayAndTheTrustStore) {
    trustedTestAuthority();
    ScratchFolder home;
    ScratchFolder folder;
    TestCertificateAuthority stranger(folder.path(), "stranger-ca");
    TestRelay::Options options;
    // This relay presents a certificate from an authority the machine has not been told to trust.
    // The trusted one is set up as well, so the failure is about this signer and not about a
    // machine that knows no authority at all.
    options.authority = &stranger;
    TestRelay strangerRelay(options);
    CommandLineServices services = systemCommandLineServices(home.path());
    // Keeps any keys the command makes in memory, away from the secret store of the account
    // running the tests.
    services.secrets = std::make_shared<InMemorySecretStore>();
    services.relayPort = strangerRelay.port();
    // The code is well formed but belongs to nobody. No partner is needed, since the command has
    // to fail while connecting, before it can look for one.
    const ToolRun run = runTool({"pair-join", "--code", "abcd-efgh", "--capabilities", "observe-panes"}, services);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "harbinode: The relay's TLS certificate was not accepted for localhost (unable to get local "
                       "issuer certificate): check that the certificate is for localhost and that the CA that signed "
                       "it is in this machine's system trust store (README, On real machines, step 2).\n");
    EXPECT_TRUE(strangerRelay.hellos().empty());
}

// A registry that cannot be read counts as empty (and is set aside, its bytes kept): the commands that read it
// end at once with their usage, whatever stands at targets.json, and first say where it went and why.
TEST(CommandLineDataFolder, AnUnreadableRegistryNeverHoldsACommand) {
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> make;
        // Left empty where the reason comes from the JSON parser. The check further down then
        // stops at the opening bracket and leaves the parser's wording open.
        std::string why;  // the reason the line gives, after the folder's path
    };
    const std::vector<Kind> kinds = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "/targets.json is not a regular file"},
        {"a link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
         "/targets.json is not a regular file"},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }, "/targets.json is not a regular file"},
        {"not JSON", [](const std::string& path) { writeWholeFile(path, "[{\"id\": \"build-box\","); }, ""},
        {"not an array", [](const std::string& path) { writeWholeFile(path, "{}\n"); }, ""},
    };
    for (const auto& [kind, make, why] : kinds) {
        // One command needs nothing but the registry, the other has more to go on and names a
        // repository that does not exist. Both must end the same way, so the missing worker
        // decides the result before the repository matters.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"relay-pair", "--target", "build-box"},
              std::vector<std::string>{"build-test", "--target", "build-box", "--repo", "/nonexistent", "--approved"}}) {
            SCOPED_TRACE(std::string(kind) + ": " + arguments.front());
            // Made anew for each command as well as for each kind, because a run moves the file
            // aside and the next would find no registry at all.
            ScratchFolder home;
            fs::create_directories(home.file(".harbinode"));
            make(home.file(".harbinode/targets.json"));
            ProcessRequest request;
            request.executable = program();
            request.arguments = arguments;
            request.environment = environmentWithHome(home.path());
            request.stderrMode = StderrMode::capture;
            request.timeout = 30s;
            const auto started = std::chrono::steady_clock::now();
            const ProcessResult result = SystemProcessRunner().run(request);
            // As with the pair file, a read that waited on the FIFO or followed the link to
            // /dev/zero would not come back in this time.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
            EXPECT_EQ(result.exitStatus, 2) << result.errorOutput;
            EXPECT_TRUE(result.output.starts_with("harbinode export --output PATH\n")) << result.output;
            const auto entries = folderEntries(home.file(".harbinode"));
            // Exactly one entry shows that the old file was moved and not copied, and that a
            // command which only looks up a worker does not leave a new registry behind.
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_TRUE(entries[0].starts_with("targets.json.unreadable-")) << entries[0];
            const std::string registry = home.file(".harbinode/targets.json");
            // For a FIFO the line must go on after the bracket with the full path and "is not a
            // regular file"; for broken JSON the prefix ends at the bracket itself.
            EXPECT_TRUE(result.errorOutput.starts_with("harbinode: " + registry + " could not be read, so it was set "
                                                       "aside as " + home.file(".harbinode/" + entries[0]) + " (" +
                                                       (why.empty() ? "" : home.file(".harbinode") + why)))
                << result.errorOutput;
            EXPECT_TRUE(result.errorOutput.ends_with(
                "); the workers paired in it are unknown here until it is mended and moved back.\n"))
                << result.errorOutput;
            EXPECT_EQ(std::count(result.errorOutput.begin(), result.errorOutput.end(), '\n'), 1);
        }
    }
}

// A registry larger than a store may hold is left as it is, unread: the command says so and still gives no
// worker.
TEST(CommandLineDataFolder, ARegistryTooLargeToReadIsLeftAsItIs) {
    ScratchFolder home;
    fs::create_directories(home.file(".harbinode"));
    const std::string registry = home.file(".harbinode/targets.json");
    writeWholeFile(registry, "[]");
    // One byte past 1 GiB, that is 1,073,741,825 bytes. The file starts with a valid empty array,
    // so it is the size and not the first characters that keeps it from being read.
    fs::resize_file(registry, (std::uintmax_t(1) << 30) + 1);  // sparse: nothing is written
    const ToolRun run = runTool({"relay-pair", "--target", "build-box"}, home.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.starts_with(kUsageStart));
    EXPECT_TRUE(run.err.starts_with("harbinode: " + registry + " could not be read (")) << run.err;
    EXPECT_TRUE(run.err.ends_with("), so it was left as it is; the workers paired in it are unknown here until it can "
                                  "be read.\n"))
        << run.err;
    // The file must still stand under its own name with nothing beside it, unlike the unreadable
    // ones above, which are renamed.
    EXPECT_EQ(folderEntries(home.file(".harbinode")), std::vector<std::string>{"targets.json"});
}

TEST(CommandLinePairingText, HostKeyCapabilitiesAndAgentPath) {
    struct KeyCase {
        std::string line;
        std::string sent;
    };
    // The parts may be separated by a tab or by several blanks, but what is sent always has a
    // single blank between type and key. The key here is only a short text: the function works on
    // the words of the line and does not ask for a complete key.
    for (const KeyCase& c : std::vector<KeyCase>{
             {"ssh-ed25519 AAAAC3Nz root@build-box\n", "ssh-ed25519 AAAAC3Nz"},
             {"ssh-ed25519 AAAAC3Nz\n", "ssh-ed25519 AAAAC3Nz"},
             {"ssh-ed25519\tAAAAC3Nz  a comment with words", "ssh-ed25519 AAAAC3Nz"},
         }) {
        EXPECT_EQ(hostKeyWithoutComment(c.line), c.sent) << c.line;
    }
    EXPECT_EQ(capabilityList("swift-build-test,observe-panes"),
              (std::vector<std::string>{"swift-build-test", "observe-panes"}));
    // The commas cut this into five pieces, of which the first, third and last are empty and
    // dropped, leaving "a" and "b" in their order. This is why stray commas on the command line do
    // no harm.
    EXPECT_EQ(capabilityList(",a,,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(capabilityList("").empty());
    EXPECT_EQ(defaultAgentPath("/home/w"), "/home/w/Harbinode/tools/local/bin/harbinode-agent");
}

// Each command stops at the first thing wrong, before it reaches a relay; none is started here.
// Where two things are wrong at once, the expected error shows which one is looked at first.
TEST(CommandLinePairingChecks, OptionsAndTheCodeAreReadInTheirOrderBeforeAnyConnection) {
    ScratchFolder home;
    writeWholeFile(home.file("host.pub"), "ssh-ed25519 AAAAC3Nz host@box\n");
    CommandLineServices services = systemCommandLineServices(home.path());
    // pair-host reads the host key it would send from this file, so the test depends neither on
    // the machine having one nor on the right to read it.
    services.hostKeyPath = home.file("host.pub");
    services.secrets = std::make_shared<InMemorySecretStore>();
    const std::string badCode = "harbinode: " + std::string(kInvalidPairingCode) + "\n";
    const std::string badCapability = "harbinode: " + std::string(kInvalidCapabilityName) + "\n";
    const std::string badOwnNames = "harbinode: " + std::string(kInvalidOwnNames) + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string err;  // "usage": the usage text on standard output and nothing here
        // pair-host checks its own id and name only after it has shown the code, so in those cases
        // the code line is on standard output even though the command fails.
        bool codeShown = false;  // pair-host shows its code before it pairs
    };
    // The first case has a bad code and also lacks its capabilities: status 1 with the code's
    // message, not 2 with the usage, shows that the code is read first. In the list
    // "observe-panes, swift-build-test" the blank after the comma stays part of the second name,
    // which makes that name invalid instead of being trimmed away.
    const std::vector<Case> cases = {
        {"pair-join: a code outside the alphabet, before the capabilities are read", {"pair-join", "--code", "ABCD-EFG0"}, 1, badCode},
        {"pair-join: seven letters", {"pair-join", "--code", "abcd-efg", "--capabilities", "observe-panes"}, 1, badCode},
        {"pair-join: no capabilities", {"pair-join", "--code", "abcd-efgh"}, 2, "usage"},
        {"pair-host: no id", {"pair-host", "--name", "Build Box"}, 2, "usage"},
        {"pair-host: no name", {"pair-host", "--id", "build-box"}, 2, "usage"},
        {"relay-pair: an empty registry reads no option", {"relay-pair"}, 2, "usage"},
        // What this side would send is held to the rules the other side applies.
        {"pair-join: a capability with a blank", {"pair-join", "--code", "abcd-efgh", "--capabilities", "observe-panes, swift-build-test"}, 1, badCapability},
        {"pair-host: a name that would clear the screen", {"pair-host", "--id", "build-box", "--name", "Box\x1b[2J"}, 1, badOwnNames, true},
        {"pair-host: an id with U+202E", {"pair-host", "--id", "build-box\u202E", "--name", "Build Box"}, 1, badOwnNames, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.arguments, services);
        EXPECT_EQ(run.status, c.status);
        // A missing option, or no worker to choose from, gives the usage and status 2 with nothing
        // on standard error. A value that is present but unacceptable gives one line on standard
        // error and status 1.
        if (c.err == "usage") {
            EXPECT_TRUE(run.out.starts_with("harbinode export --output PATH\n")) << run.out;
            EXPECT_EQ(run.err, "");
        } else {
            if (c.codeShown) {
                // The code is random, so only its shape is checked. The pattern has to cover the
                // whole output, line break included, so that nothing may follow the code line.
                EXPECT_TRUE(matchesPattern(run.out, "Pairing code: [A-Z2-9]{4}-[A-Z2-9]{4}   \\(.*\\)\n"))
                    << run.out;
            } else {
                EXPECT_EQ(run.out, "");
            }
            // pair-host warns first that nothing is installed at the default agent path under this home.
            const std::string warned = c.codeShown ? agentMissingWarning(defaultAgentPath(home.path())) + "\n" : "";
            EXPECT_EQ(run.err, warned + c.err);
        }
        // Nothing was paired.
        EXPECT_FALSE(fs::exists(home.file(".harbinode/targets.json")));
        EXPECT_FALSE(fs::exists(home.file(".ssh")));
    }
}
