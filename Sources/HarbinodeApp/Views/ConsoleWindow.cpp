/*
 * Wraps the scrolled console in a top-level window of fixed width. Size and position are worked
 * out only on the first showing, so later calls leave the window where the owner put it.
 */
#include "HarbinodeApp/Views/ConsoleWindow.hpp"

#include "HarbinodeApp/Views/TrayEntry.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace harbinode {

ConsoleWindow::ConsoleWindow(MenuBarModel& model, MenuBarView::Parts parts) : QWidget(nullptr, Qt::Window) {
    setWindowTitle(QStringLiteral("Harbinode"));
    setObjectName(QStringLiteral("HarbinodeConsoleWindow"));
    console_ = scrolledConsole(this, model, std::move(parts));
    // Long names and messages wrap or are cut inside it; the window never grows wider.
    setFixedWidth(kConsoleWidth);
    setMinimumHeight(200);
}

void ConsoleWindow::bringForward() {
    if (!placed_) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
        // The console's wished height is raised to at least kConsoleHeight, then capped at 80 less
        // than the area's. On the 768-high fallback the cap is 688, and a window that tall starts
        // (768 - 688) / 3 = 26 down.
        const int height = std::min(std::max(console_->sizeHint().height() + 4, kConsoleHeight), area.height() - 80);
        resize(kConsoleWidth, height);
        move(area.center().x() - kConsoleWidth / 2, area.top() + std::max(0, (area.height() - height) / 3));
        placed_ = true;
    }
    show();
    raise();
    activateWindow();
    console_->appeared();
}

}  // namespace harbinode
