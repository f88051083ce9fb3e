#pragma once
// The one proposal waiting for the owner, with its two answers. The buttons follow the model: while an approved
// action is being sent, approve reads "Sending…" and neither answers.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QFrame>

#include <functional>

class QLabel;
class QPushButton;

namespace harbinode {

// What the card's buttons do; the app passes the model's approve (owner asked who they are) and decline.
struct ApprovalAnswers {
    std::function<void()> approve;
    std::function<void()> decline;
};

class ApprovalCard : public QFrame {
public:
    ApprovalCard(MenuBarModel& model, ApprovalAnswers answers, QWidget* parent = nullptr);

    // Shows the model's pending action, or hides the card when there is none.
    void redraw();

    QPushButton* approveButton() const { return approve_; }
    QPushButton* declineButton() const { return decline_; }
    QString title() const;
    QString summary() const;
    ViewKit::FittedLabel* titleLabel() const { return title_; }
    ViewKit::FittedLabel* summaryLabel() const { return summary_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MenuBarModel& model_;
    ApprovalAnswers answers_;
    ViewKit::FittedLabel* title_;
    ViewKit::FittedLabel* summary_;
    QPushButton* approve_;
    QPushButton* decline_;
};

}  // namespace harbinode
