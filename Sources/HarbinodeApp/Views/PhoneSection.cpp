/*
 * Lays out a header button with a note beside it and a panel that the button opens and closes, all
 * painted from the source. A press calls the source, a change there schedules a redraw, and
 * redraw() reads everything again. The phone lines and the step widgets are rebuilt only when they
 * differ from the copies kept from the last pass.
 */
#include "HarbinodeApp/Views/PhoneSection.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace harbinode {

namespace {

QLabel* bigText(const std::string& text) {
    using namespace ViewKit;
    QLabel* shown = label(qs(text), TextStyle::body);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(20);
    mono.setBold(true);
    shown->setFont(mono);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return shown;
}

}  // namespace

// The source must outlive this widget, which keeps a reference to it and calls it from its
// buttons.
PhoneSection::PhoneSection(Source& source, QWidget* parent)
    : QWidget(parent), source_(source), redraw_(this, [this] { redraw(); }) {
    using namespace ViewKit;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* head = new QHBoxLayout;
    header_ = smallButton(QString());
    note_ = fitted(QString(), 1, TextStyle::caption2, secondary());
    head->addWidget(header_);
    head->addWidget(note_, 1);
    column->addLayout(head);

    panel_ = new PanelBox;
    auto* rows = new QVBoxLayout(panel_);
    rows->setContentsMargins(10, 10, 10, 10);
    rows->setSpacing(6);
    phones_ = new QVBoxLayout;
    phones_->setSpacing(2);
    rows->addLayout(phones_);
    stepBox_ = new QVBoxLayout;
    rows->addLayout(stepBox_);
    start_ = smallButton(QStringLiteral("Show a code for the iPhone"));
    rows->addWidget(start_, 0, Qt::AlignLeft);
    outcome_ = fitted(QString(), 0, TextStyle::caption);
    rows->addWidget(outcome_);
    column->addWidget(panel_);
    panel_->setVisible(false);

    // Reads the panel's own hidden flag, so each press flips it.
    QObject::connect(header_, &QPushButton::clicked, this, [this] { panel_->setVisible(panel_->isHidden()); });
    QObject::connect(start_, &QPushButton::clicked, this, [this] { source_.addPhone(); });
    // The subscriptions are kept in the member declared last, so they are destroyed before
    // redraw_, which the callback uses. They bring later changes only, hence the direct redraw()
    // that follows.
    subscriptions_ = source_.subscribe([this] { redraw_.schedule(); });
    redraw();
}

void PhoneSection::redraw() {
    using namespace ViewKit;
    const std::vector<std::string> phones = source_.phoneNames();
    // With no phones the button invites adding one; with two it reads "iPhones (2)…".
    header_->setText(phones.empty() ? QStringLiteral("Add iPhone\u2026")
                                    : QStringLiteral("iPhones (%1)\u2026").arg(phones.size()));
    const auto note = source_.lastNote();
    note_->setVisible(note.has_value());
    // One line only, cut at the end.
    note_->setText(note ? qs(*note) : QString());

    // The remembered list starts empty, as does the layout, so having no phones at first needs no
    // work. A new order counts as a change too.
    if (phones != shownPhones_) {
        clear(phones_);
        for (const std::string& name : phones) {
            QLabel* line = fitted(qs("\u2022 " + name), 1, TextStyle::caption);
            phones_->addWidget(line);
        }
        shownPhones_ = phones;
    }

    const PairingStep step = source_.step();
    // Nothing is remembered before the first pass, so the first step is built whatever it is.
    // Later passes keep the answer buttons in place while the step stays the same.
    if (!shownStep_ || !(*shownStep_ == step)) {
        clear(stepBox_);
        auto* view = new QWidget;
        auto* rows = new QVBoxLayout(view);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(6);
        auto answerRow = [&](const QString& yes, const QString& no) {
            // The inner callback captures only `this`, because it is called long after redraw()
            // has returned and its locals are gone.
            rows->addLayout(ViewKit::answerRow(view, yes, no, [this](bool accepted) { source_.answer(accepted); }));
        };
        if (const auto* showing = step.as<PairingStep::ShowingCode>()) {
            rows->addWidget(label(QStringLiteral("In Harbinode on the iPhone, type:"), TextStyle::caption));
            rows->addWidget(bigText(showing->code));
        } else if (const auto* check = step.as<PairingStep::ConfirmCheck>()) {
            rows->addWidget(fitted(qs("Check number with " + check->otherName + ":"), 0, TextStyle::caption));
            rows->addWidget(bigText(check->number));
            answerRow(QStringLiteral("Numbers match"), QStringLiteral("Numbers differ"));
        } else if (const auto* approve = step.as<PairingStep::ApproveCapabilities>()) {
            rows->addWidget(fitted(qs("Let " + approve->otherName + " approve or decline jobs for this Mac, with Face ID?"),
                                   0, TextStyle::caption));
            answerRow(QStringLiteral("Allow"), QStringLiteral("Decline"));
        } else if (step.as<PairingStep::Connecting>()) {
            rows->addWidget(label(QStringLiteral("Connecting\u2026"), TextStyle::caption));
        }
        // A step with no branch above, such as a finished one, puts in an empty widget, which
        // clears away the previous step.
        stepBox_->addWidget(view);
        shownStep_ = step;
    }
    const bool resting = !step.inProgress();
    // Hidden during a run, so a second pairing cannot be started from this button.
    start_->setVisible(resting);
    const bool finished = step.kind() == PairingStep::Kind::finished;
    const bool noted = resting && (finished || step.kind() == PairingStep::Kind::failed);
    // Must be computed before the label changes below. It is true only for an outcome that was
    // hidden or had other text, so redraws for other reasons do not move the scroll position.
    const bool appearing = noted && (outcome_->isHidden() || outcome_->text() != qs(step.note()));
    outcome_->setVisible(noted);
    outcome_->setText(qs(step.note()));
    ViewKit::style(outcome_, TextStyle::caption, finished ? green() : orange());
    if (appearing) ViewKit::scrollIntoView(outcome_);
}

// Reads the lines back from the layout, so it gives what is on screen, bullets included, and not
// what the source now holds.
QStringList PhoneSection::phoneLines() const {
    QStringList lines;
    for (int i = 0; i < phones_->count(); ++i)
        if (auto* line = qobject_cast<QLabel*>(phones_->itemAt(i)->widget())) lines << line->text();
    return lines;
}

}  // namespace harbinode
