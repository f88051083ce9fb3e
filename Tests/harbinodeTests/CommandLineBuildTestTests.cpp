// build-test: the program runs the build-and-test job on a registered worker (the test account behind a real sshd
// with the agent as its forced command, straight or through the TLS test relay) and keeps the signed receipt in
// the data folder. /usr/bin/swift is the real toolchain where one is installed, else our fake (the output says
// which). The checks before the run need no worker.
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"
#include "Support/Fakes/RecordingProcessRunner.hpp"
#include "Support/GitRepository.hpp"
#include "Support/Pattern.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SshdServer.hpp"
#include "Support/SwiftToolchain.hpp"
#include "Support/WorkerRoad.hpp"
#include "harbinode/CommandLineBuildTest.hpp"
#include "harbinodeTests/CommandLineRun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <iostream>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::matchesPattern;
using testing::crashedTestProcessPattern;
using testing::expectToPassInPrivateNetworkWithSwift;
using testing::folderEntries;
using testing::GitRepository;
using testing::insidePrivateNetwork;
using testing::kTestWorkerID;
using testing::readWholeFile;
using testing::RecordingProcessRunner;
using testing::runTool;
using testing::ScratchFolder;
using testing::sshdUnavailableReason;
using testing::swiftInUse;
using testing::testOwnerApprovalKey;
using testing::ToolRun;
using testing::uniqueRepositoryName;
using testing::usesFakeSwift;
using testing::WorkerRoad;
using testing::writeWholeFile;
using testing::xctestResultLinePattern;

namespace fs = std::filesystem;

// The path ends in a slash, so commitPackage can append a variant's name to it as it is.
std::string packages() { return std::string(HARBINODE_SOURCE_DIR) + "/Tests/HarbinodeCoreTests/Transport/Fixtures/SwiftPackages/"; }

// Splits at '\n' without adding an empty line for a final newline: "a\nb\n" gives a and b. Empty
// lines inside the text are kept, so "a\n\nb" gives three lines, and empty text gives none.
// expectTheRun counts lines from the end and relies on this.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts: it runs to the end of the text, and start
        // then passes the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The text as a pattern that matches it alone.
std::string quotedPattern(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        // A backslash goes before each character that has a meaning in a pattern: "/.build"
        // becomes "/\.build", so the dot stands for a dot alone. '-' needs none, as it is special
        // only inside brackets, and those are escaped.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// A coordinator's home whose data folder holds what pairing would have left for the road's worker: the client
// key the worker accepts, its pinned host key, the owner's key and the worker in the registry. No receipts/.
class CoordinatorHome {
public:
    // Keeps only a reference to the road, so the road must outlive this home: the tests declare
    // the road first.
    explicit CoordinatorHome(const WorkerRoad& road) : road_(road) {
        const std::string data = dataFolder();
        // Made before the rest, since everything below is written into it; mode 0700 leaves it to
        // its owner.
        createFolders(data, mode_t(0700));
        writeSecretFile(data + "/dev-ssh.key", readWholeFile(road.coordinatorFolder() + "/dev-ssh.key"), false);
        const std::string hostKey = std::string(kTestWorkerID) + "-host.pub";
        writeWholeFile(data + "/" + hostKey, readWholeFile(road.coordinatorFolder() + "/" + hostKey));
        // The same key that expectTheRun compares the receipt's signer with.
        writeSecretFile(data + "/dev-approval.key", stringOf(testOwnerApprovalKey().rawRepresentation()), false);
        // The receipt has to name this id as its source: expectTheRun looks for "studio".
        writeWholeFile(data + "/self-id", "studio\n");
        PersistentNodeRegistry(data + "/targets.json").registerNode(road.node());
    }

    const std::string& path() const { return home_.path(); }
    std::string dataFolder() const { return home_.file(".harbinode"); }
    const WorkerRoad& road() const { return road_; }

    // Runs the built program as a child process, so its own main, environment and exit status are
    // part of the test. buildTestHere is the quicker way, inside this process.
    ProcessResult buildTest(const std::string& repository) const {
        ProcessRequest request;
        request.executable = std::string(HARBINODE_BINARY_DIR) + "/harbinode";
        request.arguments = {"build-test", "--target", kTestWorkerID, "--repo", repository, "--approved"};
        auto environment = currentEnvironment();  // SSL_CERT_FILE: the test relay's authority
        // Only HOME is changed from the test's own environment: it leads the program to the data
        // folder filled above.
        environment["HOME"] = home_.path();
        request.environment = environment;
        // Kept apart from standard output, because expectTheRun wants standard error to be empty
        // and reads the output line by line.
        request.stderrMode = StderrMode::capture;
        request.timeout = 240s;
        const ProcessResult result = SystemProcessRunner().run(request);
        // Shown in the test's log whatever the outcome, so a failed check can be read beside the
        // whole run.
        std::cout << result.output << result.errorOutput << std::flush;
        return result;
    }

private:
    // Not owned; see the constructor.
    const WorkerRoad& road_;
    ScratchFolder home_;
};

// A repository and the full id of its one commit. The tests cut the id to its first 7 digits where
// the program prints it or names the receipt file, and use it whole for the snapshot folder.
struct Committed {
    std::unique_ptr<GitRepository> repository;
    std::string commit;
};

// The fixture package `variant` committed in a repository named "tally-<variant>-<8 hex digits>", or
// "<prefix>-<8 hex digits>".
Committed commitPackage(WorkerRoad& road, const std::string& variant, const std::string& prefix = "") {
    // With a prefix given, the variant only picks the fixture and no longer shows in the name:
    // "crashing-at-exit" can then sit in a folder whose name has a chosen length.
    Committed committed{std::make_unique<GitRepository>(uniqueRepositoryName(prefix.empty() ? "tally-" + variant : prefix)), {}};
    committed.repository->copyIn(packages() + variant);
    committed.commit = committed.repository->commitAll("the package");
    const std::string name = fs::path(committed.repository->path()).filename().string();
    // The snapshot folder is named by repository and full commit, under the worker account's home.
    // It can be named only now, once the commit exists, and is handed to the road before any run.
    road.removeSnapshotAtEnd(road.server().account().home + "/.harbinode/snapshots/" + name + "-" + committed.commit);
    return committed;
}

// Progress, the result line (whole, matching `resultLine`) and the receipt line, in that order; the receipt file
// verifies and records the run.
void expectTheRun(const ProcessResult& result, const CoordinatorHome& home, const Committed& committed,
                  const std::string& resultLine, std::optional<SignedJobReceipt>& kept) {
    // Status 0 is wanted for a failing package too: the job ran and was signed, and the failure is
    // told by the result line and the receipt.
    EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
    EXPECT_EQ(result.errorOutput, "");
    const std::string name = fs::path(committed.repository->path()).filename().string();
    const std::string path = home.dataFolder() + "/receipts/build-test-" + committed.commit.substr(0, 7) + ".json";
    const auto lines = linesOf(result.output);
    // Copying, Starting, the result and the receipt are the four lines that must be there. This
    // one is an ASSERT because the indexes below would leave the vector on a shorter output.
    ASSERT_GE(lines.size(), 4u) << result.output;
    EXPECT_EQ(lines[0], "Copying " + name + " @ " + committed.commit.substr(0, 7) + " to worker-test");
    EXPECT_EQ(lines[1], "Starting swift test on worker-test");
    // Whatever stands between the first two lines and the last two is progress: of 6 lines, 2 and
    // 3 are checked here. With 4 lines there is none, which is fine for a run too short to report
    // any.
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
        EXPECT_TRUE(matchesPattern(lines[i], "Running on worker-test: swift[a-z-]*")) << lines[i];
    }
    // The job windows are read only when the match fails, since the streamed message is not
    // evaluated otherwise.
    EXPECT_TRUE(matchesPattern(lines[lines.size() - 2], resultLine))
        << lines[lines.size() - 2] << "\nThe worker's job windows:\n" << home.road().jobPanes();

    // Read back from the file, so the checks below are about what was kept and not only about what
    // was printed.
    const SignedJobReceipt receipt = SignedJobReceipt::fromJson(JSONFile::readDocument(path), DateForm::iso8601);
    EXPECT_EQ(lines.back(), "signed receipt " + receipt.signerFingerprint() + " valid=true: " + path);
    EXPECT_TRUE(receipt.isValid());
    // isValid() is given no key to compare with, so whose signature it is gets its own check.
    EXPECT_EQ(receipt.signerPublicKey(), testOwnerApprovalKey().publicKey());
    EXPECT_EQ(receipt.receipt().title(), "Build and test " + name + " on Test worker");
    EXPECT_EQ(receipt.receipt().sourceMacID(), "studio");
    EXPECT_EQ(receipt.receipt().targetMacName(), "Test worker");
    EXPECT_EQ(receipt.receipt().commit(), committed.commit);
    // Ties the signed record to the screen: a receipt that did not succeed, with the message M,
    // must have been printed as "failed: M", to the letter.
    EXPECT_EQ((receipt.receipt().succeeded() ? "passed: " : "failed: ") + receipt.receipt().message(),
              lines[lines.size() - 2]);
    EXPECT_TRUE(receipt.receipt().detail().empty());
    // Reached after failed EXPECTs as well: a set `kept` means that the file was read, not that
    // each check held.
    kept = receipt;
}

// Counts the look-ups of each item.
class CountingSecretStore final : public SecretStore {
public:
    // The count goes up whether or not the item is found. The lock covers the counter and this
    // look-up; the other calls go to the store without it and are not counted.
    SecretLookup find(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        ++finds_[{service, account}];
        return store_.find(service, account);
    }
    SecretStatus add(const std::string& service, const std::string& account, const Bytes& data) override {
        return store_.add(service, account, data);
    }
    SecretStatus update(const std::string& service, const std::string& account, const Bytes& data) override {
        return store_.update(service, account, data);
    }
    SecretStatus remove(const std::string& service, const std::string& account) override {
        return store_.remove(service, account);
    }
    int finds(const std::string& service, const std::string& account) {
        std::lock_guard lock(mutex_);
        // An item never looked up gives 0, as the map makes a zero entry for it; that is also why
        // this method cannot be const.
        return finds_[{service, account}];
    }

private:
    InMemorySecretStore store_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, int> finds_;
};

// The system clock, except that the job's 10-second polls last one second: the run ends soon after swift test.
class HurriedPollClock final : public Clock {
public:
    // Both readings of time stay real, so dates and measured durations are true; only the waiting
    // is shortened.
    Timestamp now() const override { return system_.now(); }
    std::chrono::nanoseconds sinceBoot() const override { return system_.sinceBoot(); }
    void sleepFor(std::chrono::nanoseconds duration) override { system_.sleepFor(hurried(duration)); }
    bool pause(std::chrono::nanoseconds duration, std::stop_token stop) override {
        // The stop token is passed on, so a shortened pause can still be stopped early, and the
        // caller gets the system clock's own answer.
        return system_.pause(hurried(duration), std::move(stop));
    }

private:
    // Only a wait of exactly 10 s is shortened; 9 s or 11 s last as long as asked. If the job's
    // poll interval changes, this value must follow it, or these tests wait at full length.
    static std::chrono::nanoseconds hurried(std::chrono::nanoseconds duration) { return duration == 10s ? 1s : duration; }
    SystemClock system_;
};

// build-test in this process, with polls a second apart: the program's own road is shown by the tests that run it.
ProcessResult buildTestHere(const CoordinatorHome& home, const Committed& committed) {
    // The services are the system's for this home, with the clock alone exchanged: processes and
    // files are the real ones.
    CommandLineServices services = systemCommandLineServices(home.path());
    services.clock = std::make_shared<HurriedPollClock>();
    const ToolRun run = runTool({"build-test", "--target", kTestWorkerID, "--repo", committed.repository->path(), "--approved"},
                                services);
    std::cout << run.out << run.err << std::flush;
    // Only the three fields that expectTheRun reads are filled in; the others keep their defaults
    // and say nothing about this run.
    ProcessResult result;
    result.exitStatus = run.status;
    result.output = run.out;
    result.errorOutput = run.err;
    return result;
}

// buildTestHere and the checks of expectTheRun; the receipt, which the test's output shows too.
std::optional<SignedJobReceipt> signedRunHere(const CoordinatorHome& home, const Committed& committed, const std::string& resultLine) {
    // An ASSERT that fails in expectTheRun leaves only that function, so this one goes on and
    // returns an empty optional, which the tests assert on.
    std::optional<SignedJobReceipt> receipt;
    expectTheRun(buildTestHere(home, committed), home, committed, resultLine, receipt);
    if (receipt) {
        std::cout << "  receipt: succeeded=" << (receipt->receipt().succeeded() ? "true" : "false") << ", "
                  << receipt->receipt().message() << std::endl;
    }
    return receipt;
}

class CommandLineBuildTestRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // Stands in SetUp so that a skip or a fatal failure here keeps the test's body from
        // running.
        HARBINODE_REQUIRE_OR_SKIP(sshdUnavailableReason());
        // Said only outside the private network, so the run inside does not say it again.
        if (!insidePrivateNetwork()) std::cout << swiftInUse() << std::endl;
    }
};

TEST_F(CommandLineBuildTestRoad, APassingPackageThroughTheRelayLeavesAValidReceiptInAFolderItMade) {
    // Outside the private network the test ends here with the outcome of the run inside it;
    // everything below happens only inside.
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    // Road, home, repository: each later one uses the road, and they are destroyed in the reverse
    // order.
    WorkerRoad road(WorkerRoad::Route::relayed);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "passing");
    // Without this the mode checked below could belong to a folder that was there before the run.
    ASSERT_FALSE(fs::exists(home.dataFolder() + "/receipts"));

    std::optional<SignedJobReceipt> receipt;
    expectTheRun(home.buildTest(committed.repository->path()), home, committed,
                 "passed: " + xctestResultLinePattern("2 tests", "0 failures"), receipt);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->receipt().succeeded());
    struct stat info {};
    ASSERT_EQ(::stat((home.dataFolder() + "/receipts").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 040700 becomes 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The job went through the relay.
    EXPECT_FALSE(road.relayLog().empty());
}

TEST_F(CommandLineBuildTestRoad, AResultLineWiderThanANarrowJobWindowIsPrintedAndSignedWhole) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    // The owner attached to the job session from a terminal 40 columns wide: the result line wraps in 3 rows.
    road.narrowJobWindows(40);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "passing");

    std::optional<SignedJobReceipt> receipt;
    // The pattern has to match one printed line, and the receipt's message must equal it, so a
    // result cut at column 40 or split over rows fails on both.
    expectTheRun(home.buildTest(committed.repository->path()), home, committed,
                 "passed: " + xctestResultLinePattern("2 tests", "0 failures"), receipt);
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, ATestProcessThatCrashesIsSignedAsFailed) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "crashing");

    std::optional<SignedJobReceipt> receipt;
    // The run still ends with status 0 and a valid receipt; only the verdict is a failure.
    expectTheRun(home.buildTest(committed.repository->path()), home, committed,
                 "failed: " + crashedTestProcessPattern(), receipt);
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, ATestThatPrintsAnErrorLineOfItsOwnAndPassesIsSignedAsPassed) {
    // A Swift Testing test prints "error: unknown option '--frobnicate'" after XCTest's result line, and passes.
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "passing-prints-error");

    // The verdict has to rest on XCTest's line, though the test's own "error:" line comes after
    // it.
    const auto receipt = signedRunHere(home, committed, "passed: " + xctestResultLinePattern("2 tests", "0 failures"));
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, ATestProcessThatCrashesOnItsWayOutIsSignedAsFailedThoughItsLineFillsTheWindow) {
    // A Swift Testing test passes and leaves a handler that crashes the test process as it exits: swift's line
    // about it is the last before the shell's, and a snapshot folder name of the right length makes it fill its
    // last row of the job window (80 columns) exactly.
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    const CoordinatorHome home(road);
    struct utsname machine {};
    ASSERT_EQ(::uname(&machine), 0);
    // The test program's path inside the snapshot, which depends on the processor: on x86_64 it
    // begins with /.build/x86_64-unknown-linux-gnu.
    const std::string build = std::string("/.build/") + machine.machine + "-unknown-linux-gnu/debug/TallyPackageTests.xctest";
    // The line expected from swift for a package in `folder`. The folder stands in it twice, so
    // each character added to the folder's name makes the line two longer.
    const auto deadLine = [&](const std::string& folder) {
        return "error: Process '" + folder + build + " --package-path " + folder +
               " --testing-library swift-testing' exited with unexpected signal code 11";
    };
    const auto folderOf = [&](const std::string& name, const std::string& commit) {
        return road.server().account().home + "/.harbinode/snapshots/" + name + "-" + commit;
    };
    // Adds x until the line is a multiple of 80 long: from 394 characters, three of them give 396,
    // 398 and 400, which is five full rows. "-01234567" and the 40 zeros stand in for the name's
    // random digits and the commit id, which are not known yet; only their lengths count.
    std::string prefix = "tally-crashing-at-exit";
    while (prefix.size() < 60 && deadLine(folderOf(prefix + "-01234567", std::string(40, '0'))).size() % 80 != 0) prefix += 'x';
    // The limit of 60 ends the search when no length fits, and the test then says so instead of
    // running with a line that misses the edge.
    ASSERT_LT(prefix.size(), 60u) << "no folder name lands the line on the window's edge here";
    const Committed committed = commitPackage(road, "crashing-at-exit", prefix);

    const std::string name = fs::path(committed.repository->path()).filename().string();
    const std::string dead = deadLine(folderOf(name, committed.commit));
    ASSERT_EQ(dead.size() % 80, 0u);
    // The line is quoted because its paths contain dots. It must come back whole, so a character
    // lost or a row joined wrongly at the window's edge fails here.
    const auto receipt = signedRunHere(home, committed, "failed: " + quotedPattern(dead));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, APackageOf120SwiftTestingTestsIsSignedAsPassed) {
    // Swift Testing prints two lines for each test: XCTest's result line is no longer in the 200 lines read.
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    const CoordinatorHome home(road);
    // 120 tests at two lines each make 240 lines, so the verdict has to come from Swift Testing's
    // closing line.
    const Committed committed = commitPackage(road, "many-tests");

    // Our fake prints no line for each test, so XCTest's line stays in view.
    const auto receipt = signedRunHere(
        home, committed,
        "passed: " + (usesFakeSwift() ? xctestResultLinePattern("2 tests", "0 failures")
                                      : std::string("\u2714 Test run with 120 tests in 0 suites passed after [0-9.]+ seconds\\.")));
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, AFailingXCTestIsSignedAsFailedWhateverAPassingTestPrints) {
    // A Swift Testing test prints a passing XCTest result line and a report of swift's exit status of its own.
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::relayed);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "spoofing");

    // One failure among 3 tests: the genuine line has to win over the passing one that the test
    // prints.
    const auto receipt = signedRunHere(home, committed, "failed: " + xctestResultLinePattern("3 tests", "1 failure"));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->receipt().succeeded());
}

TEST_F(CommandLineBuildTestRoad, AFailingPackageStillEndsWellAndTheSameCommitReplacesItsReceipt) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "failing-xctest");

    const std::string failed = "failed: " + xctestResultLinePattern("3 tests", "1 failure");
    std::optional<SignedJobReceipt> first;
    expectTheRun(home.buildTest(committed.repository->path()), home, committed, failed, first);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->receipt().succeeded());
    // A second variable, so that the first run's receipt is still there to compare with.
    std::optional<SignedJobReceipt> second;
    expectTheRun(home.buildTest(committed.repository->path()), home, committed, failed, second);
    ASSERT_TRUE(second);
    // A new id shows that the second run wrote a receipt of its own; the single file below shows
    // that it took the first one's place.
    EXPECT_NE(second->receipt().id(), first->receipt().id());
    EXPECT_EQ(folderEntries(home.dataFolder() + "/receipts"),
              std::vector<std::string>{"build-test-" + committed.commit.substr(0, 7) + ".json"});
}

TEST_F(CommandLineBuildTestRoad, AnOwnerKeyInTheSecretStoreIsFetchedForTheJobAndAgainForTheReceipt) {
    if (!insidePrivateNetwork()) return expectToPassInPrivateNetworkWithSwift();
    WorkerRoad road(WorkerRoad::Route::direct);
    const CoordinatorHome home(road);
    const Committed committed = commitPackage(road, "passing");
    const std::string service = "com.quarn.harbinode.approval";
    auto secrets = std::make_shared<CountingSecretStore>();
    // Adding does not count as a look-up, so the counter is still at 0 when the run starts.
    ASSERT_EQ(secrets->add(service, "owner", testOwnerApprovalKey().rawRepresentation()).kind, SecretStatus::Kind::success);
    // The file key of the data folder is not the one used.
    removeFile(home.dataFolder() + "/dev-approval.key");

    // The system's services with only the secret store exchanged, so the job itself runs for real.
    CommandLineServices services = systemCommandLineServices(home.path());
    services.secrets = secrets;
    const ToolRun run = runTool({"build-test", "--target", kTestWorkerID, "--repo", committed.repository->path(),
                                 "--approval-account", "owner", "--approved"},
                                services);
    std::cout << run.out << run.err << std::flush;
    EXPECT_EQ(run.status, 0) << run.err;
    // Exactly two: a key kept in memory after the job would give 1, and a further fetch anywhere
    // would give 3.
    EXPECT_EQ(secrets->finds(service, "owner"), 2);
    // The run did not write a key file to replace the one removed above.
    EXPECT_FALSE(fileExists(home.dataFolder() + "/dev-approval.key"));
    const auto receipt = SignedJobReceipt::fromJson(
        JSONFile::readDocument(buildTestReceiptPath(home.dataFolder(), committed.commit.substr(0, 7))), DateForm::iso8601);
    EXPECT_TRUE(receipt.isValid());
    EXPECT_EQ(receipt.signerPublicKey(), testOwnerApprovalKey().publicKey());
}

TEST(CommandLineBuildTest, ChecksBeforeTheRunInTheirOrder) {
    ScratchFolder home;
    const std::string data = home.file(".harbinode");
    // Has a commit, so that the case with the bad endpoint gets past the repository and fails on
    // the endpoint.
    GitRepository repository("app");
    writeWholeFile(repository.file("README"), "app\n");
    repository.commitAll("first");
    // Only the beginning of the usage text, as standard output is compared by its start.
    const std::string usage = "harbinode export --output PATH\n";

    struct Case {
        const char* name;
        std::vector<Node> registered;
        std::vector<std::string> arguments;
        int status;
        // Empty accepts any output, since every text starts with the empty one.
        std::string outStart;
        std::string err;  // a prefix
        // True where the run gets as far as the repository and needs real processes; otherwise a
        // recording runner takes their place and must stay unused.
        bool gitRuns;
    };
    const Node worker("build-box", "Build Box", "ana@127.0.0.1", WorkRole::builder, TextSet{});
    const Node studio("studio", "Studio", "ana@studio.local", WorkRole::builder, TextSet{});
    const Node unreachable("nowhere", "Nowhere", "no-user-here", WorkRole::builder, TextSet{});
    const std::string registry = data + "/targets.json";
    // Several cases are wrong in more than one way, and the message shows which check came first:
    // the first has neither approval nor repository and is told of the approval, and the unknown
    // Mac is named before /nonexistent is looked at. That id holds an escape character, which must
    // be printed as the four characters \x1b so that it cannot act on the owner's terminal.
    const std::vector<Case> cases = {
        {"no approval flag, before anything is read", {worker}, {"build-test", "--target", "build-box"}, 2, "",
         "harbinode: owner approval flag is required to build on another Mac\n", false},
        {"an empty registry reads no option", {}, {"build-test", "--approved"}, 2, usage, "", false},
        {"an empty registry and a target", {}, {"build-test", "--target", "build-box", "--approved"}, 2, usage,
         "harbinode: no paired worker has the id \u201Cbuild-box\u201D: none is paired in " + registry +
             " yet (pair one with `harbinode pair-join`).\n",
         false},
        {"an unknown Mac, before the repository", {worker, studio}, {"build-test", "--target", "build\x1b[2J", "--repo", "/nonexistent", "--approved"}, 2, usage,
         "harbinode: no paired worker has the id \u201Cbuild\\x1b[2J\u201D; the ids in " + registry +
             " are build-box, studio.\n",
         false},
        {"no target", {worker}, {"build-test", "--repo", "/nonexistent", "--approved"}, 2, usage, "", false},
        {"no repository", {worker}, {"build-test", "--target", "build-box", "--approved"}, 2, usage, "", false},
        {"not a repository", {worker}, {"build-test", "--target", "build-box", "--repo", home.path(), "--approved"}, 1, "", "harbinode: ", true},
        {"an endpoint that is no user@host", {unreachable}, {"build-test", "--target", "nowhere", "--repo", repository.path(), "--approved"}, 1, "", "harbinode: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts without the data folder, so neither workers registered by the case
        // before nor a receipts folder can carry over.
        fs::remove_all(data, ignored);
        PersistentNodeRegistry registry(data + "/targets.json");
        for (const Node& node : c.registered) registry.registerNode(node);
        RecordingProcessRunner recording;
        SystemProcessRunner system;
        CommandLineServices services = systemCommandLineServices(home.path());
        // The two runners are different types, so one is cast to the base class for the
        // conditional to have a common type. The services hold a plain pointer: both runners are
        // declared before them and outlive them.
        services.processes = c.gitRuns ? static_cast<ProcessRunner*>(&system) : &recording;
        // An empty store in memory keeps the machine's own secrets out of the test.
        services.secrets = std::make_shared<InMemorySecretStore>();
        const ToolRun run = runTool(c.arguments, services);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        // A usage error has at most the one line that says why.
        if (c.status == 2) {
            // The prefix check above passes for any text when c.err is empty; this exact one makes
            // "no target" and "no repository" print nothing at all on standard error.
            EXPECT_EQ(run.err, c.err);
        }
        // Tells something for the cases with gitRuns false: they were refused before any process
        // was asked for. With the system runner in use the list is empty anyway.
        EXPECT_TRUE(recording.requests.empty());
        // Nothing was written.
        EXPECT_FALSE(fs::exists(data + "/receipts"));
    }
}

TEST(CommandLineBuildTest, TheReceiptFileIsNamedByTheShortCommit) {
    // The commit is used as given: callers shorten it to 7 digits themselves.
    EXPECT_EQ(buildTestReceiptPath("/home/ana/.harbinode", "0123abc"),
              "/home/ana/.harbinode/receipts/build-test-0123abc.json");
}

}  // namespace
}  // namespace harbinode
