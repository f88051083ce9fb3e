// The two pairing screens: the Mac pairing section over a real pairing model that meets a worker at the test
// relay, and the iPhone section over a stand-in for the phone model.
#include "HarbinodeApp/Views/PairingSection.hpp"
#include "HarbinodeApp/Views/PhoneSection.hpp"
#include "HarbinodeAppTests/Model/PairingFixture.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "HarbinodeLink/PairingHandshake.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <future>

namespace harbinode {
namespace {

using namespace std::chrono_literals;
using testing::runEventsUntil;
using testing::settle;
using testing::shown;

// Finds buttons by their exact text and leaves out those not shown, so a test clicks only what a
// user could reach. The result is empty when nothing matches; callers that take front() count on
// at least one match.
std::vector<QPushButton*> buttonsTitled(QWidget* root, const QString& title) {
    std::vector<QPushButton*> found;
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == title && shown(button)) found.push_back(button);
    return found;
}

// Gathers the text of the labels on show under root. Callers use QStringList::contains, which
// compares whole entries, so an expected text has to be the label's full wording and not a part of
// it.
QStringList texts(QWidget* root) {
    QStringList all;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (shown(label)) all << label->text();
    return all;
}

// The worker side of one pairing, answering its own questions, with the offer it saw.
class Worker {
public:
    // Runs the handshake through std::async on a thread of its own, because the test's thread has
    // to click and run Qt events while the two sides talk. The code and port are copied into the
    // task, but it also holds this, so the Worker must outlive the run; the destructor sees to
    // that.
    Worker(const PairingCode& code, std::uint16_t relayPort) {
        run_ = std::async(std::launch::async, [this, code, relayPort] {
            AsioNetworkLoop loop;
            WorkerPairingHandshake::Prompts prompts;
            // Says yes to whatever number comes, so the test's outcome hangs on the owner's side
            // of the check.
            prompts.confirmNumber = [](const std::string&, const PairingHello&) { return true; };
            prompts.allowOffer = [this](const PairingOffer& offer, const PairingHello&) {
                // The lock is needed because the handshake stores the offer while the test's
                // thread may be calling offer().
                std::lock_guard lock(mutex_);
                offer_ = offer;
                return true;
            };
            return WorkerPairingHandshake::run(code, identity(), PairingRelay{"localhost", relayPort}, loop, prompts,
                                               stop_.get_token());
        });
    }
    // Asks for the stop before waiting: a test that fails halfway leaves the handshake unfinished,
    // and waiting first could block on it. It uses wait() and not get(), so an exception kept in
    // the future isn't rethrown from a destructor.
    ~Worker() {
        stop_.request_stop();
        if (run_.valid()) run_.wait();
    }
    // Gives a copy taken under the lock. It is empty until the handshake has put its offer to
    // allowOffer, so tests read it after the pairing has finished.
    std::optional<PairingOffer> offer() {
        std::lock_guard lock(mutex_);
        return offer_;
    }

private:
    static PairingIdentity identity() {
        return PairingIdentity{"build-box", "Build Box",
                               "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8g root@build-box",
                               std::nullopt, "ana", "/home/ana/bin/harbinode-agent"};
    }
    std::mutex mutex_;
    std::optional<PairingOffer> offer_;
    std::stop_source stop_;
    // Kept for its lifetime more than its value: nothing reads the result, but the destructor
    // waits on it before the members the task uses go away.
    std::future<WorkerPairingResult> run_;
};

// Adds a drawn PairingSection to the pairing model and relay of the base fixture. As a member of
// the derived class, section is destroyed before the base's model that it was built on.
class PairingScreen : public testing::PairingFixture {
protected:
    CapabilityApprovalSigner owner{Ed25519PrivateKey::generate()};
    // Read each time the section asks for the signer, not when the section is made, so it may be
    // set before or after draw().
    bool signerFails = false;
    std::unique_ptr<PairingSection> section;

    // The model has to exist first, since the section is built on *pairing. The section gets a
    // function instead of a key, so that reading the key can fail at the moment it is asked for,
    // as it does when signerFails is set.
    PairingSection& draw() {
        makePairing();
        section = std::make_unique<PairingSection>(*pairing, [this]() -> CapabilityApprovalSigner {
            if (signerFails) throw std::runtime_error("no keyring");
            return owner;
        });
        settle();
        return *section;
    }
};

// Connect depends on two things, and the test varies them one at a time: first the code with a
// capability switched on, then the capabilities with a whole code in the field.
TEST_F(PairingScreen, ConnectNeedsAWholeCodeAndAtLeastOneCapability) {
    PairingSection& screen = draw();
    QTest::mouseClick(screen.addButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(shown(screen.addPanel()));
    EXPECT_FALSE(shown(screen.takePanel()));
    EXPECT_EQ(screen.codeField()->placeholderText(), "Code, like K7Q4-MX2P");
    EXPECT_TRUE(screen.switchFor("swift-build-test")->isChecked());
    EXPECT_FALSE(screen.switchFor("observe-panes")->isChecked());

    struct Case {
        QString code;
        bool enabled;
    };
    // "K7Q4-MX2" is one character short. "K7Q4-MX2I" has the full length but is refused for its
    // last character, as "K7Q4-MX2P" differs from it only there. "k7q4 mx2p" shows that lower case
    // and a space in place of the dash are accepted.
    for (const Case& c : std::vector<Case>{{"", false}, {"K7Q4", false}, {"K7Q4-MX2", false}, {"K7Q4-MX2I", false},
                                           {"k7q4 mx2p", true}, {"K7Q4-MX2P", true}}) {
        screen.codeField()->setText(c.code);
        settle();
        EXPECT_EQ(screen.connectButton()->isEnabled(), c.enabled) << c.code.toStdString();
    }
    // The field still holds "K7Q4-MX2P" from the last case, so the button can go off only for want
    // of a capability.
    screen.switchFor("swift-build-test")->setChecked(false);
    settle();
    EXPECT_FALSE(screen.connectButton()->isEnabled());
    EXPECT_TRUE(screen.offeredCapabilities().empty());

    // Switched on in the other order, they are still offered in the screen's order.
    screen.switchFor("observe-panes")->setChecked(true);
    EXPECT_EQ(screen.offeredCapabilities(), std::vector<std::string>{"observe-panes"});
    screen.switchFor("swift-build-test")->setChecked(true);
    settle();
    EXPECT_TRUE(screen.connectButton()->isEnabled());
    EXPECT_EQ(screen.offeredCapabilities(), (std::vector<std::string>{"swift-build-test", "observe-panes"}));
}

// A whole pairing through the relay: the screen plays the owner, Worker the other machine. Both
// get the same random code up front, so nobody has to read it off a screen.
TEST_F(PairingScreen, TheOwnerPairsFromTheScreenAndAnsweringTwiceAnswersOnce) {
    PairingSection& screen = draw();
    const PairingCode code = PairingCode::random();
    Worker worker(code, relay->port());
    QTest::mouseClick(screen.addButton(), Qt::LeftButton);
    // "swift-build-test" is already on by default, so this one click makes the offer of two that
    // the worker is checked for below.
    screen.switchFor("observe-panes")->setChecked(true);
    screen.codeField()->setText(QString::fromStdString(code.description()));
    settle();
    QTest::mouseClick(screen.connectButton(), Qt::LeftButton);
    // An ASSERT, because the check is dereferenced just below and would not be there in another
    // step.
    ASSERT_TRUE(untilStep(pairing->addStep, PairingStep::Kind::confirmCheck));
    settle();
    // While the run shows a step, the form is gone.
    EXPECT_FALSE(shown(screen.codeField()));
    const auto check = *pairing->addStep.get().as<PairingStep::ConfirmCheck>();
    EXPECT_TRUE(texts(&screen).contains(QString::fromStdString("Check number with " + check.otherName + ":")));
    EXPECT_TRUE(texts(&screen).contains(QString::fromStdString(check.number)));

    // The same button pointer serves both clicks, with no settle() between them. The first click
    // takes the question at once, which questionWaiting() shows, so the second arrives with
    // nothing left to answer.
    auto match = buttonsTitled(&screen, "Numbers match");
    ASSERT_EQ(match.size(), 1u);
    QTest::mouseClick(match.front(), Qt::LeftButton);
    EXPECT_FALSE(pairing->questionWaiting());
    QTest::mouseClick(match.front(), Qt::LeftButton);  // finds no question: nothing changes
    ASSERT_TRUE(untilStep(pairing->addStep, PairingStep::Kind::finished));
    settle();
    // The finished step comes after the worker allowed the offer, so the offer must be stored by
    // now.
    ASSERT_TRUE(worker.offer().has_value());
    EXPECT_EQ(worker.offer()->capabilities, (std::vector<std::string>{"swift-build-test", "observe-panes"}));
    EXPECT_TRUE(shown(screen.codeField()));
    EXPECT_TRUE(texts(&screen).contains(QString::fromStdString(pairing->addStep.get().note())));
}

// The signer function throws as soon as it is asked. The step then fails with advice for the
// owner, not with the exception's own "no keyring", and the relay's empty list of hellos shows
// that the attempt never got that far.
TEST_F(PairingScreen, AnUnreadableKeyEndsTheAttemptBeforeAnyNetworkWork) {
    signerFails = true;
    PairingSection& screen = draw();
    QTest::mouseClick(screen.addButton(), Qt::LeftButton);
    screen.codeField()->setText("K7Q4-MX2P");
    settle();
    QTest::mouseClick(screen.connectButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(pairing->addStep.get(),
              PairingStep::failed("Couldn't read your approval key from the keyring. Quit and reopen Harbinode, then "
                                  "try again."));
    EXPECT_TRUE(relay->hellos().empty());
}

TEST_F(PairingScreen, TheTakePanelWarnsOnlyAfterAProbeSaidNoAndListsWhatIsAsked) {
    PairingSection& screen = draw();
    QTest::mouseClick(screen.takeButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(shown(screen.takePanel()));
    // Each probe has three states: no value means no answer yet, and only false brings a warning.
    // Both are cleared here so that the test doesn't depend on what the model found on the machine
    // running it.
    pairing->remoteLoginOn.set(std::nullopt);
    pairing->tmuxFound.set(std::nullopt);
    settle();
    const QString ssh = "The SSH server is off. Install and start openssh-server so paired Macs can reach this one.";
    const QString tmux = "Jobs run in a terminal session, so this Mac needs tmux (for example, apt install tmux).";
    EXPECT_FALSE(texts(&screen).contains(ssh));
    EXPECT_FALSE(texts(&screen).contains(tmux));
    pairing->remoteLoginOn.set(false);
    pairing->tmuxFound.set(false);
    settle();
    EXPECT_TRUE(texts(&screen).contains(ssh));
    EXPECT_TRUE(texts(&screen).contains(tmux));
    EXPECT_EQ(buttonsTitled(&screen, "Show a pairing code").size(), 1u);

    // Opening the add panel closes this one.
    QTest::mouseClick(screen.addButton(), Qt::LeftButton);
    EXPECT_FALSE(shown(screen.takePanel()));

    // Draws one step without a section or a model; the view has no parent, so the unique_ptr owns
    // it. A known capability shows its readable title, while an unknown one such as "fly-drones"
    // shows its bare id instead of being dropped from what the owner is asked to allow.
    std::unique_ptr<QWidget> asked(pairingStepView(
        PairingStep::approveCapabilities("Studio", {"swift-build-test", "fly-drones"}), "localhost", [](bool) {}));
    EXPECT_TRUE(texts(asked.get()).contains("\u2022 Build and test Swift packages"));
    EXPECT_TRUE(texts(asked.get()).contains("\u2022 fly-drones"));
    EXPECT_TRUE(texts(asked.get()).contains("Nothing else, and each job still needs Studio's owner to approve it."));
    std::unique_ptr<QWidget> connecting(pairingStepView(PairingStep::connecting(), "relay.example", [](bool) {}));
    EXPECT_TRUE(texts(connecting.get()).contains("Connecting through relay.example\u2026"));
}

TEST_F(PairingScreen, ARelayThatCannotBeReachedIsNamedAndItsNoteIsScrolledIntoView) {
    makePairing();
    // Stopped only once the model has been made, so that both attempts below set out normally and
    // fail on reaching the relay.
    relay->stop();
    // The section low in a short scrolled window, as in the panel.
    QScrollArea area;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* spacer = new QWidget;
    // With 600 pixels above it in a window 200 high, the section starts at least 400 pixels below
    // the visible part. A note can come into view only if something scrolls to it.
    spacer->setFixedHeight(600);
    column->addWidget(spacer);
    // No unique_ptr here: the layout gives the section to content, and the scroll area owns
    // content. The area is a local, so all of it is gone before the fixture's model.
    auto* screen = new PairingSection(*pairing, [this] { return owner; });
    column->addWidget(screen);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.resize(368, 200);
    area.show();
    settle();
    // Translates the note's rectangle into the viewport's coordinates and wants all of it inside;
    // a note cut off at an edge doesn't count.
    auto inView = [&](QWidget* note) {
        const QRect place(note->mapTo(area.viewport(), QPoint(0, 0)), note->size());
        return shown(note) && area.viewport()->rect().contains(place);
    };

    QTest::mouseClick(screen->addButton(), Qt::LeftButton);
    screen->codeField()->setText("K7Q4-MX2P");
    settle();
    QTest::mouseClick(screen->connectButton(), Qt::LeftButton);
    ASSERT_TRUE(untilStep(pairing->addStep, PairingStep::Kind::failed));
    EXPECT_EQ(pairing->addStep.get().note(),
              "Couldn't reach the relay at localhost. Check this Mac's network connection, then try again.");
    // Waited for instead of checked once, since the step can change before the note has been laid
    // out and scrolled to.
    EXPECT_TRUE(runEventsUntil([&] { return inView(screen->addNote()); })) << "the note is out of view"
        << " note at " << screen->addNote()->mapTo(area.viewport(), QPoint(0, 0)).y() << " size "
        << screen->addNote()->height() << " viewport " << area.viewport()->height() << " scroll "
        << area.verticalScrollBar()->value() << "/" << area.verticalScrollBar()->maximum() << " content "
        << content->height() << " visible " << shown(screen->addNote());

    QTest::mouseClick(screen->takeButton(), Qt::LeftButton);
    settle();
    // Back to the top, so that the second note can't pass merely because the first one left the
    // area scrolled down.
    area.verticalScrollBar()->setValue(0);
    QTest::mouseClick(buttonsTitled(screen, "Show a pairing code").front(), Qt::LeftButton);
    ASSERT_TRUE(untilStep(pairing->takeStep, PairingStep::Kind::failed));
    EXPECT_EQ(pairing->takeStep.get().note(),
              "Couldn't reach the relay at localhost. Check this Mac's network connection, then show a new pairing "
              "code.");
    EXPECT_TRUE(runEventsUntil([&] { return inView(screen->takeNote()); })) << "the note is out of view";
}

// The phone model as the section sees it.
class FakePhones final : public PhoneSection::Source {
public:
    // The test plays the phone model by setting these three properties; the getters below hand the
    // section their current values.
    Property<std::vector<std::string>> names;
    Property<PairingStep> current;
    Property<std::optional<std::string>> note;
    int added = 0;
    std::vector<bool> answers;

    std::vector<std::string> phoneNames() const override { return names.get(); }
    PairingStep step() const override { return current.get(); }
    std::optional<std::string> lastNote() const override { return note.get(); }
    // One callback serves all three properties, so the section hears only that something changed
    // and has to read the names, step and note again. The caller gets the subscriptions to hold.
    std::vector<Subscription> subscribe(std::function<void()> changed) override {
        std::vector<Subscription> all;
        all.push_back(names.subscribe(changed));
        all.push_back(current.subscribe(changed));
        all.push_back(note.subscribe(changed));
        return all;
    }
    // This and answer() only record the call. The step stays where it is until the test sets the
    // next one, so each screen can be looked at on its own.
    void addPhone() override { ++added; }
    void answer(bool yes) override { answers.push_back(yes); }
};

TEST(PhoneScreen, TheHeaderCountsPhonesAndThePanelFollowsThePairingStep) {
    FakePhones phones;
    PhoneSection section(phones);
    settle();
    EXPECT_EQ(section.headerButton()->text(), "Add iPhone\u2026");
    EXPECT_FALSE(shown(section.panel()));
    EXPECT_FALSE(shown(section.noteLabel()));

    // The link's note shows beside the header even while the panel is closed.
    phones.note.set(std::string("Ana's iPhone connected"));
    settle();
    EXPECT_TRUE(shown(section.noteLabel()));
    EXPECT_EQ(section.noteLabel()->text(), "Ana's iPhone connected");

    QTest::mouseClick(section.headerButton(), Qt::LeftButton);
    ASSERT_TRUE(shown(section.panel()));
    QTest::mouseClick(section.startButton(), Qt::LeftButton);
    EXPECT_EQ(phones.added, 1);

    phones.current.set(PairingStep::showingCode("ABCD-EFGH"));
    settle();
    EXPECT_FALSE(shown(section.startButton()));
    EXPECT_TRUE(texts(&section).contains("In Harbinode on the iPhone, type:"));
    EXPECT_TRUE(texts(&section).contains("ABCD-EFGH"));

    phones.current.set(PairingStep::confirmCheck("123456", "Ana's iPhone"));
    settle();
    EXPECT_TRUE(texts(&section).contains("Check number with Ana's iPhone:"));
    ASSERT_EQ(buttonsTitled(&section, "Numbers match").size(), 1u);
    // Both answers can be given to one question because the fake doesn't move on after the first.
    // They are recorded in click order: true, then false.
    QTest::mouseClick(buttonsTitled(&section, "Numbers match").front(), Qt::LeftButton);
    QTest::mouseClick(buttonsTitled(&section, "Numbers differ").front(), Qt::LeftButton);
    EXPECT_EQ(phones.answers, (std::vector<bool>{true, false}));

    phones.current.set(PairingStep::approveCapabilities("Ana's iPhone", {"approve-jobs"}));
    settle();
    // The phone section words this request as a sentence of its own, where the Mac's step view
    // lists capabilities as bullets.
    EXPECT_TRUE(texts(&section).contains("Let Ana's iPhone approve or decline jobs for this Mac, with Face ID?"));
    EXPECT_FALSE(texts(&section).contains("approve-jobs"));

    phones.current.set(PairingStep::finished("Paired with Ana's iPhone."));
    phones.names.set({"Ana's iPhone"});
    settle();
    EXPECT_EQ(section.headerButton()->text(), "iPhones (1)\u2026");
    EXPECT_EQ(section.phoneLines(), QStringList{"\u2022 Ana's iPhone"});
    EXPECT_TRUE(shown(section.startButton()));
    EXPECT_TRUE(texts(&section).contains("Paired with Ana's iPhone."));

    phones.current.set(PairingStep::failed("The iPhone didn't answer."));
    settle();
    EXPECT_TRUE(texts(&section).contains("The iPhone didn't answer."));
    EXPECT_FALSE(texts(&section).contains("Paired with Ana's iPhone."));
}

// A QLabel left on its default format guesses from the content whether to read it as rich text, so
// a name like this could turn bold or shrink to one pixel. Comparing text() alone wouldn't tell,
// since it returns the same string either way; that is why textFormat() is checked too.
TEST(PairingScreens, APeersNameShowsAsTheCharactersItHolds) {
    const std::string name = "<b>bold</b> <span style=\"font-size:1px\">x";
    const QString shownName = QString::fromStdString(name);
    std::unique_ptr<QWidget> check(pairingStepView(PairingStep::confirmCheck("123456", name), "localhost", [](bool) {}));
    std::unique_ptr<QWidget> ask(
        pairingStepView(PairingStep::approveCapabilities(name, {"swift-build-test", name}), "localhost", [](bool) {}));
    // Set up before the sections are built, so the name is there from the first drawing. Two fakes
    // are needed because each holds one step at a time, and both the check and the request are
    // wanted.
    FakePhones phones;
    phones.names.set({name});
    phones.current.set(PairingStep::confirmCheck("123456", name));
    PhoneSection phoneCheck(phones);
    FakePhones asking;
    asking.current.set(PairingStep::approveCapabilities(name, {"approve-jobs"}));
    asking.note.set(name + " connected");
    PhoneSection phoneAsk(asking);
    QTest::mouseClick(phoneCheck.headerButton(), Qt::LeftButton);
    QTest::mouseClick(phoneAsk.headerButton(), Qt::LeftButton);
    settle();

    struct Case {
        const char* what;
        QWidget* view;
        QString text;
    };
    // Each row is one place where a peer's name is put into a sentence, with the full text its
    // label should hold.
    const std::vector<Case> cases = {
        {"check", check.get(), "Check number with " + shownName + ":"},
        {"asks", ask.get(), shownName + " asks to be allowed to:"},
        {"capability", ask.get(), "\u2022 " + shownName},
        {"nothing else", ask.get(), "Nothing else, and each job still needs " + shownName + "'s owner to approve it."},
        {"phone check", &phoneCheck, "Check number with " + shownName + ":"},
        {"phone line", &phoneCheck, "\u2022 " + shownName},
        {"phone asks", &phoneAsk, "Let " + shownName + " approve or decline jobs for this Mac, with Face ID?"},
        {"phone note", &phoneAsk, shownName + " connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QLabel* found = nullptr;
        // Hidden labels are searched as well, unlike in texts(), which supplies the failure
        // message with the visible ones.
        for (QLabel* label : c.view->findChildren<QLabel*>())
            if (label->text() == c.text) found = label;
        ASSERT_NE(found, nullptr) << texts(c.view).join(" | ").toStdString();
        EXPECT_EQ(found->textFormat(), Qt::PlainText);
    }
    // Goes past the table to every label in the four views, including those that don't hold the
    // name. The casts give the braced list a single element type, which it needs to be looped
    // over.
    for (QWidget* view : {check.get(), ask.get(), static_cast<QWidget*>(&phoneCheck), static_cast<QWidget*>(&phoneAsk)})
        for (QLabel* label : view->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

}  // namespace
}  // namespace harbinode
