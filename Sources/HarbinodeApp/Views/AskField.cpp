/*
 * Feeds typed text to the model and keeps the Go button and the note in step with it. Edits to the
 * field and changes of the watched model values both end in redraw, which works out the state
 * afresh. send itself checks nothing, so its callers hold the rule: Go by being disabled, Return
 * by asking busy first.
 */
#include "HarbinodeApp/Views/AskField.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace harbinode {

AskField::AskField(MenuBarModel& model, QWidget* parent)
    : QWidget(parent), model_(model), redraw_(this, [this] { redraw(); }) {
    using namespace ViewKit;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    field_ = new QLineEdit;
    field_->setPlaceholderText(QStringLiteral("Ask: how is Mac B doing?"));
    go_ = smallButton(QStringLiteral("Go"));
    row->addWidget(field_, 1);
    row->addWidget(go_);
    column->addLayout(row);
    note_ = fitted(QString(), 0, TextStyle::caption2, secondary());
    column->addWidget(note_);

    QObject::connect(go_, &QPushButton::clicked, this, [this] { send(); });
    QObject::connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (!busy()) send();
    });
    QObject::connect(field_, &QLineEdit::textChanged, this, [this] { redraw(); });
    redraw_.watch(model_.pending);
    redraw_.watch(model_.isSending);
    redraw_.watch(model_.lastPlanNote);
    redraw();
}

bool AskField::isBlank(const QString& text) {
    // An empty string is blank, since the loop finds nothing to object to; a line break counts as
    // text because it is a control character, not a space separator.
    for (const QChar c : text)
        if (c != QLatin1Char('\t') && c.category() != QChar::Separator_Space) return false;
    return true;
}

bool AskField::busy() const { return model_.pending.get().has_value() || model_.isSending.get(); }

void AskField::send() {
    const QByteArray text = field_->text().toUtf8();
    field_->clear();
    model_.ask(std::string(text.constData(), static_cast<std::size_t>(text.size())));
}

void AskField::redraw() {
    go_->setEnabled(!isBlank(field_->text()) && !busy());
    const auto& note = model_.lastPlanNote.get();
    note_->setVisible(note.has_value());
    note_->setText(note ? ViewKit::qs(*note) : QString());
}

}  // namespace harbinode
