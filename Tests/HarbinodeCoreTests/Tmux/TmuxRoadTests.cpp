// The whole road of an approved tmux command inside one process: the coordinator builds, approves,
// signs and writes the envelope as an SSH frame body would carry it; the worker reads it, checks it
// and drives a real tmux server of its own.
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"
#include "Support/TmuxServer.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

using testing::pane;
using testing::TmuxServer;

// Envelopes name these two Macs unless a test passes other IDs to get a mismatch.
const std::string kCoordinator = "coordinator-mac";
const std::string kWorker = "worker-mac";

// The coordinator's side: a fresh ledger per send, an approval for 300 s, the owner's signature.
struct Coordinator {
    // Each Coordinator generates its own key, so a second one signs with a key that a worker built
    // from the first does not accept.
    CapabilityApprovalSigner owner{Ed25519PrivateKey::generate()};

    // `issuedAt` lets a test move the approval back in time: issued at now - 300, its 300 seconds
    // are used up when the worker checks it. `source` and `target` go into the signed approval, so
    // changing the envelope's own fields later does not change what was signed.
    TmuxCommandEnvelope envelope(const TmuxCommand& command, Timestamp issuedAt = nowTimestamp(),
                                 const std::string& source = kCoordinator, const std::string& target = kWorker) const {
        TmuxCommandEnvelope envelope = issueApprovedEnvelope(command, tmuxCapabilityRequest(command, true), source,
                                                             target, owner, "idempotency-", issuedAt);
        // The envelope carries the approval twice, once inside the signed form and once as a plain
        // field. Both must agree, so the plain one is copied from the signed one after signing.
        envelope.approval = envelope.signedApproval->approval;
        return envelope;
    }

    // What goes into the SSH frame: compact JSON, dates as numbers.
    std::string frame(const TmuxCommand& command) const { return writeJson(envelope(command).toJson(DateForm::number)); }
};

// The worker's side: one ledger for the agent's life, the owner key pinned from its 32 bytes.
struct RoadWorker {
    // Held by shared_ptr because executor() builds a new executor for each call and tests copy the
    // worker. They all consult the same ledger, so a ticket spent through one is spent for the
    // others.
    std::shared_ptr<CapabilityApprovalLedger> ledger = std::make_shared<CapabilityApprovalLedger>();
    // Optional so that a test can reset it and get a worker without an owner key.
    std::optional<CapabilityApprovalVerifier> verifier;
    Environment environment;

    // Takes only the public half of the coordinator's key, and copies the environment so that a
    // test can change PATH in one worker without touching the server's.
    RoadWorker(const Coordinator& coordinator, const TmuxServer& server)
        : verifier(CapabilityApprovalVerifier(coordinator.owner.publicKeyRepresentation())),
          environment(server.environment()) {}

    // Builds a fresh executor on each call. What must outlive a single command is the ledger,
    // which is passed in from the worker.
    TmuxEnvelopeExecutor executor() const {
        TmuxExecutionSettings settings;
        settings.runner = std::make_shared<SystemProcessRunner>();
        settings.clock = std::make_shared<SystemClock>();
        settings.environment = environment;  // tmux is found on this PATH and talks to the private socket
        // Streams the executor does not capture are discarded, so that output from tmux does not
        // mix with the test's own.
        settings.uncapturedOutput = StdoutMode::null;
        settings.uncapturedErrorOutput = StderrMode::null;
        return TmuxEnvelopeExecutor(CapabilityPermissionEvaluator(CapabilityPermissionEvaluator::shippedGrants()),
                                    ledger, verifier, std::nullopt, TmuxPaneLeasePolicy(), settings);
    }

    // Reads the frame body, executes, and writes the reply the way the SSH road does.
    std::string answer(const std::string& frame) const {
        // The date form must match the one used by Coordinator::frame(), and the reply is written
        // in the same form. An exception while reading is not caught here, so a frame that cannot
        // be read produces no acknowledgement at all.
        const TmuxCommandEnvelope envelope = TmuxCommandEnvelope::fromJson(parseJson(frame), DateForm::number);
        return writeJson(executor().execute(envelope).toJson(DateForm::number));
    }
    // Takes an envelope object, so a test can alter it after signing or present it twice. It still
    // passes through JSON in both directions, so the assertions see only what survives the wire
    // format.
    TmuxCommandAcknowledgement execute(const TmuxCommandEnvelope& envelope) const {
        return TmuxCommandAcknowledgement::fromJson(
            parseJson(answer(writeJson(envelope.toJson(DateForm::number)))), DateForm::number);
    }
};

// Compares raw values so that a failure prints readable names, and writes an absent signal as
// "none" so that it can be compared like the others. The expected message is added to each failure
// to show which call went wrong.
void expectAnswer(const TmuxCommandAcknowledgement& ack, TmuxCommandState state, std::optional<TalkbackSignal> signal,
                  const std::string& message) {
    EXPECT_EQ(rawValue(ack.state), rawValue(state)) << message;
    EXPECT_EQ(ack.signal ? std::string(talkbackSignalRawValue(*ack.signal)) : "none",
              signal ? std::string(talkbackSignalRawValue(*signal)) : "none")
        << message;
    EXPECT_EQ(ack.message, message);
}

constexpr auto kBlocked = TmuxCommandState::blocked;
constexpr auto kFailed = TmuxCommandState::failed;
constexpr auto kApprovalRequired = TalkbackSignal::approvalRequired;
constexpr auto kFailedSignal = TalkbackSignal::failed;

// The steps share one server and build on each other: the session made first is typed into, then
// observed, and the pane identity found there addresses the later commands. Reordering them breaks
// the expected window and pane lists.
TEST(TmuxRoad, OneApprovedCommandAfterAnother) {
    TmuxServer server;
    const Coordinator coordinator;
    const RoadWorker worker(coordinator, server);
    // Signs a new approval for every call, so the same command can be exchanged twice without the
    // second being refused as a replay.
    const auto exchange = [&](const TmuxCommand& command) {
        const std::string frame = coordinator.frame(command);
        EXPECT_NE(frame.find(R"("createdAt":)"), std::string::npos);
        EXPECT_EQ(parseJson(frame)["createdAt"].is_number(), true);
        return TmuxCommandAcknowledgement::fromJson(parseJson(worker.answer(frame)), DateForm::number);
    };

    // ensure-session creates the session.
    const TmuxPane work = pane("work", "main");
    auto ack = exchange(TmuxCommand(work, TmuxOperation::ensureSession()));
    expectAnswer(ack, TmuxCommandState::completed, TalkbackSignal::completed, "named tmux session is ready.");
    ASSERT_TRUE(server.hasSession("work"));
    // tmux can report a session before its shell is up, so wait for the shell and its prompt
    // before typing. The "=" in front of each name asks tmux for an exact match instead of a
    // prefix.
    ASSERT_TRUE(server.waitForCommand("=work:=main", {"sh"}));
    ASSERT_TRUE(server.waitForPrompt("=work:=main"));

    // send types the text and presses Enter.
    ack = exchange(TmuxCommand(work, TmuxOperation::send("echo road-$((40+2))")));
    expectAnswer(ack, TmuxCommandState::accepted, std::nullopt,
                 "tmux accepted the command; process completion is not yet observed.");
    EXPECT_FALSE(ack.signal);
    EXPECT_TRUE(server.waitForText("=work:=main", "road-42"));

    // observe-panes returns the topology, with the pane's stable id.
    ack = exchange(TmuxCommand(work, TmuxOperation::observePanes()));
    expectAnswer(ack, TmuxCommandState::completed, TalkbackSignal::completed, "pane topology observed.");
    // Stops the test here if either part is absent, because the lines below dereference both.
    ASSERT_TRUE(ack.observation && ack.observation->topology());
    const auto& panes = ack.observation->topology()->panes();
    ASSERT_EQ(panes.size(), 1u);
    EXPECT_EQ(panes[0].pane.session().value(), "work");
    EXPECT_EQ(panes[0].pane.window().value(), "main");
    EXPECT_EQ(panes[0].currentCommand, "sh");
    EXPECT_TRUE(panes[0].isActive);
    // The snapshot stores the id as a number while tmux prints it with a percent sign, so the sign
    // is put back before comparing.
    EXPECT_EQ("%" + std::to_string(panes[0].id.value()), server.paneID("=work:=main.0"));

    // capture-pane with that identity returns the lines.
    const TmuxPane observed = panes[0].pane;
    // This assignment replaces the acknowledgement that `panes` refers into. `observed` is a copy
    // for that reason, and `panes` must not be used from here on.
    ack = exchange(TmuxCommand(observed, TmuxOperation::capturePane(TmuxCaptureLineLimit(200))));
    expectAnswer(ack, TmuxCommandState::completed, TalkbackSignal::completed, "bounded pane output captured.");
    ASSERT_TRUE(ack.observation && ack.observation->output());
    const auto& lines = ack.observation->output()->lines;
    // Looks for a whole line equal to "road-42", so the echoed command line cannot satisfy it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "road-42"), lines.end());
    EXPECT_EQ(ack.observation->output()->pane, observed);

    // The shell-typing operations check the pane first, then type.
    ack = exchange(TmuxCommand(observed, TmuxOperation::changeDirectory(server.home())));
    expectAnswer(ack, TmuxCommandState::accepted, std::nullopt,
                 "tmux accepted the command; process completion is not yet observed.");
    // The acknowledgement is ignored because it only says that the keys were accepted; the pane
    // text below shows the effect.
    exchange(TmuxCommand(observed, TmuxOperation::printWorkingDirectory()));
    // The typed cd command also contains the home path. Requiring a line break on both sides
    // matches only a line that consists of the path alone, which is what pwd prints.
    EXPECT_TRUE(server.waitForPane("=work:=main", [&](const std::string& text) {
        return text.find("\n" + server.home() + "\n") != std::string::npos;
    }));

    // new-window, new-pane and mouse-mode act on the approved session.
    expectAnswer(exchange(TmuxCommand(pane("work", "second"), TmuxOperation::newWindow())), TmuxCommandState::completed,
                 TalkbackSignal::completed, "tmux operation completed.");
    expectAnswer(exchange(TmuxCommand(observed, TmuxOperation::newPane())), TmuxCommandState::completed,
                 TalkbackSignal::completed, "tmux operation completed.");
    expectAnswer(exchange(TmuxCommand(work, TmuxOperation::mouseMode(true))), TmuxCommandState::completed,
                 TalkbackSignal::completed, "tmux operation completed.");
    // "-s" lists the panes of all windows in the session. new-pane added main.1 and new-window
    // added second.0, while main.0 was there from the start.
    EXPECT_EQ(server.tmuxOK({"list-panes", "-s", "-t", "=work:", "-F", "#{window_name}.#{pane_index}"}),
              "main.0\nmain.1\nsecond.0\n");

    // ensure-session on an existing session leaves it as it is.
    expectAnswer(exchange(TmuxCommand(work, TmuxOperation::ensureSession())), TmuxCommandState::completed,
                 TalkbackSignal::completed, "named tmux session is ready.");
}

// Runs every refusal against one server and, through the shared ledger, one history of spent
// tickets. Refusals over approval or access answer blocked with approvalRequired, a busy pane
// answers blocked with attention, and trouble with tmux or the pane identity answers failed. Each
// case signs its own envelope unless reuse is the point, since a spent ticket would hide the
// refusal under test.
TEST(TmuxRoad, RefusalsAnswerWithExactStateSignalAndMessage) {
    TmuxServer server;
    server.startSession("build", "main");
    server.startSession("other", "bu");  // a window named like the prefix session below
    // Later blocks compare captures of this pane and need its shell in the foreground, so wait
    // until it runs.
    ASSERT_TRUE(server.waitForCommand("=build:=main", {"sh"}));
    const Coordinator coordinator;
    const RoadWorker worker(coordinator, server);
    const std::string buildID = server.paneID("=build:=main.0");
    const std::string otherID = server.paneID("=other:=bu.0");
    // Drops the percent sign: "%3" becomes 3. The pane then carries both index and id, so it names
    // one exact pane.
    const TmuxPane buildPane = pane("build", "main", 0, std::stoll(buildID.substr(1)));
    const TmuxCommand observe(buildPane, TmuxOperation::observePanes());

    // No verifier on the worker.
    {
        // The copy has its own verifier, so resetting it leaves `worker` able to check signatures.
        RoadWorker unkeyed = worker;
        unkeyed.verifier.reset();
        expectAnswer(unkeyed.execute(coordinator.envelope(observe)), kBlocked, kApprovalRequired,
                     "The worker cannot verify the owner approval signature.");
    }
    // A foreign signer.
    expectAnswer(worker.execute(Coordinator().envelope(observe)), kBlocked, kApprovalRequired,
                 "The worker cannot verify the owner approval signature.");
    // Request mismatch: approved for observe-panes, presented for send.
    {
        // Only the command is exchanged; the signed approval still describes observe-panes. The
        // signature itself still verifies, so the refusal comes from comparing the approved
        // request with the presented one.
        TmuxCommandEnvelope envelope = coordinator.envelope(observe);
        envelope.command = TmuxCommand(buildPane, TmuxOperation::send("echo not-approved"));
        expectAnswer(worker.execute(envelope), kBlocked, kApprovalRequired,
                     "Capability approval ticket rejected: requestMismatch.");
    }
    // Wrong Macs: an approval for another worker, or from another coordinator, inside an envelope to us.
    {
        // The approval was signed for "another-worker" and only the envelope's own field is
        // rewritten to this worker. The refusal shows that the signed IDs decide, not the ones
        // written on the envelope.
        TmuxCommandEnvelope elsewhere = coordinator.envelope(observe, nowTimestamp(), kCoordinator, "another-worker");
        elsewhere.targetMacID = kWorker;
        expectAnswer(worker.execute(elsewhere), kBlocked, kApprovalRequired,
                     "Capability approval ticket rejected: targetMismatch.");
        // The same exchange on the source side. A wrong source is reported as targetMismatch too.
        TmuxCommandEnvelope otherSource = coordinator.envelope(observe, nowTimestamp(), "another-coordinator", kWorker);
        otherSource.sourceMacID = kCoordinator;
        expectAnswer(worker.execute(otherSource), kBlocked, kApprovalRequired,
                     "Capability approval ticket rejected: targetMismatch.");
    }
    // Expired.
    expectAnswer(worker.execute(coordinator.envelope(observe, nowTimestamp() - 300)), kBlocked, kApprovalRequired,
                 "Capability approval ticket rejected: expired.");
    // Replayed ticket.
    {
        // The same envelope is presented twice. The first run spends its ticket in the ledger, and
        // the second is refused although it gets a new executor.
        const TmuxCommandEnvelope envelope = coordinator.envelope(observe);
        expectAnswer(worker.execute(envelope), TmuxCommandState::completed, TalkbackSignal::completed,
                     "pane topology observed.");
        expectAnswer(worker.execute(envelope), kBlocked, kApprovalRequired,
                     "Capability approval ticket rejected: alreadyConsumed.");
    }
    // Access beyond the grant: refused after the ticket is spent.
    {
        // The approval for this plan is properly signed. Its administrator level lies beyond the
        // worker's shipped grants, so an owner's approval does not widen what the worker permits.
        const ToolLaunchPlan admin("installer", "/usr/bin/true", {"/usr/bin"}, {}, AccessLevel::administrator);
        const TmuxCommandEnvelope envelope = coordinator.envelope(TmuxCommand(buildPane, TmuxOperation::launchTool(admin)));
        expectAnswer(worker.execute(envelope), kBlocked, kApprovalRequired, "Requested access exceeds the capability grant.");
        expectAnswer(worker.execute(envelope), kBlocked, kApprovalRequired,
                     "Capability approval ticket rejected: alreadyConsumed.");
    }
    // tmux missing.
    {
        // Changes PATH in the copy only. The answer is failed, not blocked, because the approval
        // is accepted and just the program cannot be found.
        RoadWorker without = worker;
        without.environment["PATH"] = server.scratch() + "/no-programs-here";
        expectAnswer(without.execute(coordinator.envelope(observe)), kFailed, kFailedSignal,
                     "tmux is not installed on this Mac.");
    }
    // Missing session.
    expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(pane("ghost", "main"), TmuxOperation::observePanes()))),
                 kFailed, kFailedSignal, "tmux pane observation exited with status 1.");
    // The same missing session gives another message here: an observation reports the exit status,
    // a typed operation reports the rejection.
    expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(pane("ghost", "main"), TmuxOperation::send("x")))),
                 kFailed, kFailedSignal, "tmux rejected the typed operation.");
    // Busy pane.
    {
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(buildPane, TmuxOperation::send("sleep 30")))),
                     TmuxCommandState::accepted, std::nullopt,
                     "tmux accepted the command; process completion is not yet observed.");
        // Without this wait the pane might still report sh, and the next command would be typed
        // instead of refused as busy.
        ASSERT_TRUE(server.waitForCommand(buildID, {"sleep"}));
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(buildPane, TmuxOperation::listDirectory("/")))),
                     kBlocked, TalkbackSignal::attention, "Pane is busy with sleep; no keys were sent.");
        // interrupt goes through although the pane is busy, as the lease policy treats it as ready
        // whatever is running.
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(buildPane, TmuxOperation::interrupt()))),
                     TmuxCommandState::completed, TalkbackSignal::completed, "tmux operation completed.");
        // Waits for the shell to return, so that later blocks do not meet a pane still running
        // sleep.
        ASSERT_TRUE(server.waitForCommand(buildID, {"sh"}));
    }
    // Attach is never run by the worker.
    expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(buildPane, TmuxOperation::attach()))), kBlocked,
                 kApprovalRequired, "Attach requires an interactive owner terminal.");
    // No client is connected to the server, so attach was refused without starting one.
    EXPECT_EQ(server.tmuxOK({"list-clients"}), "");

    // A pane addressed by id that belongs to another session: refused before anything runs.
    {
        // Taken before the attempts and compared after them, so a single key reaching this pane
        // would show.
        const std::string before = server.capture(otherID);
        // Session, window and index name the build pane, but the id is that of the pane in
        // "other". tmux resolves a pane id across the whole server, so a command sent by id alone
        // would act on "other".
        const TmuxPane smuggled = pane("build", "main", 0, std::stoll(otherID.substr(1)));
        // Covers typing, interrupting, splitting and reading, because each of them must check the
        // identity before it acts.
        for (const auto& operation : {TmuxOperation::send("echo smuggled"), TmuxOperation::interrupt(),
                                      TmuxOperation::listDirectory("/"), TmuxOperation::newPane(),
                                      TmuxOperation::capturePane(TmuxCaptureLineLimit(10))}) {
            expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(smuggled, operation))), kFailed, kFailedSignal,
                         "Pane identity does not match the approved tmux scope.");
        }
        // A pane split off by newPane would add a second id to this list.
        EXPECT_EQ(server.tmuxOK({"list-panes", "-t", "=other:=bu", "-F", "#{pane_id}"}), otherID + "\n");
        EXPECT_EQ(server.capture(otherID), before);
    }
    // A session name that only prefixes an existing one (and names a window elsewhere): tmux finds
    // nothing and the other sessions stay untouched.
    {
        // Without an exact match, tmux accepts a prefix and would take "bu" for "build". This
        // capture shows later whether keys arrived there.
        const std::string before = server.capture(buildID);
        const TmuxPane prefix = pane("bu", "main");
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::observePanes()))), kFailed,
                     kFailedSignal, "tmux pane observation exited with status 1.");
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::send("echo leaked")))),
                     kFailed, kFailedSignal, "tmux rejected the typed operation.");
        // list-directory looks up the pane before typing and fails on its identity, while the send
        // above goes to tmux and is rejected there.
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::listDirectory("/")))), kFailed,
                     kFailedSignal, "Pane identity does not match the approved tmux scope.");
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::newWindow()))), kFailed,
                     kFailedSignal, "tmux rejected the typed operation.");
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::mouseMode(true)))), kFailed,
                     kFailedSignal, "tmux rejected the typed operation.");
        EXPECT_EQ(server.capture(buildID), before);
        // A window made by the refused new-window would appear in one of these two lists.
        EXPECT_EQ(server.tmuxOK({"list-windows", "-t", "=build:", "-F", "#{window_name}"}), "main\n");
        EXPECT_EQ(server.tmuxOK({"list-windows", "-t", "=other:", "-F", "#{window_name}"}), "bu\n");
        // Without "-g", show-options prints only what is set on the session itself, so empty
        // output means that mouse mode was not switched on there.
        EXPECT_EQ(server.tmuxOK({"show-options", "-t", "=build:", "mouse"}), "");
        EXPECT_EQ(server.tmuxOK({"show-options", "-t", "=other:", "mouse"}), "");
        // ensure-session makes "bu" a session of its own, beside "build".
        expectAnswer(worker.execute(coordinator.envelope(TmuxCommand(prefix, TmuxOperation::ensureSession()))),
                     TmuxCommandState::completed, TalkbackSignal::completed, "named tmux session is ready.");
        // Creating "bu" has to come last: once it exists, the refusals above could no longer be
        // obtained.
        EXPECT_EQ(server.tmuxOK({"list-sessions", "-F", "#{session_name}"}), "bu\nbuild\nother\n");
    }
}

// Checks both ways into a command: building a TmuxCommand directly, and reading an envelope whose
// JSON holds the operation. Both must refuse, since a received envelope need not come from code
// that used the constructor.
TEST(TmuxRoad, ControlCharactersAndOptionLikePathsNeverLeaveTheCoordinator) {
    const TmuxPane target = pane("build", "main", 0, 1);
    // The operations themselves can be built without an error; the check happens when they become
    // part of a command. Tab, \x03, \x1b and \x7f are control characters, and a path starting with
    // "-" would be taken for an option by the program that receives it.
    const std::vector<TmuxOperation> refused = {
        TmuxOperation::send("echo a\tb"),     TmuxOperation::send("vim\x03"),
        TmuxOperation::send("\x1b[201~"),     TmuxOperation::changeDirectory("-P"),
        TmuxOperation::listDirectory("-la"),  TmuxOperation::findFiles("-delete", "*"),
        TmuxOperation::findFiles("/src", "*\x7f"),
    };
    const Coordinator coordinator;
    // A complete, readable envelope that serves as a template, so that the operation put into it
    // is the only possible reason for a refusal.
    const Json valid = coordinator.envelope(TmuxCommand(target, TmuxOperation::send("ok"))).toJson(DateForm::number);
    for (const auto& operation : refused) {
        try {
            // The constructor is expected to throw, so reaching the next line is the failure.
            TmuxCommand(target, operation);
            ADD_FAILURE() << "built: " << operation.caseName();
        } catch (const RemotePaneError& error) {
            EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
        }
        // Starts from a new copy of the template for each operation.
        Json received = valid;
        received["command"]["operation"] = operation.toJson();
        try {
            // Writing and parsing the text sends the control characters through JSON escaping and
            // back, so they are refused after decoding. No executor is involved: the envelope is
            // refused while it is read, before any signature is checked.
            TmuxCommandEnvelope::fromJson(parseJson(writeJson(received)), DateForm::number);
            ADD_FAILURE() << "read: " << operation.caseName();
        } catch (const RemotePaneError& error) {
            EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
        }
    }
}

}  // namespace
}  // namespace harbinode
