/*
 * Builds the card once with empty labels and afterwards only refills it: redraw reads the model's
 * pending action and sending flag and sets visibility, texts and button states from them. Clicks
 * leave through the two answer callbacks. The card does not watch the model, so whoever owns it
 * has to call redraw after a change.
 */
#include "HarbinodeApp/Views/ApprovalCard.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace harbinode {

ApprovalCard::ApprovalCard(MenuBarModel& model, ApprovalAnswers answers, QWidget* parent)
    : QFrame(parent), model_(model), answers_(std::move(answers)) {
    using namespace ViewKit;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    column->addWidget(label(QStringLiteral("NEEDS YOUR APPROVAL"), TextStyle::caption2, secondary(), true));
    // Both wrap in full: the summary ends with the facts the owner approves on, whatever comes before them.
    title_ = fitted(QString(), 0, TextStyle::subheadline, std::nullopt, true);
    summary_ = fitted(QString(), 0, TextStyle::caption, secondary());
    column->addWidget(title_);
    column->addWidget(summary_);

    auto* buttons = new QHBoxLayout;
    approve_ = smallButton(QStringLiteral("Approve"));
    makeProminent(approve_, amber());
    decline_ = smallButton(QStringLiteral("Decline"));
    buttons->addWidget(approve_);
    buttons->addWidget(decline_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The system asks who the owner is before anything is sent; the card only starts the approval.
    QObject::connect(approve_, &QPushButton::clicked, this, [this] {
        // An answer that was not supplied is empty, and calling an empty std::function throws, so
        // it is skipped.
        if (answers_.approve) answers_.approve();
    });
    QObject::connect(decline_, &QPushButton::clicked, this, [this] {
        if (answers_.decline) answers_.decline();
    });
    redraw();
}

void ApprovalCard::redraw() {
    const auto& pending = model_.pending.get();
    setVisible(pending.has_value());
    // With nothing pending the old texts stay in the hidden labels, so title() and summary() can
    // still return the last proposal.
    if (!pending) return;
    title_->setText(ViewKit::qs(pending->title));
    summary_->setText(ViewKit::qs(pending->summary));
    const bool sending = model_.isSending.get();
    approve_->setText(sending ? QStringLiteral("Sending\u2026") : QStringLiteral("Approve"));
    approve_->setEnabled(!sending);
    decline_->setEnabled(!sending);
}

QString ApprovalCard::title() const { return title_->text(); }
QString ApprovalCard::summary() const { return summary_->text(); }

void ApprovalCard::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The outline is inset by half a pixel so that its one-pixel pen falls inside the widget
    // instead of being clipped at the edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(shape, ViewKit::amber(0.1));
    painter.setPen(QPen(ViewKit::amber(0.45), 1));
    painter.drawPath(shape);
    QFrame::paintEvent(event);
}

}  // namespace harbinode
