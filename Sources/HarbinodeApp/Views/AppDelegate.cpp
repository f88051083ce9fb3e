/*
 * Starts the app's visible parts and background work in order, then decides where the console
 * opens. With a tray it is the tray entry's popup, otherwise a window made on first need. The tray
 * is checked anew at each request, so a host that comes or goes later changes the choice. Launch
 * steps that were not supplied are skipped, except for the model, which is required.
 */
#include "HarbinodeApp/Views/AppDelegate.hpp"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QtGlobal>

#include <stdexcept>

namespace harbinode {

AppDelegate::AppDelegate(Launch launch, MenuBarView::Parts console)
    : launch_(std::move(launch)), console_(std::move(console)) {
    if (!launch_.model) throw std::invalid_argument("The app needs its model.");
    if (!launch_.trayAvailable) launch_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
}

void AppDelegate::applicationDidFinishLaunching() {
    // A second call must do nothing: it would replace the tray entry and the panel and start the
    // background work twice.
    if (launched_) return;
    launched_ = true;
    // A tray app: closing the console must not end it, and it has no main window to list in the taskbar.
    QApplication::setQuitOnLastWindowClosed(false);
    if (launch_.setUpNotifications) launch_.setUpNotifications();
    if (launch_.startPhoneLinks) launch_.startPhoneLinks();
    MenuBarModel& model = launch_.model();
    tray_ = std::make_unique<TrayEntry>(model, console_);
    tray_->show();
    showIsland();
    trayAvailable();  // says so at once when there is none
    // Captures this and may run later, when the publishing step calls it, so the delegate has to
    // live until then.
    auto startLoop = [this] {
        if (launch_.watchAgentRequests) launch_.watchAgentRequests();
    };
    // Publishing is given the loop's start to run itself; without a publishing step the loop
    // starts at once.
    if (launch_.publishReceiptSignerKey) launch_.publishReceiptSignerKey(startLoop);
    else startLoop();
}

void AppDelegate::showIsland() {
    island_ = std::make_unique<IslandPanel>(launch_.model(), console_);
    // The answer tells the panel whether the console was opened elsewhere: false leaves the click
    // to the panel, true means the window has taken it.
    island_->setConsoleElsewhere([this] {
        if (trayAvailable()) return false;
        showConsoleWindow();
        return true;
    });
    island_->present();
}

bool AppDelegate::trayAvailable() {
    const bool available = launch_.trayAvailable();
    // The flag limits the message to once per run, although this is asked on every click.
    if (!available && !toldNoTray_) {
        toldNoTray_ = true;
        qInfo("Harbinode: no tray host was found, so a click on the panel opens the console in a window.");
    }
    return available;
}

void AppDelegate::showConsoleWindow() {
    // Made once and kept, so later requests bring the same window forward.
    if (!window_) window_ = std::make_unique<ConsoleWindow>(launch_.model(), console_);
    window_->bringForward();
}

void AppDelegate::showConsole() {
    // Before launch there is no tray entry to open, so the request is dropped.
    if (!launched_) return;
    if (trayAvailable()) {
        // A popup already showing is left where it is.
        if (!tray_->popup().isVisible()) tray_->popup().openNear(tray_->icon().geometry());
        return;
    }
    showConsoleWindow();
}

}  // namespace harbinode
