#pragma once
// The small dark panel at the top of the screen: one 40-point line with the app's status; a click expands it
// downward to the whole console and another collapses it. Its top edge stays 6 points below the screen's top,
// centred; it is frameless, above other windows, on every desktop, out of the taskbar, and never takes the
// focus from the window the owner is typing in.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/MenuBarView.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QRect>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;

namespace harbinode {

class IslandPanel : public QWidget {
public:
    static constexpr int kWidth = 360;
    static constexpr int kCollapsedHeight = 40;
    static constexpr int kExpandedHeight = 470;
    static constexpr int kGap = 6;
    static constexpr qreal kCornerRadius = 20;

    IslandPanel(MenuBarModel& model, MenuBarView::Parts console);

    // Where the panel goes on a screen with that geometry.
    static QRect frameFor(const QRect& screen, bool expanded);

    // Places the panel on the primary screen and shows it without activating anything.
    void present();
    // Flips between the line and the console, keeping the top edge.
    void toggle();
    // When set, a click on the collapsed line asks it first: true means it opened the console somewhere else (a
    // window that takes typing, where there is no tray), and the panel stays collapsed.
    void setConsoleElsewhere(std::function<bool()> open);
    ViewKit::FittedLabel* statusLabel() const { return status_; }
    bool expanded() const { return expanded_; }
    QString status() const;
    MenuBarView* console() const { return console_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    static constexpr int kManagedPollMs = 200;
    static constexpr int kManagedPolls = 50;

    static bool onX11();
    void place();
    void shape();
    void askAgainOnceManaged();
    void redraw();

    MenuBarModel& model_;
    MenuBarView::Parts parts_;
    bool expanded_ = false;
    QWidget* line_;
    ViewKit::FittedLabel* status_;
    QLabel* chevron_;
    QScrollArea* scroll_;
    MenuBarView* console_ = nullptr;
    std::function<bool()> consoleElsewhere_;
    QTimer managedWatch_;
    int managedChecks_ = 0;
    ViewKit::Redraw redraw_;
};

}  // namespace harbinode
