/*
 * Switches a frameless window between two fixed sizes and, under X11, keeps asking for its place
 * on every desktop. A click on the line normally leads to toggle, which makes the console on first
 * use, and then to place, which sets size and position and ends in shape. present runs place and
 * writes the X11 properties before the window is mapped, then starts a timer that repeats the
 * request once a window manager has taken the window, or gives up after a set number of checks.
 */
#include "HarbinodeApp/Views/IslandPanel.hpp"

#include "HarbinodeApp/Views/AppIcon.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"
#include "HarbinodePlatform/Desktop/DesktopWindows.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace harbinode {

IslandPanel::IslandPanel(MenuBarModel& model, MenuBarView::Parts console)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      model_(model),
      parts_(std::move(console)),
      redraw_(this, [this] { redraw(); }) {
    using namespace ViewKit;
    setWindowTitle(QStringLiteral("Harbinode"));
    setObjectName(QStringLiteral("HarbinodePanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // White content on the dark glass, whatever the desktop's colours.
    QPalette dark = palette();
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Window, QColor(0, 0, 0, 0));
    dark.setColor(QPalette::Base, QColor(40, 40, 40));
    dark.setColor(QPalette::Button, QColor(60, 60, 60));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    // Setting a role without naming a group fills the disabled group too, so these greys have to
    // come after the colours above or they would be overwritten.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(110, 110, 110));
    dark.setColor(QPalette::Disabled, QPalette::Button, QColor(45, 45, 45));
    setPalette(dark);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    line_ = new QWidget;
    line_->setFixedHeight(kCollapsedHeight);
    line_->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(line_);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(10);
    auto* badge = new QLabel;
    badge->setTextFormat(Qt::PlainText);
    badge->setPixmap(AppIcon::pixmap(16, amber(), Qt::black));
    row->addWidget(badge);
    status_ = fitted(QString(), 1, TextStyle::body, Qt::white, true);
    row->addWidget(status_, 1);
    chevron_ = label(QString(), TextStyle::caption, Qt::white);
    row->addWidget(chevron_);
    stack->addWidget(line_);

    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setVisible(false);
    stack->addWidget(scroll_, 1);

    setFixedSize(kWidth, kCollapsedHeight);
    // Until the window manager has taken the panel, its wishes are asked for again now and then.
    managedWatch_.setInterval(kManagedPollMs);
    QObject::connect(&managedWatch_, &QTimer::timeout, this, [this] { askAgainOnceManaged(); });
    redraw_.watch(model_.progress);
    redraw_.watch(model_.pending);
    redraw_.watch(model_.receipts);
    redraw_.watch(model_.nodes);
    redraw_.watch(model_.loaded);
    redraw();
}

QRect IslandPanel::frameFor(const QRect& screen, bool expanded) {
    // On a 1920 by 1080 screen at (0, 0) the centre is 960, so the panel starts at x 780 and y 6
    // and reaches down to 46 collapsed or 476 expanded. Adding the screen's own x and y keeps this
    // right on a second screen that starts elsewhere.
    const int centre = screen.x() + screen.width() / 2;
    return QRect(centre - kWidth / 2, screen.y() + kGap, kWidth, expanded ? kExpandedHeight : kCollapsedHeight);
}

void IslandPanel::place() {
    // The screen the panel is on, else the primary one; with none it stays where it is.
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect frame = frameFor(screen->geometry(), expanded_);
    setFixedSize(frame.size());
    move(frame.topLeft());
    // The outline is cut from size(), so this has to follow the resize; a mask left over from the
    // collapsed line would hide the expanded console.
    shape();
}

void IslandPanel::shape() {
    // Without a compositor the see-through corners would be drawn opaque: the window is cut to its outline.
    const bool compositing = onX11() && DesktopWindows::compositorRunning();
    // The compositor is asked about only under X11, so any other platform takes the mask branch.
    // As this runs at each placing, a mask set earlier is removed once a compositor is found.
    if (compositing) {
        clearMask();
        return;
    }
    QPainterPath outline;
    outline.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size())), kCornerRadius, kCornerRadius);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

bool IslandPanel::onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

void IslandPanel::present() {
    place();
    if (onX11()) {
        // Written on the window before it is first mapped, so a window manager sees them as it takes it.
        DesktopWindows::prepareForEveryDesktop(static_cast<std::uint32_t>(winId()));
    }
    show();
    if (onX11()) {
        DesktopWindows::keepOnEveryDesktop(static_cast<std::uint32_t>(winId()));
        // The count starts over here, so each call gets its own 50 checks at 200 ms, about ten
        // seconds in all.
        managedChecks_ = 0;
        managedWatch_.start();
    }
}

void IslandPanel::askAgainOnceManaged() {
    const auto window = static_cast<std::uint32_t>(winId());
    // A window manager drops requests about a window it has not taken yet, so they are sent again once it has.
    if (DesktopWindows::isManaged(window)) {
        DesktopWindows::keepOnEveryDesktop(window);
        managedWatch_.stop();
        return;
    }
    // Without a window manager the properties written before the first map are all there is.
    if (++managedChecks_ >= kManagedPolls) managedWatch_.stop();
}

void IslandPanel::setConsoleElsewhere(std::function<bool()> open) { consoleElsewhere_ = std::move(open); }

void IslandPanel::toggle() {
    expanded_ = !expanded_;
    if (expanded_ && !console_) {
        // The console is made at the first expansion, and the scroll area then owns it, so
        // collapsing hides it without destroying it or what was typed in it.
        console_ = new MenuBarView(model_, parts_);
        console_->setAutoFillBackground(false);
        scroll_->setWidget(console_);
    }
    scroll_->setVisible(expanded_);
    place();
    redraw();
    if (expanded_) console_->appeared();
}

QString IslandPanel::status() const { return status_->text(); }

void IslandPanel::redraw() {
    status_->setText(ViewKit::qs(StatusTexts::islandStatus(model_)));
    // The chevron follows expanded_, which is no watched model value, so toggle has to call redraw
    // itself.
    chevron_->setText(expanded_ ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"));
}

void IslandPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
    painter.fillPath(shape, QColor::fromRgbF(0, 0, 0, 0.92f));
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.12f), 1));
    painter.drawPath(shape);
}

void IslandPanel::mousePressEvent(QMouseEvent* event) {
    // The line leaves presses unhandled, so they pass up to the panel with the position in its
    // coordinates, the same ones geometry() uses.
    if (event->button() == Qt::LeftButton && line_->geometry().contains(event->position().toPoint())) {
        // The order of these tests matters: an expanded panel collapses without asking, an absent
        // callback is passed over, and one that answers false falls through to toggle.
        if (!expanded_ && consoleElsewhere_ && consoleElsewhere_()) return;
        toggle();
        return;
    }
    QWidget::mousePressEvent(event);
}

void IslandPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loading hangs on the show event, so it starts even if the console is never opened.
    model_.load();
}

}  // namespace harbinode
