#pragma once
// One machine in the console: a coloured dot, its name over a status line of at most two lines, and a short
// trailing text ("sends jobs", a role, "checking…").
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

private:
    QLabel* name_;
    QLabel* detail_;
    QLabel* trailing_;
};

}  // namespace harbinode
