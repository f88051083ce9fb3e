// Commit snapshots: the name and commit rules, HEAD and the archive through the real git, and the upload of
// exactly the committed tree to a connection.
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "Support/Fakes/ScriptedNodeConnection.hpp"
#include "Support/GitRepository.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace harbinode {
namespace {

using testing::folderEntries;
using testing::GitRepository;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::ScriptedNodeConnection;
using testing::writeWholeFile;

// Forty lower-case hex digits, the one form of a commit the rules accept. Its first seven,
// 89abcde, are the short commit.
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";

// The real runner, with every request and the thread it ran on written down.
class RecordingRunner : public ProcessRunner {
public:
    // Records before running, so a request that fails is written down too. The lock covers only
    // the two vectors and is released before the process starts, so runs on different threads do
    // not wait for each other.
    ProcessResult run(const ProcessRequest& request) override {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            threads.push_back(std::this_thread::get_id());
        }
        return real.run(request);
    }
    SystemProcessRunner real;
    // Guards both vectors while run() adds to them, as a run may come from another thread. The
    // tests read them without it, after the call under test has returned.
    std::mutex mutex;
    std::vector<ProcessRequest> requests;
    // Parallel to requests: entry i is the thread that made request i.
    std::vector<std::thread::id> threads;
};

TEST(CommitSnapshotRules, CommitAndFolderNameAreCheckedWhenMade) {
    struct Case {
        // Its last part becomes the snapshot's name, so the name rules are tried through the path.
        // A trailing slash is skipped; "/" and the empty path leave no name and are refused.
        std::string repository;
        std::string commit;
        bool valid;
    };
    // A name may have 80 characters but not 81, and neither blanks nor accented letters. A commit
    // must match as a whole: a line feed or digit too many, a blank in place of a digit, upper
    // case and the short form are all refused.
    const std::vector<Case> cases = {
        {"/src/app", kCommit, true},
        {"/src/app/", kCommit, true},
        {"/src/" + std::string(80, 'a'), kCommit, true},
        {"/src/My_App-2.0", kCommit, true},
        {"/src/app", "89ABCDEF0123456789abcdef0123456789abcdef", false},
        {"/src/app", "89abcde", false},
        {"/src/app", kCommit + "\n", false},
        {"/src/app", kCommit + "0", false},
        {"/src/app", " " + kCommit.substr(1), false},
        {"/src/" + std::string(81, 'a'), kCommit, false},
        {"/src/my app", kCommit, false},
        {"/src/caf\u00e9", kCommit, false},
        {"/", kCommit, false},
        {"", kCommit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repository + " " + c.commit);
        if (c.valid) {
            EXPECT_NO_THROW(CommitSnapshot(c.repository, c.commit));
        } else {
            EXPECT_THROW(CommitSnapshot(c.repository, c.commit), RemotePaneError);
        }
    }
}

TEST(CommitSnapshotRules, NameShortCommitAndWorkerFolder) {
    const CommitSnapshot snapshot("/src/app/", kCommit);
    // The path is kept as it was given, slash included; only the name drops the slash.
    EXPECT_EQ(snapshot.repository(), "/src/app/");
    EXPECT_EQ(snapshot.name(), "app");
    EXPECT_EQ(snapshot.shortCommit(), "89abcde");
    // The folder carries the full commit, so each commit of a repository gets its own folder on
    // the worker.
    EXPECT_EQ(snapshot.remoteDirectory("ana"), "/home/ana/.harbinode/snapshots/app-" + kCommit);
    EXPECT_EQ(snapshot, CommitSnapshot("/src/app/", kCommit));
    // Equality compares the path's text, so the same folder written without its slash is a
    // different snapshot.
    EXPECT_FALSE(snapshot == CommitSnapshot("/src/app", kCommit));
}

TEST(CommitSnapshotGit, HeadIsTheCurrentCommitOfTheRepository) {
    GitRepository repository;
    writeWholeFile(repository.file("README"), "one\n");
    const std::string first = repository.commitAll("first");
    RecordingRunner runner;
    EXPECT_EQ(CommitSnapshot::head(repository.path(), runner), CommitSnapshot(repository.path(), first));
    // One git call is all it takes, and it asks for HEAD in the folder given by -C, whatever the
    // current directory is.
    ASSERT_EQ(runner.requests.size(), 1u);
    EXPECT_EQ(runner.requests[0].executable, "/usr/bin/git");
    EXPECT_EQ(runner.requests[0].arguments, (std::vector<std::string>{"-C", repository.path(), "rev-parse", "HEAD"}));
    EXPECT_EQ(runner.requests[0].stderrMode, StderrMode::null);

    // A detached HEAD is a commit like any other.
    writeWholeFile(repository.file("README"), "two\n");
    repository.commitAll("second");
    // The branch now points at the second commit while HEAD is back on the first, so the answer
    // has to come from HEAD and not from the tip of the branch.
    repository.git({"checkout", "-q", "--detach", first});
    EXPECT_EQ(CommitSnapshot::head(repository.path(), runner).commit(), first);
}

// Three cases end in the same error: a repository without a commit, a folder that is no
// repository, and a folder that does not exist. git also searches the parent folders, so the
// scratch folder must lie outside any repository.
TEST(CommitSnapshotGit, NoCommitOrNoRepositoryIsAnInvalidRequest) {
    SystemProcessRunner runner;
    GitRepository empty;
    EXPECT_THROW(CommitSnapshot::head(empty.path(), runner), RemotePaneError);
    ScratchFolder plain;
    EXPECT_THROW(CommitSnapshot::head(plain.path(), runner), RemotePaneError);
    EXPECT_THROW(CommitSnapshot::head(plain.file("missing"), runner), RemotePaneError);
}

TEST(CommitSnapshotGit, AGitThatCannotStartIsTheLaunchError) {
    // Returns a result that holds only a launch error, which is how a runner reports that the
    // process never started.
    class Unstartable : public ProcessRunner {
        ProcessResult run(const ProcessRequest&) override {
            ProcessResult result;
            result.launchError = "No such file or directory";
            return result;
        }
    } runner;
    // Written out instead of EXPECT_THROW because the message counts as well: it must be the
    // runner's text, unchanged.
    try {
        CommitSnapshot::head("/src/app", runner);
        FAIL() << "a git that cannot start gave a snapshot";
    } catch (const ProcessStartError& error) {
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
}

TEST(CommitSnapshotGit, UploadCarriesExactlyTheCommittedTreeMadeOffTheCallersThread) {
    // The folder name shows up again as the first part of the worker folder, "tally-" and the
    // commit.
    GitRepository repository("tally");
    writeWholeFile(repository.file("Package.swift"), "// committed\n");
    std::filesystem::create_directories(repository.file("Sources/Tally"));
    writeWholeFile(repository.file("Sources/Tally/Tally.swift"), "let x = 1\n");
    const std::string commit = repository.commitAll("first");
    // Neither a change nor an untracked file reaches the worker.
    writeWholeFile(repository.file("Package.swift"), "// changed, not committed\n");
    writeWholeFile(repository.file("untracked.txt"), "new\n");

    RecordingRunner runner;
    ScriptedNodeConnection connection("worker-b", "ana");
    const CommitSnapshot snapshot = CommitSnapshot::head(repository.path(), runner);
    snapshot.upload(connection, runner);

    ASSERT_EQ(connection.uploads.size(), 1u);
    EXPECT_EQ(connection.uploads[0].second, "/home/ana/.harbinode/snapshots/tally-" + commit);
    // The first request is the rev-parse of head(), the second the archive of upload(). The
    // archive names the commit itself and not HEAD, so it does not depend on where HEAD points by
    // then.
    ASSERT_EQ(runner.requests.size(), 2u);
    EXPECT_EQ(runner.requests[1].arguments,
              (std::vector<std::string>{"-C", repository.path(), "archive", "--format=tar", commit}));
    EXPECT_EQ(runner.requests[1].stderrMode, StderrMode::null);
    // git archive must run on another thread than the one that called upload().
    EXPECT_NE(runner.threads[1], std::this_thread::get_id());

    // Unpacked as the worker does.
    ScratchFolder unpacked;
    ProcessRequest tar;
    tar.executable = "/usr/bin/bsdtar";
    tar.arguments = {"-x", "-f", "-", "-C", unpacked.path()};
    tar.stdinMode = StdinMode::data;
    tar.stdinData = stringOf(connection.uploads[0].first);
    tar.stderrMode = StderrMode::capture;
    const ProcessResult extracted = SystemProcessRunner().run(tar);
    // Stops here if tar could not read the uploaded bytes, and shows its error text; the
    // comparisons below would only fail less clearly.
    ASSERT_TRUE(extracted.succeeded()) << extracted.errorOutput;
    // The whole top level is compared, so untracked.txt would be noticed as an extra entry. The
    // file contents then show the committed text and not the later change.
    EXPECT_EQ(folderEntries(unpacked.path()), (std::vector<std::string>{"Package.swift", "Sources"}));
    EXPECT_EQ(readWholeFile(unpacked.file("Package.swift")), "// committed\n");
    EXPECT_EQ(readWholeFile(unpacked.file("Sources/Tally/Tally.swift")), "let x = 1\n");
}

TEST(CommitSnapshotGit, AnUnknownCommitFailsTheUploadBeforeTheConnection) {
    GitRepository repository;
    writeWholeFile(repository.file("README"), "one\n");
    repository.commitAll("first");
    SystemProcessRunner runner;
    ScriptedNodeConnection connection;
    // The commit has a valid form but does not exist in this repository, so it is git archive that
    // fails. The error must reach the caller with nothing handed to the connection.
    EXPECT_THROW(CommitSnapshot(repository.path(), std::string(40, '0')).upload(connection, runner), RemotePaneError);
    EXPECT_TRUE(connection.uploads.empty());
}

}  // namespace
}  // namespace harbinode
