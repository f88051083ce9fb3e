// The built harbinode-agent as a process: which modes read the transfer ledger, and snapshot uploads run
// as the worker's own account exactly as sshd runs the forced command, uploads racing each other included.
#include "HarbinodeCore/Transport/SSHCapabilityFrame.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"
#include "Support/RequireOrSkip.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/SignedEnvelopes.hpp"
#include "Support/SshdServer.hpp"
#include "harbinode-agent/WorkerAgent.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harbinode {
namespace {

using testing::kTestCommit;
using testing::approvedEnvelope;
using testing::folderEntries;
using testing::kTestAccountName;
using testing::kTestWorkerID;
using testing::lookUpTestAccount;
using testing::paneCommand;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::TestAccount;
using testing::testOwnerApprovalKey;
using testing::writeWholeFile;
using SteadyClock = std::chrono::steady_clock;

namespace fs = std::filesystem;

// The path comes from a macro the build must define. The first two groups of tests start this
// binary directly. The upload tests start a copy of it, since another account has to be able to
// reach it.
const std::string kAgentPath = HARBINODE_AGENT_PATH;

// A ustar archive written entry by entry, so a test can repeat names and cut the stream anywhere.
class TarWriter {
public:
    // A folder is an entry of type '5' with no contents, and its name gets the closing slash here,
    // so callers pass "d", not "d/". Each adding method returns the writer, which lets entries be
    // chained in the order they are to be extracted.
    TarWriter& folder(const std::string& name, unsigned mode = 0755) { return entry(name + "/", '5', "", "", mode); }
    TarWriter& file(const std::string& name, const std::string& contents, unsigned mode = 0644) {
        return entry(name, '0', contents, "", mode);
    }
    TarWriter& link(const std::string& name, const std::string& target) { return entry(name, '2', "", target, 0777); }
    // The archive with its two closing blocks.
    std::string finished() const { return bytes_ + std::string(1024, '\0'); }
    // Without the two closing blocks the archive can still go on: the bytes of another writer's
    // finished() sent after these read as one longer archive.
    const std::string& unfinished() const { return bytes_; }

private:
    // Every kind of entry goes through here: one 512-byte ustar header, then the contents filled
    // up to a whole block. Names and link targets longer than 100 bytes are cut off, because the
    // header's prefix field is not used.
    TarWriter& entry(const std::string& name, char type, const std::string& contents, const std::string& target,
                     unsigned mode) {
        std::string header(512, '\0');
        // Replaces exactly as many bytes as it writes, so the header stays 512 bytes long. Text
        // wider than its field is cut; shorter text leaves the zero bytes behind it, which is what
        // ends the names and numbers.
        auto put = [&](std::size_t offset, std::size_t width, const std::string& text) {
            header.replace(offset, std::min(width, text.size()), text.substr(0, width));
        };
        // Numbers are octal text with leading zeros, one digit shorter than their field so that a
        // zero byte follows. Mode 0755 with 7 digits becomes "0000755" in a field of 8.
        auto octal = [](unsigned long long value, int digits) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%0*llo", digits, value);
            return std::string(buffer);
        };
        put(0, 100, name);
        put(100, 8, octal(mode, 7));
        put(108, 8, octal(0, 7));
        put(116, 8, octal(0, 7));
        put(124, 12, octal(contents.size(), 11));
        // A fixed time, so the same calls give the same bytes whenever the test runs.
        put(136, 12, octal(1700000000, 11));
        // The checksum is defined over the header with its own field read as eight spaces, so the
        // spaces must be in place before the sum is taken.
        put(148, 8, std::string(8, ' '));
        header[156] = type;
        put(157, 100, target);
        // The length is given because the zero byte after "ustar" belongs to the field; a plain C
        // string would stop before it.
        put(257, 6, std::string("ustar\0", 6));
        put(263, 2, "00");
        unsigned sum = 0;
        // Added as unsigned bytes: with a signed char, any byte above 127 in a name would lower
        // the sum and tar would reject the header.
        for (unsigned char c : header) sum += c;
        // Six digits, a zero byte and a space fill the eight bytes exactly, replacing the spaces.
        put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
        // The outer remainder keeps full blocks from gaining an extra one. Contents of 6 bytes get
        // 506 zero bytes; contents of 0 or 512 bytes get none.
        bytes_ += header + contents + std::string((512 - contents.size() % 512) % 512, '\0');
        return *this;
    }

    std::string bytes_;
};

// Standard input is set up only when there is something to send; with empty input the request
// keeps its default mode. The limit of 60 seconds ends a hung agent, and callers that expect a
// quick answer measure the time themselves or shorten the limit.
ProcessRequest agentRequest(const std::string& agent, std::vector<std::string> arguments,
                            std::map<std::string, std::string> environment, std::string input) {
    ProcessRequest request;
    request.executable = agent;
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.stderrMode = StderrMode::capture;
    request.timeout = std::chrono::seconds(60);
    if (!input.empty()) {
        request.stdinMode = StdinMode::data;
        request.stdinData = std::move(input);
    }
    return request;
}

// Uses lstat, which neither opens the path nor follows a link. Opening a FIFO to look at it could
// block the test, and a link that leads to a FIFO must not count as one.
bool isNamedPipe(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// --- The transfer ledger is no business of the request modes. ----------------------------------------

TEST(WorkerAgentLedgerTest, RequestModesAnswerAtOnceWhateverLiesAtTheLedgerPath) {
    // A missing binary stops the test here with its path, before it can show up as eight puzzling
    // exit statuses.
    ASSERT_EQ(::access(kAgentPath.c_str(), X_OK), 0) << kAgentPath;
    struct Mode {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> original;
        int status;
    };
    // Where a mode has an original command, it is passed in SSH_ORIGINAL_COMMAND next to --forced,
    // as sshd would do. The statuses tell the outcomes apart: 0 for an answer, 1 for a failed
    // exchange, 2 for a refused command.
    const std::vector<Mode> modes = {
        {"load report", {"--load-report"}, std::nullopt, 0},
        {"forced load report", {"--forced"}, kAgentPath + " --load-report", 0},
        {"stdio tmux without a worker id", {"--stdio-tmux"}, std::nullopt, 1},
        {"forced refusal", {"--forced"}, kAgentPath + " --http-development", 2},
    };
    // Both are traps for a reader: opening a FIFO that has no writer blocks, and reading /dev/zero
    // has no end. An agent that touched the ledger would miss the one-second limit below.
    for (const char* ledger : {"fifo", "link to /dev/zero"}) {
        for (const auto& mode : modes) {
            // A new home for each of the eight runs, so nothing one run leaves behind can change
            // the next.
            ScratchFolder home;
            createFolders(home.file(".harbinode"), mode_t(0700));
            const std::string path = home.file(".harbinode/transfers.json");
            if (std::string(ledger) == "fifo") {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                fs::create_symlink("/dev/zero", path);
            }
            std::map<std::string, std::string> environment{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
            if (mode.original) environment["SSH_ORIGINAL_COMMAND"] = *mode.original;
            const auto started = SteadyClock::now();
            const ProcessResult result =
                SystemProcessRunner().run(agentRequest(kAgentPath, mode.arguments, environment, "abc"));
            const auto took = SteadyClock::now() - started;
            const std::string label = std::string(mode.name) + ", " + ledger;
            EXPECT_TRUE(result.exited && result.exitStatus == mode.status) << label << ": " << result.errorOutput;
            EXPECT_LT(took, std::chrono::seconds(1)) << label;
            // Not even looked at: nothing was moved aside.
            EXPECT_EQ(folderEntries(home.file(".harbinode")), std::vector<std::string>{"transfers.json"}) << label;
        }
    }
}

// --- The worker's own files are read only when they are regular files. ------------------------------

TEST(WorkerAgentFilesTest, AFifoOrALinkAtAWorkerFileIsNeverWaitedForOrFollowed) {
    ASSERT_EQ(::access(kAgentPath.c_str(), X_OK), 0) << kAgentPath;
    struct Mode {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    // Without a readable worker id the stdio exchange fails; with one, "abc" is no frame: 1 either way.
    const std::vector<Mode> modes = {{"load report", {"--load-report"}, 0}, {"stdio tmux", {"--stdio-tmux"}, 1}};
    // Three files, two kinds of trap and two modes make twelve runs, each in a home of its own.
    for (const char* file : {"worker-id", "owner-approval.pub", "tmux-path"}) {
        for (const char* kind : {"fifo", "link to /dev/zero"}) {
            for (const auto& mode : modes) {
                ScratchFolder home;
                createFolders(home.file(".harbinode"), mode_t(0700));
                // Both files start out valid and only the one under test is then replaced, so a
                // bad result points at that file. The tmux-path file is not written at all, and
                // removing a path that does not exist is no error.
                writeWholeFile(home.file(".harbinode/worker-id"), "worker-b\n");
                writeWholeFile(home.file(".harbinode/owner-approval.pub"), base64Encode(Bytes(32, 7)) + "\n");
                const std::string path = home.file(std::string(".harbinode/") + file);
                fs::remove(path);
                if (std::string(kind) == "fifo") {
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                } else {
                    fs::create_symlink("/dev/zero", path);
                }
                std::map<std::string, std::string> environment{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
                ProcessRequest request = agentRequest(kAgentPath, mode.arguments, environment, "abc");
                // Shorter than the usual 60 seconds, so that a hang is reported through timedOut
                // without holding up the other runs for a minute each.
                request.timeout = std::chrono::seconds(10);
                const auto started = SteadyClock::now();
                const ProcessResult result = SystemProcessRunner().run(request);
                const std::string label = std::string(mode.name) + ", " + file + ", " + kind;
                EXPECT_FALSE(result.timedOut) << label;
                EXPECT_TRUE(result.exited && result.exitStatus == mode.status) << label << ": " << result.errorOutput;
                EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(2)) << label;
                // The FIFO must still be lying there afterwards: the agent may not replace it with
                // a fresh file of its own.
                EXPECT_TRUE(std::string(kind) != "fifo" || isNamedPipe(path)) << label;
            }
        }
    }
}

// --- Snapshot uploads as the worker's own account. ---------------------------------------------------

std::optional<std::string> uploadsUnavailableReason() {
    // The first thing found missing is the reason given; no reason means the uploads can run. Root
    // is needed because setpriv has to change to another user's ids.
    if (::geteuid() != 0) return "uploads run as the worker account, which needs root to start";
    if (!lookUpTestAccount()) return std::string("the account ") + kTestAccountName + " is missing (run scripts/test-setup)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "/usr/bin/setpriv is missing";
    if (::access("/usr/bin/bsdtar", X_OK) != 0) return "/usr/bin/bsdtar is missing";
    return std::nullopt;
}

// One upload whose standard input the test feeds piece by piece; killed by its pid if it outlives the test.
class RunningUpload {
public:
    RunningUpload(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                  const std::string& outputFile) {
        // Writing to an upload that has already ended would otherwise kill the whole test process.
        // With the signal ignored, the write fails with an error and write() answers false. The
        // setting stays for the rest of the process.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        // Both ends close on exec. Without that, a second upload started meanwhile would inherit
        // the first one's write end, and the first would not see the end of its input when the
        // test closes it.
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        // posix_spawn wants pointers to writable strings, so the arguments are copied. The copies
        // must live, unmoved, until the call returns.
        std::vector<std::string> argumentStore = arguments;
        std::vector<char*> argv;
        for (auto& a : argumentStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environmentStore;
        for (const auto& [name, value] : environment) environmentStore.push_back(name + "=" + value);
        // The pointers are taken only after the store is complete: a push_back that makes the
        // vector grow moves its strings and would leave earlier pointers dangling.
        std::vector<char*> envp;
        for (auto& e : environmentStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made as descriptor 0 does not carry the close-on-exec flag, so it is the one
        // end of the pipe the upload keeps.
        posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        // Output goes to a file, not a pipe, so the upload cannot block on a reader and the test
        // can read the answer after it has ended.
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The program is looked up by its full path, not through PATH. Failures come back as the
        // return value and not in errno, hence strerror(error) below.
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        input_ = ends[1];
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
        }
    }
    // A process already collected by waitFor has pid_ at -1 and is left alone. The check matters:
    // kill with -1 would signal every process the test may reach, and here the test runs as root.
    // After the kill, waitpid keeps a zombie from staying behind.
    ~RunningUpload() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Goes on after partial writes and interruptions until everything is in the pipe. It blocks
    // while the pipe is full, and answers false once the upload no longer reads.
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Tells the upload that its input has ended. May be called twice, as it is when the destructor
    // follows a test that closed the input itself.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The exit status once the process has ended within the limit; absent while it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        // The process is looked at before the deadline is, so even a limit of zero gets one check.
        // When the time is up the process is left running, and waitFor can be called again.
        const auto deadline = SteadyClock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is reported the way a shell does it, as 128 plus the signal:
                // SIGKILL, number 9, gives 137 and cannot be mistaken for success.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (SteadyClock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    // Above zero only while there is a process still to be collected.
    pid_t pid_ = -1;
    int input_ = -1;
};

// What lies in a folder tree, without following links: type, owner, mode, and for files size, time
// and contents. Folder times are left out; a changed entry list shows in the paths.
std::map<std::string, std::string> treeState(const std::string& root, const std::string& skipped) {
    // Walks the tree with a list of folders still to visit. The map is sorted by path, so two
    // states compare equal whatever order the entries were found in.
    std::map<std::string, std::string> state;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        for (const auto& name : folderEntries(folder)) {
            const std::string path = folder + "/" + name;
            // Leaves out this one path and all that lies below it. An empty string leaves out
            // nothing, since no path here is empty.
            if (path == skipped) continue;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) continue;
            std::ostringstream line;
            // The mode includes the type bits, so a plain file with 0644 shows as 100644 and a
            // file swapped for a link or a FIFO shows as a change. A FIFO gets only this line and
            // is not opened, which could block.
            line << std::oct << info.st_mode << std::dec << " uid=" << info.st_uid;
            if (S_ISDIR(info.st_mode)) {
                // Only real folders are queued: lstat reports a link to a folder as a link, so the
                // walk cannot leave the tree or go round in circles.
                pending.push_back(path);
            } else if (S_ISLNK(info.st_mode)) {
                line << " -> " << fs::read_symlink(path).string();
            } else if (S_ISREG(info.st_mode)) {
                // The time is kept to the nanosecond, so a file written again with the same
                // contents still counts as changed.
                line << " size=" << info.st_size << " mtime=" << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec
                     << " sha256=" << hexLower(sha256(readWholeFile(path)));
            }
            state[path] = line.str();
        }
    }
    return state;
}

class SnapshotUploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves both pointers null; SetUp then reports the reason for each test, and
        // TearDownTestSuite finds nothing to remove.
        if (uploadsUnavailableReason()) return;
        // The build folder need not be reachable by the account; a copy in a world-readable folder is.
        char pattern[] = "/tmp/harbinode-agent-XXXXXX";
        // mkdtemp makes the folder with mode 0700, which only root could enter, so it is opened to
        // others right after.
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        programFolder_ = new std::string(pattern);
        ::chmod(programFolder_->c_str(), 0755);
        agent_ = new std::string(*programFolder_ + "/harbinode-agent");
        fs::copy_file(kAgentPath, *agent_);
        ::chmod(agent_->c_str(), 0755);
    }
    static void TearDownTestSuite() {
        if (programFolder_) {
            std::error_code ignored;
            fs::remove_all(*programFolder_, ignored);
        }
        delete programFolder_;
        delete agent_;
        // Reset because SpentRecordTest derives from this fixture and shares these two pointers:
        // its own suite set-up fills them again after this suite has let them go.
        programFolder_ = agent_ = nullptr;
    }

    // A home of this test's own under /home (the only place a snapshot folder may lie), owned by the
    // throwaway account: what other tests see in that account's own home never changes.
    void SetUp() override {
        HARBINODE_REQUIRE_OR_SKIP(uploadsUnavailableReason());
        ASSERT_NE(agent_, nullptr);
        account_ = *lookUpTestAccount();
        home_ = "/home/harbinode-upload-" + Uuid::random().lowerString().substr(0, 12);
        ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0) << home_;
        writeOwned(".harbinode/worker-id", "worker-test\n");
        writeOwned(".harbinode/owner-approval.pub", base64Encode(Bytes(32, 7)) + "\n");
        writeOwned("documents/notes.txt", "the owner's notes\n");
        // A FIFO at the ledger path: no upload may wait for it.
        ASSERT_EQ(::mkfifo(home(".harbinode/transfers.json").c_str(), 0600), 0);
        // lchown changes the entry itself, whatever its type, and does not follow a link.
        ASSERT_EQ(::lchown(home(".harbinode/transfers.json").c_str(), account_.uid, account_.gid), 0);
        ASSERT_EQ(::chmod(home(".harbinode").c_str(), 0700), 0);
        // The test runs as root, so these folders start out as root's. Without the change of owner
        // the account could not enter its own home or .harbinode, both closed to others with mode
        // 0700.
        for (const std::string& folder : {home_, home(".harbinode"), home("documents")}) {
            ASSERT_EQ(::chown(folder.c_str(), account_.uid, account_.gid), 0);
        }
    }
    void TearDown() override {
        // Empty when SetUp was skipped or stopped before a home was chosen.
        if (home_.empty()) return;
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    std::string home(const std::string& relative) const { return home_ + "/" + relative; }
    std::string snapshotFolder(const std::string& name) const {
        return home_ + "/.harbinode/snapshots/" + name + "-" + kTestCommit;
    }
    void writeOwned(const std::string& relative, const std::string& contents) const {
        writeWholeFile(home(relative), contents);
        ASSERT_EQ(::chown(home(relative).c_str(), account_.uid, account_.gid), 0);
    }

    // `harbinode-agent --forced` as sshd starts it for the paired key, run as the account.
    std::vector<std::string> forcedCommand() const {
        // setpriv changes the ids and then becomes the agent. The extra groups are cleared as
        // well, since the agent would otherwise keep those of root.
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(account_.uid), "--regid=" + std::to_string(account_.gid),
                "--clear-groups", *agent_, "--forced"};
    }
    // The forced command takes its real request from SSH_ORIGINAL_COMMAND. HOME points at this
    // test's home, not at the one in the account's own entry.
    std::map<std::string, std::string> environmentFor(const std::string& folder) const {
        return {{"HOME", home_},
                {"PATH", "/usr/bin:/bin"},
                {"SSH_ORIGINAL_COMMAND", *agent_ + " --receive-snapshot " + folder}};
    }
    // Runs one whole upload and waits for its end; RunningUpload is for the tests that must act
    // while one is under way. The request takes the program apart from its arguments, so the first
    // word is split off.
    ProcessResult upload(const std::string& folder, const std::string& archive) const {
        auto command = forcedCommand();
        const std::string program = command.front();
        command.erase(command.begin());
        return SystemProcessRunner().run(agentRequest(program, command, environmentFor(folder), archive));
    }

    static inline std::string* programFolder_ = nullptr;
    static inline std::string* agent_ = nullptr;
    TestAccount account_;
    std::string home_;
};

TEST_F(SnapshotUploadTest, TwoUploadsRacingIntoOneFolderNeverWriteOutsideIt) {
    const std::string folder = snapshotFolder("race");

    // A plain upload still answers "ok".
    const ProcessResult plain = upload(folder, TarWriter().file("README.md", "hello\n").finished());
    ASSERT_TRUE(plain.succeeded()) << plain.errorOutput;
    EXPECT_EQ(plain.output, "ok\n");
    EXPECT_EQ(readWholeFile(folder + "/README.md"), "hello\n");

    // One archive makes "d" a folder and writes into it, the other makes "d" a link to the account's
    // data folder; each does so 3000 times, so the two extractions interleave if they can.
    TarWriter intoFolder;
    TarWriter throughLink;
    // If the two ever mixed, "d/keep.txt" would be written through the link and appear as
    // .harbinode/keep.txt. The folder archive is long enough to leave time for that: 3000 times
    // 512 bytes for the folder and 1024 for the file, plus 1024 to close, makes 4609024 bytes.
    for (int i = 0; i < 3000; ++i) {
        intoFolder.folder("d").file("d/keep.txt", "planted " + std::to_string(i) + "\n");
        throughLink.link("d", home(".harbinode"));
    }
    const std::string folderArchive = intoFolder.finished();
    const std::string linkArchive = throughLink.finished();

    fs::remove_all(folder);
    // Taken after the plain upload, so whatever that one left beside the snapshot folder is part
    // of the state and is not mistaken for damage.
    const auto before = treeState(home_, folder);
    // Shows that the state really covers the files at risk; two empty states would be equal too
    // and prove nothing.
    ASSERT_TRUE(before.count(home(".harbinode/owner-approval.pub")));
    for (int round = 0; round < 10; ++round) {
        fs::remove_all(folder);
        auto first = std::async(std::launch::async, [&] { return upload(folder, folderArchive); });
        auto second = std::async(std::launch::async, [&] { return upload(folder, linkArchive); });
        int succeeded = 0;
        for (const ProcessResult& result : {first.get(), second.get()}) {
            EXPECT_TRUE(result.exited && !result.timedOut) << "round " << round;
            if (result.succeeded()) {
                EXPECT_EQ(result.output, "ok\n");
                ++succeeded;
            } else {
                // An upload may lose the race and fail, but then it must not have said "ok" or
                // anything else on standard output.
                EXPECT_EQ(result.output, "") << "round " << round;
            }
        }
        // Whichever ran first extracted its whole archive, so the uploads really ran.
        EXPECT_GE(succeeded, 1) << "round " << round;
        const auto after = treeState(home_, folder);
        EXPECT_EQ(after, before) << "round " << round << ": something outside the snapshot folder changed";
        // Later rounds would be compared with a state that no longer holds, and would only repeat
        // the same failure.
        if (after != before) break;
    }
}

TEST_F(SnapshotUploadTest, ASecondUploadIntoTheSameFolderWaitsForTheFirst) {
    const std::string folder = snapshotFolder("queue");
    ScratchFolder outputs;
    TarWriter first;
    first.folder("one").file("one/a.txt", "first\n");
    RunningUpload running(forcedCommand(), environmentFor(folder), outputs.file("first"));
    // Sends 1536 bytes, complete entries but no end, and leaves the input open, so the first
    // upload has to stay alive waiting for more.
    ASSERT_TRUE(running.write(first.unfinished()));
    // The folder appears once the first upload holds the folder and tar reads its archive.
    for (int i = 0; i < 500 && !fs::exists(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(folder));

    RunningUpload waiting(forcedCommand(), environmentFor(folder), outputs.file("second"));
    // One small file makes 2048 bytes in all, which fit in the pipe. The write therefore returns
    // although the second upload is not reading yet.
    ASSERT_TRUE(waiting.write(TarWriter().file("two.txt", "second\n").finished()));
    waiting.closeInput();
    // Its input is already complete and closed, so the only thing left for it to wait for is the
    // first upload.
    EXPECT_EQ(waiting.waitFor(std::chrono::milliseconds(700)), std::nullopt) << "the second upload did not wait";
    EXPECT_FALSE(fs::exists(folder + "/two.txt"));

    // Continues the first upload's stream and closes the archive, so both files under "one" arrive
    // as parts of a single upload.
    ASSERT_TRUE(running.write(TarWriter().file("one/b.txt", "more\n").finished()));
    running.closeInput();
    EXPECT_EQ(running.waitFor(std::chrono::seconds(20)), 0);
    EXPECT_EQ(waiting.waitFor(std::chrono::seconds(20)), 0);
    EXPECT_EQ(readWholeFile(outputs.file("first")), "ok\n");
    EXPECT_EQ(readWholeFile(outputs.file("second")), "ok\n");
    EXPECT_EQ(readWholeFile(folder + "/one/a.txt"), "first\n");
    EXPECT_EQ(readWholeFile(folder + "/one/b.txt"), "more\n");
    EXPECT_EQ(readWholeFile(folder + "/two.txt"), "second\n");
}

TEST_F(SnapshotUploadTest, AFailedExtractionRemovesTheFolderItMadeAndNothingElse) {
    const std::string notes = home("documents/notes.txt");
    const auto before = treeState(home("documents"), "");

    // Links planted by the archive point at a file and a folder outside; a read-only folder inside; then the
    // stream is cut off in the middle of a file.
    TarWriter cut;
    // The locked folder makes the clean-up harder: the account is not root, and it cannot delete
    // entries from a folder it may not write to until the mode is changed.
    cut.link("notes-link", notes)
        .link("documents-link", home("documents"))
        .folder("src")
        .file("src/main.swift", "print(1)\n")
        .folder("locked", 0500)
        .file("locked/inner.txt", "x\n", 0400)
        .file("big.bin", std::string(200000, 'b'));
    // The last entry holds 200000 bytes, filled up to 200192. Taking 100000 off the end leaves
    // 100192 of them, so the cut falls inside the contents of big.bin, after all the links and
    // folders.
    const std::string truncated = cut.unfinished().substr(0, cut.unfinished().size() - 100000);

    const std::string created = snapshotFolder("cut");
    const ProcessResult failed = upload(created, truncated);
    EXPECT_TRUE(failed.exited && failed.exitStatus == 1) << failed.errorOutput;
    EXPECT_EQ(failed.output, "");
    // Looks at the path itself, so even a dangling link left there would count as something that
    // stayed behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(created))) << "the half-written snapshot stayed behind";
    EXPECT_EQ(readWholeFile(notes), "the owner's notes\n");
    EXPECT_EQ(treeState(home("documents"), ""), before);

    // A folder that was there before keeps what it held, the planted link too.
    const std::string existing = snapshotFolder("kept");
    const ProcessResult first = upload(existing, TarWriter().link("notes-link", notes).file("a.txt", "a\n").finished());
    ASSERT_TRUE(first.succeeded()) << first.errorOutput;
    // Fails like the cut archive, but this time the folder was not made by the failing upload, so
    // clean-up must leave it alone.
    const ProcessResult junk = upload(existing, "this is not a tar archive");
    EXPECT_TRUE(junk.exited && junk.exitStatus == 1);
    EXPECT_EQ(junk.output, "");
    EXPECT_EQ(readWholeFile(existing + "/a.txt"), "a\n");
    EXPECT_TRUE(isLink(existing + "/notes-link"));
    EXPECT_EQ(treeState(home("documents"), ""), before);

    // The ledger FIFO was never opened by any of these, nor moved aside.
    EXPECT_TRUE(isNamedPipe(home(".harbinode/transfers.json")));
}

TEST_F(SnapshotUploadTest, ALockPathThatIsNotARegularFileRefusesTheUpload) {
    const std::string folder = snapshotFolder("locked");
    // Normally an upload comes first; here the lock path has to be filled before any has run, so
    // the folder around it is made by hand and given to the account.
    createFolders(home(".harbinode/snapshots"), mode_t(0700));
    ASSERT_EQ(::chown(home(".harbinode/snapshots").c_str(), account_.uid, account_.gid), 0);
    for (const char* kind : {"link", "fifo"}) {
        // The lock lies beside the snapshot folder, not in it, so it can be held before that
        // folder exists.
        const std::string lockPath = folder + ".lock";
        if (std::string(kind) == "link") {
            // The target is a regular file that the account owns, so following the link would
            // work. The refusal must come from the link itself, and the notes must keep their
            // contents.
            fs::create_symlink(home("documents/notes.txt"), lockPath);
        } else {
            ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
        }
        ASSERT_EQ(::lchown(lockPath.c_str(), account_.uid, account_.gid), 0);
        const auto started = SteadyClock::now();
        const ProcessResult refused = upload(folder, TarWriter().file("a.txt", "a\n").finished());
        EXPECT_TRUE(refused.exited && refused.exitStatus == 1) << kind;
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5)) << kind;
        EXPECT_EQ(refused.output, "") << kind;
        // The refusal has to come before the snapshot folder is made.
        EXPECT_FALSE(fs::exists(folder)) << kind;
        EXPECT_EQ(readWholeFile(home("documents/notes.txt")), "the owner's notes\n");
        fs::remove(lockPath);
    }
}

// --- The record of spent approvals, as the worker's own account reads it. ----------------------------

// The same account and home as the uploads, now running approved tmux commands against a tmux that only logs.
class SpentRecordTest : public SnapshotUploadTest {
protected:
    void SetUp() override {
        SnapshotUploadTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before files are written into a home that may not exist.
        if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
        // Replaces the filler key of the upload tests with the public half of the key that send()
        // signs with, so that its approvals can be verified.
        writeOwned(".harbinode/owner-approval.pub", base64Encode(testOwnerApprovalKey().publicKey()) + "\n");
        // Each call adds its arguments as one line to tmux.log, which is how the tests see what
        // would have run. A question about the pane gets a fixed answer, with the doubled percent
        // sign printed as "%1". The closing exit 0 is needed because the test before it fails for
        // every other command and would become the script's status.
        writeOwned("bin/tmux", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + home("tmux.log") +
                                   "'\n[ \"$1\" = display-message ] && printf 'session=s\\twindow=main\\tindex=0\\tid=%%1\\n'\nexit 0\n");
        ASSERT_EQ(::chmod(home("bin/tmux").c_str(), 0755), 0);
        ASSERT_EQ(::chown(home("bin").c_str(), account_.uid, account_.gid), 0);
        writeOwned(".harbinode/tmux-path", home("bin/tmux") + "\n");
    }

    // One approved line through the forced command; the acknowledgement, or absent when none came back.
    std::optional<TmuxCommandAcknowledgement> send(const std::string& line) const {
        auto command = forcedCommand();
        const std::string program = command.front();
        command.erase(command.begin());
        const auto envelope =
            approvedEnvelope(paneCommand("s", "main", TmuxOperation::send(line)), "mac-a", kTestWorkerID, testOwnerApprovalKey());
        const ProcessResult result = SystemProcessRunner().run(
            agentRequest(program, command,
                         {{"HOME", home_}, {"PATH", "/usr/bin:/bin"}, {"SSH_ORIGINAL_COMMAND", *agent_ + " --stdio-tmux"}},
                         stringOf(SSHCapabilityFrame().encode(envelope))));
        // A refusal also comes back as an acknowledgement with exit status 0; absent means that
        // the exchange itself failed.
        if (!result.succeeded()) return std::nullopt;
        return SSHCapabilityFrame().decode<TmuxCommandAcknowledgement>(bytesOf(result.output));
    }
};

TEST_F(SpentRecordTest, ARecordThatCannotBeReadRefusesAndNothingRuns) {
    const std::string record = home(".harbinode/spent-approvals");
    // A record that can be used: the line runs, and the record is the account's own, private.
    const auto ran = send("echo first");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->message, "tmux accepted the command; process completion is not yet observed.");
    // The line must reach tmux as literal text, which is what -l asks for, and the equals signs
    // ask for exactly this session and window, not for one whose name merely begins the same.
    EXPECT_NE(readWholeFile(home("tmux.log")).find("send-keys -l -t =s:=main -- echo first"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::lstat(record.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account_.uid);
    // The mask drops the type bits and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // From here on, any tmux.log at all means that tmux was called. The record goes too, so that
    // each kind below can be put in its place.
    fs::remove(home("tmux.log"));
    fs::remove(record);

    for (const std::string kind : {"link to a file", "link to a device", "fifo", "unreadable", "another user's file"}) {
        if (kind == "link to a file") fs::create_symlink(home("documents/notes.txt"), record);
        if (kind == "link to a device") fs::create_symlink("/dev/zero", record);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        }
        // Both begin as an empty file made by root. One is then given to the account but with no
        // permissions; the other simply stays root's.
        if (kind == "unreadable" || kind == "another user's file") writeWholeFile(record, "");
        if (kind == "unreadable") {
            ASSERT_EQ(::chmod(record.c_str(), 0), 0);
        }
        if (kind != "another user's file") {
            ASSERT_EQ(::lchown(record.c_str(), account_.uid, account_.gid), 0);
        }
        const auto started = SteadyClock::now();
        const auto refused = send("echo never");
        ASSERT_TRUE(refused) << kind;
        EXPECT_EQ(rawValue(refused->state), "failed") << kind;
        // Which file, and when it may go.
        EXPECT_TRUE(refused->message.starts_with("The worker could not read its record of spent approvals (") &&
                    refused->message.ends_with("), so nothing was run. " + record +
                                               " can be removed once five minutes have passed since the last "
                                               "approved command."))
            << kind << ": " << refused->message;
        EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(5)) << kind;
        EXPECT_FALSE(fs::exists(home("tmux.log"))) << kind << ": tmux ran";
        EXPECT_EQ(readWholeFile(home("documents/notes.txt")), "the owner's notes\n");
        // Removes the entry itself and not what a link points to, which leaves the path free for
        // the next kind.
        fs::remove(record);
    }
}

}  // namespace
}  // namespace harbinode
