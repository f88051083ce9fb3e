#pragma once
// Starts the app's services once, in a fixed order: the app keeps running with no window and no taskbar entry;
// notices are ready before anything can post one; the phone links start; the model is made; the tray entry and
// the panel show; then the receipt signer's key is published, in the background since the keyring may first ask
// the owner something, and only then does the agent-request loop start, so no request surfaces before the key is
// out. No step waits for slow work and none stops the launch when it fails.
//
// Where no tray shows the app's icon (checked at each click), the collapsed panel opens the console as an
// ordinary window that takes the keyboard.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/ConsoleWindow.hpp"
#include "HarbinodeApp/Views/IslandPanel.hpp"
#include "HarbinodeApp/Views/MenuBarView.hpp"
#include "HarbinodeApp/Views/TrayEntry.hpp"

#include <functional>
#include <memory>

namespace harbinode {

class AppDelegate {
public:
    struct Launch {
        std::function<void()> setUpNotifications;
        std::function<void()> startPhoneLinks;
        std::function<MenuBarModel&()> model;  // required; made on its first call
        // Publishes the key and then calls its argument on the main thread, whatever came of it.
        std::function<void(std::function<void()>)> publishReceiptSignerKey;
        std::function<void()> watchAgentRequests;
        // Whether the desktop has a tray that shows icons; the system's answer when absent.
        std::function<bool()> trayAvailable;
    };

    AppDelegate(Launch launch, MenuBarView::Parts console);

    // Runs the launch sequence; a second call does nothing.
    void applicationDidFinishLaunching();
    // Brings the console forward as a click would: the tray's console, or the console window where no tray is.
    void showConsole();

    IslandPanel* island() const { return island_.get(); }
    TrayEntry* tray() const { return tray_.get(); }
    // Made the first time it is needed.
    ConsoleWindow* consoleWindow() const { return window_.get(); }

private:
    void showIsland();
    bool trayAvailable();
    void showConsoleWindow();

    Launch launch_;
    MenuBarView::Parts console_;
    bool launched_ = false;
    bool toldNoTray_ = false;
    std::unique_ptr<TrayEntry> tray_;
    std::unique_ptr<IslandPanel> island_;
    std::unique_ptr<ConsoleWindow> window_;
};

}  // namespace harbinode
