#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace harbinode::ViewKit {

namespace {

// Point sizes relative to the desktop's body font, as the named styles scale.
int sizeDelta(TextStyle style) {
    switch (style) {
        case TextStyle::headline: return 1;
        case TextStyle::subheadline: return 0;
        case TextStyle::body: return 0;
        case TextStyle::caption: return -1;
        case TextStyle::caption2: return -2;
    }
    return 0;
}

}  // namespace

void style(QLabel* label, TextStyle textStyle, std::optional<QColor> colour, bool bold) {
    QFont font = label->font();
    if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() + sizeDelta(textStyle)));
    font.setBold(bold || textStyle == TextStyle::headline);
    label->setFont(font);
    if (colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *colour);
        label->setPalette(palette);
    }
}

QLabel* label(const QString& text, TextStyle textStyle, std::optional<QColor> colour, bool bold) {
    auto* made = new QLabel(text);
    style(made, textStyle, colour, bold);
    return made;
}

QPushButton* smallButton(const QString& title) {
    auto* button = new QPushButton(title);
    QFont font = button->font();
    if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() - 1));
    button->setFont(font);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

void makeProminent(QPushButton* button, QColor tint) {
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 5px; "
                                         "padding: 3px 10px; } QPushButton:disabled { background: %2; color: #666; }")
                              .arg(tint.name(), tint.lighter(140).name()));
}

QHBoxLayout* answerRow(QWidget* owner, const QString& yes, const QString& no, std::function<void(bool)> answer) {
    auto* row = new QHBoxLayout;
    QPushButton* accept = smallButton(yes);
    makeProminent(accept, amber());
    QPushButton* refuse = smallButton(no);
    QObject::connect(accept, &QPushButton::clicked, owner, [answer] { answer(true); });
    QObject::connect(refuse, &QPushButton::clicked, owner, [answer] { answer(false); });
    row->addWidget(accept);
    row->addWidget(refuse);
    row->addStretch(1);
    return row;
}

void PanelBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, QColor(128, 128, 128, 40));
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, QColor(128, 128, 128, 90));
    line->setPalette(palette);
    return line;
}

void Redraw::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        owner_,
        [this] {
            scheduled_ = false;
            redraw_();
        },
        Qt::QueuedConnection);
}

}  // namespace harbinode::ViewKit
