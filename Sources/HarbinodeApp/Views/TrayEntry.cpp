#include "HarbinodeApp/Views/TrayEntry.hpp"

#include "HarbinodeApp/Views/AppIcon.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

namespace harbinode {

namespace {

constexpr int kReopenGuardMs = 250;

}  // namespace

MenuBarView* scrolledConsole(QWidget* window, MenuBarModel& model, MenuBarView::Parts parts) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* console = new MenuBarView(model, std::move(parts));
    scroll->setWidget(console);
    layout->addWidget(scroll);
    return console;
}

ConsolePopup::ConsolePopup(MenuBarModel& model, MenuBarView::Parts parts) : QWidget(nullptr, Qt::Popup) {
    setWindowTitle(QStringLiteral("Harbinode"));
    setObjectName(QStringLiteral("HarbinodeConsole"));
    console_ = scrolledConsole(this, model, std::move(parts));
}

void ConsolePopup::openNear(const QRect& anchor) {
    const QPoint point = anchor.isValid() ? anchor.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const int width = kConsoleWidth;
    // Room for a few nodes and the pairing panels before it scrolls; the model fills in after it opens.
    const int height = std::min(std::max(console_->sizeHint().height() + 4, kConsoleHeight), area.height() - 16);
    resize(width, height);
    // Below an icon in the top half of the screen, above one in the bottom half; kept on the screen.
    int x = point.x() - width / 2;
    int y = point.y() < area.center().y() ? (anchor.isValid() ? anchor.bottom() : point.y()) + 4
                                          : (anchor.isValid() ? anchor.top() : point.y()) - height - 4;
    x = std::clamp(x, area.left() + 4, std::max(area.left() + 4, area.right() - width - 4));
    y = std::clamp(y, area.top() + 4, std::max(area.top() + 4, area.bottom() - height - 4));
    move(x, y);
    show();
    console_->appeared();
}

bool ConsolePopup::justClosed() const { return closed_.isValid() && closed_.elapsed() < kReopenGuardMs; }

void ConsolePopup::hideEvent(QHideEvent* event) {
    closed_.start();
    QWidget::hideEvent(event);
}

TrayEntry::TrayEntry(MenuBarModel& model, MenuBarView::Parts parts) : popup_(model, std::move(parts)) {
    icon_.setIcon(AppIcon::trayIcon());
    icon_.setToolTip(QStringLiteral("Harbinode"));
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &popup_, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) toggle();
    });
}

void TrayEntry::show() { icon_.show(); }

void TrayEntry::toggle() {
    if (popup_.isVisible()) {
        popup_.hide();
        return;
    }
    // A click on the icon while the popup is open first closes it as a click outside; that is the close.
    if (popup_.justClosed()) return;
    popup_.openNear(icon_.geometry());
}

}  // namespace harbinode
