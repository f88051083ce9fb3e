// The executor against a stand-in tmux: every step's refusal, the bounded reads, and what tmux
// is asked to run (each run of the stand-in is logged).
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"
#include "HarbinodePlatform/System/FileLock.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TmuxServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace harbinode {
namespace {

using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

// The key pair is made once, on first use, and shared by the whole test program. approvedEnvelope
// signs with it by default and Worker's default verifier holds its public half, so the two agree
// without passing a key around. A test that needs a foreign signer passes a key of its own.
const Ed25519PrivateKey& ownerKey() {
    static const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    return key;
}

// The defaults name the same pane that FakeTmux's constructor makes the identity probe report, so
// an unchanged setup passes the identity check. Passing nullopt leaves the index or the id out of
// the request, which changes how the pane is targeted and what has to match.
TmuxPane buildPane(std::optional<std::int64_t> index = 0, std::optional<std::int64_t> id = 7) {
    return TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"),
                    index ? std::optional<TmuxPaneIndex>(TmuxPaneIndex(*index)) : std::nullopt,
                    id ? std::optional<TmuxPaneID>(TmuxPaneID(*id)) : std::nullopt);
}

// What the coordinator sends: an approval issued on its own ledger for 300 s, signed by the owner.
TmuxCommandEnvelope approvedEnvelope(const TmuxCommand& command, const Ed25519PrivateKey& key = ownerKey(),
                                     Timestamp issuedAt = nowTimestamp(), const std::string& source = "mac-a",
                                     const std::string& target = "mac-b") {
    // The approval covers the command, source and target given here. A test that changes one of
    // these in the finished envelope therefore presents a ticket for something else, and the
    // answer names the mismatch.
    TmuxCommandEnvelope envelope = issueApprovedEnvelope(command, tmuxCapabilityRequest(command, true), source, target,
                                                         CapabilityApprovalSigner(key), "key-", issuedAt);
    // The ticket travels twice, inside signedApproval and as the plain approval. Clearing just the
    // signed one leaves a ticket that is looked up in the ledger ("unknown" if never registered);
    // clearing both gives the answer for a missing ticket.
    envelope.approval = envelope.signedApproval->approval;
    return envelope;
}

// A stand-in tmux: logs "$*" per run, then for subcommand X (or "readiness" for the
// pane_current_command probe) sources X.script, prints X.out and exits with X.status when present.
class FakeTmux {
public:
    // The script's first line is built from two parts: the text here opens D=' and the raw string
    // begins with the closing quote, so the scratch folder's path ends up as an absolute path in
    // the script.
    FakeTmux() {
        // The log line is written before anything else, so a run that fails later still counts.
        // The empty for loop leaves the final argument in $last. X.script is sourced, not started,
        // so it can read $D, $name and $last, and an exit in it ends the run before X.out and
        // X.status are looked at.
        path_ = harbinode::testing::writeFakeTmux(scratch_.path(), "D='" + scratch_.path() + R"SH('
printf '%s\n' "$*" >> "$D/log"
name="$1"
for last; do :; done
if [ "$name" = display-message ] && [ "$last" = '#{pane_current_command}' ]; then name=readiness; fi
if [ -f "$D/$name.script" ]; then . "$D/$name.script"; fi
if [ -f "$D/$name.out" ]; then cat "$D/$name.out"; fi
if [ -f "$D/$name.status" ]; then exit "$(cat "$D/$name.status")"; fi
exit 0)SH", "fake-tmux");
        // Starting state: the identity probe reports buildPane() and the readiness probe reports a
        // shell, so pane checks pass until a test overwrites one of these files.
        identity(buildPane());
        set("readiness.out", "sh\n");
    }

    const std::string& path() const { return path_; }
    const std::string& folder() const { return scratch_.path(); }
    void set(const std::string& file, const std::string& contents) const { writeWholeFile(scratch_.file(file), contents); }
    // Writes the identity probe's reply as tab-separated key=value fields. An absent index or id
    // leaves its value empty but keeps the key, so the reply has four fields in every case.
    void identity(const TmuxPane& pane) const {
        set("display-message.out", "session=" + pane.session().value() + "\twindow=" + pane.window().value() +
                                       "\tindex=" + (pane.index() ? pane.index()->description() : "") +
                                       "\tid=" + (pane.id() ? pane.id()->description() : "") + "\n");
    }
    // The subcommands run, in order.
    std::vector<std::string> runs() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(scratch_.file("log"))) return names;
        const std::string log = readWholeFile(scratch_.file("log"));
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = log.find('\n', start);
            const std::string line = log.substr(start, end - start);
            // Keeps the first word: "send-keys -l -t %7 -- make" becomes "send-keys". A line
            // without a space gives npos, and substr then takes the whole line.
            names.push_back(line.substr(0, line.find(' ')));
            // An unterminated last line gives npos. Adding 1 to that would wrap to 0 and start
            // over at the first line without end, so the loop jumps to the end of the log instead.
            start = end == std::string::npos ? log.size() : end + 1;
        }
        return names;
    }
    std::string log() const {
        // Gives an empty string when nothing ran, so a test can search the log or print it in a
        // failure message without checking for the file first.
        return std::filesystem::exists(scratch_.file("log")) ? readWholeFile(scratch_.file("log")) : "";
    }

private:
    ScratchFolder scratch_;
    std::string path_;
};

// The setup of one worker, changed field by field by the tests. execute builds a new executor on
// each call, so what one call remembers for the next lives in the ledger and, when set, in the
// spentApprovals record. Both are shared pointers: a copied Worker shares them with its source
// until it is given its own.
struct Worker {
    std::shared_ptr<CapabilityApprovalLedger> ledger = std::make_shared<CapabilityApprovalLedger>();
    std::optional<CapabilityApprovalVerifier> verifier = CapabilityApprovalVerifier(ownerKey().publicKey());
    // When unset, the executor looks for tmux on the PATH of the environment field.
    std::optional<std::string> tmux;
    Environment environment = {{"PATH", "/usr/bin:/bin"}};
    std::vector<CapabilityGrant> grants = CapabilityPermissionEvaluator::shippedGrants();
    std::shared_ptr<const SpentApprovalStore> spentApprovals;
    // Unset by default, so most tests run without a pane lock; the two lock tests at the end point
    // it at a scratch folder.
    std::optional<std::string> paneLockFolder;
    // How long a typing operation waits for its pane's lock before it answers that the pane is
    // held. The test that provokes this answer shortens it to 300 ms.
    std::chrono::milliseconds paneLockWait{20000};

    TmuxCommandAcknowledgement execute(const TmuxCommandEnvelope& envelope) const {
        TmuxExecutionSettings settings;
        settings.runner = std::make_shared<SystemProcessRunner>();
        settings.clock = std::make_shared<SystemClock>();
        settings.environment = environment;
        // What tmux prints in runs that are not parsed is dropped here, which keeps it out of the
        // test program's own output. The Recorder test builds its settings by hand to check the
        // other choice.
        settings.uncapturedOutput = StdoutMode::null;
        settings.uncapturedErrorOutput = StderrMode::null;
        settings.spentApprovals = spentApprovals;
        settings.paneLockFolder = paneLockFolder;
        settings.paneLockWait = paneLockWait;
        return TmuxEnvelopeExecutor(CapabilityPermissionEvaluator(grants), ledger, verifier, tmux, TmuxPaneLeasePolicy(),
                                    settings)
            .execute(envelope);
    }
};

struct Answer {
    TmuxCommandState state;
    std::optional<TalkbackSignal> signal;
    std::string message;
};

// Uses EXPECT, not ASSERT, so one wrong field still shows the other two and the test goes on. The
// context text tells which round of a loop failed.
void expectAnswer(const TmuxCommandAcknowledgement& ack, const Answer& expected, const std::string& context = "") {
    EXPECT_EQ(rawValue(ack.state), rawValue(expected.state)) << context;
    EXPECT_EQ(ack.signal, expected.signal) << context;
    EXPECT_EQ(ack.message, expected.message) << context;
}

// One answer for three different causes: no verifier, a foreign key, and an approval changed after
// signing.
const Answer kBlockedSignature{TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                               "The worker cannot verify the owner approval signature."};

// Takes the raw name of the ledger's reason: rejected("expired") expects "Capability approval
// ticket rejected: expired."
Answer rejected(const std::string& raw) {
    return {TmuxCommandState::blocked, TalkbackSignal::approvalRequired, "Capability approval ticket rejected: " + raw + "."};
}

Answer failed(const std::string& message) { return {TmuxCommandState::failed, TalkbackSignal::failed, message}; }
Answer completed(const std::string& message) { return {TmuxCommandState::completed, TalkbackSignal::completed, message}; }
// The answer for operations that type a command line and press Enter. It carries no signal,
// because tmux taking the keys says nothing about how the command in the pane ends. interrupt also
// sends keys but answers completed.
const Answer kAccepted{TmuxCommandState::accepted, std::nullopt,
                       "tmux accepted the command; process completion is not yet observed."};

// The same envelope is sent twice, first as proposed and then as approved. The second success is
// the proof that the first refusal came before the ticket was used up.
TEST(TmuxEnvelopeExecutorChecks, ApprovalFlagComesFirst) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    TmuxCommandEnvelope envelope = approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::send("ls")));
    envelope.state = TmuxCommandState::proposed;
    const auto ack = worker.execute(envelope);
    expectAnswer(ack, {TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                       "Owner approval is required before dispatch."});
    EXPECT_EQ(ack.envelopeID, envelope.id);
    EXPECT_FALSE(ack.observation);
    // The ledger was not touched: the same ticket is still good once approved.
    envelope.state = TmuxCommandState::approved;
    expectAnswer(worker.execute(envelope), kAccepted);
    // These three runs belong to the second execute alone: the identity probe, the literal text,
    // then Enter. Had the refused attempt started tmux, there would be more.
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message", "send-keys", "send-keys"}));
}

TEST(TmuxEnvelopeExecutorChecks, SignatureTicketAndGrant) {
    FakeTmux fake;
    const TmuxCommand observe(buildPane(), TmuxOperation::observePanes());

    {  // No verifier: nothing registered.
        Worker worker;
        worker.tmux = fake.path();
        worker.verifier.reset();
        const auto envelope = approvedEnvelope(observe);
        expectAnswer(worker.execute(envelope), kBlockedSignature);
        // Same ticket, now without its signature. Had the refused attempt above registered it in
        // the ledger, this one would be found there; "unknown" shows that the signature is checked
        // before registration.
        TmuxCommandEnvelope unsignedOnly = envelope;
        unsignedOnly.signedApproval.reset();
        expectAnswer(worker.execute(unsignedOnly), rejected("unknown"), "nothing was registered");
    }
    {  // A foreign signer with a valid signature of its own.
        Worker worker;
        worker.tmux = fake.path();
        expectAnswer(worker.execute(approvedEnvelope(observe, Ed25519PrivateKey::generate())), kBlockedSignature);
    }
    {  // A tampered approval.
        Worker worker;
        worker.tmux = fake.path();
        auto envelope = approvedEnvelope(observe);
        // Moves the expiry one hour later after signing. The signature was made over the old
        // value, so it no longer fits, even though the key is the owner's.
        envelope.signedApproval->approval.expiresAt += 3600;
        expectAnswer(worker.execute(envelope), kBlockedSignature);
    }
    {  // No ticket at all.
        Worker worker;
        worker.tmux = fake.path();
        auto envelope = approvedEnvelope(observe);
        envelope.approval.reset();
        envelope.signedApproval.reset();
        expectAnswer(worker.execute(envelope), {TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                                                "A matching capability approval ticket is required."});
    }
    {  // An approval for observe-panes presented with capture-pane; the same with the Macs swapped.
        Worker worker;
        worker.tmux = fake.path();
        auto envelope = approvedEnvelope(observe);
        // The approval itself is untouched, so its signature still holds. The refusal comes from
        // comparing the ticket with the request that the new command stands for.
        envelope.command = TmuxCommand(buildPane(), TmuxOperation::capturePane(TmuxCaptureLineLimit(10)));
        expectAnswer(worker.execute(envelope), rejected("requestMismatch"));
        auto swapped = approvedEnvelope(observe);
        // Uses a second envelope with its own ticket, so the answer cannot stem from the mismatch
        // just tested.
        std::swap(swapped.sourceMacID, swapped.targetMacID);
        expectAnswer(worker.execute(swapped), rejected("targetMismatch"));
    }
    {  // Expired, and not yet valid.
        Worker worker;
        worker.tmux = fake.path();
        // An approval lasts 300 s. Issued 301 s ago, it ended a second ago; issued 60 s ahead, its
        // time has not begun. Both answer with the same reason, "expired".
        expectAnswer(worker.execute(approvedEnvelope(observe, ownerKey(), nowTimestamp() - 301)), rejected("expired"));
        expectAnswer(worker.execute(approvedEnvelope(observe, ownerKey(), nowTimestamp() + 60)), rejected("expired"));
    }
    EXPECT_TRUE(fake.runs().empty()) << fake.log();
}

TEST(TmuxEnvelopeExecutorChecks, TicketIsSpentBeforeTheGrantIsEvaluated) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    const TmuxCommand observe(buildPane(), TmuxOperation::observePanes());

    // Not approved by state, but not requiring approval either: the ticket is used, then the grant refuses.
    TmuxCommandEnvelope proposed = approvedEnvelope(observe);
    // With no owner approval required, the proposed state passes the first check. The envelope
    // then gets as far as the ledger, which uses up the ticket, before the grant is evaluated and
    // refuses.
    proposed.requiresOwnerApproval = false;
    proposed.state = TmuxCommandState::proposed;
    expectAnswer(worker.execute(proposed), {TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                                            "Owner approval is required for this tmux capability."});
    // Now state and flag are both in order, so "alreadyConsumed" can only come from the first
    // attempt having spent the ticket in spite of its refusal.
    proposed.state = TmuxCommandState::approved;
    proposed.requiresOwnerApproval = true;
    expectAnswer(worker.execute(proposed), rejected("alreadyConsumed"));

    // Administrator launch against the shipped grant.
    const ToolLaunchPlan admin("installer", "/usr/bin/true", {"/usr/bin"}, {}, AccessLevel::administrator);
    const auto launch = approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::launchTool(admin)));
    // The ticket and its signature are in order here. What refuses is the access level: the
    // shipped grant does not reach as far as administrator.
    expectAnswer(worker.execute(launch), {TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                                          "Requested access exceeds the capability grant."});
    expectAnswer(worker.execute(launch), rejected("alreadyConsumed"));

    // No grant for this scope.
    Worker narrow;
    narrow.tmux = fake.path();
    // The single grant covers the session "other", while the pane is in "build". The access level
    // would be enough, so the scope alone decides.
    narrow.grants = {CapabilityGrant{"tmux", AccessLevel::execute, ResourceScope::tmux("other"), false}};
    expectAnswer(narrow.execute(approvedEnvelope(observe)), {TmuxCommandState::blocked, TalkbackSignal::approvalRequired,
                                                             "No grant exists for this capability and resource scope."});
    EXPECT_TRUE(fake.runs().empty()) << fake.log();
}

TEST(TmuxEnvelopeExecutorChecks, TheWorkersRecordOfSpentApprovalsHasTheLastWord) {
    FakeTmux fake;
    ScratchFolder data;
    // Two agent processes of one worker: a ledger each, one record.
    const auto record = std::make_shared<SpentApprovalStore>(data.file("spent-approvals"));
    Worker first;
    first.tmux = fake.path();
    first.spentApprovals = record;
    // The copy shares the record with first but gets a new ledger on the next line. Its ledger has
    // not seen the ticket, so a refusal has to come from the record on disk.
    Worker second = first;
    second.ledger = std::make_shared<CapabilityApprovalLedger>();

    const auto envelope = approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::send("echo once")));
    expectAnswer(first.execute(envelope), kAccepted);
    expectAnswer(second.execute(envelope), rejected("alreadyConsumed"));
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message", "send-keys", "send-keys"}));
    // One entry: the first run wrote it, and the refused second run added none.
    EXPECT_EQ(SpentApprovalStore::decode(readWholeFile(record->path())).size(), 1u);

    // A ticket the ledger refuses never reaches the record.
    const std::string before = readWholeFile(record->path());
    // The record is compared byte for byte around this call. The order matters: the ledger's own
    // checks come first, so an expired ticket does not add an entry to the file.
    expectAnswer(second.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::observePanes()), ownerKey(),
                                                 nowTimestamp() - 301)),
                 rejected("expired"));
    EXPECT_EQ(readWholeFile(record->path()), before);

    // A record that cannot be read refuses, and nothing runs.
    std::filesystem::remove(fake.folder() + "/log");
    // Two kinds of path that are not a plain file. The link points at a record that works, so it
    // is refused for being a link and not for what it leads to.
    for (const char* kind : {"fifo", "link"}) {
        const std::string path = data.file(std::string("broken-") + kind);
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink(record->path(), path);
        }
        Worker broken = first;
        // A fresh ledger and, further down, a fresh envelope, so that nothing but the broken
        // record can be the cause of the refusal.
        broken.ledger = std::make_shared<CapabilityApprovalLedger>();
        broken.spentApprovals = std::make_shared<SpentApprovalStore>(path);
        const std::string reason = std::string(kind) == "fifo"
                                       ? "The lock file " + path + " is not a regular file of this user"
                                       : "Could not open the lock file " + path + ": Too many levels of symbolic links";
        // An unreadable record stops the command, since the worker could no longer tell whether
        // the ticket was spent. The five minutes in the message match the 300 s an approval lasts:
        // after that, the tickets the file recorded have expired anyway.
        expectAnswer(broken.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::send("echo never")))),
                     failed("The worker could not read its record of spent approvals (" + reason +
                            "), so nothing was run. " + path +
                            " can be removed once five minutes have passed since the last approved command."),
                     kind);
    }
    EXPECT_TRUE(fake.runs().empty()) << fake.log();
    // The good record is unchanged although one broken path linked to it: nothing was written
    // through the link.
    EXPECT_EQ(readWholeFile(record->path()), before);
}

TEST(TmuxEnvelopeExecutorChecks, TmuxLookup) {
    ScratchFolder empty;
    Worker worker;
    // PATH holds a single empty folder, so a tmux installed on the test machine is not found
    // either.
    worker.environment = {{"PATH", empty.path()}};
    const auto envelope = approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::snapshot()));
    expectAnswer(worker.execute(envelope), failed("tmux is not installed on this Mac."));
    // The failed lookup has still used up the ticket. A caller that installs tmux and tries again
    // needs a new approval.
    expectAnswer(worker.execute(envelope), rejected("alreadyConsumed"));

    // Found on the given PATH when none is configured.
    FakeTmux fake;
    // The copy still logs into the folder of fake, because that path is written into the script;
    // fake.runs() therefore sees its runs. It must be named tmux to be found by the lookup.
    std::filesystem::copy_file(fake.path(), empty.file("tmux"));
    // The folder with the copy comes first so that it wins over an installed tmux. The system
    // folders stay on the PATH because the script calls cat.
    worker.environment = {{"PATH", empty.path() + ":/usr/bin:/bin"}};
    expectAnswer(worker.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::interrupt()))),
                 completed("tmux operation completed."));
    // interrupt is a single key press, so there is one send-keys where send has two.
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message", "send-keys"}));
}

TEST(TmuxEnvelopeExecutorRuns, SnapshotAttachAndGeneralRuns) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    // A snapshot answers completed without starting tmux. The check for no runs below covers both
    // this and the refused attach.
    expectAnswer(worker.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::snapshot()))),
                 completed("tmux operation completed."));
    expectAnswer(worker.execute(approvedEnvelope(TmuxCommand(buildPane(std::nullopt, std::nullopt), TmuxOperation::attach()))),
                 {TmuxCommandState::blocked, TalkbackSignal::approvalRequired, "Attach requires an interactive owner terminal."});
    EXPECT_TRUE(fake.runs().empty());

    for (const auto& operation : {TmuxOperation::newWindow(), TmuxOperation::mouseMode(true)}) {
        expectAnswer(worker.execute(approvedEnvelope(TmuxCommand(buildPane(), operation))), completed("tmux operation completed."));
    }
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"new-window", "set-option"}));  // session-wide: no pane probe

    // send: the first run succeeds, the second fails.
    fake.set("send-keys.script", R"SH(if [ "$last" = C-m ]; then exit 1; fi)SH");
    // send uses one run for the text and one for Enter (C-m). The script fails just the run whose
    // last argument is C-m, so the text has been typed by the time the operation reports failure.
    expectAnswer(worker.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::send("make")))),
                 failed("tmux rejected the typed operation."));
    // -l makes tmux type the text literally instead of reading it as key names, and -- ends the
    // options, so text that begins with a dash is still typed.
    EXPECT_NE(fake.log().find("send-keys -l -t %7 -- make\n"), std::string::npos);
}

TEST(TmuxEnvelopeExecutorRuns, EnsureSession) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    const TmuxCommand ensure(buildPane(), TmuxOperation::ensureSession());
    expectAnswer(worker.execute(approvedEnvelope(ensure)), completed("named tmux session is ready."));
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"has-session"}));

    // Created: new-session succeeds and has-session confirms it.
    fake.set("has-session.status", "1");
    // new-session itself flips the status that has-session answers with. The first has-session
    // fails, new-session runs, and the second has-session succeeds, as with a session that really
    // comes into being.
    fake.set("new-session.script", R"SH(echo 0 > "$D/has-session.status")SH");
    expectAnswer(worker.execute(approvedEnvelope(ensure)), completed("named tmux session is ready."));
    // The equals sign in =build asks tmux for an exact name. Without it, a session such as
    // "builder" could match by its prefix.
    EXPECT_NE(fake.log().find("new-session -d -s build -n main\nhas-session -t =build\n"), std::string::npos);

    // new-session answers 0 but no session exists afterwards.
    fake.set("has-session.status", "1");
    // A script of ":" does nothing and replaces the one that flipped the status, so has-session
    // keeps failing after new-session has answered 0. The executor has to trust the second look
    // and not the exit status.
    fake.set("new-session.script", ":");
    expectAnswer(worker.execute(approvedEnvelope(ensure)), failed("tmux could not create the named session."));
    fake.set("new-session.status", "1");
    expectAnswer(worker.execute(approvedEnvelope(ensure)), failed("tmux could not create the named session."));

    // tmux that cannot be started.
    Worker broken;
    broken.tmux = fake.folder() + "/missing-tmux";
    expectAnswer(broken.execute(approvedEnvelope(ensure)), failed("tmux could not create the named session."));
    // A process that could not be started is reported with status -1. Each operation keeps its own
    // wording for it.
    expectAnswer(broken.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::observePanes()))),
                 failed("tmux pane observation exited with status -1."));
    expectAnswer(broken.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::newWindow()))),
                 failed("tmux rejected the typed operation."));
}

TEST(TmuxEnvelopeExecutorRuns, ObservePanesBoundsAndFailures) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    const TmuxCommand observe(buildPane(), TmuxOperation::observePanes());
    const std::string line =
        "session=build\twindow=main\tindex=0\tid=%7\tactive=1\tdead=0\tpath=/src\tcommand=sh\n";

    fake.set("list-panes.out", line);
    auto ack = worker.execute(approvedEnvelope(observe));
    expectAnswer(ack, completed("pane topology observed."));
    ASSERT_TRUE(ack.observation && ack.observation->topology());
    EXPECT_EQ(ack.observation->topology()->panes().at(0).currentDirectory, "/src");

    // The rows in list-panes.out are still valid. The exit status alone makes the run fail, and
    // the topology is not handed on.
    fake.set("list-panes.status", "1");
    ack = worker.execute(approvedEnvelope(observe));
    expectAnswer(ack, failed("tmux pane observation exited with status 1."));
    EXPECT_FALSE(ack.observation);

    fake.set("list-panes.status", "0");
    // Whole valid rows are added until the text first exceeds 65536 bytes. Each row would parse,
    // so the size is what refuses. Unlike capture-pane, a topology is not cut short, since that
    // would silently lose panes.
    std::string big;
    while (big.size() <= 65536) big += line;
    fake.set("list-panes.out", big);
    expectAnswer(worker.execute(approvedEnvelope(observe)), failed("tmux pane observation exceeded its output bound."));

    // The byte count in the message includes the newline: "garbage" is 7 bytes and the newline
    // makes 8. Empty output is invalid too, with 0 bytes.
    fake.set("list-panes.out", "garbage\n");
    expectAnswer(worker.execute(approvedEnvelope(observe)), failed("tmux returned an invalid pane topology (8 bytes)."));
    fake.set("list-panes.out", "");
    expectAnswer(worker.execute(approvedEnvelope(observe)), failed("tmux returned an invalid pane topology (0 bytes)."));
}

TEST(TmuxEnvelopeExecutorRuns, CapturePane) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    // Issues a new approval per call, because a ticket works once; the same worker can therefore
    // be used throughout the test.
    const auto capture = [&](const TmuxPane& pane, std::int64_t lines) {
        return worker.execute(approvedEnvelope(TmuxCommand(pane, TmuxOperation::capturePane(TmuxCaptureLineLimit(lines)))));
    };

    // The pane is named by index alone. This is refused before the identity probe, so the log is
    // still empty afterwards.
    expectAnswer(capture(buildPane(0, std::nullopt), 10), failed("Pane capture requires the stable pane ID from observation."));
    EXPECT_TRUE(fake.runs().empty());

    // Identity mismatches: another id, another session, a request naming the id but not the index,
    // a probe that fails or prints nothing.
    const std::string mismatch = "Pane identity does not match the approved tmux scope.";
    fake.identity(buildPane(0, 8));
    expectAnswer(capture(buildPane(), 10), failed(mismatch));
    fake.identity(TmuxPane(TmuxSessionID("other"), TmuxWindowID("main"), TmuxPaneIndex(0), TmuxPaneID(7)));
    expectAnswer(capture(buildPane(), 10), failed(mismatch));
    fake.identity(buildPane());
    // The id agrees, but the request leaves the index out while tmux reports index 0. That is a
    // mismatch as well: once an id is named, a missing index is not a wildcard.
    expectAnswer(capture(buildPane(std::nullopt, 7), 10), failed(mismatch));
    fake.set("display-message.out", "session=\twindow=\tindex=\tid=\n");
    expectAnswer(capture(buildPane(), 10), failed(mismatch));
    fake.identity(buildPane());
    // The reply is the right identity again, but the probe exits with 1, and then its output does
    // not count.
    fake.set("display-message.status", "1");
    expectAnswer(capture(buildPane(), 10), failed(mismatch));
    fake.set("display-message.status", "0");
    // The probe ran for each of the mismatches. What must be absent is capture-pane, as no pane
    // content may be read before the identity is confirmed.
    const auto runs = fake.runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "capture-pane"), 0);

    // Bounded capture: the last lines.
    fake.set("capture-pane.out", "one\ntwo\nthree\n");
    auto ack = capture(buildPane(), 2);
    expectAnswer(ack, completed("bounded pane output captured."));
    ASSERT_TRUE(ack.observation && ack.observation->output());
    EXPECT_EQ(ack.observation->output()->lines, (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(ack.observation->output()->pane, buildPane());
    // Dropping "one" to keep within the line limit does not count as truncation; the flag tells of
    // the byte bound.
    EXPECT_FALSE(ack.observation->output()->wasTruncated);
    EXPECT_NE(fake.log().find("capture-pane -p -t %7 -S -2\n"), std::string::npos);

    // Exactly 65536 bytes: not truncated.
    std::string exact;
    // Builds 1024 lines of 63 characters and a newline: 1024 * 64 = 65536 bytes, exactly the
    // bound. One byte more would have to count as truncated.
    for (int i = 0; i < 1024; ++i) {
        const std::string number = std::to_string(i);
        exact += number + std::string(63 - number.size(), '.') + "\n";
    }
    ASSERT_EQ(exact.size(), 65536u);
    fake.set("capture-pane.out", exact);
    ack = capture(buildPane(), 200);
    expectAnswer(ack, completed("bounded pane output captured."));
    EXPECT_FALSE(ack.observation->output()->wasTruncated);
    // The number takes 4 of the 63 characters, which leaves 59 dots. The newest line is there in
    // full.
    EXPECT_EQ(ack.observation->output()->lines.back(), "1023" + std::string(59, '.'));

    // 70000 bytes: the newest 65536 kept, the partial first line dropped.
    std::string longLines;
    // Each line is 4 digits, a colon, 994 letters and a newline, 1000 bytes in all, so 70 lines
    // make 70000. The zero padding keeps the lines equally long, which makes the cut easy to work
    // out.
    for (int i = 0; i < 70; ++i) {
        std::string number = std::to_string(i);
        number = std::string(4 - number.size(), '0') + number;
        longLines += number + ":" + std::string(994, 'y') + "\n";
    }
    ASSERT_EQ(longLines.size(), 70000u);
    fake.set("capture-pane.out", longLines);
    // The limit of 200 lines is above the 70 there are, so what is missing from the result was
    // dropped by the byte bound alone.
    ack = capture(buildPane(), 200);
    expectAnswer(ack, completed("pane output captured with explicit truncation."));
    // A reference into ack, which is assigned again further down; output must not be used after
    // that.
    const TmuxPaneOutput& output = *ack.observation->output();
    EXPECT_TRUE(output.wasTruncated);
    // 70000 - 65536 = 4464: the kept bytes begin inside line 4, so line 5 comes first.
    ASSERT_EQ(output.lines.size(), 65u);
    EXPECT_EQ(output.lines.front().substr(0, 5), "0005:");
    EXPECT_EQ(output.lines.back().substr(0, 5), "0069:");

    // Invalid UTF-8 from tmux is repaired before it enters the acknowledgement.
    fake.set("capture-pane.out", "ok \xff\xfe end\n");
    ack = capture(buildPane(), 5);
    // Each of the two invalid bytes becomes its own replacement character U+FFFD, which is EF BF
    // BD in UTF-8. The text around them is kept.
    EXPECT_EQ(ack.observation->output()->lines, (std::vector<std::string>{"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}));
    EXPECT_NO_THROW(writeJson(ack.toJson(DateForm::number)));

    fake.set("capture-pane.status", "1");
    expectAnswer(capture(buildPane(), 5), failed("tmux pane capture failed."));
}

TEST(TmuxEnvelopeExecutorRuns, ReadinessAndPaneIdentity) {
    FakeTmux fake;
    Worker worker;
    worker.tmux = fake.path();
    const auto run = [&](const TmuxPane& pane, const TmuxOperation& operation) {
        return worker.execute(approvedEnvelope(TmuxCommand(pane, operation)));
    };

    fake.set("readiness.out", "zsh\n");
    // listDirectory types a shell command, so the pane must be running a shell. That adds a second
    // display-message, the readiness probe, after the identity probe.
    expectAnswer(run(buildPane(), TmuxOperation::listDirectory("/src")), kAccepted);
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message", "display-message", "send-keys", "send-keys"}));
    // The path is put in single quotes for the shell that reads the typed line, so a folder name
    // with spaces stays one argument.
    EXPECT_NE(fake.log().find("send-keys -l -t %7 -- ls -la '/src'\n"), std::string::npos);

    fake.set("readiness.out", "vim\n");
    // A program other than a shell would take the typed line as its own input. The answer is
    // blocked with the attention signal, not failed, since the owner can free the pane and try
    // again.
    expectAnswer(run(buildPane(), TmuxOperation::printWorkingDirectory()),
                 {TmuxCommandState::blocked, TalkbackSignal::attention, "Pane is busy with vim; no keys were sent."});
    // send and interrupt do not care what runs.
    expectAnswer(run(buildPane(), TmuxOperation::send("q")), kAccepted);

    // 300 characters without a newline are not accepted as a program name. The answer is that the
    // check failed, not that the pane is busy, so the overlong text does not reach the message.
    fake.set("readiness.out", std::string(300, 'z'));
    expectAnswer(run(buildPane(), TmuxOperation::changeDirectory("/src")), failed("The target pane could not be checked safely."));
    fake.set("readiness.out", "sh\n");
    // The output says sh, which would be accepted, but the probe's exit status makes the check
    // fail.
    fake.set("readiness.status", "1");
    expectAnswer(run(buildPane(), TmuxOperation::changeDirectory("/src")), failed("The target pane could not be checked safely."));
    fake.set("readiness.status", "0");

    // A pane named by id that lives in another session: nothing else runs.
    fake.identity(TmuxPane(TmuxSessionID("other"), TmuxWindowID("main"), TmuxPaneIndex(0), TmuxPaneID(7)));
    std::filesystem::remove(fake.folder() + "/log");
    const std::string mismatch = "Pane identity does not match the approved tmux scope.";
    // The pane is named by id here, so each of these operations has to confirm the identity first,
    // including those that type nothing, such as newPane and focus.
    for (const auto& operation : {TmuxOperation::send("rm -rf x"), TmuxOperation::interrupt(), TmuxOperation::newPane(),
                                  TmuxOperation::focus("/dev/pts/1"), TmuxOperation::changeDirectory("/src")}) {
        expectAnswer(run(buildPane(), operation), failed(mismatch), std::string(operation.caseName()));
    }
    // Five operations, one identity probe each. For changeDirectory this also shows that the
    // identity comes before readiness, which would have been a second display-message.
    EXPECT_EQ(fake.runs(), std::vector<std::string>(5, "display-message"));

    // A target display-message cannot find: it answers for another pane or with nothing.
    fake.identity(TmuxPane(TmuxSessionID("build"), TmuxWindowID("other"), TmuxPaneIndex(0), TmuxPaneID(3)));
    // The window in the reply differs from the one asked for. Without this check the command would
    // be typed into whatever pane tmux fell back to.
    expectAnswer(run(buildPane(0, std::nullopt), TmuxOperation::listDirectory("/src")), failed(mismatch));
    fake.set("display-message.out", "session=\twindow=\tindex=\tid=\n");
    expectAnswer(run(buildPane(std::nullopt, std::nullopt), TmuxOperation::listDirectory("/src")), failed(mismatch));
    // By name, the identity of the window's active pane is enough when no index or id is named.
    fake.identity(buildPane(2, 9));
    // Session and window match. The reported index 2 and id 9 are not held against a request that
    // names neither.
    expectAnswer(run(buildPane(std::nullopt, std::nullopt), TmuxOperation::listDirectory("/src")), kAccepted);
    // Panes addressed by name without a shell-typing operation run as rendered: tmux refuses missing targets itself.
    std::filesystem::remove(fake.folder() + "/log");
    expectAnswer(run(buildPane(1, std::nullopt), TmuxOperation::send("x")), kAccepted);
    // There is no probe here because no id is named, send does not ask for a shell, and no lock
    // folder is set. With a lock folder, the same request needs a probe to learn which pane to
    // lock.
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"send-keys", "send-keys"}));
}

TEST(TmuxEnvelopeExecutorRuns, UncapturedOutputStreamIsASetting) {
    // The agent's own standard output carries its reply: tmux's goes to standard error there.
    FakeTmux fake;
    fake.set("new-window.out", "printed by tmux\n");
    ScratchFolder scratch;
    const std::string errors = scratch.file("stderr");

    // Keeps a copy of each request and then really runs it, so the test can check the settings of
    // the process as well as the answer. The executor is built by hand because Worker sets its own
    // runner.
    struct Recorder : ProcessRunner {
        std::vector<ProcessRequest> requests;
        ProcessResult run(const ProcessRequest& request) override {
            requests.push_back(request);
            return SystemProcessRunner().run(request);
        }
    };
    auto recorder = std::make_shared<Recorder>();
    TmuxExecutionSettings settings;
    settings.clock = std::make_shared<SystemClock>();
    settings.environment = Environment{{"PATH", "/usr/bin:/bin"}};
    settings.uncapturedOutput = StdoutMode::toStderr;
    settings.uncapturedErrorOutput = StderrMode::null;
    settings.runner = recorder;
    const TmuxEnvelopeExecutor executor(CapabilityPermissionEvaluator(CapabilityPermissionEvaluator::shippedGrants()),
                                        std::make_shared<CapabilityApprovalLedger>(),
                                        CapabilityApprovalVerifier(ownerKey().publicKey()), fake.path(),
                                        TmuxPaneLeasePolicy(), settings);
    expectAnswer(executor.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::newWindow()))),
                 completed("tmux operation completed."));
    ASSERT_EQ(recorder->requests.size(), 1u);
    const ProcessRequest& request = recorder->requests.front();
    EXPECT_EQ(request.executable, fake.path());
    // "=build:" targets the session by its exact name, and the window name goes in separately
    // through -n. With -d the new window does not become the current one.
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"new-window", "-d", "-t", "=build:", "-n", "main"}));
    EXPECT_EQ(request.stdoutMode, StdoutMode::toStderr);
    // tmux gets no standard input, so it cannot read what is meant for the agent.
    EXPECT_EQ(request.stdinMode, StdinMode::null);
    EXPECT_EQ(request.environment, settings.environment);

    // Captured runs keep their output for parsing whatever the setting, and drop standard error.
    recorder->requests.clear();
    fake.set("list-panes.out", "session=build\twindow=main\tindex=0\tid=%7\tactive=1\tdead=0\tpath=/\tcommand=sh\n");
    expectAnswer(executor.execute(approvedEnvelope(TmuxCommand(buildPane(), TmuxOperation::observePanes()))),
                 completed("pane topology observed."));
    ASSERT_EQ(recorder->requests.size(), 1u);
    // The setting toStderr is still in force, yet this run is captured: the topology is read from
    // its output.
    EXPECT_EQ(recorder->requests.front().stdoutMode, StdoutMode::capture);
    EXPECT_EQ(recorder->requests.front().stderrMode, StderrMode::null);
    // The same bound that ObservePanesBoundsAndFailures goes past with its oversized reply.
    EXPECT_EQ(recorder->requests.front().outputLimit, 65536u);
}

// --- Typing operations and their pane's lock. --------------------------------------------------------

TEST(TmuxEnvelopeExecutorRuns, ATypingOperationWaitsForItsPaneAndOnlyForIt) {
    FakeTmux fake;
    ScratchFolder data;
    // The identity probe answers for the pane its target names: %7 is pane 0 of build:main, %8 pane 1.
    fake.set("display-message.script", R"SH(index=0; id=7
for argument; do case "$argument" in %8|=build:=main.1) index=1; id=8;; esac; done
printf 'session=build\twindow=main\tindex=%s\tid=%%%s\n' "$index" "$id"; exit 0
)SH");
    Worker worker;
    worker.tmux = fake.path();
    worker.paneLockFolder = data.file("pane-locks");
    // The full wait passes for each refused operation below, so five refusals take about one and a
    // half seconds in place of the default 20 s each.
    worker.paneLockWait = std::chrono::milliseconds(300);
    const auto run = [&](const TmuxPane& pane, const TmuxOperation& operation) {
        return worker.execute(approvedEnvelope(TmuxCommand(pane, operation)));
    };
    const Answer waited{TmuxCommandState::blocked, TalkbackSignal::attention,
                        "Another operation on this pane did not finish in time; no keys were sent."};

    {
        // Another operation holds pane 7.
        std::filesystem::create_directories(data.file("pane-locks"));
        // The file name must be the one the executor forms for id 7. With another name the two
        // would not compete, and the operations below would run instead of waiting. The lock is
        // released when held goes out of scope at the end of the block.
        const ExclusiveFileLock held(data.file("pane-locks/pane-7.lock"),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5));
        for (const auto& operation : {TmuxOperation::send("echo x"), TmuxOperation::interrupt(),
                                      TmuxOperation::listDirectory("/src"), TmuxOperation::launchTool(ToolLaunchPlan(
                                          "swift", "/usr/bin/swift", {"/usr/bin"}, {"test"}, AccessLevel::execute))}) {
            expectAnswer(run(buildPane(0, 7), operation), waited, std::string(operation.caseName()));
        }
        // With the id known, the lock is taken before the identity probe, so a held pane costs no
        // tmux run at all.
        EXPECT_TRUE(fake.runs().empty()) << "nothing ran while the pane was held: " << fake.log();
        // Named by its window, the pane is the one tmux resolves the target to.
        expectAnswer(run(buildPane(0, std::nullopt), TmuxOperation::send("echo x")), waited, "by window");
        // The one run is the probe that turns window and index into an id. Without it the lock
        // could be missed, since the same pane can be named in two ways.
        EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message"}));
        std::filesystem::remove(fake.folder() + "/log");

        // Reading is never held up, and neither is another pane.
        fake.set("list-panes.out", "session=build\twindow=main\tindex=0\tid=%7\tactive=1\tdead=0\tpath=/\tcommand=sh\n");
        expectAnswer(run(buildPane(0, 7), TmuxOperation::observePanes()), completed("pane topology observed."));
        expectAnswer(run(buildPane(0, 7), TmuxOperation::capturePane(TmuxCaptureLineLimit(10))),
                     completed("bounded pane output captured."));
        expectAnswer(run(buildPane(1, 8), TmuxOperation::send("echo y")), kAccepted);
        expectAnswer(run(buildPane(1, std::nullopt), TmuxOperation::send("echo z")), kAccepted);
        // newPane targets the held pane 7 but types no keys into it, so it does not wait for the
        // lock.
        expectAnswer(run(buildPane(0, 7), TmuxOperation::newPane()), completed("tmux operation completed."));
        EXPECT_EQ(fake.log().find("-t %7 -- echo"), std::string::npos) << fake.log();
    }
    // Released: the pane takes keys again; by window, the resolved pane is checked once.
    std::filesystem::remove(fake.folder() + "/log");
    expectAnswer(run(buildPane(0, std::nullopt), TmuxOperation::listDirectory("/src")), kAccepted);
    // The probe that resolves the target also serves as the identity check. The second
    // display-message asks for readiness, and the text and Enter follow.
    EXPECT_EQ(fake.runs(), (std::vector<std::string>{"display-message", "display-message", "send-keys", "send-keys"}));

    // A target tmux cannot find answers as the run would have, before anything is typed.
    std::filesystem::remove(fake.folder() + "/log");
    fake.set("display-message.script", "exit 1\n");
    // No pane was resolved, so there is nothing to lock. Each operation keeps the message it gives
    // without a lock: send reports the rejected operation, listDirectory the identity mismatch.
    expectAnswer(run(buildPane(0, std::nullopt), TmuxOperation::send("echo x")), failed("tmux rejected the typed operation."));
    expectAnswer(run(buildPane(0, std::nullopt), TmuxOperation::listDirectory("/src")),
                 failed("Pane identity does not match the approved tmux scope."));
    EXPECT_EQ(fake.runs(), std::vector<std::string>(2, "display-message"));

    // A lock folder that cannot be used refuses the typing operation.
    std::filesystem::remove(fake.folder() + "/display-message.script");
    // A regular file where the folder should be, so no lock file can be made in it. The operation
    // is refused instead of typing without a lock.
    writeWholeFile(data.file("not-a-folder"), "");
    worker.paneLockFolder = data.file("not-a-folder");
    expectAnswer(run(buildPane(), TmuxOperation::send("echo x")),
                 failed("The pane's lock file could not be used; no keys were sent."));
}

TEST(TmuxEnvelopeExecutorRuns, TypingOperationsOnOnePaneTakeTurnsAndOnTwoPanesOverlap) {
    FakeTmux fake;
    ScratchFolder data;
    // Answers with pane 1 for %8 and pane 0 otherwise; the index is worked out as id - 7.
    fake.set("display-message.script", R"SH(id=7
for argument; do case "$argument" in %8) id=8;; esac; done
printf 'session=build\twindow=main\tindex=%s\tid=%%%s\n' "$((id - 7))" "$id"; exit 0
)SH");
    // Every key press takes a while, and is logged with its start and end.
    fake.set("send-keys.script", R"SH(printf 'start %s %s\n' "$(date +%s%N)" "$*" >> "$D/keys"; sleep 0.4
printf 'end %s %s\n' "$(date +%s%N)" "$*" >> "$D/keys"
)SH");
    // The send-keys script writes a start line, sleeps 0.4 s and writes an end line. The sleep
    // gives overlapping key presses time to show as mixed lines. The checks below go by the order
    // of the lines; the times in them help when reading a failure.
    Worker worker;
    worker.tmux = fake.path();
    worker.paneLockFolder = data.file("pane-locks");
    // Two operations at once, each on an agent of its own (a ledger each); the key log tells what tmux was
    // asked to type, and when, as the pane lock let it through.
    const auto atOnce = [&](const TmuxPane& first, const TmuxPane& second) {
        // Clears the key log of the previous round, so each round is judged by its own lines.
        std::filesystem::remove(fake.folder() + "/keys");
        const auto send = [&](const TmuxPane& pane, const std::string& text) {
            Worker agent = worker;
            agent.ledger = std::make_shared<CapabilityApprovalLedger>();
            expectAnswer(agent.execute(approvedEnvelope(TmuxCommand(pane, TmuxOperation::send(text)))), kAccepted, text);
        };
        // launch::async is needed: the default policy may put the call off until get, and the two
        // sends would then run one after the other whatever the lock does.
        auto a = std::async(std::launch::async, send, first, "echo A");
        auto b = std::async(std::launch::async, send, second, "echo B");
        // Both are waited for before the log is read. The tasks also refer to variables of this
        // function, so they must end before it returns.
        a.get();
        b.get();
    };

    // One pane: the text of one send is followed by its own Enter before the other's keys begin.
    atOnce(buildPane(0, 7), buildPane(0, 7));
    std::vector<std::string> starts;
    const std::string keys = readWholeFile(fake.folder() + "/keys");
    // Moves one past each match so that the next search finds the following start line. The word
    // "start " appears once per key press.
    for (std::size_t at = 0; (at = keys.find("start ", at)) != std::string::npos; ++at) {
        const std::size_t end = keys.find('\n', at);
        const std::string line = keys.substr(at, end - at);
        // Enter is recognised by C-m. Any other line ends with the typed text, and "echo A" and
        // "echo B" are both 6 characters long.
        starts.push_back(line.find("C-m") != std::string::npos ? "Enter" : line.substr(line.size() - 6));
    }
    ASSERT_EQ(starts.size(), 4u) << keys;
    // Which agent gets the lock first is open, so both orders are right. "echo A", "echo B",
    // "Enter", "Enter" would mean that the lock was let go between the text and its Enter.
    EXPECT_TRUE(starts == (std::vector<std::string>{"echo A", "Enter", "echo B", "Enter"}) ||
                starts == (std::vector<std::string>{"echo B", "Enter", "echo A", "Enter"}))
        << keys;
    std::vector<std::string> order;
    // Collects the first word of each line. Strict alternation of start and end shows that no key
    // press began while another was still going on.
    for (std::size_t at = 0; at < keys.size();) {
        const std::size_t end = keys.find('\n', at);
        order.push_back(keys.substr(at, keys.find(' ', at) - at));
        at = end + 1;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"start", "end", "start", "end", "start", "end", "start", "end"})) << keys;

    // Two panes: neither waits for the other, so one pane's first key starts before the other's last one ends.
    atOnce(buildPane(0, 7), buildPane(1, 8));
    const std::string both = readWholeFile(fake.folder() + "/keys");
    std::vector<std::pair<std::string, std::string>> presses;  // "start" or "end", and the pane
    for (std::size_t at = 0; at < both.size();) {
        const std::size_t end = both.find('\n', at);
        const std::string line = both.substr(at, end - at);
        presses.emplace_back(line.substr(0, line.find(' ')), line.find("%8") != std::string::npos ? "%8" : "%7");
        at = end == std::string::npos ? both.size() : end + 1;
    }
    // Two sends with two key presses each, and a start and an end line for each press: 2 * 2 * 2 =
    // 8.
    ASSERT_EQ(presses.size(), 8u) << both;
    const std::string first = presses.front().second;
    // firstPaneEnds is overwritten on each match and ends as the index of the first pane's last
    // end; otherPaneStarts keeps the lowest index of the other pane. It starts at the size, so if
    // the other pane did not show up, the check would fail.
    std::size_t firstPaneEnds = 0, otherPaneStarts = presses.size();
    for (std::size_t i = 0; i < presses.size(); ++i) {
        if (presses[i] == std::pair<std::string, std::string>("end", first)) firstPaneEnds = i;
        if (presses[i].second != first && i < otherPaneStarts) otherPaneStarts = i;
    }
    EXPECT_LT(otherPaneStarts, firstPaneEnds) << "the keys were typed into one pane, then into the other:\n" << both;
}

}  // namespace
}  // namespace harbinode
