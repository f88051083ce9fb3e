/*
 * Runs a modal folder dialog that starts in the home folder and returns the absolute path picked,
 * or nothing.
 */
#include "HarbinodeApp/Views/QtFolderChooser.hpp"

#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QDir>
#include <QFileDialog>

namespace harbinode {

std::optional<std::string> QtFolderChooser::chooseFolder(const std::string& message) {
    QFileDialog dialog(nullptr, ViewKit::plainTitle(ViewKit::qs(message)), QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.raise();
    dialog.activateWindow();
    // Cancelling and accepting with an empty selection both give nothing, so front() below has an
    // entry to read.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return QDir(dialog.selectedFiles().front()).absolutePath().toStdString();
}

}  // namespace harbinode
