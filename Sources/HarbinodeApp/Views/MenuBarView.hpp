#pragma once
// The owner's console: this machine and the paired nodes with a status line each and their actions, the proposal
// waiting for approval, the progress line, the newest receipt, the ask field, the pairing sections and Quit; under
// the header, which stored files could not be read and were set aside.
// It keeps no state of its own: it reads the model, redraws when what it read changes, and every control calls
// one model operation. The tray's window and the expanded panel each show one.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/ApprovalCard.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"
#include "HarbinodePlatform/Desktop/DesktopFiles.hpp"

#include <QWidget>

#include <functional>
#include <map>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harbinode {

class AskField;
class MachineRow;
class ReceiptView;

class MenuBarView : public QWidget {
public:
    struct Parts {
        ApprovalAnswers answers;
        DesktopFiles* files = nullptr;  // required
        // The pairing sections, made once per view; absent ones are left out.
        std::function<QWidget*()> pairingSection;
        std::function<QWidget*()> phoneSection;
        std::function<void()> quit;
        std::function<Timestamp()> now = nowTimestamp;
    };

    MenuBarView(MenuBarModel& model, Parts parts, QWidget* parent = nullptr);

    // Starts the model's load; the view shows what the model holds meanwhile.
    void appeared();
    void redraw();

    // What is on screen, for the owner's tests.
    QString countText() const;
    MachineRow* thisNodeRow() const { return thisNode_; }
    MachineRow* rowFor(const std::string& nodeID) const;
    QPushButton* buttonFor(const std::string& nodeID, const QString& title) const;
    ApprovalCard* approvalCard() const { return card_; }
    QLabel* progressLabel() const { return progress_; }
    // Stored files that were set aside as unreadable.
    QLabel* fileProblemLabel() const { return fileProblem_; }
    ReceiptView* receiptView() const { return receipt_; }
    AskField* askField() const { return ask_; }
    QPushButton* bestNodeButton() const { return best_; }

private:
    struct Block {
        QWidget* widget;
        MachineRow* row;
        std::map<QString, QPushButton*> buttons;
    };
    void rebuildBlocks();

    MenuBarModel& model_;
    Parts parts_;
    QLabel* count_;
    QLabel* fileProblem_;
    MachineRow* thisNode_;
    QVBoxLayout* blocks_;
    std::vector<Node> shownNodes_;
    std::map<std::string, Block> blockByID_;
    ApprovalCard* card_;
    QLabel* progress_;
    QWidget* receiptDivider_;
    ReceiptView* receipt_;
    AskField* ask_;
    QPushButton* best_;
    ViewKit::Redraw redraw_;
};

}  // namespace harbinode
