#include "HarbinodeApp/Views/AppDelegate.hpp"

#include <QApplication>

#include <stdexcept>

namespace harbinode {

AppDelegate::AppDelegate(Launch launch, MenuBarView::Parts console)
    : launch_(std::move(launch)), console_(std::move(console)) {
    if (!launch_.model) throw std::invalid_argument("The app needs its model.");
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    // A tray app: closing the console must not end it, and it has no main window to list in the taskbar.
    QApplication::setQuitOnLastWindowClosed(false);
    if (launch_.setUpNotifications) launch_.setUpNotifications();
    if (launch_.startPhoneLinks) launch_.startPhoneLinks();
    MenuBarModel& model = launch_.model();
    if (launch_.publishReceiptSignerKey) launch_.publishReceiptSignerKey();
    if (launch_.watchAgentRequests) launch_.watchAgentRequests();
    tray_ = std::make_unique<TrayEntry>(model, console_);
    tray_->show();
    showIsland();
}

void AppDelegate::showIsland() {
    island_ = std::make_unique<IslandPanel>(launch_.model(), console_);
    island_->present();
}

}  // namespace harbinode
