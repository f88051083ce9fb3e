#pragma once
// The console as an ordinary window, for desktops whose tray shows no icons: there the panel opens it, and unlike
// the panel it takes the keyboard, so the owner can type a request or a pairing code. Titled "Harbinode", as wide
// as the tray's console; closing it only hides it.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/MenuBarView.hpp"

#include <QWidget>

namespace harbinode {

class ConsoleWindow : public QWidget {
public:
    ConsoleWindow(MenuBarModel& model, MenuBarView::Parts parts);

    // Shows the window (placed on the primary screen the first time), raises it, asks for the keyboard and starts
    // the model's load.
    void bringForward();
    MenuBarView* console() const { return console_; }

private:
    MenuBarView* console_;
    bool placed_ = false;
};

}  // namespace harbinode
