#pragma once
// The small dark panel at the top of the screen: one 40-point line with the app's status; a click expands it
// downward to the whole console and another collapses it. Its top edge stays 6 points below the screen's top,
// centred; it is frameless, above other windows, on every desktop, out of the taskbar, and never takes the
// focus from the window the owner is typing in.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/MenuBarView.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QRect>
#include <QWidget>

class QLabel;
class QScrollArea;

namespace harbinode {

class IslandPanel : public QWidget {
public:
    static constexpr int kWidth = 360;
    static constexpr int kCollapsedHeight = 40;
    static constexpr int kExpandedHeight = 470;
    static constexpr int kGap = 6;

    IslandPanel(MenuBarModel& model, MenuBarView::Parts console);

    // Where the panel goes on a screen with that geometry.
    static QRect frameFor(const QRect& screen, bool expanded);

    // Places the panel on the primary screen and shows it without activating anything.
    void present();
    // Flips between the line and the console, keeping the top edge.
    void toggle();
    bool expanded() const { return expanded_; }
    QString status() const;
    MenuBarView* console() const { return console_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void place();
    void redraw();

    MenuBarModel& model_;
    MenuBarView::Parts parts_;
    bool expanded_ = false;
    QWidget* line_;
    QLabel* status_;
    QLabel* chevron_;
    QScrollArea* scroll_;
    MenuBarView* console_ = nullptr;
    ViewKit::Redraw redraw_;
};

}  // namespace harbinode
