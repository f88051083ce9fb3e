#pragma once
// Starts the app's services once, in a fixed order: the app keeps running with no window and no taskbar entry;
// notices are ready before anything can post one; the phone links start; the model is made; the receipt
// signer's key is published before the agent-request loop can surface a request; then the panel shows. No
// step waits for slow work and none stops the launch when it fails.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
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
        std::function<void()> publishReceiptSignerKey;
        std::function<void()> watchAgentRequests;
    };

    AppDelegate(Launch launch, MenuBarView::Parts console);

    // Runs the launch sequence; a second call does nothing.
    void applicationDidFinishLaunching();

    IslandPanel* island() const { return island_.get(); }
    TrayEntry* tray() const { return tray_.get(); }

private:
    void showIsland();

    Launch launch_;
    MenuBarView::Parts console_;
    bool launched_ = false;
    std::unique_ptr<TrayEntry> tray_;
    std::unique_ptr<IslandPanel> island_;
};

}  // namespace harbinode
