#pragma once
// The app's mark, drawn here: a filled circle with one arrow to the left over one to the right (work going out
// and coming back). Stands in for the tray symbol and the panel's badge.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace harbinode::AppIcon {

QPixmap pixmap(int size, QColor fill, QColor arrows);
// The tray's icon, in the sizes trays ask for.
QIcon trayIcon();

}  // namespace harbinode::AppIcon
