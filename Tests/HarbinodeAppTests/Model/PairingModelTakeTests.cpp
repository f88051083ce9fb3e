// The worker side of the pairing model: a coordinator model of this app pairing with a worker model through
// the TLS test relay, the link's coordinator handshake for the ways a run ends early, the readiness probe and
// the "Take jobs" switch serving the stored pair id.
#include "HarbinodeApp/Runtime/MainThread.hpp"
#include "HarbinodeAppTests/Model/PairingFixture.hpp"
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"
#include "HarbinodeLink/RelayWorker.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "Support/RawSocket.hpp"
#include "Support/RelayClients.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

namespace harbinode {
namespace {

using testing::kNumbersDiffered;
using testing::kHostKey;
using namespace std::chrono_literals;
using testing::BackgroundOpen;
using testing::helloWithKey;
using testing::PairingPeer;
using testing::readWholeFile;
using testing::runEventsFor;
using testing::runEventsUntil;
using testing::ScratchFolder;
using testing::TestRelay;
using testing::unusedLoopbackPort;
using testing::writeWholeFile;
using Kind = PairingStep::Kind;

// Gives the whole note the take side ends with after a failure. The description must bring its own
// full stop: "The relay connection closed." becomes "Couldn't pair: The relay connection closed.
// Show a new pairing code and try again." The tests compare the full text, so the wording here has
// to match the model's letter for letter.
std::string takeFailure(const std::string& description) {
    return "Couldn't pair: " + description + " Show a new pairing code and try again.";
}

// The worker's machine: its own data folder in its home, its own name, a host key file with a comment.
class PairingModelTake : public testing::PairingFixture {
protected:
    // Must stay declared ahead of workerData and hostKeyFile, whose initialisers call
    // worker.file(). The folder also serves as the worker's home, so .ssh/authorized_keys is
    // looked for under it.
    ScratchFolder worker;
    std::string workerData = worker.file(".harbinode");
    std::string hostKeyFile = worker.file("ssh_host_ed25519_key.pub");
    // Nothing listens on this port by default, so the readiness probe reads false. A test that
    // wants a listener assigns its port here before makeWorker(), because workerServices() copies
    // the value.
    std::uint16_t sshPort = unusedLoopbackPort();
    std::unique_ptr<MenuBarModel> workerMenuBar;
    std::unique_ptr<PairingModel> workerPairing;
    // Set by the callback that startTaking() hands over. makeWorker() does not clear it, so a test
    // that runs several pairings sets it back to false before each one.
    bool taken = false;

    // The key line gets a trailing comment, " root@build-box", so the pairing test can show that
    // the coordinator stores the key without it.
    PairingModelTake() {
        std::filesystem::create_directories(workerData);
        writeWholeFile(hostKeyFile, std::string(kHostKey) + " root@build-box\n");
    }
    // Ends the pairing model before the members and the base fixture go: its completion callback
    // writes `taken` through `this`, and it talks to the fixture's relay.
    ~PairingModelTake() override { workerPairing.reset(); }

    // Starts from the fixture's services and replaces what makes this side another machine. The
    // agent path matters beyond this model: it ends up in the forced command in authorized_keys
    // and in the coordinator's record of the worker.
    PairingModel::Services workerServices() {
        PairingModel::Services s = pairingServices();
        s.homeFolder = worker.path();
        s.agentPath = "/home/ana/bin/harbinode-agent";
        s.localName = [] { return std::optional<std::string>("Build Box"); };
        s.hostKeyPath = hostKeyFile;
        s.sshPort = sshPort;
        return s;
    }
    // Can be called again within a test to get fresh models, but over the same folders. Files
    // written by an earlier run stay, so the checks for absent files in the table tests also catch
    // what a previous row left behind.
    PairingModel& makeWorker() {
        workerMenuBar = std::make_unique<MenuBarModel>(workerData, services());
        workerPairing = std::make_unique<PairingModel>(*workerMenuBar, workerServices());
        return *workerPairing;
    }
    // The code the worker shows, once it shows one.
    std::string shownCode() {
        // A wait that runs out gives an empty code, so the ShowingCode step is not dereferenced
        // while another step is current; the caller's own checks then fail.
        if (!untilStep(workerPairing->takeStep, Kind::showingCode)) return "";
        return workerPairing->takeStep.get().as<PairingStep::ShowingCode>()->code;
    }
    // The result says only whether the run was accepted. How it ended comes later through the
    // event loop, so untilTaken() has to follow before the final step is read.
    bool startTaking() { return workerPairing->startTakingJobs([this] { taken = true; }); }
    bool untilTaken() { return runEventsUntil([this] { return taken; }, 20s); }
};

// Both models live on this thread and talk through the relay, and each wait runs the events of
// both. The test follows one pairing from code to number check to approval, then compares what the
// two data folders hold.
TEST_F(PairingModelTake, TheCoordinatorModelPairsWithTheWorkerModelAndBothWriteTheirFiles) {
    makePairing();
    makeWorker();
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());

    ASSERT_TRUE(startTaking());
    const std::string code = shownCode();
    // Nine characters with the hyphen at index 4 make two groups of four, as in XXXX-XXXX.
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    bool added = false;
    // The two capabilities are deliberately out of alphabetical order: sorting would put
    // observe-panes first, so the later checks on the question and on the allowed-capabilities
    // file would notice a changed order.
    ASSERT_TRUE(pairing->addMac(code, {"swift-build-test", "observe-panes"}, owner, [&] { added = true; }));

    // Both owners see one number and say so.
    ASSERT_TRUE(untilStep(pairing->addStep, Kind::confirmCheck));
    // The first wait may already have brought the worker to this step. That does no harm, since a
    // model stays at its number check until answer() is called.
    ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::confirmCheck));
    // Copies, not references: the answers below replace the steps, while the number and names are
    // compared as they stood when both sides were asked.
    const auto coordinatorCheck = *pairing->addStep.get().as<PairingStep::ConfirmCheck>();
    const auto workerCheck = *workerPairing->takeStep.get().as<PairingStep::ConfirmCheck>();
    EXPECT_EQ(coordinatorCheck.number, workerCheck.number);
    EXPECT_EQ(coordinatorCheck.otherName, "Build Box");
    EXPECT_EQ(workerCheck.otherName, "Studio");
    // While the worker's owner is asked, neither side starts again there.
    EXPECT_FALSE(workerPairing->startTakingJobs());
    // Adding is refused as well while the take side of the same model is busy, and the refusal
    // leaves no trace: addStep stays idle instead of turning to a failure.
    EXPECT_FALSE(workerPairing->addMac(code, {"observe-panes"}, owner));
    EXPECT_EQ(workerPairing->addStep.get(), PairingStep::idle());
    // Both sides have to say yes. The worker asks about capabilities only after it has the
    // coordinator's offer, and a coordinator whose owner says the numbers differ ends the run
    // instead.
    workerPairing->answer(true);
    pairing->answer(true);

    // The worker's owner allows exactly what was asked, in its order.
    ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::approveCapabilities));
    // The question carries the coordinator's name and its list unchanged, so the owner decides on
    // the same two names that were passed to addMac().
    EXPECT_EQ(workerPairing->takeStep.get(),
              PairingStep::approveCapabilities("Studio", {"swift-build-test", "observe-panes"}));
    workerPairing->answer(true);
    // Each model reports its own end, so there are two waits: one side being done does not mean
    // the other has written its files.
    ASSERT_TRUE(untilTaken());
    ASSERT_TRUE(runEventsUntil([&] { return added; }, 20s));

    EXPECT_EQ(workerPairing->takeStep.get(),
              PairingStep::finished("Paired with Studio. Turn on Take jobs below when you want its work."));
    EXPECT_EQ(pairing->addStep.get(), PairingStep::finished("Added Build Box. It takes jobs while its Harbinode is open."));
    // The readiness probe ran at the end: nothing listens on this SSH port.
    EXPECT_EQ(workerPairing->remoteLoginOn.get(), false);
    // Whether tmux is installed depends on the machine running the test, so this asks only that
    // the probe reached a verdict, true or false.
    EXPECT_TRUE(workerPairing->tmuxFound.get().has_value());

    // The worker's files.
    const std::string pairID = trimWhitespaceAndNewlines(readWholeFile(workerData + "/relay-pair"));
    EXPECT_EQ(pairID.size(), 43u);
    // The id is derived from the display name: "Build Box" is put in lower case and its blank
    // becomes a hyphen. The same id names the coordinator's host key file and the node's endpoint
    // below.
    EXPECT_EQ(readWholeFile(workerData + "/worker-id"), "build-box\n");
    // This is the public half of the key given to addMac() on the coordinator, carried over by the
    // pairing; the worker has no other source for it in this test.
    EXPECT_EQ(readWholeFile(workerData + "/owner-approval.pub"), base64Encode(owner.publicKeyRepresentation()) + "\n");
    EXPECT_EQ(readWholeFile(workerData + "/allowed-capabilities"), "swift-build-test\nobserve-panes\n");
    // Read from the coordinator's data folder, so the line below proves that its own SSH key
    // crossed over. In that line sshd's `restrict` turns off forwarding and terminals, and
    // `command=` runs the agent whatever command the client asks for.
    const std::string clientKey = SSHDevelopmentIdentityStore(data + "/dev-ssh.key").openSSHPublicKey();
    EXPECT_EQ(readWholeFile(worker.file(".ssh/authorized_keys")),
              "restrict,command=\"/home/ana/bin/harbinode-agent --forced\" " + clientKey + " harbinode-mac-a\n");

    // The coordinator's: the host key without its comment, the worker registered on the same pair id.
    EXPECT_EQ(readWholeFile(data + "/build-box-host.pub"), std::string(kHostKey) + "\n");
    // An ASSERT, because front() on an empty list would be undefined.
    ASSERT_EQ(model->nodes.get().size(), 1u);
    const Node& node = model->nodes.get().front();
    // Put together from the worker's login name, its id build-box and the suffix .relay.
    EXPECT_EQ(node.endpoint(), "ana@build-box.relay");
    EXPECT_EQ(node.relayPairID(), pairID);
    EXPECT_EQ(node.workerProgram(), "/home/ana/bin/harbinode-agent");
}

// Here the coordinator is the link's handshake and not a model, so a row can script its answer and
// look at the end it returns. Whichever side says no, the worker must end with a note and without
// files.
TEST_F(PairingModelTake, EndsWithoutPairingWhenAnOwnerSaysNoAndChangesNothingHere) {
    // The two sides see different ends of one run. In the first row the worker's owner says no, so
    // the coordinator's run throws; in the last the coordinator ends with numbersDiffer, while the
    // worker notices only that the connection closed.
    const struct {
        const char* name;
        bool coordinatorSaysMatch;
        bool ownerSaysMatch;
        bool ownerAllows;
        std::string step;  // the note the take side ends with
        std::optional<PairingEnd> coordinatorEnd;  // absent: its run fails
    } cases[] = {
        {"numbers differ here", true, false, true, kNumbersDiffered, std::nullopt},
        {"the owner declines", true, true, false, "Declined. Nothing was changed on this Mac.", PairingEnd::declined},
        {"numbers differ there", false, true, true, takeFailure("The relay connection closed."),
         PairingEnd::numbersDiffer},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makeWorker();
        // Left true from the row before, this would make untilTaken() return at once and the step
        // would be read too early.
        taken = false;
        ASSERT_TRUE(startTaking());
        const std::string code = shownCode();
        // run() blocks until the pairing ends, so it gets its own thread and loop while this
        // thread runs the worker's events. The captured references stay valid even if an ASSERT
        // leaves early: the future's destructor waits for the thread, and it is destroyed before
        // `code`.
        auto coordinator = std::async(std::launch::async, [&] {
            AsioNetworkLoop loop;
            CoordinatorPairingHandshake::Prompts prompts;
            prompts.confirmNumber = [&](const std::string&, const PairingHello&) { return row.coordinatorSaysMatch; };
            const PairingIdentity me{"studio", "Studio", std::string(kHostKey), Bytes(32, 7), std::nullopt,
                                     std::nullopt};
            return CoordinatorPairingHandshake::run(code, me, {"observe-panes"}, PairingRelay{"localhost", relay->port()},
                                                    loop, prompts);
        });
        ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::confirmCheck));
        workerPairing->answer(row.ownerSaysMatch);
        // The approval question comes only when both sides said the numbers match, which is the
        // second row. Waiting for it in the others would run into the time limit.
        if (row.ownerSaysMatch && row.coordinatorSaysMatch) {
            ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::approveCapabilities));
            workerPairing->answer(row.ownerAllows);
        }
        ASSERT_TRUE(untilTaken());
        // A refusal by the owner ends in a failed step too, like a lost connection; the note is
        // what tells them apart.
        EXPECT_EQ(workerPairing->takeStep.get(), PairingStep::failed(row.step));

        ASSERT_EQ(coordinator.wait_for(20s), std::future_status::ready);
        if (row.coordinatorEnd) {
            const CoordinatorPairingResult result = coordinator.get();
            EXPECT_EQ(result.end, *row.coordinatorEnd);
            EXPECT_TRUE(result.capabilities.empty());  // a declined answer allows nothing
        } else {
            // The worker's no at the number check sends no answer to the offer, so the coordinator
            // has no result to return and the broken exchange surfaces as RelayError.
            EXPECT_THROW(coordinator.get(), RelayError);
        }
        EXPECT_FALSE(std::filesystem::exists(workerData + "/relay-pair"));
        EXPECT_FALSE(std::filesystem::exists(worker.file(".ssh/authorized_keys")));
        EXPECT_FALSE(workerPairing->remoteLoginOn.get().has_value());  // probed only after a pairing
    }
}

// A scripted peer plays the coordinator, since it can send names as they are given here. A bad
// hello has to be refused before the number check and a bad offer before the approval question.
TEST_F(PairingModelTake, AHostileCoordinatorIsRefusedBeforeTheOwnerIsAskedAndNothingIsWritten) {
    using Refusal = PairingMessageError::Kind;
    // The defaults describe a coordinator that would be accepted, so a row spoils one field and
    // the refusal can come only from that. Rows that spoil the offer also name capabilityName, as
    // the default refusal is the one for a hello. Designated initialisers must follow the order of
    // these members.
    const struct {
        const char* name;
        std::string macID = "studio";
        std::string displayName = "Studio";
        std::optional<std::string> username = std::nullopt;
        std::vector<std::string> offer = {"observe-panes"};
        Refusal refusal = Refusal::helloNames;
    } cases[] = {
        {.name = "an offer of two names on two lines",
         .offer = {"observe-panes\nswift-build-test"},
         .refusal = Refusal::capabilityName},
        {.name = "an offer of an empty name", .offer = {""}, .refusal = Refusal::capabilityName},
        {.name = "an offer of a name with a blank", .offer = {"a b"}, .refusal = Refusal::capabilityName},
        {.name = "an offer of a name with U+202E", .offer = {"observe-panes\u202E"}, .refusal = Refusal::capabilityName},
        {.name = "NUL in the Mac id", .macID = std::string("studio\0", 7)},
        {.name = "a Mac id that adds a key option", .macID = "studio\x1b[2J\" ,command=\"/bin/sh"},
        {.name = "U+2028 in the display name", .displayName = "Stu\u2028dio"},
        {.name = "U+202E in the display name", .displayName = "Mac \u202Eoiduts"},
        {.name = "ESC in a user name", .username = "ana\x1b[2J"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        makeWorker();
        taken = false;
        std::vector<PairingStep> steps;
        // Subscribed before the run starts and kept as a history: takeStep holds just the latest
        // step, so a question that appeared briefly and was replaced would otherwise go unseen.
        auto seen = workerPairing->takeStep.subscribe([&] { steps.push_back(workerPairing->takeStep.get()); });
        ASSERT_TRUE(startTaking());
        const std::string code = shownCode();
        // Follows the coordinator's side of the exchange: hello out, hello in, offer out, answer
        // in. The worker closes the channel at the bad message, so a later call in this script
        // fails, and that failure is checked below.
        PairingPeer coordinator(rendezvous(code), RelayRole::coordinator, [&row](PairingChannel& channel) {
            const auto key = X25519PrivateKey::generate();
            channel.send(helloWithKey(RelayRole::coordinator, row.macID, row.displayName, key, kHostKey, Bytes(32, 7),
                                      row.username));
            channel.receive<PairingHello>();
            // The pair id is freshly made and valid, which leaves the capability names as the one
            // thing to refuse in the offer.
            channel.send(PairingOffer{RelayPairing::newPairID(), row.offer});
            channel.receive<PairingAnswer>();
        });
        // Tells the two kinds of row apart by the refusal they expect; the answers to give and the
        // steps to look for follow from it.
        const bool badHello = row.refusal == Refusal::helloNames;
        if (!badHello) {
            ASSERT_TRUE(untilStep(workerPairing->takeStep, Kind::confirmCheck));
            // The offer is judged only after the number check, so a row with a bad offer needs
            // this yes to get that far.
            workerPairing->answer(true);
        }
        ASSERT_TRUE(untilTaken());
        // Compares with the text of the expected refusal, so a run that failed for some other
        // reason, such as a dropped connection, does not pass.
        EXPECT_EQ(workerPairing->takeStep.get(), PairingStep::failed(takeFailure(PairingMessageError(row.refusal).what())));
        // A bad hello never reaches the screen; a bad offer is never put to the owner.
        const auto shown = [&](Kind kind) {
            return std::any_of(steps.begin(), steps.end(), [kind](const PairingStep& step) { return step.kind() == kind; });
        };
        EXPECT_EQ(shown(Kind::confirmCheck), !badHello);
        EXPECT_FALSE(shown(Kind::approveCapabilities));
        EXPECT_FALSE(workerPairing->questionWaiting());
        // The peer works in the background, so its failure is read only once it is done.
        ASSERT_TRUE(coordinator.waitUntilDone());
        EXPECT_TRUE(coordinator.failure());  // the channel closed without an answer
        // The whole folder is checked, not just relay-pair, so a single file written ahead of the
        // refusal would show.
        EXPECT_TRUE(testing::folderEntries(workerData).empty());
        EXPECT_FALSE(std::filesystem::exists(worker.file(".ssh")));
    }
}

// The start is still accepted and the code shown; the missing file is reported through the step
// and the callback like other failures.
TEST_F(PairingModelTake, AMissingHostKeyFailsOnceTheCodeIsShownWithoutJoiningTheRelay) {
    std::filesystem::remove(hostKeyFile);
    makeWorker();
    std::vector<PairingStep> steps;
    auto seen = workerPairing->takeStep.subscribe([&] { steps.push_back(workerPairing->takeStep.get()); });
    ASSERT_TRUE(startTaking());
    ASSERT_TRUE(untilTaken());
    // Exactly two steps, asserted before they are indexed: the code, then the failure, with no
    // step between them that would mean a coordinator had been met.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind(), Kind::showingCode);
    EXPECT_EQ(steps[1], PairingStep::failed(takeFailure("The SSH server's host key " + hostKeyFile +
                                                        " does not exist; install openssh-server first.")));
    // The relay keeps the hellos it receives, so an empty list shows the worker gave up before it
    // connected.
    EXPECT_TRUE(relay->hellos().empty());
}

// The probe answers two separate questions, whether the SSH port accepts a connection and whether
// tmux can be run. The rows vary them separately so that one answer cannot hide the other.
TEST_F(PairingModelTake, ReadinessProbeFindsTheSSHPortAndTmux) {
    ScratchFolder tools;
    const std::string tmuxOnPath = tools.file("bin/tmux");
    const std::string fallback = tools.file("local/tmux");
    // Gets no execute bit below, unlike the other two. In the second row it stands ahead of the
    // good fallback, so the search must pass over it; in the third it is the only candidate and
    // the result must be false.
    const std::string notExecutable = tools.file("other/tmux");
    for (const std::string& path : {tmuxOnPath, fallback, notExecutable}) writeWholeFile(path, "#!/bin/sh\n");
    ::chmod(tmuxOnPath.c_str(), 0755);
    ::chmod(fallback.c_str(), 0755);

    AsioNetworkLoop loop;
    // Port 0 lets the system choose a free one. The stream is dropped as soon as it is accepted,
    // because the probe needs a connection and not an SSH greeting.
    auto listener = loop.listenOnLoopback(0, [](std::shared_ptr<TCPStream> accepted) { accepted->cancel(); });
    const struct {
        const char* name;
        std::uint16_t port;
        std::string path;
        std::vector<std::string> fallbacks;
        bool remoteLogin;
        bool tmux;
    } cases[] = {
        {"SSH listening, tmux on the PATH", listener->port(), tools.file("bin"), {}, true, true},
        {"nothing on the port, tmux only at a fallback", unusedLoopbackPort(), "/nonexistent", {notExecutable, fallback},
         false, true},
        {"no tmux anywhere", unusedLoopbackPort(), "/nonexistent", {notExecutable}, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Built by hand instead of through makeWorker(), because the port, PATH and fallbacks have
        // to be in the services before the model is constructed.
        PairingModel::Services s = workerServices();
        s.sshPort = row.port;
        s.environment = {{"PATH", row.path}};
        s.tmuxFallbacks = row.fallbacks;
        workerMenuBar = std::make_unique<MenuBarModel>(workerData, services());
        workerPairing = std::make_unique<PairingModel>(*workerMenuBar, s);
        EXPECT_FALSE(workerPairing->remoteLoginOn.get().has_value());

        bool probed = false;
        const auto start = std::chrono::steady_clock::now();
        workerPairing->checkRemoteLogin([&] { probed = true; });
        ASSERT_TRUE(runEventsUntil([&] { return probed; }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // a refusal does not wait the 2 seconds
        EXPECT_EQ(workerPairing->remoteLoginOn.get(), row.remoteLogin);
        EXPECT_EQ(workerPairing->tmuxFound.get(), row.tmux);
    }
    listener->close();
}

// Follows the switch through its life: refused without a usable pair file, serving one
// coordinator, keeping its id while the file changes, then taking up the new id after off and on.
TEST_F(PairingModelTake, TakeJobsServesTheStoredPairIDAndNotesEachConnection) {
    // The local "SSH server": a listener that keeps what it is handed.
    AsioNetworkLoop loop;
    std::mutex mutex;
    // Holding the streams keeps the accepted connections from being destroyed during the test. The
    // accept handler and the test body both use the list, so both take the mutex.
    std::vector<std::shared_ptr<TCPStream>> handed;
    auto ssh = loop.listenOnLoopback(0, [&](std::shared_ptr<TCPStream> accepted) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(accepted));
    });
    sshPort = ssh->port();
    makeWorker();

    // No pairing yet, a file that holds no pair id, or one that cannot be read at once: the switch stays off with
    // the note.
    const std::string pairFile = workerData + "/relay-pair";
    // Several of these would trap a plain read: opening a FIFO waits for a writer, and /dev/zero
    // has no end. The last one starts with a valid id followed by 4096 newlines, which trimming
    // alone would turn into a good file, so it must be refused for its length.
    const std::vector<std::function<void()>> unusable = {
        [] {},
        [&] { writeWholeFile(pairFile, "short\n"); },
        [&] { ASSERT_EQ(::mkfifo(pairFile.c_str(), 0600), 0); },
        [&] { std::filesystem::create_symlink("/dev/zero", pairFile); },
        [&] { std::filesystem::create_directory(pairFile); },
        [&] { writeWholeFile(pairFile, RelayPairing::newPairID() + std::string(4096, '\n')); },
    };
    for (const auto& make : unusable) {
        // Copes with whatever the previous entry made, a directory included, and with nothing
        // being there. For the symlink it removes the link and leaves /dev/zero alone.
        std::filesystem::remove_all(pairFile);
        make();
        const auto started = std::chrono::steady_clock::now();
        workerPairing->setAcceptingJobs(true);
        // The switch has its verdict when the call returns, so the file is read on this thread; a
        // read that waited would freeze the app's window for as long.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_FALSE(workerPairing->acceptingJobs.get());
        EXPECT_EQ(workerPairing->lastJobNote.get(), "Pair a Mac first.");
    }
    std::filesystem::remove_all(pairFile);

    const std::string first = RelayPairing::newPairID();
    writeWholeFile(workerData + "/relay-pair", first + "\n");
    workerPairing->setAcceptingJobs(true);
    EXPECT_TRUE(workerPairing->acceptingJobs.get());
    ASSERT_TRUE(relay->waitForWaiting(first, "worker", 1));

    // A paired coordinator's connection reaches the local SSH server, with a note and a notice.
    clock->setWallClock(timestampFromUnix(1767323045.0));
    auto coordinators = std::make_shared<AsioNetworkLoop>();
    BackgroundOpen coordinator(RelayPairing("localhost", relay->port(), first), RelayRole::coordinator, *coordinators);
    auto joined = coordinator.joinedWithin();
    // The note from the refused attempts is still there after the switch went on, and merely
    // waiting at the relay does not replace it, so the first change is the one made by the
    // connection.
    ASSERT_TRUE(runEventsUntil([&] { return workerPairing->lastJobNote.get() != "Pair a Mac first."; }));
    EXPECT_EQ(workerPairing->lastJobNote.get(),
              std::string(RelayWorker::kJoinedLine) + " \u00B7 " + formatShortTime(clock->now()));
    ASSERT_EQ(center->posted.size(), 1u);
    EXPECT_EQ(center->posted[0].second.title, "A paired Mac connected");
    EXPECT_EQ(center->posted[0].second.body, "It is sending a job it is allowed to send. Receipts stay on that Mac.");
    // A wait of its own, as the connection to the local port may arrive after the note. The lock
    // is taken anew on each try, so the accept handler can get in between.
    ASSERT_TRUE(runEventsUntil([&] {
        std::lock_guard lock(mutex);
        return !handed.empty();
    }));
    // And it is back at the relay for the next one.
    ASSERT_TRUE(relay->waitForWaiting(first, "worker", 1));

    // A later pairing writes another pair id: the running worker keeps serving the one it read.
    const std::string second = RelayPairing::newPairID();
    writeWholeFile(workerData + "/relay-pair", second + "\n");
    // Something that must not happen cannot be waited for, so the worker gets 300 ms in which a
    // wrong switch to the second id would show up at the relay.
    runEventsFor(300ms);
    EXPECT_EQ(relay->waiting(second, "worker"), 0u);

    // Off keeps the note; on again reads the file again and serves the new id.
    const auto note = workerPairing->lastJobNote.get();
    workerPairing->setAcceptingJobs(false);
    EXPECT_FALSE(workerPairing->acceptingJobs.get());
    EXPECT_EQ(workerPairing->lastJobNote.get(), note);
    workerPairing->setAcceptingJobs(true);
    EXPECT_TRUE(workerPairing->acceptingJobs.get());
    ASSERT_TRUE(relay->waitForWaiting(second, "worker", 1));

    joined->cancel();
    ssh->close();
}

// While the relay cannot be reached the note says why, as the command line does, and the loop goes on; once the
// relay takes the worker, the note says it waits there.
TEST_F(PairingModelTake, TakeJobsShowsWhyTheRelayWorkerFailsAndThenThatItWaits) {
    TestRelay::Options later;
    // Picked now but left without a listener, so the first attempts are refused. The relay started
    // further down takes this same port, and the fixture's own relay plays no part.
    later.port = unusedLoopbackPort();
    workerMenuBar = std::make_unique<MenuBarModel>(workerData, services());
    PairingModel::Services s = workerServices();
    s.relayPort = later.port;
    workerPairing = std::make_unique<PairingModel>(*workerMenuBar, s);
    const std::string pairID = RelayPairing::newPairID();
    writeWholeFile(workerData + "/relay-pair", pairID + "\n");
    clock->setWallClock(timestampFromUnix(1767323045.0));
    // Made with the same clock and formatter as the note, so the expected text does not depend on
    // the time zone of the machine.
    const std::string at = " \u00B7 " + formatShortTime(clock->now());
    const std::string where = "localhost:" + std::to_string(later.port);

    workerPairing->setAcceptingJobs(true);
    ASSERT_TRUE(runEventsUntil([&] { return workerPairing->lastJobNote.get().has_value(); }));
    EXPECT_EQ(workerPairing->lastJobNote.get(),
              where + " refused the connection or could not be reached (Connection refused): check the relay host in "
                      "~/.harbinode/relay-host and that harbinode-relay is running there." + at);
    // A relay that cannot be reached does not turn the switch off; that is what lets the worker
    // connect later without another call.
    EXPECT_TRUE(workerPairing->acceptingJobs.get());

    TestRelay relayLater(later);
    ASSERT_TRUE(relayLater.waitForWaiting(pairID, "worker", 1));
    // The failure note begins with "localhost:", so this prefix appears only after the worker has
    // replaced it. The relay can count the worker before the note reaches this thread, hence the
    // second wait.
    ASSERT_TRUE(runEventsUntil([&] { return workerPairing->lastJobNote.get()->starts_with("waiting"); }));
    EXPECT_EQ(workerPairing->lastJobNote.get(), "waiting at " + where + " for the coordinator" + at);
    EXPECT_TRUE(center->posted.empty());
    workerPairing->setAcceptingJobs(false);
    // Waits until the worker has withdrawn, while relayLater is still alive to see it go.
    EXPECT_TRUE(relayLater.waitForWaiting(pairID, "worker", 0));
}

// Repeats the switch often enough that a thread, a pool slot or a wait at the relay left behind by
// each round would add up to something the checks after the loop can see.
TEST_F(PairingModelTake, TakeJobsOnAndOffAHundredTimesLeavesNothingWaitingOrHeld) {
    // The local "SSH server": a listener that keeps what it is handed.
    AsioNetworkLoop loop;
    std::mutex mutex;
    std::vector<std::shared_ptr<TCPStream>> handed;
    auto ssh = loop.listenOnLoopback(0, [&](std::shared_ptr<TCPStream> accepted) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(accepted));
    });
    sshPort = ssh->port();
    makeWorker();
    const std::string pairID = RelayPairing::newPairID();
    writeWholeFile(workerData + "/relay-pair", pairID + "\n");

    for (int round = 0; round < 100; ++round) {
        workerPairing->setAcceptingJobs(true);
        ASSERT_TRUE(workerPairing->acceptingJobs.get());
        // Lets the worker reach the relay before it is switched off, so that off has to break a
        // wait in progress and not just a start that has not got anywhere.
        ASSERT_TRUE(relay->waitForWaiting(pairID, "worker", 1)) << "round " << round;
        workerPairing->setAcceptingJobs(false);
    }
    EXPECT_FALSE(workerPairing->acceptingJobs.get());
    // Every stopped worker gave up its wait at the relay and its thread ended.
    EXPECT_TRUE(relay->waitForWaiting(pairID, "worker", 0));
    // Polled because the relay can lose sight of a worker before its thread has ended. This count
    // is what shows that the threads themselves are gone.
    EXPECT_TRUE(runEventsUntil([&] { return workerPairing->relayWorkerThreads() == 0; }, 5s))
        << workerPairing->relayWorkerThreads();

    // The background pool is free for the app's other work.
    QObject owner;
    bool ran = false;
    // Workers still occupying the pool would keep this small task queued past the one second
    // allowed.
    runInBackground(&owner, [] { return 1; }, [&](BackgroundResult<int>) { ran = true; });
    EXPECT_TRUE(runEventsUntil([&] { return ran; }, 1s));

    // A coordinator arriving after the last "off" finds nobody: it is not spliced into SSH.
    auto coordinators = std::make_shared<AsioNetworkLoop>();
    BackgroundOpen coordinator(RelayPairing("localhost", relay->port(), pairID), RelayRole::coordinator,
                               *coordinators);
    // The coordinator has to be waiting at the relay first; otherwise the quiet period below would
    // prove nothing.
    ASSERT_TRUE(relay->waitForWaiting(pairID, "coordinator", 1));
    runEventsFor(500ms);
    // Counts joins over the relay's whole life, so it also shows that none of the hundred rounds
    // was connected to anything.
    EXPECT_EQ(relay->joins(), 0u);
    // Still unset after a hundred rounds: waiting at a relay that was reached at the first try
    // leaves no note, unlike the wait that follows a failure.
    EXPECT_FALSE(workerPairing->lastJobNote.get());
    EXPECT_TRUE(center->posted.empty());
    {
        // The block releases the lock before the listener is closed, so an accept handler that
        // needs it is not held up.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(handed.empty());
    }
    coordinator.cancel();
    ssh->close();
}

}  // namespace
}  // namespace harbinode
