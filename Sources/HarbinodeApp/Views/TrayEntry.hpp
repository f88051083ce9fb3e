#pragma once
// The app's entry in the desktop's tray: the icon labelled "Harbinode"; activating it opens the console in a
// frameless popup beside the icon, and activating it again closes it. Without a tray the entry waits for one
// (the panel still shows the app).
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/MenuBarView.hpp"

#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QWidget>

namespace harbinode {

// 340 points of content and a 14-point margin on either side: the width of every window that shows the console.
inline constexpr int kConsoleWidth = 340 + 2 * 14;
inline constexpr int kConsoleHeight = 560;

// Fills `window` with a console in a vertical scroll area and returns the console.
MenuBarView* scrolledConsole(QWidget* window, MenuBarModel& model, MenuBarView::Parts parts);

// The console in a popup window: closes on a click elsewhere, like a menu, and has no taskbar entry.
class ConsolePopup : public QWidget {
public:
    ConsolePopup(MenuBarModel& model, MenuBarView::Parts parts);
    MenuBarView* console() const { return console_; }
    // Opens next to `anchor` (the tray icon's rectangle, or an empty one for the pointer's place).
    void openNear(const QRect& anchor);
    // Whether it closed in the last instant: the click that closed it may be the tray's own click.
    bool justClosed() const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    MenuBarView* console_;
    QElapsedTimer closed_;
};

class TrayEntry {
public:
    TrayEntry(MenuBarModel& model, MenuBarView::Parts parts);

    void show();
    // What a click on the icon does.
    void toggle();

    QSystemTrayIcon& icon() { return icon_; }
    ConsolePopup& popup() { return popup_; }

private:
    ConsolePopup popup_;
    QSystemTrayIcon icon_;
};

}  // namespace harbinode
