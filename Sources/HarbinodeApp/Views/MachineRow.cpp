/*
 * Lays out one row: a painted dot, a column with the name over the detail, and a trailing label.
 * Only the name and the dot's colour are given at construction; the other two texts start empty,
 * and the row's owner fills them through the setters. The row holds no link to the model, so it
 * never updates by itself.
 */
#include "HarbinodeApp/Views/MachineRow.hpp"

#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace harbinode {

namespace {

class Dot : public QWidget {
public:
    // The height follows from the drawing: the circle is 9 across and starts 5 down, and 5 + 9 =
    // 14, so a lower widget would cut it off.
    explicit Dot(QColor colour) : colour_(colour) { setFixedSize(9, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(QRectF(0, 5, 9, 9));  // 5 points down, level with the name
    }

private:
    QColor colour_;
};

}  // namespace

MachineRow::MachineRow(const QString& name, QColor dot, QWidget* parent) : QWidget(parent) {
    using namespace ViewKit;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new Dot(dot), 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    name_ = fitted(name, 1, TextStyle::subheadline, std::nullopt, true);
    detail_ = fitted(QString(), 2, TextStyle::caption, secondary());
    column->addWidget(name_);
    column->addWidget(detail_);
    row->addLayout(column, 1);

    trailing_ = label(QString(), TextStyle::caption, secondary());
    row->addWidget(trailing_, 0, Qt::AlignTop);
}

void MachineRow::setDetail(const QString& detail) { detail_->setText(detail); }
void MachineRow::setTrailing(const QString& trailing) { trailing_->setText(trailing); }
QString MachineRow::name() const { return name_->text(); }
QString MachineRow::detail() const { return detail_->text(); }
QString MachineRow::trailing() const { return trailing_->text(); }

}  // namespace harbinode
