#pragma once
// The one-line request box: typed (or dictated by the desktop's own input method) requests go to the model's
// ask. "Go" is off for a blank field, a waiting proposal or an action being sent. Return sends whatever the
// field holds, blank included, except while a proposal waits or an action is being sent: then it does nothing,
// so a proposal the owner has not answered is never replaced by a new one unseen.
#include "HarbinodeApp/Model/MenuBarModel.hpp"
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace harbinode {

class AskField : public QWidget {
public:
    explicit AskField(MenuBarModel& model, QWidget* parent = nullptr);

    // Hands the text, untrimmed, to the model and empties the field at once.
    void send();
    void redraw();

    QLineEdit* field() const { return field_; }
    QPushButton* goButton() const { return go_; }
    QLabel* noteLabel() const { return note_; }

    // True when only horizontal white space (spaces, tabs, other space separators; not line breaks) is left.
    static bool isBlank(const QString& text);

private:
    bool busy() const;

    MenuBarModel& model_;
    QLineEdit* field_;
    QPushButton* go_;
    QLabel* note_;
    ViewKit::Redraw redraw_;
};

}  // namespace harbinode
