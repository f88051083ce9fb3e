/*
 * Checks which directory entries may be read as small files and which are refused, using real
 * files, links, FIFOs and folders made in a scratch folder. A table of entries runs under three
 * rules, by path and again through a folder's descriptor, and both ways must give the same status.
 * Further tests cover stamps that tell when a file changed, reads from a descriptor the caller
 * already holds, and folder handles that make, link and remove entries. A handle needs an existing
 * folder, so the tests that use one build their tree first.
 */
#include "HarbinodePlatform/System/FolderHandle.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace harbinode;
using harbinode::testing::folderEntries;
using harbinode::testing::readWholeFile;
using harbinode::testing::ScratchFolder;
using harbinode::testing::writeWholeFile;

namespace {

namespace fs = std::filesystem;
using Status = SafeFileRead::Status;
using Refusal = SafeFileRead::Refusal;

// The three rules share a bound of 16 bytes and loosen one thing at a time: links are refused,
// then followed to a regular file, then the owner stops mattering. The table's files of 16 and 17
// bytes are sized for this bound and must change with it.
constexpr SafeFileRule kNoLinks{16, SafeFileLinks::refused, SafeFileOwner::thisUser};
constexpr SafeFileRule kLinksToFiles{16, SafeFileLinks::toRegularFile, SafeFileOwner::thisUser};
constexpr SafeFileRule kAnyOwner{16, SafeFileLinks::toRegularFile, SafeFileOwner::anyone};

struct Case {
    const char* what;
    // Makes the entry at `path`; `elsewhere` is a folder beside it. False: this machine cannot make it.
    std::function<bool(const std::string& path, const std::string& elsewhere)> make;
    // Expected statuses under kNoLinks, kLinksToFiles and kAnyOwner, in that order.
    Status noLinks, linksToFiles, anyOwner;
    // Which check refuses it, under a rule that does: nothing to lose in what is not a file; a regular file
    // refused for its owner or its size may hold good data.
    Refusal refusal = Refusal::none;
};

// Asks for the effective user, since that is the one chown goes by.
bool isRoot() { return ::geteuid() == 0; }

}  // namespace

// Every kind of entry under each rule: read, missing or unreadable, and never a wait or a read past the bound.
TEST(SafeFile, EachRuleReadsOnlyWhatItLetsThrough) {
    const std::vector<Case> cases{
        {"a regular file", [](auto& p, auto&) { writeWholeFile(p, "data"); return true; }, Status::read, Status::read,
         Status::read},
        {"nothing", [](auto&, auto&) { return true; }, Status::missing, Status::missing, Status::missing},
        {"a name under a file",
         [](auto& p, auto&) {
             // Only the file is made here. The loop below appends "/child" to the path, so the
             // name asked for has a regular file where a folder should be, and that counts as
             // missing, not unreadable.
             writeWholeFile(p, "x");
             return true;
         },
         Status::missing, Status::missing, Status::missing},  // read through "<path>/child"
        {"a FIFO", [](auto& p, auto&) { return ::mkfifo(p.c_str(), 0600) == 0; }, Status::unreadable,
         Status::unreadable, Status::unreadable, Refusal::notAFile},
        {"a link to a file elsewhere",
         [](auto& p, auto& e) {
             // The target lies outside the data folder; it is the one entry the check at the end
             // of the loop expects to find there.
             writeWholeFile(e + "/target", "data");
             fs::create_symlink(e + "/target", p);
             return true;
         },
         Status::unreadable, Status::read, Status::read, Refusal::notAFile},
        {"a link to /dev/zero", [](auto& p, auto&) { fs::create_symlink("/dev/zero", p); return true; },
         Status::unreadable, Status::unreadable, Status::unreadable, Refusal::notAFile},
        {"a dangling link", [](auto& p, auto& e) { fs::create_symlink(e + "/nowhere", p); return true; },
         Status::unreadable, Status::missing, Status::missing, Refusal::notAFile},
        {"a folder", [](auto& p, auto&) { return fs::create_directory(p); }, Status::unreadable, Status::unreadable,
         Status::unreadable, Refusal::notAFile},
        {"a file at its bound", [](auto& p, auto&) { writeWholeFile(p, std::string(16, 'a')); return true; },
         Status::read, Status::read, Status::read},
        {"a file one byte over its bound",
         [](auto& p, auto&) {
             // One byte past the limit must refuse the whole file, not return its first 16 bytes.
             writeWholeFile(p, std::string(17, 'a'));
             return true;
         },
         Status::unreadable, Status::unreadable, Status::unreadable, Refusal::tooLarge},
        {"a file of another owner",
         [](auto& p, auto&) {
             writeWholeFile(p, "data");
             // Giving a file away needs root, so isRoot() is asked first; for other users the row
             // returns false and is skipped.
             return isRoot() && ::chown(p.c_str(), 65534, 65534) == 0;
         },
         Status::unreadable, Status::unreadable, Status::read, Refusal::otherOwner},
    };
    // Each row gets its own scratch folder, so an entry left by one row cannot stand in the way of
    // the next.
    for (const Case& c : cases) {
        ScratchFolder scratch;
        fs::create_directories(scratch.file("data"));
        fs::create_directories(scratch.file("elsewhere"));
        std::string path = scratch.file("data/file");
        if (!c.make(path, scratch.file("elsewhere"))) {
            std::cout << "skipped: " << c.what << " (needs root)\n";
            continue;
        }
        // Rows with special handling are found by their label, here and in the last check of the
        // loop, so a changed label has to be changed there too. Wrapping it in std::string
        // compares the text and not the pointers.
        if (std::string(c.what) == "a name under a file") path += "/child";
        const auto rules = {std::pair{kNoLinks, c.noLinks}, std::pair{kLinksToFiles, c.linksToFiles},
                            std::pair{kAnyOwner, c.anyOwner}};
        for (const auto& [rule, expected] : rules) {
            // An ordinary read-only open of a FIFO waits for a writer, and /dev/zero never ends,
            // so the time taken is checked as well as the status.
            const auto started = std::chrono::steady_clock::now();
            const SafeFileRead read = readSafeFile(path, rule);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.what;
            EXPECT_EQ(read.status, expected) << c.what << " with a bound of " << rule.limit;
            if (read.status == Status::read) {
                EXPECT_LE(read.contents.size(), rule.limit) << c.what;
                EXPECT_TRUE(read.problem.empty()) << c.what;
            }
            if (read.status == Status::unreadable) {
                // The refusal is compared only under rules that refuse. The file of another owner,
                // for example, gives otherOwner under the first two rules and is simply read under
                // the third.
                EXPECT_EQ(read.refusal, c.refusal) << c.what << ": " << read.problem;
                EXPECT_TRUE(read.contents.empty()) << c.what;
                // The message has to name the path that was asked for, also when that path is a
                // link.
                EXPECT_NE(read.problem.find(path), std::string::npos) << c.what << ": " << read.problem;
                // The same entry through the other function: what is a status above becomes an
                // exception here.
                EXPECT_THROW(readSafeFileIfExists(path, rule), FileError) << c.what;
            }
            // Through a folder's descriptor the same.
            const auto folder = FolderHandle::open(fs::path(path).parent_path().string());
            // For the name under a file the parent is itself a file, so open() gives nothing and
            // this step is passed over.
            if (folder) {
                EXPECT_EQ(folder->read(fs::path(path).filename().string(), rule).status, expected) << c.what;
            }
        }
        // Nothing beside the data folder was changed.
        EXPECT_EQ(folderEntries(scratch.file("elsewhere")).size(),
                  std::string(c.what) == "a link to a file elsewhere" ? 1u : 0u)
            << c.what;
    }
}

TEST(SafeFile, AReadTellsWhenTheFileChanged) {
    ScratchFolder scratch;
    const std::string path = scratch.file("request.json");
    writeWholeFile(path, "one");
    const SafeFileRead first = readSafeFile(path, kInboxFileRule);
    ASSERT_EQ(first.status, Status::read);
    const auto folder = FolderHandle::open(scratch.path());
    ASSERT_TRUE(folder);
    // The stamp taken through the folder equals the one that came with the read, so a caller can
    // see that a file is unchanged without reading it again.
    EXPECT_EQ(folder->stamp("request.json"), first.stamp);
    EXPECT_EQ(readSafeFile(path, kInboxFileRule).stamp, first.stamp);

    // Rewritten in place with as many bytes: the times tell it apart.
    const struct timespec later[2] = {{0, UTIME_OMIT}, {first.stamp.modified / 1'000'000'000 + 5, 0}};
    writeWholeFile(path, "two");
    // The time is set after the write, which would otherwise replace it. The stamp's time is in
    // nanoseconds, so 7'500'000'000 gives 7 whole seconds, and 5 more make 12. Without this jump
    // two quick writes could end up with the same time.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_NE(folder->stamp("request.json"), first.stamp);
    EXPECT_EQ(folder->read("request.json", kInboxFileRule).contents, "two");
    // A missing name has no stamp, and asking for it does not throw.
    EXPECT_EQ(folder->stamp("missing"), std::nullopt);
}

TEST(SafeFile, AnOpenDescriptorIsReadFromItsStartWithinTheBound) {
    ScratchFolder scratch;
    const std::string path = scratch.file("ledger");
    writeWholeFile(path, "0123456789");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the offset into the file: a read that began at the offset would return "456789"
    // instead of all ten bytes.
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    SafeFileRead read = readOpenSafeFile(fd, path, kLinksToFiles);
    EXPECT_EQ(read.status, Status::read);
    EXPECT_EQ(read.contents, "0123456789");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4) << "the offset is the caller's";
    // Writes at byte 10, so the file grows to 20 bytes, past the bound of 16, while the descriptor
    // stays the same.
    ASSERT_EQ(::pwrite(fd, "0123456789", 10, 10), 10);
    read = readOpenSafeFile(fd, path, kLinksToFiles);
    EXPECT_EQ(read.status, Status::unreadable);
    // The size is the reason for this refusal, so no system error is reported with it.
    EXPECT_EQ(read.error, 0);
    ::close(fd);

    ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);
    // O_NONBLOCK lets the open return though nobody has the FIFO open for writing; without it the
    // test would hang here.
    const int fifo = ::open(scratch.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(readOpenSafeFile(fifo, scratch.file("fifo"), kLinksToFiles).status, Status::unreadable);
    ::close(fifo);
}

// Folders below a handle are entered without following a link, and made with exactly the mode asked for.
TEST(FolderHandle, ChildFoldersAreNeverReachedThroughALink) {
    ScratchFolder scratch;
    fs::create_directories(scratch.file("outside"));
    fs::create_directories(scratch.file("inbox"));
    fs::create_symlink(scratch.file("outside"), scratch.file("inbox/linked"));
    writeWholeFile(scratch.file("inbox/file"), "x");
    ASSERT_EQ(::mkfifo(scratch.file("inbox/fifo").c_str(), 0600), 0);
    const FolderHandle inbox = FolderHandle::openExisting(scratch.file("inbox"));
    for (const char* name : {"linked", "file", "fifo", "missing"}) {
        EXPECT_FALSE(inbox.child(name)) << name;
        // "missing" is left out because makeChild would rightly create it.
        if (std::string(name) != "missing") {
            EXPECT_THROW(inbox.makeChild(name, 0700), FileError) << name;
        }
    }
    // Had makeChild gone through the link, something could have appeared in the folder it points
    // to.
    EXPECT_TRUE(folderEntries(scratch.file("outside")).empty());
    // open() answers with nothing where openExisting() throws.
    EXPECT_EQ(FolderHandle::open(scratch.file("inbox/file")), std::nullopt);
    EXPECT_THROW(FolderHandle::openExisting(scratch.file("nowhere")), FileError);

    // The mask belongs to the whole process, so it is put back right after the folder is made.
    const mode_t saved = ::umask(027);
    const FolderHandle made = inbox.makeChild("requests", 0700);
    ::umask(saved);
    struct stat info {};
    ASSERT_EQ(::stat(scratch.file("inbox/requests").c_str(), &info), 0);
    // 07777 drops the file type bits and keeps the permissions with the setuid, setgid and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ::chmod(scratch.file("inbox/requests").c_str(), 0750);
    // Asks for 0700 again on a folder that now has 0750: the call succeeds and changes nothing.
    inbox.makeChild("requests", 0700);
    ASSERT_EQ(::stat(scratch.file("inbox/requests").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u) << "an existing folder keeps its mode";

    made.writeAtomically("a.json", "first");
    // writeAtomically replaces a file that exists, whereas writeNew below throws.
    made.writeAtomically("a.json", "second");
    EXPECT_EQ(readWholeFile(scratch.file("inbox/requests/a.json")), "second");
    made.writeNew(".tmp", "answer");
    EXPECT_THROW(made.writeNew(".tmp", "again"), FileError);
    // Publishes a finished file under its final name without overwriting: write it under a
    // temporary name, link it, then remove the temporary name. The second link finds the name
    // taken.
    EXPECT_EQ(made.link(".tmp", "b.json"), LinkResult::linked);
    EXPECT_EQ(made.link(".tmp", "b.json"), LinkResult::nameTaken);
    EXPECT_TRUE(made.remove(".tmp"));
    EXPECT_FALSE(made.remove(".tmp"));
    // A listing that failed counts as empty here, so it fails the comparison. Only a.json and
    // b.json may be left, with no temporary file from the atomic writes.
    EXPECT_EQ(made.list().value_or(std::vector<std::string>{}).size(), 2u);
    EXPECT_EQ(folderEntries(scratch.file("inbox/requests")), (std::vector<std::string>{"a.json", "b.json"}));
}
