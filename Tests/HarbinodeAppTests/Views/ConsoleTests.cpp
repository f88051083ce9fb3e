// The console window as the owner sees it: its states, the approval card, the receipt and the ask field, drawn
// offscreen over a real model.
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeApp/Views/AskField.hpp"
#include "HarbinodeApp/Views/MachineRow.hpp"
#include "HarbinodeApp/Views/ReceiptView.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <filesystem>

namespace harbinode {
namespace {

using testing::exited;
using testing::node;
using testing::receiptWith;
using testing::runEventsUntil;
using testing::settle;
using testing::shown;
using testing::ViewFixture;

// Drives a real model through the states the console can meet and reads back what the widgets
// show. A test calls make(), sets the model's values or presses a control, lets pending events
// run, then compares texts, enabled states and visibility. Clicks travel the other way: they end
// in the model, in the fixture's approval and decline counts, or in its record of opened files.
// Work that finishes later is awaited with runEventsUntil on a visible result rather than a fixed
// delay. The relative-time test needs no window and calls the formatter directly.
const QString kCheckStatus = QStringLiteral("Check status");
const QString kLookAtPanes = QStringLiteral("Look at panes\u2026");
const QString kBuildAndTest = QStringLiteral("Build and test\u2026");

// Turns each flag into one observation named by its position, so {true, false, false} gives tool0
// to tool2 and reads as "2 tools missing". The fixed "arm64" and "12" appear word for word in the
// expected row details; changing them here breaks those expectations.
MachineManifest manifest(std::optional<std::int64_t> disk, std::vector<bool> tools) {
    std::vector<ToolObservation> observed;
    for (std::size_t i = 0; i < tools.size(); ++i) observed.push_back(ToolObservation{"tool" + std::to_string(i), tools[i], {}, {}});
    return MachineManifest("harbinode.manifest.v1", "studio", "12", "arm64", disk, observed, "unavailable", 800000000.0);
}

class ConsoleTest : public ViewFixture {
protected:
    // Belongs to the derived fixture, so it is destroyed before ViewFixture's members, among them
    // the model it was built over.
    std::unique_ptr<MenuBarView> view;

    // Needs make() first, because it dereferences the model. It settles before returning, so the
    // first expectations see a finished drawing. A second call in one test would destroy the
    // earlier view and leave references taken from it dangling.
    MenuBarView& draw() {
        view = std::make_unique<MenuBarView>(*model, parts());
        settle();
        return *view;
    }
};

TEST(StatusTexts, LastSeenReadsAsPeopleSayIt) {
    const Timestamp now = 800000000.0;
    struct Case {
        double ago;
        std::string text;
    };
    // Seconds before `now`; a negative number lies in the future. The pairs 59 and 60 pin the edge
    // between "now" and minutes, and 150 seconds, two and a half minutes, must round down to 2.
    const std::vector<Case> cases = {
        {0, "now"},           {59, "now"},           {60, "1 minute ago"},      {150, "2 minutes ago"},
        {3600, "1 hour ago"}, {86400, "yesterday"},  {3 * 86400, "3 days ago"}, {8 * 86400, "last week"},
        {-7200, "in 2 hours"}, {-86400, "tomorrow"}, {400 * 86400, "last year"},
    };
    // Subtracting turns an age into a moment: -7200 becomes now + 7200, hence "in 2 hours". The
    // age is printed on failure to tell the cases apart.
    for (const Case& c : cases) EXPECT_EQ(StatusTexts::relativeTime(now - c.ago, now), c.text) << c.ago;
}

TEST_F(ConsoleTest, WithNothingPairedTheConsoleCountsThisMachineOnlyAndCannotPickABestNode) {
    make();
    MenuBarView& console = draw();
    EXPECT_EQ(console.countText(), "1 Mac");
    EXPECT_EQ(console.thisNodeRow()->name(), "This Mac");
    // Stands until the model holds this machine's own manifest, which is set further down.
    EXPECT_EQ(console.thisNodeRow()->detail(), "reading\u2026");
    EXPECT_EQ(console.thisNodeRow()->trailing(), "sends jobs");
    EXPECT_FALSE(console.bestNodeButton()->isEnabled());
    EXPECT_FALSE(shown(console.approvalCard()));
    EXPECT_FALSE(shown(console.receiptView()));
    EXPECT_FALSE(shown(console.progressLabel()));

    // An empty tool list leaves the tools part out altogether, while a list with nothing missing
    // still says "0 tools missing", as the studio row in the next test does.
    model->thisNode.set(manifest(std::nullopt, {}));
    settle();
    EXPECT_EQ(console.thisNodeRow()->detail(), "arm64 \u00B7 12 \u00B7 disk unknown");
}

TEST_F(ConsoleTest, EachNodeShowsTheFirstStatusThatApplies) {
    Node seen = node("seen", "Seen");
    Node studio = node("studio", "Studio");
    Node mini = node("mini", "Mini");
    Node fresh = node("fresh", "Fresh");
    // Built again with a role and a last-seen time three hours before the fixture's clock. Taking
    // the time from that clock keeps "3 hours ago" exact whenever the test runs.
    seen = Node(seen.id(), seen.displayName(), seen.endpoint(), WorkRole::reviewer, {}, NodeStatus::unknown,
                clock->now() - 3 * 3600);
    make();
    model->nodes.set({fresh, mini, seen, studio});
    // "seen" gets no manifest, so its row has to fall back to the last-seen time. The disk figure
    // is in bytes and shown in decimal units: 1'500'000'000 reads as 1.5 GB.
    model->manifests.set({{"studio", manifest(1'500'000'000, {true, true})},
                          {"mini", manifest(std::nullopt, {true, false, false})},
                          {"fresh", manifest(1'000, {})}});
    model->problems.set({{"fresh", "Can't reach Fresh."}});
    MenuBarView& console = draw();

    // Four paired nodes plus this machine.
    EXPECT_EQ(console.countText(), "5 Macs");
    struct Case {
        std::string id;
        QString detail;
        QString trailing;
    };
    // The order of precedence is problem, manifest, last-seen time, and then "not checked yet",
    // which the replaced node list covers below.
    const std::vector<Case> cases = {
        {"fresh", "Can't reach Fresh.", "builder"},  // the problem comes before the manifest
        {"studio", "arm64 \u00B7 12 \u00B7 1.5 GB free \u00B7 0 tools missing", "builder"},
        {"mini", "arm64 \u00B7 12 \u00B7 disk unknown \u00B7 2 tools missing", "builder"},
        {"seen", "last seen 3 hours ago", "reviewer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Stops the test here, since the next lines would dereference a null row.
        ASSERT_NE(console.rowFor(c.id), nullptr);
        EXPECT_EQ(console.rowFor(c.id)->detail(), c.detail);
        EXPECT_EQ(console.rowFor(c.id)->trailing(), c.trailing);
    }

    // Rows follow the node list alone: studio's manifest is still in the model, yet its row must
    // go. The new node has no problem, manifest or last-seen time, so it reaches the last
    // fallback.
    model->nodes.set({node("new", "New")});
    settle();
    EXPECT_EQ(console.rowFor("studio"), nullptr);
    EXPECT_EQ(console.rowFor("new")->detail(), "not checked yet");
}

TEST_F(ConsoleTest, ACheckMarksOnlyItsOwnNodeAndAProposalDisablesEveryWayToProposeAnother) {
    make();
    model->nodes.set({node("mini", "Mini"), node("studio", "Studio")});
    MenuBarView& console = draw();
    EXPECT_TRUE(console.bestNodeButton()->isEnabled());

    // The check cannot finish until processes->openGate() below, which holds the "checking" state
    // still long enough to be examined along with the other row.
    QTest::mouseClick(console.buttonFor("studio", kCheckStatus), Qt::LeftButton);
    settle();
    EXPECT_EQ(console.rowFor("studio")->trailing(), "checking\u2026");
    EXPECT_FALSE(console.buttonFor("studio", kCheckStatus)->isEnabled());
    EXPECT_EQ(console.rowFor("mini")->trailing(), "builder");
    EXPECT_TRUE(console.buttonFor("mini", kCheckStatus)->isEnabled());

    QTest::mouseClick(console.buttonFor("mini", kLookAtPanes), Qt::LeftButton);
    settle();
    // The next line dereferences the optional.
    ASSERT_TRUE(model->pending.get());
    EXPECT_EQ(model->pending.get()->node.id(), "mini");
    EXPECT_TRUE(shown(console.approvalCard()));
    EXPECT_EQ(console.approvalCard()->title(), "Look at Mini's terminal panes");
    // The proposal concerns mini only, but studio's proposing buttons must go dead too: one
    // proposal blocks another on any node.
    for (const std::string id : {"mini", "studio"}) {
        EXPECT_FALSE(console.buttonFor(id, kLookAtPanes)->isEnabled()) << id;
        EXPECT_FALSE(console.buttonFor(id, kBuildAndTest)->isEnabled()) << id;
    }
    EXPECT_FALSE(console.bestNodeButton()->isEnabled());
    // A check proposes nothing, so a waiting proposal leaves it available.
    EXPECT_TRUE(console.buttonFor("mini", kCheckStatus)->isEnabled());

    // The check ends; the node's line says why it failed and its button comes back.
    processes->openGate();
    // The button coming back is the sign that the check has ended; only then are the row's texts
    // final.
    ASSERT_TRUE(runEventsUntil([&] { return console.buttonFor("studio", kCheckStatus)->isEnabled(); }));
    EXPECT_EQ(console.rowFor("studio")->trailing(), "builder");
    EXPECT_NE(console.rowFor("studio")->detail().indexOf("Can't reach Studio"), -1);
}

TEST_F(ConsoleTest, TheCardAnswersThroughTheModelAndNeitherButtonAnswersWhileSending) {
    make();
    model->nodes.set({node("mini", "Mini")});
    // Proposed before the view exists, so the card must come from the model's state at first
    // drawing and not from a change signal.
    model->proposeObservePanes(model->nodes.get().front(), std::nullopt);
    MenuBarView& console = draw();
    ApprovalCard* card = console.approvalCard();
    EXPECT_EQ(card->summary(), "Read-only \u00B7 tmux session harbinode \u00B7 Mini");
    EXPECT_EQ(card->approveButton()->text(), "Approve");

    // Approving here only raises the fixture's count and does not take the card away, so Decline
    // can be pressed right after it.
    QTest::mouseClick(card->approveButton(), Qt::LeftButton);
    QTest::mouseClick(card->declineButton(), Qt::LeftButton);
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(declines, 1);

    model->isSending.set(true);
    settle();
    EXPECT_EQ(card->approveButton()->text(), "Sending\u2026");
    EXPECT_FALSE(card->approveButton()->isEnabled());
    EXPECT_FALSE(card->declineButton()->isEnabled());
    // Qt gives no click to a disabled button, so both counts must stay at 1.
    QTest::mouseClick(card->approveButton(), Qt::LeftButton);
    QTest::mouseClick(card->declineButton(), Qt::LeftButton);
    EXPECT_EQ(approvals, 1);
    EXPECT_EQ(declines, 1);

    model->isSending.set(false);
    // The card follows `pending`: once that is empty it disappears.
    model->pending.set(std::nullopt);
    settle();
    EXPECT_FALSE(shown(card));
}

TEST_F(ConsoleTest, TheNewestReceiptShowsItsFirstFourDetailLinesAndWhetherItsSignatureHolds) {
    make();
    const SignedJobReceipt older(receiptWith(true, {}, "Older"), signer);
    const SignedJobReceipt failed(receiptWith(false, {"one", "two", "three", "four", "five", "six"}), signer);
    // The newest receipt stands first in the list, and only that one is shown.
    model->receipts.set({failed, older});
    MenuBarView& console = draw();
    ReceiptView* receipt = console.receiptView();
    ASSERT_TRUE(shown(receipt));
    EXPECT_EQ(receipt->outcome(), "failed");
    EXPECT_TRUE(receipt->titleLine().startsWith("Build and test atlas on Studio \u00B7 "));
    EXPECT_EQ(receipt->message(), "Executed 12 tests, with 2 failures");
    EXPECT_EQ(receipt->detailLines(), (QStringList{"one", "two", "three", "four"}));
    EXPECT_EQ(receipt->signature(), "Signed " + QString::fromStdString(failed.signerFingerprint()));

    // The same signature over other words.
    const JobReceipt altered(failed.receipt().id(), failed.receipt().title(), failed.receipt().sourceMacID(),
                             failed.receipt().targetMacName(), failed.receipt().commit(), true, failed.receipt().message(),
                             {}, failed.receipt().finishedAt(), std::nullopt, std::nullopt);
    // The altered receipt keeps its id but claims success and drops the detail lines. A view that
    // compared ids to decide whether to redraw or check the signature again would keep the old
    // text.
    model->receipts.set({SignedJobReceipt(altered, failed.signerPublicKey(), failed.signature())});
    settle();
    EXPECT_EQ(receipt->signature(), "Changed after signing. Don't trust this receipt.");
    // The altered outcome is shown as the receipt states it; the signature line alone carries the
    // warning.
    EXPECT_EQ(receipt->outcome(), "succeeded");
    EXPECT_TRUE(receipt->detailLines().isEmpty());
}

TEST_F(ConsoleTest, ShareAndShowFollowThePdfOnDisk) {
    make();
    const SignedJobReceipt receipt(receiptWith(true, {"line"}), signer);
    // The same path the view derives from the receipt and the data folder. Nothing is written
    // there yet, so both buttons start hidden.
    const std::string pdf = ReceiptPDF::url(receipt, data);
    model->receipts.set({receipt});
    MenuBarView& console = draw();
    ReceiptView* view = console.receiptView();
    EXPECT_FALSE(shown(view->shareButton()));
    EXPECT_FALSE(shown(view->showButton()));

    ReceiptPDF::write(receipt, pdf);
    model->progress.set(std::string("Done."));  // any change redraws
    settle();
    ASSERT_TRUE(shown(view->shareButton()));
    ASSERT_TRUE(shown(view->showButton()));
    EXPECT_EQ(view->shareButton()->text(), "Share PDF");
    EXPECT_EQ(view->showButton()->text(), "Show in Files");
    QTest::mouseClick(view->shareButton(), Qt::LeftButton);
    QTest::mouseClick(view->showButton(), Qt::LeftButton);
    // Share opens the PDF and Show reveals it in its folder. Comparing whole lists also proves
    // that each click acted exactly once.
    EXPECT_EQ(files.opened, std::vector<std::string>{pdf});
    EXPECT_EQ(files.shown, std::vector<std::string>{pdf});

    // Deleted behind the app's back: the watcher notices without any model change.
    std::filesystem::remove(pdf);
    EXPECT_TRUE(runEventsUntil([&] { return !shown(view->shareButton()) && !shown(view->showButton()); }));
}

TEST_F(ConsoleTest, GoFollowsTheFieldAndTheModelWhileReturnSendsEvenABlankField) {
    make();
    model->nodes.set({node("mini", "Mini")});
    MenuBarView& console = draw();
    AskField* ask = console.askField();
    EXPECT_FALSE(ask->goButton()->isEnabled());
    EXPECT_FALSE(shown(ask->noteLabel()));
    EXPECT_EQ(ask->field()->placeholderText(), "Ask: how is Mac B doing?");

    struct Case {
        QString text;
        bool enabled;
    };
    // Spaces, a tab and an em space count as blank, but a line feed does not. No settle() is
    // needed, because setText signals the change at once.
    for (const Case& c : std::vector<Case>{{"   ", false}, {"\t\u2003 ", false}, {"\n", true}, {" how is Mini ", true}}) {
        ask->field()->setText(c.text);
        EXPECT_EQ(ask->goButton()->isEnabled(), c.enabled) << c.text.toStdString();
    }

    // Return with only spaces still asks, and the field is empty before the model answers.
    ask->field()->setText("   ");
    QTest::keyClick(ask->field(), Qt::Key_Return);
    EXPECT_TRUE(ask->field()->text().isEmpty());
    EXPECT_EQ(model->progress.get(), std::optional<std::string>("Reading your request\u2026"));
    // The answer arrives through the event loop, unlike the cleared field and the progress text,
    // which are checked straight after the key press.
    ASSERT_TRUE(runEventsUntil([&] { return model->lastPlanNote.get().has_value(); }));
    settle();
    EXPECT_TRUE(shown(ask->noteLabel()));
    EXPECT_EQ(ask->noteLabel()->text(), "Read by keywords");
}

TEST_F(ConsoleTest, WhileAProposalWaitsOrAnActionIsSentReturnKeepsTheTextAndAsksNothing) {
    make();
    model->nodes.set({node("mini", "Mini")});
    MenuBarView& console = draw();
    AskField* ask = console.askField();
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "sending" : "pending");
        // Cleared in each round, because an accepted question would set it to "Reading your
        // request…"; finding it still empty after Return proves that nothing was asked.
        model->progress.set(std::nullopt);
        if (sending) {
            // Drops the proposal left by the first round, so that sending alone has to block the
            // field.
            model->pending.set(std::nullopt);
            model->isSending.set(true);
        } else {
            model->proposeObservePanes(model->nodes.get().front(), std::nullopt);
        }
        settle();
        ask->field()->setText("look at Mini's panes");
        EXPECT_FALSE(ask->goButton()->isEnabled());
        QTest::keyClick(ask->field(), Qt::Key_Return);
        settle();
        EXPECT_EQ(ask->field()->text(), "look at Mini's panes");
        EXPECT_EQ(model->progress.get(), std::nullopt);
    }
}

// Text that came from outside: an agent's reason, a node's name, a receipt's message, a problem text.
const std::string kMarkup = "<b>bold</b> <span style=\"font-size:1px\">x";

TEST_F(ConsoleTest, TextFromOutsideShowsAsTheCharactersItHolds) {
    Node marked = node("marked", kMarkup);
    make();
    model->nodes.set({marked});
    model->problems.set({{"marked", kMarkup}});
    // The markup goes in as title, target name, message and detail line, so each place that draws
    // a receipt meets it.
    model->receipts.set({SignedJobReceipt(
        JobReceipt(Uuid::random(), kMarkup, "coordinator", kMarkup, std::nullopt, false, kMarkup, {kMarkup},
                   808272005.0, std::nullopt, std::nullopt),
        signer)});
    const AgentJobRequest request(Uuid::random(), AgentJobRequest::Action::observePanes, std::nullopt, kMarkup, "codex",
                                  kMarkup, clock->now());
    model->requestApproval(PendingAction::observePanes(marked).askedBy(request), false);
    model->progress.set(kMarkup);
    MenuBarView& console = draw();
    // The summary may wrap at this width, so the later search in its shown text removes line
    // breaks first.
    console.resize(368, 900);
    console.show();
    settle();

    const QString markup = QString::fromStdString(kMarkup);
    struct Case {
        const char* what;
        QLabel* label;
        QString text;
    };
    const std::vector<Case> cases = {
        {"agent's reason", console.approvalCard()->summaryLabel(),
         "Asked by codex: " + markup + " \u00B7 Read-only \u00B7 tmux session harbinode \u00B7 " + markup},
        {"node name", console.rowFor("marked")->nameLabel(), markup},
        {"problem text", console.rowFor("marked")->detailLabel(), markup},
        {"receipt message", console.receiptView()->messageLabel(), markup},
        {"progress line", console.progressLabel(), markup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.label, nullptr);
        EXPECT_TRUE(shown(c.label));
        // text() returns the string as it was set under any format, so comparing it alone would
        // not notice a label that renders tags.
        EXPECT_EQ(c.label->textFormat(), Qt::PlainText);
        EXPECT_EQ(c.label->text(), c.text);
    }
    // Drawn as those characters: the tags are on screen, not read.
    EXPECT_TRUE(console.approvalCard()->summaryLabel()->shownText().remove('\n').contains("<b>bold</b>"));
    // Whatever label it lands in, none reads markup.
    for (QLabel* label : console.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(ConsoleTest, AStoredFileSetAsideAsUnreadableIsNamedWithItsNewName) {
    // The broken files have to be in place before make(), so that the first load meets them: one
    // is cut off in the middle of an object, the other is no JSON at all.
    std::filesystem::create_directories(data);
    testing::writeWholeFile(data + "/targets.json", "[{\"id\": ");
    testing::writeWholeFile(data + "/signed-receipts.json", "not json");
    make();
    MenuBarView& console = draw();
    ASSERT_TRUE(shown(console.fileProblemLabel()));
    const QStringList lines = console.fileProblemLabel()->text().split('\n');
    ASSERT_EQ(lines.size(), 2);
    for (const auto& [file, missing] : std::vector<std::pair<std::string, std::string>>{
             {"targets.json", "The Macs paired in it aren't shown."},
             {"signed-receipts.json", "The receipts kept in it aren't shown."}}) {
        // The end of the new name isn't known beforehand, so the file is found by its prefix.
        std::optional<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(data))
            if (entry.path().filename().string().rfind(file + ".unreadable-", 0) == 0) aside = entry.path().filename();
        ASSERT_TRUE(aside.has_value()) << file;
        // Then why, naming the file and what the parser found.
        const std::string start = "Couldn't read " + file + ", so it was set aside as " + *aside + ". " + missing +
                                  " (" + data + "/" + file + ": The data is not valid JSON: ";
        // Lines may come in either order, but each file must have exactly one. The parser's own
        // wording is left open between the fixed start and the closing bracket.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const QString& line) {
                                    return line.toStdString().starts_with(start) && line.endsWith(')');
                                }),
                  1)
            << lines.join(" | ").toStdString();
    }
    // Said once, however often the console loads again.
    model->load();
    settle();
    // The second load must neither repeat the two lines nor drop them, though the files no longer
    // stand under their old names.
    EXPECT_EQ(console.fileProblemLabel()->text().split('\n').size(), 2);
}

}  // namespace
}  // namespace harbinode
