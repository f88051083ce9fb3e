/*
 * Builds and paints the small widgets the views share, and keeps their text readable and inside
 * its place. A coloured label stores the colour it was asked for; an event filter derives the
 * drawn colour from it again whenever the label's parent or palette changes or it is shown. A
 * fitted label works out its lines in one function, which painting, height, tooltip and the "is it
 * cut" question all use, so they agree for the same width. Scrolling and redrawing are put off to
 * a later turn of the event loop, when layouts and properties have had time to change.
 */
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLayout>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QToolTip>

#include <cmath>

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

// The dynamic property that holds the colour as asked for; its presence also tells that the label
// already has the event filter.
const char* const kWantedColour = "harbinodeWantedColour";
constexpr double kReadableContrast = 4.5;
constexpr int kSettleMs = 100;

// Relative luminance, from 0 for black to 1 for white: each channel is made linear before
// weighting. Alpha plays no part.
double luminance(const QColor& colour) {
    auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a label's text is drawn on: its window's colour, or for a see-through window (the panel) its dark glass.
QColor backgroundBehind(const QWidget* widget) {
    const QColor window = widget->window()->palette().color(QPalette::Window);
    return window.alpha() < 128 ? QColor(20, 20, 20) : window;
}

// Starts from the stored colour, not the one in the palette, so repeated runs do not drift away
// from it. Setting the palette sends a PaletteChange that leads back here; the same inputs then
// give the same palette, and it ends there.
void applyWantedColour(QLabel* label) {
    const QVariant wanted = label->property(kWantedColour);
    if (!wanted.isValid()) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, readable(wanted.value<QColor>(), backgroundBehind(label)));
    label->setPalette(palette);
}

// A label learns the window it ends up in only once it is placed; its colour is settled again then.
class WantedColourKeeper : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ParentChange:
            case QEvent::PaletteChange:
            case QEvent::Show:
                if (auto* shown = qobject_cast<QLabel*>(watched)) applyWantedColour(shown);
                break;
            default:
                break;
        }
        // False lets the label handle the event itself as well.
        return false;
    }
};

// One keeper serves all coloured labels. It is never deleted, so it outlives any label that still
// filters through it.
QObject* wantedColourKeeper() {
    static auto* keeper = new WantedColourKeeper;
    return keeper;
}

}  // namespace

QColor readable(QColor wanted, QColor background) {
    if (contrast(wanted, background) >= kReadableContrast) return wanted;
    // Away from the background: darker on a light one, lighter on a dark one, in small steps of lightness.
    const bool darken = luminance(background) > 0.18;
    // Hue, saturation and alpha stay as they are; only lightness moves. The split at 0.18 leaves
    // enough room either way: at that luminance white gives 1.05 / 0.23 = 4.57 and black 0.23 /
    // 0.05 = 4.6, both above 4.5.
    float hue = 0, saturation = 0, lightness = 0, alpha = 0;
    wanted.getHslF(&hue, &saturation, &lightness, &alpha);
    QColor candidate = wanted;
    // A hundred steps of 0.01 span the whole lightness range, which bounds the loop.
    for (int step = 0; step < 100 && contrast(candidate, background) < kReadableContrast; ++step) {
        lightness = std::clamp(lightness + (darken ? -0.01f : 0.01f), 0.0f, 1.0f);
        candidate = QColor::fromHslF(hue, saturation, lightness, alpha);
    }
    return candidate;
}

void style(QLabel* label, TextStyle textStyle, std::optional<QColor> colour, bool bold) {
    // From the desktop's own label font, so styling a label again never shrinks it further.
    QFont font = QApplication::font(label);
    // A font set in pixels reports a point size of -1 and keeps its size. Otherwise 6 points is
    // the floor: a 7-point desktop font with caption2 would give 5 and becomes 6.
    if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() + sizeDelta(textStyle)));
    font.setBold(bold || textStyle == TextStyle::headline);
    label->setFont(font);
    // Without a colour, one set by an earlier call stays in force.
    if (colour) {
        const bool watched = label->property(kWantedColour).isValid();
        label->setProperty(kWantedColour, *colour);
        // Installed only at the first colour; later calls just replace the stored value.
        if (!watched) label->installEventFilter(wantedColourKeeper());
        applyWantedColour(label);
    }
}

QLabel* label(const QString& text, TextStyle textStyle, std::optional<QColor> colour, bool bold) {
    auto* made = new QLabel;
    made->setTextFormat(Qt::PlainText);
    made->setText(text);
    style(made, textStyle, colour, bold);
    return made;
}

FittedLabel* fitted(const QString& text, int lines, TextStyle textStyle, std::optional<QColor> colour, bool bold) {
    auto* made = new FittedLabel(lines);
    made->setText(text);
    style(made, textStyle, colour, bold);
    return made;
}

// The text is escaped into rich text that may wrap. Empty stays empty, since converted markup
// would no longer count as "no tooltip".
QString plainToolTip(const QString& text) {
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// Qt reads a single "[*]" as the place of the modified mark and a doubled one as the literal
// characters.
QString plainTitle(const QString& text) {
    QString title = text;
    return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

// The widget is the timers' context and is also held by a guarded pointer, so nothing runs for one
// already deleted. A hidden widget is left alone.
void scrollIntoView(QWidget* widget) {
    QPointer<QWidget> target(widget);
    auto reveal = [target] {
        if (!target || !target->isVisible()) return;
        for (QWidget* above = target->parentWidget(); above; above = above->parentWidget()) {
            auto* area = qobject_cast<QScrollArea*>(above);
            if (!area) continue;
            // The scrolled content takes its new size from queued layout requests, each of which may queue the
            // next: settle them first.
            for (int round = 0; round < 4; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            area->ensureWidgetVisible(target, 0, 8);
            return;
        }
    };
    // Once the new text has its place, and again once a text that wraps has settled on its height.
    QTimer::singleShot(0, widget, reveal);
    QTimer::singleShot(kSettleMs, widget, reveal);
}

// --- FittedLabel ------------------------------------------------------------------------------------------------

FittedLabel::FittedLabel(int lines, QWidget* parent) : QLabel(parent), lines_(std::max(0, lines)) {
    setTextFormat(Qt::PlainText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred, QSizePolicy::Label);
    policy.setHeightForWidth(lines_ != 1);
    setSizePolicy(policy);
}

// Breaks the text into the lines drawn at `width`, the content width without margins. Empty text
// gives no lines and is not cut; no width gives no lines but counts as cut.
FittedLabel::Fit FittedLabel::fit(int width) const {
    Fit fit;
    QString whole = text();
    if (whole.isEmpty()) return fit;
    if (width <= 0) {
        fit.cut = true;
        return fit;
    }
    // The text layout breaks at line separators, not at line feeds. The pair goes first, or "\r\n"
    // would become two breaks.
    whole.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    whole.replace(QLatin1Char('\n'), QChar::LineSeparator);
    whole.replace(QLatin1Char('\r'), QChar::LineSeparator);
    const QFontMetrics metrics = fontMetrics();
    auto tidy = [](QString line) {
        line.remove(QChar::LineSeparator);
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        return line;
    };

    QTextLayout layout(whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a limit of 2, the second line is the last once one line is stored. With limit 0 no
        // line is ever the last.
        const bool last = lines_ > 0 && fit.lines.size() == lines_ - 1;
        const bool more = line.textStart() + line.textLength() < whole.size();
        if (last && more) {
            // Whatever is left goes on this line, cut at its width.
            QString rest = whole.mid(line.textStart());
            // Remaining breaks become spaces so the rest fits on one line: "a\nb" limited to one
            // line shows "a b", and is cut only if that is too wide.
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
            fit.cut = shown != rest;
            fit.lines << tidy(shown);
            break;
        }
        fit.lines << tidy(whole.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return fit;
}

// Counts at least one line, so an empty label keeps its height.
int FittedLabel::linesHeight(int count) const {
    const QMargins margins = contentsMargins();
    return std::max(1, count) * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

QString FittedLabel::shownText() const { return fit(contentsRect().width()).lines.join(QLatin1Char('\n')); }

bool FittedLabel::isCut() const { return fit(contentsRect().width()).cut; }

int FittedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    // The layout passes the full width, while fitting wants the width inside the margins.
    return linesHeight(static_cast<int>(fit(width - margins.left() - margins.right()).lines.size()));
}

// Measures the lines as written, without wrapping: three written lines with a limit of 2 ask for
// the widest of the three and a height of two. The extra pixel gives the measured text a little
// slack.
QSize FittedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    int natural = 0;
    int count = 0;
    for (const QString& line : text().split(QLatin1Char('\n'))) {
        natural = std::max(natural, fontMetrics().horizontalAdvance(line));
        ++count;
    }
    if (lines_ > 0) count = std::min(count, lines_);
    return QSize(natural + margins.left() + margins.right() + 1, linesHeight(count));
}

// Small enough for a layout to squeeze the label far below its text, which is then wrapped or cut.
QSize FittedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    const int ellipsis = fontMetrics().horizontalAdvance(QChar(0x2026));
    return QSize(3 * ellipsis + margins.left() + margins.right(), linesHeight(1));
}

// Replaces QLabel's own drawing, so frame, alignment and disabled look are handled here.
void FittedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect();
    const Fit shown = fit(area.width());
    const int lineHeight = fontMetrics().lineSpacing();
    const int height = static_cast<int>(shown.lines.size()) * lineHeight;
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    int top = area.top();
    // Two lines of 16 in a height of 60 start 14 down. The floor of 0 keeps the first lines in
    // view when the text is taller than the label.
    if (align & Qt::AlignVCenter) top += std::max(0, (area.height() - height) / 2);
    else if (align & Qt::AlignBottom) top += std::max(0, area.height() - height);
    for (const QString& line : shown.lines) {
        style()->drawItemText(&painter, QRect(area.left(), top, area.width(), lineHeight),
                              static_cast<int>((align & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), palette(),
                              isEnabled(), line, foregroundRole());
        top += lineHeight;
    }
}

// A tooltip set on the label takes precedence and goes to QLabel. Otherwise the whole text is
// offered only while part of it is not drawn, and any tooltip still open is hidden.
bool FittedLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (isCut()) QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTip(text()), this);
        else QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

QPushButton* smallButton(const QString& title) {
    auto* button = new QPushButton(title);
    QFont font = button->font();
    if (font.pointSizeF() > 0) font.setPointSizeF(std::max(6.0, font.pointSizeF() - 1));
    button->setFont(font);
    // A click leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The style sheet replaces any earlier one on the button. The colour goes in as its name, which
// carries no alpha.
void makeProminent(QPushButton* button, QColor tint) {
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 5px; "
                                         "padding: 3px 10px; } QPushButton:disabled { background: %2; color: #666; }")
                              .arg(tint.name(), tint.lighter(140).name()));
}

// The buttons have no parent until the caller adds the row to a widget's layout. Using `owner` as
// the connections' context ends them with it.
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

void clear(QVBoxLayout* box) {
    while (QLayoutItem* item = box->takeAt(0)) {
        // Deletion waits for the event loop, so a widget in the column may trigger this from its
        // own signal; the layout item can go at once.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

void PanelBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    // Translucent grey shows up on both light and dark windows.
    painter.fillPath(shape, QColor(128, 128, 128, 40));
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    // A plain line frame is drawn in the WindowText colour.
    palette.setColor(QPalette::WindowText, QColor(128, 128, 128, 90));
    line->setPalette(palette);
    return line;
}

// If three properties change in one turn, the first queues the call and the other two return at
// the flag. The queued call uses `this`, so this object must live as long as its owner.
void Redraw::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        owner_,
        [this] {
            // Cleared before the redraw, so a property that changes during it queues another one.
            scheduled_ = false;
            redraw_();
        },
        Qt::QueuedConnection);
}

}  // namespace harbinode::ViewKit
