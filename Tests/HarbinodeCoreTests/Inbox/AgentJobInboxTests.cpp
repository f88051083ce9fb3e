/*
 * Exercises a job inbox kept in folders: submit writes a request file, answer writes an outcome
 * file under the request's id, and open, isOpen and outcome work out their results from the files
 * they find. A request is open while it is younger than the inbox's maximum age and has no
 * readable outcome. Answering is final, since the first outcome file to take the name stays. The
 * current time is passed in, so expiry needs no waiting. Later tests put links, FIFOs, an
 * oversized file and rival processes in the way.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace harbinode;
using harbinode::testing::folderEntries;
using harbinode::testing::modeOf;
using harbinode::testing::readWholeFile;
using harbinode::testing::idsOf;
using harbinode::testing::requestAt;
using harbinode::testing::ScratchFolder;
using harbinode::testing::uuid;
using harbinode::testing::writeWholeFile;

namespace {

namespace fs = std::filesystem;

// Fixed, so that an age is a plain offset in seconds: kNow - 3600 is exactly one hour old.
const Timestamp kNow = *parseISO8601("2026-03-01T12:00:00Z");

// True only for the already-answered error with its exact text. A successful answer or a different
// AgentJobInboxError gives false, and an exception of an unrelated type passes through and fails
// the test.
bool throwsAlreadyAnswered(const AgentJobInbox& inbox, const Uuid& id, const AgentJobOutcome& outcome) {
    try {
        inbox.answer(id, outcome);
    } catch (const AgentJobInboxError& error) {
        return error == AgentJobInboxError::alreadyAnswered() &&
               std::string(error.what()) == "This request was already answered.";
    }
    return false;
}

// Key, ids and finishing time are fixed, so no random value or clock reading is put in here. The
// two empty optionals let the exact-bytes test show how absent fields are written.
SignedJobReceipt signedReceipt() {
    const CapabilityApprovalSigner signer(Ed25519PrivateKey::fromRaw(Bytes(32, 7)));
    return SignedJobReceipt(JobReceipt(uuid("00000000-0000-4000-8000-000000000001"), "swift test", "mac-a", "Mac B",
                                       std::nullopt, true, "Tests passed in src/app", {"ok"},
                                       *parseISO8601("2026-03-01T09:30:00Z"),
                                       uuid("00000000-0000-4000-8000-0000000000AA"), std::nullopt),
                            signer);
}

}  // namespace

TEST(AgentJobInbox, StandardLayoutAndPaths) {
    const AgentJobInbox inbox = AgentJobInbox::standard("/home/me/.harbinode");
    EXPECT_EQ(inbox.directory(), "/home/me/.harbinode/agent-jobs");
    EXPECT_EQ(inbox.maxAge(), 3600);
    // The key file lies beside agent-jobs, not inside it, apart from the folders that take
    // requests and answers.
    EXPECT_EQ(AgentJobInbox::receiptSignerKeyPath("/home/me/.harbinode"), "/home/me/.harbinode/receipt-signer.pub");
    // Given in lower case but used in upper case: an id has one file name, which matters where the
    // file system tells case apart.
    const Uuid id = uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(inbox.requestPath(id), "/home/me/.harbinode/agent-jobs/requests/6F9619FF-8B86-D011-B42D-00C04FC964FF.json");
    EXPECT_EQ(inbox.outcomePath(id), "/home/me/.harbinode/agent-jobs/outcomes/6F9619FF-8B86-D011-B42D-00C04FC964FF.json");
}

TEST(AgentJobOutcome, ExactBytesOfEachCase) {
    // An outcome is an object whose one key names the case. A case with a value puts it under
    // "_0"; one without has an empty object.
    EXPECT_EQ(AgentJobInbox::encode(AgentJobOutcome::withdrawn().toJson()), R"({"withdrawn":{}})");
    EXPECT_EQ(AgentJobInbox::encode(AgentJobOutcome::declined("busy / later").toJson()),
              R"({"declined":{"_0":"busy \/ later"}})");
    EXPECT_EQ(AgentJobInbox::encode(AgentJobOutcome::rejected("No paired Mac").toJson()),
              R"({"rejected":{"_0":"No paired Mac"}})");
    const SignedJobReceipt receipt = signedReceipt();
    // Keys are sorted at each level, the time is ISO 8601 text, and signature and public key are
    // base64. The two optional fields left empty in signedReceipt() have no key at all.
    EXPECT_EQ(AgentJobInbox::encode(AgentJobOutcome::finished(receipt).toJson()),
              R"({"finished":{"_0":{"receipt":{"agentRequestID":"00000000-0000-4000-8000-0000000000AA","detail":["ok"],)"
              R"("finishedAt":"2026-03-01T09:30:00Z","id":"00000000-0000-4000-8000-000000000001",)"
              R"("message":"Tests passed in src\/app","sourceMacID":"mac-a","succeeded":true,"targetMacName":"Mac B",)"
              R"("title":"swift test"},"signature":")" +
                  base64Encode(receipt.signature()) + R"(","signerPublicKey":")" +
                  base64Encode(receipt.signerPublicKey()) + R"("}}})");
    // The signature must still verify after reading back, so no signed field may change on the
    // way.
    const AgentJobOutcome back = AgentJobOutcome::fromJson(AgentJobOutcome::finished(receipt).toJson());
    EXPECT_EQ(back, AgentJobOutcome::finished(receipt));
    EXPECT_TRUE(back.receipt()->isValid());
}

TEST(AgentJobOutcome, ReadingCountsOnlyCaseKeys) {
    const auto read = [](const char* text) { return AgentJobOutcome::fromJson(parseJson(text)); };
    // A key that names no case is passed over, so an added note does not spoil the outcome.
    EXPECT_EQ(read(R"({"withdrawn":{},"note":1})"), AgentJobOutcome::withdrawn());
    EXPECT_EQ(read(R"({"declined":{"_0":"busy"}})"), AgentJobOutcome::declined("busy"));
    // Caught by hand because the text is checked as well as the type.
    try {
        read(R"({"declined":{"_0":"busy"},"withdrawn":{}})");
        ADD_FAILURE() << "two cases accepted";
    } catch (const JsonDecodeError& error) {
        EXPECT_STREQ(error.what(), "Invalid number of keys found, expected one.");
    }
    // These fail for having no case key, a payload of the wrong kind, a missing or mistyped "_0",
    // an incomplete receipt, or a top level that is not an object.
    for (const char* broken : {R"({})", R"({"note":1})", R"({"withdrawn":true})", R"({"declined":{}})",
                               R"({"rejected":{"_0":5}})", R"({"finished":{"_0":{}}})", R"([])"})
        EXPECT_THROW(read(broken), JsonDecodeError) << broken;
}

TEST(AgentJobInbox, ReadingAMissingInboxCreatesNothingAndWritingMakesPrivateFolders) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("data/agent-jobs"), 3600);
    // The reads run before any folder exists. A missing folder counts as empty, and not even the
    // parent data folder may appear.
    EXPECT_TRUE(inbox.open(kNow).empty());
    EXPECT_EQ(inbox.outcome(Uuid::random()), std::nullopt);
    EXPECT_FALSE(inbox.isOpen(Uuid::random(), kNow));
    EXPECT_FALSE(fs::exists(scratch.file("data")));

    const AgentJobRequest request = requestAt(kNow - 10);
    inbox.submit(request);
    // One submit makes the whole chain, outcomes/ included, each folder open to its owner alone.
    EXPECT_EQ(modeOf(scratch.file("data")), 0700u);
    EXPECT_EQ(modeOf(inbox.directory()), 0700u);
    EXPECT_EQ(modeOf(inbox.directory() + "/requests"), 0700u);
    EXPECT_EQ(modeOf(inbox.directory() + "/outcomes"), 0700u);
    // The file holds the canonical JSON and nothing more, not even a line end.
    EXPECT_EQ(readWholeFile(inbox.requestPath(request.id())),
              writeJson(request.toJson(DateForm::iso8601), kCanonicalEscaped));
    // A temporary file left over from writing would show up in this listing.
    EXPECT_EQ(folderEntries(inbox.directory() + "/requests"), std::vector<std::string>{request.id().upperString() + ".json"});
    EXPECT_EQ(inbox.open(kNow), std::vector<AgentJobRequest>{request});

    // An existing folder keeps its mode; answer makes missing folders too.
    ScratchFolder other;
    fs::create_directories(other.file("agent-jobs"));
    // Set explicitly because the umask can alter the mode that create_directories gives. The
    // resulting 0750 must survive: the inbox restricts the folders it makes, not one it finds.
    fs::permissions(other.file("agent-jobs"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const AgentJobInbox second(other.file("agent-jobs"), 3600);
    second.answer(request.id(), AgentJobOutcome::withdrawn());
    EXPECT_EQ(modeOf(other.file("agent-jobs")), 0750u);
    EXPECT_EQ(modeOf(other.file("agent-jobs/requests")), 0700u);
    EXPECT_EQ(modeOf(other.file("agent-jobs/outcomes")), 0700u);
}

TEST(AgentJobInbox, OpenKeepsYoungUnansweredRequestsOldestFirst) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    // The age limit is exclusive: at 3599 seconds a request is still open, at 3600 it has expired.
    const AgentJobRequest young = requestAt(kNow - 3599);
    const AgentJobRequest expired = requestAt(kNow - 3600);
    // A time ahead of kNow gives an age of -60, which is below the limit, so the request is open
    // and sorts last.
    const AgentJobRequest future = requestAt(kNow + 60);
    const AgentJobRequest newer = requestAt(kNow - 5);
    const AgentJobRequest answered = requestAt(kNow - 100);
    // Filed out of time order, so keeping the filing order would not give the expected result.
    for (const auto& r : {future, expired, newer, young, answered}) inbox.submit(r);
    inbox.answer(answered.id(), AgentJobOutcome::declined("busy"));

    EXPECT_EQ(idsOf(inbox.open(kNow)), (std::vector<Uuid>{young.id(), newer.id(), future.id()}));
    EXPECT_TRUE(inbox.isOpen(young.id(), kNow));
    EXPECT_FALSE(inbox.isOpen(expired.id(), kNow));
    EXPECT_FALSE(inbox.isOpen(answered.id(), kNow));
    EXPECT_EQ(inbox.outcome(answered.id()), AgentJobOutcome::declined("busy"));
    // An expired request can still be answered.
    inbox.answer(expired.id(), AgentJobOutcome::rejected("too late"));
    EXPECT_EQ(inbox.outcome(expired.id()), AgentJobOutcome::rejected("too late"));
}

TEST(AgentJobInbox, EqualTimesKeepTheListingOrder) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    std::vector<AgentJobRequest> requests;
    // Six requests share one time, so a sort by time keeps their order only if it is stable.
    for (int i = 0; i < 6; ++i) requests.push_back(requestAt(kNow - 30));
    const AgentJobRequest older = requestAt(kNow - 31);
    for (const auto& r : requests) inbox.submit(r);
    inbox.submit(older);

    // The folder's order cannot be known in advance, so the expected ids come from listFolder
    // itself. The first 36 characters of a name are the UUID, and ".json" follows.
    std::vector<Uuid> listed;
    const auto names = listFolder(inbox.directory() + "/requests");
    ASSERT_TRUE(names);
    for (const std::string& name : *names)
        if (name != older.id().upperString() + ".json") listed.push_back(*Uuid::parse(name.substr(0, 36)));
    // This request was filed last but comes first, as its time is one second earlier.
    std::vector<Uuid> expected{older.id()};
    expected.insert(expected.end(), listed.begin(), listed.end());
    EXPECT_EQ(idsOf(inbox.open(kNow)), expected);
}

TEST(AgentJobInbox, StrayFilesAreSkippedAndTheContentNamesTheRequest) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    const AgentJobRequest good = requestAt(kNow - 1);
    inbox.submit(good);
    const std::string requests = inbox.directory() + "/requests/";
    writeWholeFile(requests + "notes.txt", "hello");
    // The length is given because the text starts with zero bytes, which would end a plain C
    // string at once.
    writeWholeFile(requests + ".DS_Store", std::string("\0\0\x01", 3));
    writeWholeFile(requests + "half.json", R"({"id":"6F9619FF-8B86-D011-B42D)");
    fs::create_directories(requests + "folder.json");
    // This file and fraction.json are whole JSON and about a minute old, so neither syntax nor age
    // keeps them out. One has the action "status", the other a time with half a second.
    writeWholeFile(requests + "status.json",
                   R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","action":"status","agent":"a","requestedAt":"2026-03-01T11:59:00Z"})");
    writeWholeFile(requests + "fraction.json",
                   R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FE","action":"build-test","agent":"a","requestedAt":"2026-03-01T11:59:00.5Z"})");
    // Filed under another name: its content's id decides.
    const AgentJobRequest renamed = requestAt(kNow - 2, uuid("00000000-0000-4000-8000-0000000000CC"));
    writeWholeFile(requests + "whatever.json", writeJson(renamed.toJson(DateForm::iso8601), kCanonicalEscaped));

    EXPECT_EQ(idsOf(inbox.open(kNow)), (std::vector<Uuid>{renamed.id(), good.id()}));
    // The outcome is filed under the id, not as whatever.json, and the request still counts as
    // answered.
    inbox.answer(renamed.id(), AgentJobOutcome::withdrawn());
    EXPECT_EQ(idsOf(inbox.open(kNow)), std::vector<Uuid>{good.id()});
}

TEST(AgentJobInbox, FirstAnswerWinsAndNoTemporaryFileRemains) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    const Uuid id = uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff");  // never requested: answering works all the same
    inbox.answer(id, AgentJobOutcome::withdrawn());
    EXPECT_EQ(readWholeFile(inbox.outcomePath(id)), R"({"withdrawn":{}})");
    // Repeating the same outcome is refused just like a different one, so a caller that retries
    // after a success must expect this error.
    EXPECT_TRUE(throwsAlreadyAnswered(inbox, id, AgentJobOutcome::withdrawn()));
    EXPECT_TRUE(throwsAlreadyAnswered(inbox, id, AgentJobOutcome::declined("no")));
    EXPECT_TRUE(throwsAlreadyAnswered(inbox, id, AgentJobOutcome::finished(signedReceipt())));
    // The refused calls must leave the stored bytes alone and clear away what they wrote beside
    // them.
    EXPECT_EQ(readWholeFile(inbox.outcomePath(id)), R"({"withdrawn":{}})");
    EXPECT_EQ(folderEntries(inbox.directory() + "/outcomes"), std::vector<std::string>{id.upperString() + ".json"});
}

TEST(AgentJobInbox, GarbageOutcomeKeepsTheRequestOpenButUnanswerable) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    const AgentJobRequest request = requestAt(kNow - 1);
    inbox.submit(request);
    // The file takes the name, so answer is refused; it does not decode, so outcome finds nothing
    // and the request stays open. In this state it closes by age: at kNow + 3600 it is 3601
    // seconds old.
    writeWholeFile(inbox.outcomePath(request.id()), "garbage");
    EXPECT_EQ(inbox.outcome(request.id()), std::nullopt);
    EXPECT_TRUE(inbox.isOpen(request.id(), kNow));
    EXPECT_TRUE(throwsAlreadyAnswered(inbox, request.id(), AgentJobOutcome::declined("busy")));
    EXPECT_TRUE(throwsAlreadyAnswered(inbox, request.id(), AgentJobOutcome::withdrawn()));
    EXPECT_EQ(readWholeFile(inbox.outcomePath(request.id())), "garbage");
    EXPECT_EQ(folderEntries(inbox.directory() + "/outcomes"), std::vector<std::string>{request.id().upperString() + ".json"});
    // Until it expires.
    EXPECT_FALSE(inbox.isOpen(request.id(), kNow + 3600));
}

TEST(AgentJobInbox, FileFailuresAreReportedAsThemselves) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    writeWholeFile(inbox.directory() + "/outcomes", "a file where the folder belongs");
    const Uuid id = Uuid::random();
    // A blocked folder must not look like a lost race, so the error is FileError and not the
    // already-answered one.
    EXPECT_THROW(inbox.answer(id, AgentJobOutcome::withdrawn()), FileError);
    // submit writes to requests/, yet it fails too, because it needs outcomes/ to be a folder as
    // well.
    EXPECT_THROW(inbox.submit(requestAt(kNow)), FileError);
    EXPECT_EQ(inbox.outcome(id), std::nullopt);
    EXPECT_EQ(readWholeFile(inbox.directory() + "/outcomes"), "a file where the folder belongs");
}

// Others write into the inbox, so none of its folders is entered through a link: a link, a FIFO or a file where
// agent-jobs/, requests/ or outcomes/ belongs makes submit and answer fail, writing nothing anywhere, and the
// reading operations find nothing.
TEST(AgentJobInbox, FoldersThatAreNoFoldersAreNeverWrittenThroughOrRead) {
    // Three places times three kinds give nine cases, each in a scratch folder of its own.
    const std::vector<std::string> places{"agent-jobs", "agent-jobs/requests", "agent-jobs/outcomes"};
    const std::vector<std::string> kinds{"a link to another folder", "a FIFO", "a file"};
    for (const std::string& place : places) {
        for (const std::string& kind : kinds) {
            SCOPED_TRACE(kind + " at " + place);
            ScratchFolder scratch;
            // The other folder holds a complete inbox of its own with an open request in it.
            const AgentJobInbox elsewhere(scratch.file("elsewhere/agent-jobs"), 3600);
            const AgentJobRequest request = requestAt(kNow - 1);
            elsewhere.submit(request);
            // A link at agent-jobs leads to the whole other inbox, one at a subfolder to the
            // matching subfolder, so following it would reach real data.
            const std::string target = scratch.file("elsewhere/" + place);
            // Real folders are made first and the one under test is then removed, so that only
            // this place is wrong. For agent-jobs itself, the removal takes both subfolders along.
            fs::create_directories(scratch.file("data/agent-jobs"));
            for (const char* folder : {"requests", "outcomes"})
                if ("agent-jobs/" + std::string(folder) != place) fs::create_directories(scratch.file("data/agent-jobs/") + folder);
            const std::string path = scratch.file("data/" + place);
            fs::remove_all(path);
            if (kind == "a link to another folder") fs::create_directory_symlink(target, path);
            if (kind == "a FIFO") {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            }
            if (kind == "a file") writeWholeFile(path, "not a folder");

            const AgentJobInbox inbox(scratch.file("data/agent-jobs"), 3600);
            // Opening a FIFO can block until another process opens its other end; the time limit
            // shows that these calls did not wait for that.
            const auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(inbox.open(kNow).empty());
            EXPECT_EQ(inbox.outcome(request.id()), std::nullopt);
            EXPECT_FALSE(inbox.isOpen(request.id(), kNow));
            // The id belongs to the request in the other inbox, so an answer written through a
            // link would land there and close it.
            EXPECT_THROW(inbox.answer(request.id(), AgentJobOutcome::declined("no")), FileError);
            EXPECT_THROW(inbox.submit(requestAt(kNow)), FileError);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            // The other inbox must be as it was: no outcome, one request file, and that request
            // still open.
            EXPECT_TRUE(folderEntries(scratch.file("elsewhere/agent-jobs/outcomes")).empty());
            EXPECT_EQ(folderEntries(scratch.file("elsewhere/agent-jobs/requests")),
                      std::vector<std::string>{request.id().upperString() + ".json"});
            EXPECT_EQ(elsewhere.open(kNow), std::vector<AgentJobRequest>{request});
        }
    }
}

// Each request and outcome is read with the safe reader: what is not a regular file of this user, or is larger
// than any request can be, counts as absent, at once.
TEST(AgentJobInbox, FilesThatCannotBeReadCountAsAbsent) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    const AgentJobRequest good = requestAt(kNow - 1);
    inbox.submit(good);
    const std::string requests = inbox.directory() + "/requests/";
    const std::string outcomes = inbox.directory() + "/outcomes/";
    ASSERT_EQ(::mkfifo((requests + "fifo.json").c_str(), 0600), 0);
    // /dev/zero has no end, so a reader that followed this link and read to the end would not
    // return.
    fs::create_symlink("/dev/zero", requests + "zero.json");
    // Its content is a valid request of an open age, so being a link is what keeps it out.
    const AgentJobRequest linked = requestAt(kNow - 2);
    writeWholeFile(scratch.file("linked.json"), writeJson(linked.toJson(DateForm::iso8601), kCanonicalEscaped));
    fs::create_symlink(scratch.file("linked.json"), requests + "linked.json");
    // A request padded with white space past 64 KiB would decode; it is refused before that.
    const AgentJobRequest large = requestAt(kNow - 3);
    // The 65536 spaces fill 64 KiB by themselves, and the JSON before them takes the file past the
    // limit. It is written directly because submit adds no padding.
    writeWholeFile(requests + "large.json",
                   writeJson(large.toJson(DateForm::iso8601), kCanonicalEscaped) + std::string(64 * 1024, ' '));
    // An outcome that cannot be read is no answer: the request stays open.
    const AgentJobRequest fifoAnswer = requestAt(kNow - 4);
    inbox.submit(fifoAnswer);
    ASSERT_EQ(::mkfifo((outcomes + fifoAnswer.id().upperString() + ".json").c_str(), 0600), 0);
    const AgentJobRequest linkedAnswer = requestAt(kNow - 5);
    inbox.submit(linkedAnswer);
    // This text is a valid outcome, so following the link would close the request.
    writeWholeFile(scratch.file("answer.json"), R"({"withdrawn":{}})");
    fs::create_symlink(scratch.file("answer.json"), outcomes + linkedAnswer.id().upperString() + ".json");

    const auto started = std::chrono::steady_clock::now();
    // Oldest first, at 5, 4 and 1 seconds. The requests aged 2 and 3 seconds are the linked and
    // the oversized one.
    EXPECT_EQ(idsOf(inbox.open(kNow)), (std::vector<Uuid>{linkedAnswer.id(), fifoAnswer.id(), good.id()}));
    EXPECT_EQ(inbox.outcome(fifoAnswer.id()), std::nullopt);
    EXPECT_EQ(inbox.outcome(linkedAnswer.id()), std::nullopt);
    // The raw bytes follow the same rule as the decoded outcome: a link gives nothing.
    EXPECT_EQ(inbox.outcomeBytes(linkedAnswer.id()), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // A regular file in the same folder is still read, so the refusals above come from the entries
    // and not from the folder.
    inbox.answer(good.id(), AgentJobOutcome::withdrawn());
    EXPECT_EQ(inbox.outcomeBytes(good.id()), R"({"withdrawn":{}})");
}

// Eight processes answer one request at the same moment: exactly one link wins.
TEST(AgentJobInbox, EightProcessesRaceToAnswerOneRequest) {
    ScratchFolder scratch;
    const AgentJobInbox inbox(scratch.file("agent-jobs"), 3600);
    const AgentJobRequest request = requestAt(kNow - 1);
    inbox.submit(request);

    constexpr int kProcesses = 8;
    // The pipe is a starting gate. Nothing is written to it, so a read returns at end of file,
    // once every copy of the write end is closed.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            // The child has just closed its own copy of the write end; keeping it would leave the
            // read below waiting forever. Children forked later hold a copy too until they close
            // it, so the first ones stay at the gate while the rest are started.
            char byte;
            (void)::read(gate[0], &byte, 1);  // returns when the parent closes the gate
            std::string result = "answered";
            // An exception leaving this block would carry the child back into the test runner as a
            // second copy of the parent.
            try {
                inbox.answer(request.id(), AgentJobOutcome::declined("answer " + std::to_string(i)));
            } catch (const std::exception& error) {
                result = error.what();
            }
            // Parent and child share no variables after the fork, so the result goes through a
            // file. _exit then ends the child without running destructors or exit handlers, so its
            // copies of the parent's objects, scratch among them, are not torn down.
            writeWholeFile(scratch.file("result-" + std::to_string(i)), result);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Waiting for each child first means its result file is complete when it is read below. A
    // child that crashed shows up here as an abnormal exit.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    int winners = 0, losers = 0;
    std::string winningText;
    for (int i = 0; i < kProcesses; ++i) {
        const std::string result = readWholeFile(scratch.file("result-" + std::to_string(i)));
        if (result == "answered") {
            ++winners;
            // The text carries the child's number, so the stored outcome can be matched to the
            // process that reports the win.
            winningText = "answer " + std::to_string(i);
        } else {
            // Losing must look like an ordinary late answer; a file error caused by the race would
            // show up here.
            EXPECT_EQ(result, "This request was already answered.");
            ++losers;
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, 7);
    // Eight writers ran together, yet one file may remain, so the losers' temporary files must be
    // gone as well.
    EXPECT_EQ(folderEntries(inbox.directory() + "/outcomes"),
              std::vector<std::string>{request.id().upperString() + ".json"});
    // The stored outcome must decode and be the winner's own, not a mixture or a loser's text.
    EXPECT_EQ(inbox.outcome(request.id()), AgentJobOutcome::declined(winningText));
}
