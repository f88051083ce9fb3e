/*
 * Paints the mark into a transparent pixmap of the size asked for, disc first and arrows over it,
 * and bundles several such pixmaps into one icon. The arrows are laid out as fractions of the
 * size, so they keep their proportions.
 */
#include "HarbinodeApp/Views/AppIcon.hpp"

#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QPainter>
#include <QPainterPath>

namespace harbinode::AppIcon {

namespace {

void arrow(QPainter& painter, qreal size, qreal y, bool pointsLeft) {
    const qreal left = size * 0.27, right = size * 0.73, head = size * 0.12;
    painter.drawLine(QPointF(left, y), QPointF(right, y));
    const qreal tip = pointsLeft ? left : right;
    const qreal back = pointsLeft ? tip + head : tip - head;
    painter.drawLine(QPointF(tip, y), QPointF(back, y - head));
    painter.drawLine(QPointF(tip, y), QPointF(back, y + head));
}

}  // namespace

QPixmap pixmap(int size, QColor fill, QColor arrows) {
    QPixmap image(size, size);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    // The stroke is a twelfth of the size but never under one pixel: 48 gives 4, while 8 would
    // give 0.67 and is raised to 1.
    QPen pen(arrows, std::max(1.0, size / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    arrow(painter, size, size * 0.38, true);
    arrow(painter, size, size * 0.62, false);
    return image;
}

QIcon trayIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(pixmap(size, ViewKit::amber(), Qt::black));
    return icon;
}

}  // namespace harbinode::AppIcon
