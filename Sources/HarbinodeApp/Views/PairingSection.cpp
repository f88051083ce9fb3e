/*
 * Builds the add and take panels and repaints them from the pairing model. A press calls the
 * model, the model changes one of its watched properties, and the watch leads back to redraw().
 * There the widgets of a step are rebuilt only when the step differs from the one last shown,
 * while notes, warnings and enabled states are set afresh on each pass. The typed code and the
 * chosen capabilities are local input, handed to the model when Connect is pressed.
 */
#include "HarbinodeApp/Views/PairingSection.hpp"

#include "HarbinodeLink/PairingCode.hpp"
#include "HarbinodeLink/RelayPairing.hpp"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace harbinode {

namespace {

// Shown as the note of a failed add step when the signer provider throws.
constexpr const char* kKeyUnreadable =
    "Couldn't read your approval key from the keyring. Quit and reopen Harbinode, then try again.";

// Returns the box and hands its layout back through `rows`. The box owns the layout but has no
// parent itself, so the caller has to place it in a layout.
QWidget* panelBox(QVBoxLayout*& rows) {
    using namespace ViewKit;
    auto* box = new PanelBox;
    rows = new QVBoxLayout(box);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(6);
    return box;
}

// Used for pairing codes and check numbers alike, both of which the owner compares or copies by
// eye; the text can also be selected with the mouse.
QLabel* bigNumber(const std::string& text) {
    using namespace ViewKit;
    QLabel* number = label(qs(text), TextStyle::body);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(20);
    mono.setBold(true);
    number->setFont(mono);
    number->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return number;
}

// Returns the label it was given, so the call can be nested where the label is added to a layout.
QLabel* wrapped(QLabel* text) {
    text->setWordWrap(true);
    return text;
}

// Shows how a run ended: green for finished, orange for failed. At any other step the note is
// hidden.
void showNote(QLabel* note, const PairingStep& step) {
    using namespace ViewKit;
    const bool noted = step.kind() == PairingStep::Kind::finished || step.kind() == PairingStep::Kind::failed;
    // Worked out before the label is changed, because it compares the new note with what is on
    // screen. Redraws also come with each edit of the code field, and without this test each one
    // would scroll the console back to an old note. A failure whose text differs from the last one
    // does scroll. isHidden() reads the label's own flag, so a closed panel around it does not
    // count as hidden.
    const bool appearing = noted && (note->isHidden() || note->text() != qs(step.note()));
    note->setVisible(noted);
    note->setText(qs(step.note()));
    ViewKit::style(note, TextStyle::caption, step.kind() == PairingStep::Kind::finished ? green() : orange());
    // A note may appear below the bottom of the scrolled console.
    if (appearing) ViewKit::scrollIntoView(note);
}

}  // namespace

// Picks the layout by the kind of step, since as<>() gives null for the kinds that do not match. A
// kind with no branch here gives an empty widget. The widget has no parent, so the caller must put
// it in a layout.
QWidget* pairingStepView(const PairingStep& step, const std::string& relayHost, const std::function<void(bool)>& answer) {
    using namespace ViewKit;
    auto* view = new QWidget;
    auto* rows = new QVBoxLayout(view);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    // Captures by reference, which holds because it is called only before this function returns.
    auto answerRow = [&](const QString& yes, const QString& no) {
        rows->addLayout(ViewKit::answerRow(view, yes, no, answer));
    };
    if (step.as<PairingStep::Connecting>()) {
        rows->addWidget(fitted(qs("Connecting through " + relayHost + "\u2026"), 0, TextStyle::caption, secondary()));
    } else if (const auto* showing = step.as<PairingStep::ShowingCode>()) {
        rows->addWidget(label(QStringLiteral("Type this code on the other Mac's Add a Mac:"), TextStyle::caption));
        rows->addWidget(bigNumber(showing->code));
        rows->addWidget(label(QStringLiteral("Waiting for it\u2026"), TextStyle::caption2, secondary()));
    } else if (const auto* check = step.as<PairingStep::ConfirmCheck>()) {
        rows->addWidget(fitted(qs("Check number with " + check->otherName + ":"), 0, TextStyle::caption));
        rows->addWidget(bigNumber(check->number));
        rows->addWidget(wrapped(label(QStringLiteral("Does the other Mac show exactly this number?"),
                                      TextStyle::caption, secondary())));
        answerRow(QStringLiteral("Numbers match"), QStringLiteral("Numbers differ"));
    } else if (const auto* approve = step.as<PairingStep::ApproveCapabilities>()) {
        rows->addWidget(fitted(qs(approve->otherName + " asks to be allowed to:"), 0, TextStyle::caption));
        // A capability that the screen does not offer is listed under its raw name rather than
        // left out, so the owner sees all that is asked for before answering.
        for (const std::string& capability : approve->capabilities)
            rows->addWidget(fitted(qs("\u2022 " + PairingSection::labelFor(capability)), 0, TextStyle::caption));
        rows->addWidget(fitted(qs("Nothing else, and each job still needs " + approve->otherName +
                                  "'s owner to approve it."),
                               0, TextStyle::caption, secondary()));
        answerRow(QStringLiteral("Allow"), QStringLiteral("Decline"));
    }
    return view;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// good. The order here also sets the order of the switches.
const std::vector<PairingSection::Offer>& PairingSection::offers() {
    static const std::vector<Offer> table = {
        {PairingModel::kBuildAndTest, "Build and test Swift packages"},
        {PairingModel::kObservePanes, "Look at its terminal panes"},
    };
    return table;
}

// Compares by content, and falls back to the given name when no entry matches.
std::string PairingSection::labelFor(const std::string& capability) {
    for (const Offer& offer : offers())
        if (capability == offer.capability) return offer.label;
    return capability;
}

// Creates the widgets first, then connects the signals, then watches the model, and redraws last,
// because redraw() touches widgets from both panels.
PairingSection::PairingSection(PairingModel& pairing, SignerProvider signer, QWidget* parent)
    : QWidget(parent), pairing_(pairing), signer_(std::move(signer)), redraw_(this, [this] { redraw(); }) {
    using namespace ViewKit;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* buttons = new QHBoxLayout;
    add_ = smallButton(QStringLiteral("Add a Mac\u2026"));
    take_ = smallButton(QStringLiteral("Take jobs from a Mac\u2026"));
    buttons->addWidget(add_);
    buttons->addWidget(take_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The add panel: the form while the add side rests, the step while it runs.
    QVBoxLayout* addRows = nullptr;
    addPanel_ = panelBox(addRows);
    addForm_ = new QWidget;
    auto* form = new QVBoxLayout(addForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    form->addWidget(wrapped(label(QStringLiteral("On the other Mac, choose Take jobs from a Mac and read its code here."),
                                  TextStyle::caption, secondary())));
    code_ = new QLineEdit;
    code_->setPlaceholderText(QStringLiteral("Code, like K7Q4-MX2P"));
    form->addWidget(code_);
    for (const Offer& offer : offers()) {
        auto* toggle = new QCheckBox(QString::fromUtf8(offer.label));
        // switchFor() finds a switch by this property, so it must hold the same string as the
        // offer.
        toggle->setProperty("capability", QString::fromUtf8(offer.capability));
        // Set before the signal is connected. Checking the box emits toggled, and the handler
        // would then call redraw() while connect_ and the take panel do not exist yet. With the
        // starting choice, the build and test switch is on and the panes switch is off.
        toggle->setChecked(chosen_.count(offer.capability) > 0);
        QObject::connect(toggle, &QCheckBox::toggled, this, [this, capability = std::string(offer.capability)](bool on) {
            if (on) chosen_.insert(capability);
            else chosen_.erase(capability);
            // Whether Connect can be pressed depends on the choice, so it has to be worked out
            // again.
            redraw();
        });
        form->addWidget(toggle);
        switches_.push_back(toggle);
    }
    connect_ = smallButton(QStringLiteral("Connect"));
    form->addWidget(connect_, 0, Qt::AlignLeft);
    addNote_ = fitted(QString(), 0, TextStyle::caption);
    form->addWidget(addNote_);
    addRows->addWidget(addForm_);
    addStepBox_ = new QVBoxLayout;
    addRows->addLayout(addStepBox_);
    column->addWidget(addPanel_);

    // The take panel.
    QVBoxLayout* takeRows = nullptr;
    takePanel_ = panelBox(takeRows);
    remoteLoginWarning_ = wrapped(label(
        QStringLiteral("The SSH server is off. Install and start openssh-server so paired Macs can reach this one."),
        TextStyle::caption, orange()));
    tmuxWarning_ = wrapped(label(
        QStringLiteral("Jobs run in a terminal session, so this Mac needs tmux (for example, apt install tmux)."),
        TextStyle::caption, orange()));
    takeRows->addWidget(remoteLoginWarning_);
    takeRows->addWidget(tmuxWarning_);
    takeStepBox_ = new QVBoxLayout;
    takeRows->addLayout(takeStepBox_);
    showCode_ = smallButton(QStringLiteral("Show a pairing code"));
    takeRows->addWidget(showCode_, 0, Qt::AlignLeft);
    takeNote_ = fitted(QString(), 0, TextStyle::caption);
    takeRows->addWidget(takeNote_);
    takeRows->addWidget(divider());
    takeJobs_ = new QCheckBox(QStringLiteral("Take jobs while Harbinode is open"));
    takeRows->addWidget(takeJobs_);
    jobNote_ = fitted(QString(), 0, TextStyle::caption2, secondary());
    takeRows->addWidget(jobNote_);
    column->addWidget(takePanel_);
    addPanel_->setVisible(false);
    takePanel_->setVisible(false);

    QObject::connect(add_, &QPushButton::clicked, this, [this] {
        // Opening one panel closes the other, so at most one is open. A second press on the same
        // button closes its panel.
        addPanel_->setVisible(addPanel_->isHidden());
        takePanel_->setVisible(false);
    });
    QObject::connect(take_, &QPushButton::clicked, this, [this] {
        takePanel_->setVisible(takePanel_->isHidden());
        addPanel_->setVisible(false);
        // Every press probes again, whether it opens or closes the panel.
        pairing_.checkRemoteLogin();
    });
    QObject::connect(code_, &QLineEdit::textChanged, this, [this] { redraw(); });
    QObject::connect(connect_, &QPushButton::clicked, this, [this] { connectPressed(); });
    QObject::connect(showCode_, &QPushButton::clicked, this, [this] { pairing_.startTakingJobs(); });
    // Uses clicked, not toggled: clicked comes only from the owner's press, so the setChecked() in
    // redraw() does not send the model's own value back to it.
    QObject::connect(takeJobs_, &QCheckBox::clicked, this, [this](bool on) { pairing_.setAcceptingJobs(on); });

    // These six are the model properties redraw() reads. One that is read there but not watched
    // here would leave the screen stale until something else caused a redraw.
    redraw_.watch(pairing_.addStep);
    redraw_.watch(pairing_.takeStep);
    redraw_.watch(pairing_.acceptingJobs);
    redraw_.watch(pairing_.remoteLoginOn);
    redraw_.watch(pairing_.tmuxFound);
    redraw_.watch(pairing_.lastJobNote);
    shownAddStep_ = PairingStep::failed("");  // anything but the model's first step, so the first redraw builds
    shownTakeStep_ = PairingStep::failed("");
    redraw();
}

// Walks the offers rather than the set, because chosen_ is sorted by name and would give
// alphabetical order instead of the offered one.
std::vector<std::string> PairingSection::offeredCapabilities() const {
    std::vector<std::string> offered;
    for (const Offer& offer : offers())
        if (chosen_.count(offer.capability)) offered.push_back(offer.capability);
    return offered;
}

// Returns null for a capability that has no switch.
QCheckBox* PairingSection::switchFor(const std::string& capability) const {
    for (QCheckBox* toggle : switches_)
        if (toggle->property("capability").toString().toStdString() == capability) return toggle;
    return nullptr;
}

// Asks for the signing key at each press instead of keeping one, so a key that could not be read
// earlier is tried again.
void PairingSection::connectPressed() {
    const std::vector<std::string> capabilities = offeredCapabilities();
    const std::string code = code_->text().toStdString();
    // The optional lets the signer be made inside the try block and used after it.
    std::optional<CapabilityApprovalSigner> signer;
    try {
        signer.emplace(signer_());
    } catch (const std::exception&) {
        // Goes through the model's step, so this failure reaches the add note by the same watch as
        // a failed pairing. No pairing is started.
        pairing_.addStep.set(PairingStep::failed(kKeyUnreadable));
        return;
    }
    pairing_.addMac(code, capabilities, *signer);
}

void PairingSection::redraw() {
    using namespace ViewKit;
    // Read on each redraw but used only when a step view is built, so a host that changes during a
    // step shows up with the next step.
    const std::string relayHost = relayHostInDataFolder(pairing_.directory());
    auto answer = [this](bool yes) { pairing_.answer(yes); };

    const PairingStep& addStep = pairing_.addStep.get();
    // The form is only hidden, so the typed code and the switches are still there when the run
    // ends.
    addForm_->setVisible(!addStep.inProgress());
    // Without this comparison any redraw, such as one for a job note, would replace the answer
    // buttons while the owner is reaching for them. A finished or failed step leaves the box empty
    // and is told by the note below.
    if (!(addStep == shownAddStep_)) {
        clear(addStepBox_);
        if (addStep.inProgress()) addStepBox_->addWidget(pairingStepView(addStep, relayHost, answer));
        shownAddStep_ = addStep;
    }
    showNote(addNote_, addStep);
    bool codeParses = false;
    // The code object is made only for its check and dropped at once; text it refuses throws, and
    // codeParses stays false.
    try {
        PairingCode(code_->text().toStdString());
        codeParses = true;
    } catch (const std::exception&) {
    }
    // Needs both a well-formed code and at least one capability, so addMac() is not called from
    // here with an empty list.
    connect_->setEnabled(codeParses && !chosen_.empty());

    const PairingStep& takeStep = pairing_.takeStep.get();
    if (!(takeStep == shownTakeStep_)) {
        clear(takeStepBox_);
        if (takeStep.inProgress()) takeStepBox_->addWidget(pairingStepView(takeStep, relayHost, answer));
        shownTakeStep_ = takeStep;
    }
    showCode_->setVisible(!takeStep.inProgress());
    showNote(takeNote_, takeStep);
    // An unset value is not equal to false, so a warning appears only once the probe has answered
    // no, not while the answer is unknown. The tmux warning follows the same rule.
    remoteLoginWarning_->setVisible(pairing_.remoteLoginOn.get() == std::optional<bool>(false));
    tmuxWarning_->setVisible(pairing_.tmuxFound.get() == std::optional<bool>(false));
    takeJobs_->setChecked(pairing_.acceptingJobs.get());
    const auto& jobNote = pairing_.lastJobNote.get();
    jobNote_->setVisible(jobNote.has_value());
    jobNote_->setText(jobNote ? qs(*jobNote) : QString());
}

}  // namespace harbinode
