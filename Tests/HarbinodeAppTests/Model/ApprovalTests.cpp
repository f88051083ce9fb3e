// Approving and declining the pending action: who is asked, what reaches the worker, and the one receipt every
// run leaves (signed, saved, exported, shown, notified), or why there is none.
#include "HarbinodeAppTests/Model/ApprovalFixture.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "Support/Desktop/FakePolkitAuthority.hpp"
#include "Support/Desktop/PrivateBus.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <sys/stat.h>

namespace harbinode {
namespace {

using testing::kDot;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ApprovalFixture;
using testing::FailingSecretStore;
using testing::GitRepository;
using testing::node;
using testing::ScriptedNodeConnection;

// How an SSH failure describes itself.
std::string described(SSHCapabilityTransportError::Kind kind) { return SSHCapabilityTransportError(kind).what(); }

// Stops at an open parenthesis on purpose. Tests that know the reason append it with the closing
// one, as in kUnsigned + "self-id went away)"; the test that doesn't pin the reason matches this
// text as a prefix.
const std::string kUnsigned =
    "The job finished, but its receipt couldn't be signed, so it wasn't saved. Quit and reopen Harbinode to reload "
    "your approval key. (";

// Adds the one-node vocabulary of these tests to the fixture. The usual order is to pair the
// nodes, script the worker's answer, propose, approve, and then compare the model, the stored
// receipts, the notification center and the agent's inbox, since each can go wrong without the
// others.
class ApprovalTest : public ApprovalFixture {
public:
    // Picks by position, not by name, so "studio" has to be the first node registered. The call
    // throws when no node has been loaded yet.
    Node studio() { return model->nodes.get().at(0); }
    std::shared_ptr<ScriptedNodeConnection> studioWorker() { return routes->worker("studio"); }
    // Proposes as the owner, without an agent request. The result is read with no turn of the
    // event loop, which works because a pane look sets the pending action before the proposing
    // call returns; a build proposal has to take a snapshot first and must be waited for.
    PendingAction lookAtStudio() {
        studioWorker();  // reachable from now on
        model->proposeObservePanes(studio(), std::nullopt);
        return *model->pending.get();
    }
    // The finished notices posted, by title.
    std::vector<std::string> finishedNotices() const {
        // Recognises a finished notice by its lack of buttons: approval notices carry actions and
        // finished ones don't. A finished notice that gained a button would drop out of this list.
        std::vector<std::string> titles;
        for (const auto& [id, notification] : center->posted)
            if (notification.actions.empty()) titles.push_back(notification.title);
        return titles;
    }
};

TEST_F(ApprovalTest, APaneLookLeavesOneSignedReceiptSavedExportedShownAndNotified) {
    makeWithNodes({node("studio", "Studio")});
    // Two windows give two detail lines further down, each made of the session, the command and
    // the folder. The window name is left out, so "handoff" running zsh becomes the line with
    // harbinode, zsh and /home/ana.
    studioWorker()->respond = [](const ScriptedNodeConnection::Call&) {
        return ScriptedNodeConnection::topology("harbinode", {{"handoff", "zsh"}, {"logs", "tail"}});
    };
    const PendingAction action = lookAtStudio();
    ASSERT_TRUE(approve());

    // Comparing the whole queue also proves that the owner was asked just once, and that the
    // question names the target node.
    EXPECT_EQ(authenticator->reasons, std::deque<std::string>{"approve one Harbinode action on Studio"});
    ASSERT_EQ(studioWorker()->calls.size(), 1u);
    const ScriptedNodeConnection::Call& call = studioWorker()->calls[0];
    EXPECT_EQ(studioWorker()->operationNames(), std::vector<std::string>{"observe-panes"});
    EXPECT_EQ(call.session, "harbinode");
    EXPECT_EQ(call.window, "handoff");
    // The look is addressed to a session and a window. With neither a pane index nor a pane ID
    // set, the request doesn't narrow itself to a single pane.
    EXPECT_FALSE(call.paneIndex);
    EXPECT_FALSE(call.paneID);
    EXPECT_EQ(call.sourceMacID, "mac-a");

    EXPECT_FALSE(model->pending.get());
    EXPECT_FALSE(model->isSending.get());
    EXPECT_FALSE(model->progress.get());
    ASSERT_EQ(model->receipts.get().size(), 1u);
    const SignedJobReceipt& signed_ = model->receipts.get()[0];
    const JobReceipt& receipt = signed_.receipt();
    EXPECT_EQ(receipt.title(), action.title);
    EXPECT_EQ(receipt.title(), "Look at Studio's terminal panes");
    EXPECT_EQ(receipt.sourceMacID(), "mac-a");
    EXPECT_EQ(receipt.targetMacName(), "Studio");
    EXPECT_FALSE(receipt.commit());
    EXPECT_TRUE(receipt.succeeded());
    EXPECT_EQ(receipt.message(), "pane topology observed.");
    EXPECT_EQ(receipt.detail(), (std::vector<std::string>{"harbinode" + kDot + "zsh" + kDot + "/home/ana",
                                                          "harbinode" + kDot + "tail" + kDot + "/home/ana"}));
    // Exact equality is possible because the time comes from the fixture's clock, which nothing
    // moves between the end of the run and this line.
    EXPECT_EQ(receipt.finishedAt(), clock->now());
    EXPECT_FALSE(receipt.agentRequestID());
    EXPECT_FALSE(receipt.standingRuleID());
    EXPECT_TRUE(signed_.isValid());
    EXPECT_EQ(signed_.signerPublicKey(), ownerPublicKey());

    // One key for the app and the command line: the new key is in dev-approval.key too.
    EXPECT_EQ(FileApprovalIdentityStore(data + "/dev-approval.key").signer().publicKeyRepresentation(),
              ownerPublicKey());
    // The mode has to be exactly 0600. Masking with perms::all keeps the nine permission bits, so
    // a group or other bit set by a loose umask makes this fail.
    EXPECT_EQ(std::filesystem::status(data + "/dev-approval.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Read back from disk, so this checks the stored form against the receipt held in memory,
    // signature included, and not just that some file was written.
    const auto saved = savedReceipts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], signed_);
    // The PDF's path is derived from the receipt and the data folder, and the JSON copy's path
    // from the PDF's. The test asks the same functions as the app, so a change of naming doesn't
    // break it, but a missing file does.
    const std::string pdf = ReceiptPDF::url(signed_, data);
    EXPECT_TRUE(std::filesystem::is_regular_file(pdf)) << pdf;
    EXPECT_TRUE(std::filesystem::is_regular_file(ReceiptPDF::jsonCopyPath(pdf)));

    // An owner's own proposal posts no approval notice, yet the withdrawal is still issued for its
    // ID. Approving withdraws without first checking whether a notice was shown.
    EXPECT_EQ(center->withdrawn, std::vector<std::string>{action.noticeID()});
    EXPECT_EQ(finishedNotices(), std::vector<std::string>{Notifier::notificationFor(JobNotice::finished(receipt)).title});
}

TEST_F(ApprovalTest, AnOwnerWhoIsNotConfirmedSendsNothingAndTheCardStays) {
    makeWithNodes({node("studio", "Studio")});
    // Both answers run against the same model, and each pass ends with a successful run. Receipts
    // and connections therefore pile up, which is why the checks compare with counts taken at the
    // start of the pass, and why the recorded questions and withdrawals are cleared.
    for (const OwnerAuthentication answer : {OwnerAuthentication::declined, OwnerAuthentication::unavailable}) {
        SCOPED_TRACE(describe(answer));
        const std::size_t receiptsBefore = model->receipts.get().size();
        const int connectionsBefore = routes->connections();
        authenticator->reasons.clear();
        center->withdrawn.clear();
        const PendingAction action = lookAtStudio();
        // True means that the approval came to its end, not that the owner said yes. It holds for
        // a declined or unavailable confirmation too.
        ASSERT_TRUE(approve(std::nullopt, answer));

        EXPECT_EQ(model->progress.get(), "Couldn't confirm it's you, so nothing was sent to Studio.");
        // The very same action must remain, ID included, because the retry below approves it
        // without a new proposal. Its notice is withdrawn all the same, so from here on the card
        // is the one place to approve it.
        EXPECT_EQ(model->pending.get(), action);
        EXPECT_FALSE(model->isSending.get());
        EXPECT_EQ(routes->connections(), connectionsBefore);
        EXPECT_EQ(model->receipts.get().size(), receiptsBefore);
        EXPECT_EQ(center->withdrawn, std::vector<std::string>{action.noticeID()});

        // Approving again asks again, and this time it runs.
        ASSERT_TRUE(approve());
        // One question from the refused attempt and one from the retry. A count of one would mean
        // that the earlier answer had been reused.
        EXPECT_EQ(authenticator->reasons.size(), 2u);
        EXPECT_EQ(model->receipts.get().size(), receiptsBefore + 1);
        EXPECT_FALSE(model->pending.get());
        EXPECT_FALSE(model->progress.get());
    }
}

TEST_F(ApprovalTest, PolkitDecidesAndEveryDoubtSendsNothing) {
    using Answer = testing::FakePolkitAuthority::Answer;
    struct Case {
        const char* name;
        // Five situations, of which one may run. The other four differ for polkit (an error, an
        // unknown action, a challenge nobody can answer, no service at all) but must look the same
        // to the owner: same sentence, card kept, no receipt.
        std::optional<Answer> answer;  // absent: no polkit on the bus
        bool runs;
    };
    const std::vector<Case> cases{{"authorized", Answer::authorized, true},
                                  {"cancelled", Answer::cancelledError, false},
                                  {"no policy installed", Answer::unknownAction, false},
                                  {"no agent", Answer::challenge, false},
                                  {"no polkit", std::nullopt, false}};
    // Written once, ahead of the loop. Each case builds a fresh model that loads its nodes from
    // this same file.
    PersistentNodeRegistry(data + "/targets.json").registerNode(node("studio", "Studio"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bus per case keeps an earlier case's authority from answering a later one. The
        // authority is declared after the bus and so is destroyed before it.
        testing::PrivateBus bus;
        std::optional<testing::FakePolkitAuthority> authority;
        if (c.answer) authority.emplace(bus.address(), *c.answer);
        MenuBarModel::Services s = services();
        s.authenticator = std::make_shared<PolkitOwnerAuthenticator>(bus.address());
        model = std::make_unique<MenuBarModel>(data, std::move(s));
        // Scripted before the load, which runs a local process and takes this output as its
        // result.
        processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));
        ASSERT_TRUE(wait([&](auto done) { model->load(done); }));
        // Counted after the load, because all cases share one data folder and a receipt saved by
        // an earlier case may be read back. Counting earlier would mistake it for a new one.
        const std::size_t receiptsBefore = model->receipts.get().size();
        const PendingAction action = lookAtStudio();

        // Calls the model directly, since the approve helper supplies a scripted owner's answer,
        // while here the decision has to come from the authority on the bus.
        ASSERT_TRUE(wait([&](auto done) { model->approve(std::nullopt, done); }));
        if (authority) {
            // Exactly one check per approval: a refusal or a challenge must not be followed by a
            // second attempt.
            ASSERT_EQ(authority->calls().size(), 1u);
            EXPECT_EQ(authority->calls()[0].actionID, "com.quarn.harbinode.approve");
        }
        if (c.runs) {
            EXPECT_EQ(model->receipts.get().size(), receiptsBefore + 1);
            EXPECT_FALSE(model->pending.get());
            EXPECT_FALSE(model->progress.get());
        } else {
            EXPECT_EQ(model->receipts.get().size(), receiptsBefore);
            EXPECT_EQ(model->pending.get(), action);
            EXPECT_EQ(model->progress.get(), "Couldn't confirm it's you, so nothing was sent to Studio.");
        }
        // Ends the model, and with it its use of the bus, while the bus still exists. Without this
        // the model would outlive the locals of this pass and be replaced only in the next one.
        model.reset();
    }
    // The scripted worker outlives the models, so this is the sum over all five cases: one call,
    // from the authorized one.
    EXPECT_EQ(studioWorker()->calls.size(), 1u);
}

TEST_F(ApprovalTest, APhoneApprovalRunsOnlyThePendingActionAndWithoutAsking) {
    makeWithNodes({node("studio", "Studio")});
    const PendingAction action = lookAtStudio();

    // An ID that matches nothing pending, such as one from an outdated notice, has to end quietly:
    // the card and its notice stay, nobody is asked and no connection is opened.
    ASSERT_TRUE(approve(Uuid::random()));
    EXPECT_EQ(model->pending.get(), action);
    EXPECT_TRUE(center->withdrawn.empty());
    EXPECT_EQ(authenticator->openQuestions(), 0u);
    EXPECT_EQ(routes->connections(), 0);

    // With the right ID the run starts without a question on this machine. The empty list of
    // reasons is the proof, since the scripted authenticator records each question it gets.
    ASSERT_TRUE(approve(action.id));
    EXPECT_TRUE(authenticator->reasons.empty());
    EXPECT_EQ(studioWorker()->calls.size(), 1u);
    EXPECT_EQ(model->receipts.get().size(), 1u);
}

TEST_F(ApprovalTest, ASecondApprovalWhileTheOwnerIsAskedRunsNothingMore) {
    makeWithNodes({node("studio", "Studio")});
    const PendingAction action = lookAtStudio();
    bool firstOver = false;
    // Returns with the question still open, so everything up to the answer below happens while
    // this first approval is suspended.
    model->approve(std::nullopt, [&] { firstOver = true; });
    ASSERT_EQ(authenticator->openQuestions(), 1u);

    // The card again, then the phone with the very id: both end at once.
    int secondsOver = 0;
    model->approve(std::nullopt, [&] { ++secondsOver; });
    // A matching ID normally skips the owner's confirmation, so this call would be the one able to
    // start a run of its own. It has to notice that an approval is already under way.
    model->approve(action.id, [&] { ++secondsOver; });
    // Checked without running the event loop: both callbacks must come before approve returns, so
    // that neither caller is left waiting on the first approval's answer.
    EXPECT_EQ(secondsOver, 2);
    EXPECT_EQ(authenticator->openQuestions(), 1u);
    EXPECT_EQ(routes->connections(), 0);

    authenticator->answer(OwnerAuthentication::confirmed);
    ASSERT_TRUE(testing::runEventsUntil([&] { return firstOver; }));
    // The first callback alone doesn't show that nothing else was queued. Running events a little
    // longer gives a second run the time to appear before the calls are counted.
    testing::runEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(studioWorker()->calls.size(), 1u);
    EXPECT_EQ(model->receipts.get().size(), 1u);
    EXPECT_EQ(savedReceipts().size(), 1u);
}

TEST_F(ApprovalTest, DecliningTellsTheAskingAgentAndEndsAnApprovalUnderWay) {
    makeWithNodes({node("studio", "Studio")});
    const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), request);
    const PendingAction action = *model->pending.get();
    bool over = false;
    // Leaves the approval waiting for the owner, so that the decline arrives in the middle of it.
    model->approve(std::nullopt, [&] { over = true; });

    model->decline();
    EXPECT_FALSE(model->pending.get());
    // The agent's answer is there as soon as decline returns; it doesn't wait for the open
    // question to be closed.
    const auto outcome = inbox().outcome(request.id());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AgentJobOutcome::declined("The owner declined. Nothing was sent to Studio."));
    // Two withdrawals of one notice: the first when the approval started, the second from the
    // decline. Withdrawing again is expected, so neither path has to know what the other did.
    EXPECT_EQ(std::count(center->withdrawn.begin(), center->withdrawn.end(), action.noticeID()), 2);

    // The owner confirms after all: the decline stands.
    authenticator->answer(OwnerAuthentication::confirmed);
    // The suspended approval must still call back after the decline, or its caller would wait
    // forever. It has to look at the pending action again after the answer, since the confirmation
    // by itself would let it go on.
    ASSERT_TRUE(testing::runEventsUntil([&] { return over; }));
    EXPECT_EQ(routes->connections(), 0);
    EXPECT_TRUE(model->receipts.get().empty());
    EXPECT_FALSE(model->progress.get());
    EXPECT_FALSE(model->isSending.get());
}

TEST_F(ApprovalTest, DecliningWithNothingPendingOnlyClearsPending) {
    makeWithNodes({node("studio", "Studio")});
    int told = 0;
    // Counts notifications rather than changes. The value goes from empty to empty, and the
    // subscriber is still told once.
    auto subscription = model->pending.subscribe([&] { ++told; });
    model->decline();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(model->pending.get());
    EXPECT_TRUE(center->withdrawn.empty());
    EXPECT_FALSE(model->progress.get());
    // Without an agent request there is nobody to answer, so not even the folder for outcomes may
    // be created.
    EXPECT_FALSE(std::filesystem::exists(data + "/agent-jobs/outcomes"));
}

TEST_F(ApprovalTest, WhatTheWorkerAnsweredIsWhatTheReceiptSays) {
    struct Case {
        const char* name;
        std::function<TmuxCommandAcknowledgement()> answer;  // absent: the call fails
        bool succeeded;
        std::string message;
        std::size_t detailLines;
    };
    // The three ways a look can end. A worker's refusal keeps the worker's own sentence, text in
    // place of a topology counts as success but puts none of that text in the detail, and a call
    // that throws becomes a sentence naming the node, with the transport's reason in parentheses.
    const std::vector<Case> cases{
        {"refused", [] { return ScriptedNodeConnection::acknowledgement(TmuxCommandState::blocked, "Owner approval is required."); },
         false, "Owner approval is required.", 0},
        {"pane output, not a topology",
         [] { return ScriptedNodeConnection::output("harbinode", "handoff", {"$ ls"}); }, true, "pane output captured.", 0},
        {"no answer", nullptr, false,
         "Couldn't reach Studio, so nothing ran. Check that Harbinode is open there with Take jobs on, then ask "
         "again. (" + described(SSHCapabilityTransportError::Kind::timedOut) + ")",
         0},
    };
    makeWithNodes({node("studio", "Studio")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the case by reference, which holds because the vector outlives the calls made
        // in this loop. Each pass replaces the previous answer.
        studioWorker()->respond = [&c](const ScriptedNodeConnection::Call&) {
            if (!c.answer) throw SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::timedOut);
            return c.answer();
        };
        lookAtStudio();
        ASSERT_TRUE(approve());
        // Index 0 is the newest receipt. The list grows by one with each pass, so reading the last
        // element instead would compare the second case with the first one's receipt.
        const JobReceipt& receipt = model->receipts.get().at(0).receipt();
        EXPECT_EQ(receipt.succeeded(), c.succeeded);
        EXPECT_EQ(receipt.message(), c.message);
        EXPECT_EQ(receipt.detail().size(), c.detailLines);
        EXPECT_FALSE(receipt.commit());
    }
    // Failed looks are saved as well, so the count equals the number of cases, not the number of
    // successes.
    EXPECT_EQ(savedReceipts().size(), cases.size());
}

TEST_F(ApprovalTest, ANodeWithoutARouteStillLeavesAFailedSignedReceipt) {
    makeWithNodes({node("nowhere", "Nowhere", "studio.local")});
    // Fails while the route is being found, one step earlier than a worker that doesn't answer.
    // The owner gets the same sentence for both, with just the reason in parentheses differing.
    routes->failRoutesWith(std::make_exception_ptr(SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::invalidTarget)));
    model->proposeObservePanes(model->nodes.get().at(0), std::nullopt);
    ASSERT_TRUE(approve());

    ASSERT_EQ(model->receipts.get().size(), 1u);
    const SignedJobReceipt& signed_ = model->receipts.get()[0];
    EXPECT_FALSE(signed_.receipt().succeeded());
    EXPECT_EQ(signed_.receipt().message(),
              "Couldn't reach Nowhere, so nothing ran. Check that Harbinode is open there with Take jobs on, then ask "
              "again. (" + described(SSHCapabilityTransportError::Kind::invalidTarget) + ")");
    EXPECT_EQ(signed_.receipt().targetMacName(), "Nowhere");
    EXPECT_FALSE(signed_.receipt().commit());
    EXPECT_TRUE(signed_.receipt().detail().empty());
    EXPECT_TRUE(signed_.isValid());
    EXPECT_EQ(savedReceipts().size(), 1u);
    // The failure is told by the receipt, so the status line is cleared as after a success.
    EXPECT_FALSE(model->progress.get());
}

TEST_F(ApprovalTest, WithoutTheSigningKeyNothingIsSentNothingKeptAndTheAgentIsRejected) {
    secrets.reset();
    auto lockedKeyring = std::make_shared<FailingSecretStore>();
    MenuBarModel::Services s = services();
    // Put in place before the model is built, because the model takes its services at
    // construction. That is why this test registers and loads by hand instead of using
    // makeWithNodes.
    s.secrets = lockedKeyring;
    PersistentNodeRegistry(data + "/targets.json").registerNode(node("studio", "Studio"));
    model = std::make_unique<MenuBarModel>(data, std::move(s));
    processes->scriptLocal(testing::exited(0, testing::diagnosticOutput("coordinator")));
    ASSERT_TRUE(wait([&](auto done) { model->load(done); }));

    const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), request);
    ASSERT_TRUE(approve());

    // The key is needed before the worker is called. If it were fetched after the run, a locked
    // keyring would leave a job done with no receipt to show for it.
    EXPECT_TRUE(studioWorker()->calls.empty());
    EXPECT_TRUE(model->receipts.get().empty());
    EXPECT_TRUE(savedReceipts().empty());
    ASSERT_TRUE(model->progress.get());
    EXPECT_THAT(*model->progress.get(), StartsWith(kUnsigned));
    EXPECT_TRUE(finishedNotices().empty());
    EXPECT_EQ(inbox().outcome(request.id()), AgentJobOutcome::rejected("The job ran but its receipt could not be signed."));
    EXPECT_FALSE(model->pending.get());
    // A keyring that can't be read must not lead to a fresh key on disk, which would give the app
    // and the command line a different identity from the one in the keyring.
    EXPECT_FALSE(std::filesystem::exists(data + "/dev-approval.key"));
}

TEST_F(ApprovalTest, ARunThatBreaksOffIsReportedAsAReceiptThatCouldNotBeSigned) {
    makeWithNodes({node("studio", "Studio")});
    // The receipt names the Mac it was sent from ("mac-a" in the first test). When that ID can't
    // be had, the run throws instead of ending in a failed receipt, and the exception's text lands
    // in the parentheses.
    routes->failLocalIDWith(std::make_exception_ptr(std::runtime_error("self-id went away")));
    const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), request);
    ASSERT_TRUE(approve());
    EXPECT_EQ(model->progress.get(), kUnsigned + "self-id went away)");
    EXPECT_TRUE(model->receipts.get().empty());
    EXPECT_EQ(inbox().outcome(request.id()), AgentJobOutcome::rejected("The job ran but its receipt could not be signed."));
}

TEST_F(ApprovalTest, AReceiptWhosePdfCannotBeWrittenIsStillKeptAndAnswered) {
    makeWithNodes({node("studio", "Studio")});
    // A plain file with the folder's name makes creating the folder fail, without relying on
    // permissions, which wouldn't stop a test run as root.
    testing::writeWholeFile(data + "/receipts", "a file where the folder goes");
    const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), request);
    ASSERT_TRUE(approve());

    ASSERT_TRUE(model->progress.get());
    EXPECT_THAT(*model->progress.get(), StartsWith("The receipt is saved, but its PDF couldn't be written. ("));
    ASSERT_EQ(model->receipts.get().size(), 1u);
    // Saving and exporting are separate steps, and a failed export undoes nothing: the receipt is
    // stored, the finished notice is posted, and the agent receives the same signed receipt the
    // model shows.
    EXPECT_EQ(savedReceipts().size(), 1u);
    EXPECT_EQ(finishedNotices().size(), 1u);
    EXPECT_EQ(inbox().outcome(request.id()), AgentJobOutcome::finished(model->receipts.get()[0]));
    EXPECT_EQ(model->receipts.get()[0].receipt().agentRequestID(), request.id());
}

// A receipt store too large to read (larger than the bound its writer keeps to, so not one the app wrote) may hold
// the owner's history: it is named and left as it is, and a finished job's receipt is not saved in its place.
TEST_F(ApprovalTest, AReceiptStoreTooLargeToReadIsNamedLeftAsItIsAndNotWrittenOver) {
    const std::string store = data + "/signed-receipts.json";
    // Has to be in place before the model is made, because the store is read during loading. One
    // byte over the limit is the smallest size that must be refused.
    testing::writeWholeFile(store, "[");
    std::filesystem::resize_file(store, kStoredFileLimit + 1);  // a hole: no disk is used
    struct stat before {};
    ASSERT_EQ(::stat(store.c_str(), &before), 0);
    makeWithNodes({node("studio", "Studio")});
    const std::string why = store + " is larger than " + std::to_string(kStoredFileLimit) + " bytes";
    EXPECT_EQ(model->fileProblems.get(),
              std::vector<std::string>{"Couldn't read signed-receipts.json, so it was left as it is, and nothing is "
                                       "saved in its place until it is moved. The receipts kept in it aren't shown. (" +
                                       why + ")"});

    lookAtStudio();
    ASSERT_TRUE(approve());
    // The job does run here, unlike with a locked keyring: the signing key is available, and the
    // trouble shows up when the receipt is saved. Both end under the same opening sentence on the
    // status line.
    ASSERT_EQ(studioWorker()->calls.size(), 1u);
    EXPECT_EQ(model->progress.get(), kUnsigned + why + ". It was left as it is, so nothing is saved in its place "
                                                       "until it is moved.)");
    EXPECT_TRUE(model->receipts.get().empty());
    EXPECT_TRUE(finishedNotices().empty());
    struct stat after {};
    ASSERT_EQ(::stat(store.c_str(), &after), 0);
    // The three comparisons cover different ways of writing. A new file renamed into place would
    // change the inode, while writing into the existing one would show in its size or modification
    // time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Also rules out that the store was set aside under another name, which would clear the way
    // for a new file in its place.
    for (const auto& entry : std::filesystem::directory_iterator(data))
        EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos) << entry.path();
}

TEST_F(ApprovalTest, AnAgentRequestClosedWhileTheOwnerIsAskedEndsWithoutARun) {
    makeWithNodes({node("studio", "Studio"), node("mini", "Mini")});
    const AgentJobRequest request = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), request);
    bool over = false;
    model->approve(std::nullopt, [&] { over = true; });
    // The agent takes its request back while the question is open. The card still shows the
    // action, so the approval has to check the request once more after the owner's answer.
    inbox().answer(request.id(), AgentJobOutcome::withdrawn());
    authenticator->answer(OwnerAuthentication::confirmed);
    ASSERT_TRUE(testing::runEventsUntil([&] { return over; }));
    EXPECT_FALSE(model->pending.get());
    EXPECT_EQ(routes->connections(), 0);
    EXPECT_TRUE(model->receipts.get().empty());
    // The first outcome stands: ending the approval must not replace "withdrawn" with a rejection
    // or a decline.
    EXPECT_EQ(inbox().outcome(request.id()), AgentJobOutcome::withdrawn());

    // The owner's own proposal that came meanwhile stays on the card.
    const AgentJobRequest second = file(AgentJobRequest::Action::observePanes, std::nullopt, std::string("Studio"));
    model->proposeObservePanes(studio(), second);
    over = false;
    model->approve(std::nullopt, [&] { over = true; });
    inbox().answer(second.id(), AgentJobOutcome::withdrawn());
    // By the time the owner answers, the card belongs to another action. The approval that ends
    // may clear the pending action only if it is still its own; clearing it blindly would lose
    // this proposal for Mini.
    model->proposeObservePanes(model->nodes.get().at(1), std::nullopt);
    const PendingAction owners = *model->pending.get();
    authenticator->answer(OwnerAuthentication::confirmed);
    ASSERT_TRUE(testing::runEventsUntil([&] { return over; }));
    EXPECT_EQ(model->pending.get(), owners);
}

// --- Build and test ---------------------------------------------------------------------------------------------

class BuildApprovalTest : public ApprovalTest {
public:
    // Must stay above the commit, whose initializer runs git in this repository; members are
    // initialized in the order they are declared.
    GitRepository atlas{"atlas"};
    std::string commit = [this] {
        // An empty commit is enough, since the worker is scripted and nothing is compiled. The cut
        // to 40 characters drops the newline after the hash.
        atlas.git({"commit", "-q", "--allow-empty", "-m", "first"});
        return atlas.git({"rev-parse", "HEAD"}).substr(0, 40);
    }();
    CommitSnapshot snapshot() { return CommitSnapshot::head(atlas.path(), *processes); }

    // The job window shows `command` at every look; its last lines are `lines`, then the launch line's report of
    // swift's exit status `status`, made with the token the launch plan carried.
    void worker(const std::string& command, std::vector<std::string> lines, int status = 1) {
        // Shared between calls: the launch writes the token and later captures read it. The lambda
        // is copied into the worker and can't change its own captures, so the string lives behind
        // a pointer.
        auto token = std::make_shared<std::string>();
        studioWorker()->respond = [command, lines, status, token](const ScriptedNodeConnection::Call& call) {
            const std::string operation(call.operation.capabilityOperation());
            // The launch has to come before the first capture, or the report below would carry an
            // empty token and not match the one in the plan.
            if (operation == "launch-tool") *token = call.operation.plan()->exitStatusToken().value_or("");
            // The command decides whether the job looks finished. "zsh" means that the shell is
            // back and the tool has ended, while "swift-build" at every look means that it is
            // still running.
            if (operation == "observe-panes") return ScriptedNodeConnection::topology(call.session, {{call.window, command}});
            if (operation == "capture-pane") {
                // Copied for each look, so the report is appended once per capture and doesn't
                // pile up over repeated polls.
                std::vector<std::string> shown = lines;
                shown.push_back("swift exited with status " + std::to_string(status) + " (" + *token + ", 80 columns)");
                return ScriptedNodeConnection::output(call.session, call.window, shown);
            }
            return ScriptedNodeConnection::acknowledgement(TmuxCommandState::completed);
        };
    }
};

TEST_F(BuildApprovalTest, ATestRunBecomesItsReceiptWithTheRoutingOfTheBestNode) {
    makeWithNodes({node("studio", "Studio")});
    const std::string result = "Executed 3 tests, with 1 failure (0 unexpected) in 0.1 (0.1) seconds";
    worker("zsh", {"Test Suite 'All tests' failed", result});
    const std::vector<std::string> reasons{"Studio: load 0.1 per core", "Mini: did not answer"};
    // Hands over a finished best-node action with made-up reasons, so the survey isn't involved
    // and the test can compare the receipt's detail with the exact same list.
    model->requestApproval(PendingAction::buildTestOnBestNode(snapshot(), studio(), reasons), false);
    std::vector<std::optional<std::string>> lines;
    auto subscription = model->progress.subscribe([&] { lines.push_back(model->progress.get()); });
    ASSERT_TRUE(approve());

    const JobReceipt& receipt = model->receipts.get().at(0).receipt();
    EXPECT_EQ(receipt.title(), "Build and test atlas on Studio");
    EXPECT_EQ(receipt.commit(), commit);
    EXPECT_FALSE(receipt.succeeded());
    // The message is the summary line of the test output, not the exit status line the worker
    // appends after it.
    EXPECT_EQ(receipt.message(), result);
    EXPECT_EQ(receipt.detail(), reasons);
    // The first two lines and the last are fixed. How many come between depends on the polling, so
    // the count is just a lower bound.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Copying atlas @ " + commit.substr(0, 7) + " to studio");
    EXPECT_EQ(lines[1], "Starting swift test on studio");
    EXPECT_EQ(lines.back(), std::nullopt);
    // Every step went to the job's own session; the poll waited the app's 10 seconds.
    EXPECT_EQ(studioWorker()->uploads.size(), 1u);
    const auto sleeps = clock->sleeps();
    // The clock records the sleeps instead of waiting, so the polling interval can be checked
    // without spending ten seconds.
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::seconds(10)), sleeps.end());
}

TEST_F(BuildApprovalTest, AJobThatStopsOrRunsOutOfTimeLeavesAFailedReceiptWithItsCommit) {
    struct Case {
        const char* name;
        std::function<void(BuildApprovalTest&)> arrange;
        std::string error;
    };
    // One case stops while waiting and the other before the launch. In the first the window never
    // returns to a shell, so polling goes on until the limit of 1800 seconds.
    const std::vector<Case> cases{
        {"timed out", [](BuildApprovalTest& t) { t.worker("swift-build", {}); }, "Timed out after 1800.0 seconds."},
        {"upload failed",
         [](BuildApprovalTest& t) {
             t.worker("zsh", {});
             t.studioWorker()->uploadFailure = std::make_exception_ptr(std::runtime_error("the worker's disk is full"));
         },
         "the worker's disk is full"},
    };
    makeWithNodes({node("studio", "Studio")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        const Timestamp started = clock->now();
        model->proposeBuildTest(studio(), atlas.path(), std::nullopt);
        // The proposal takes its snapshot of the checkout asynchronously and no callback was
        // passed, so the card has to be awaited before there is anything to approve.
        ASSERT_TRUE(testing::runEventsUntil([&] { return model->pending.get().has_value(); }));
        ASSERT_TRUE(approve());
        const JobReceipt& receipt = model->receipts.get().at(0).receipt();
        EXPECT_FALSE(receipt.succeeded());
        // The commit comes from the snapshot taken at the proposal, so it is known even when the
        // upload failed and the worker never had the code.
        EXPECT_EQ(receipt.commit(), commit);
        EXPECT_EQ(receipt.message(),
                  "Stopped before the tests finished. Check that Studio is reachable, then ask again. (" + c.error + ")");
        EXPECT_TRUE(receipt.detail().empty());
        if (std::string(c.name) == "timed out") {
            // Measured on the fixture's clock, which the job's sleeps move forward. The half hour
            // passes in the receipt's time, not in the test's.
            EXPECT_GE(receipt.finishedAt() - started, 1800.0);
        }
        EXPECT_FALSE(model->progress.get());
    }
}

}  // namespace
}  // namespace harbinode
