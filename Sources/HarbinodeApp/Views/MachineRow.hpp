#pragma once
// One machine in the console: a coloured dot, its name over a status line of at most two lines, and a short
// trailing text ("sends jobs", a role, "checking…"). A long name is cut to one line and the status to two.
#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;

namespace harbinode {

class MachineRow : public QWidget {
public:
    MachineRow(const QString& name, QColor dot, QWidget* parent = nullptr);

    void setDetail(const QString& detail);
    void setTrailing(const QString& trailing);

    QString name() const;
    QString detail() const;
    QString trailing() const;
    ViewKit::FittedLabel* nameLabel() const { return name_; }
    ViewKit::FittedLabel* detailLabel() const { return detail_; }

private:
    ViewKit::FittedLabel* name_;
    ViewKit::FittedLabel* detail_;
    QLabel* trailing_;
};

}  // namespace harbinode
