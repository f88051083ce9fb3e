/*
 * Shows one signed receipt with its outcome, text, first detail lines and signature state, plus
 * two buttons for its PDF. setReceipt() fills the labels and points the file watcher at the PDF
 * and its folder. Changes on disk then lead to refreshFile(), which shows the buttons only while
 * the PDF exists. The stored path links these parts: the buttons, the watcher and the check all
 * use it.
 */
#include "HarbinodeApp/Views/ReceiptView.hpp"

#include "HarbinodeApp/Views/ViewKit.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFileSystemWatcher>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <filesystem>

namespace harbinode {

namespace {

// Later lines are dropped without a mark: a receipt with six detail lines shows the first four.
constexpr int kDetailLinesShown = 4;

}  // namespace

// Stays hidden until setReceipt() brings a receipt. `files` is kept by reference and must outlive
// the view.
ReceiptView::ReceiptView(DesktopFiles& files, QWidget* parent)
    : QWidget(parent), files_(files), watcher_(new QFileSystemWatcher(this)) {
    using namespace ViewKit;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* head = new QHBoxLayout;
    head->addWidget(label(QStringLiteral("Last receipt"), TextStyle::caption, std::nullopt, true));
    head->addStretch(1);
    outcome_ = label(QString(), TextStyle::caption2, std::nullopt, true);
    head->addWidget(outcome_);
    column->addLayout(head);

    title_ = fitted(QString(), 0, TextStyle::caption, secondary());
    message_ = fitted(QString(), 0, TextStyle::caption2, secondary());
    column->addWidget(title_);
    column->addWidget(message_);
    detail_ = new QVBoxLayout;
    detail_->setSpacing(1);
    column->addLayout(detail_);

    auto* foot = new QHBoxLayout;
    sealIcon_ = new QLabel;
    sealIcon_->setTextFormat(Qt::PlainText);
    signature_ = fitted(QString(), 1, TextStyle::caption2, secondary());
    foot->addWidget(sealIcon_);
    foot->addWidget(signature_, 1);
    share_ = smallButton(QStringLiteral("Share PDF"));
    share_->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    reveal_ = smallButton(QStringLiteral("Show in Files"));
    foot->addWidget(share_);
    foot->addWidget(reveal_);
    column->addLayout(foot);

    // Reads the path when pressed, so this one connection serves each receipt set later.
    QObject::connect(share_, &QPushButton::clicked, this, [this] { files_.open(pdfPath_); });
    QObject::connect(reveal_, &QPushButton::clicked, this, [this] { files_.showInFiles(pdfPath_); });
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { refreshFile(); });
    QObject::connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this] { refreshFile(); });
    setVisible(false);
}

// Without a receipt the view is hidden and the old texts stay in the labels, unseen; the next
// receipt overwrites them.
void ReceiptView::setReceipt(const std::optional<SignedJobReceipt>& signedReceipt, const std::string& pdfPath) {
    using namespace ViewKit;
    setVisible(signedReceipt.has_value());
    // An empty path stands for no PDF: nothing is watched and both buttons are hidden.
    pdfPath_ = signedReceipt ? pdfPath : std::string();
    if (signedReceipt) {
        const JobReceipt& receipt = signedReceipt->receipt();
        outcome_->setText(receipt.succeeded() ? QStringLiteral("succeeded") : QStringLiteral("failed"));
        ViewKit::style(outcome_, TextStyle::caption2, receipt.succeeded() ? green() : orange(), true);
        // Turns seconds into the milliseconds Qt expects, so 2.5 becomes 2500. The time is shown
        // in the local time zone.
        const QDateTime finished = QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(unixSeconds(receipt.finishedAt()) * 1000.0));
        title_->setText(qs(receipt.title()) + QStringLiteral(" \u00B7 ") +
                        QLocale().toString(finished.time(), QLocale::ShortFormat));
        message_->setText(qs(receipt.message()));

        // takeAt() removes the item from the layout but leaves its widget a child of this view, so
        // both have to be deleted or the old lines would stay on screen.
        while (QLayoutItem* item = detail_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const auto& detail = receipt.detail();
        for (std::size_t i = 0; i < detail.size() && i < kDetailLinesShown; ++i) {
            FittedLabel* line = fitted(qs(detail[i]), 1, TextStyle::caption2);
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            // The floor keeps the size positive, as pointSizeF() gives -1 for a font that was
            // sized in pixels.
            mono.setPointSizeF(std::max(6.0, line->font().pointSizeF()));
            line->setFont(mono);
            detail_->addWidget(line);
        }

        // The receipt's text is shown whether or not the signature holds, so this icon and line
        // are what tell a changed receipt apart.
        const bool valid = signedReceipt->isValid();
        sealIcon_->setPixmap(style()
                                 ->standardIcon(valid ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning)
                                 .pixmap(12, 12));
        signature_->setText(valid ? QStringLiteral("Signed ") + qs(signedReceipt->signerFingerprint())
                                  : QStringLiteral("Changed after signing. Don't trust this receipt."));
    }

    // Watch the folder too: a PDF written later, or one deleted and written again, is seen either way.
    if (!watcher_->files().isEmpty()) watcher_->removePaths(watcher_->files());
    // Drops the last receipt's folder, so changes there no longer call refreshFile(). The empty
    // check is there because Qt logs a warning when asked to remove an empty list.
    if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
    if (!pdfPath_.empty()) {
        const std::string folder = std::filesystem::path(pdfPath_).parent_path().string();
        // Qt can watch only paths that exist. The folder watch is what notices a PDF that is not
        // written yet.
        if (std::filesystem::is_directory(folder)) watcher_->addPath(qs(folder));
        if (std::filesystem::exists(pdfPath_)) watcher_->addPath(qs(pdfPath_));
    }
    // Setting watches emits no signal, so the buttons need this first check.
    refreshFile();
}

// Called after each new receipt and each watcher signal. The check takes an error code, so a path
// that cannot be examined counts as missing instead of throwing.
void ReceiptView::refreshFile() {
    std::error_code error;
    const bool exists = !pdfPath_.empty() && std::filesystem::exists(pdfPath_, error);
    share_->setVisible(exists);
    reveal_->setVisible(exists);
    // Qt stops watching a file once it is deleted or replaced. When the folder reports it back, it
    // is added again here so that later changes to it are seen.
    if (exists && !watcher_->files().contains(ViewKit::qs(pdfPath_))) watcher_->addPath(ViewKit::qs(pdfPath_));
}

QString ReceiptView::outcome() const { return outcome_->text(); }
QString ReceiptView::titleLine() const { return title_->text(); }
QString ReceiptView::message() const { return message_->text(); }
QString ReceiptView::signature() const { return signature_->text(); }

// Returns the lines on screen, so never more than the limit above, even when the receipt holds
// more.
QStringList ReceiptView::detailLines() const {
    QStringList lines;
    for (int i = 0; i < detail_->count(); ++i)
        if (auto* line = qobject_cast<QLabel*>(detail_->itemAt(i)->widget())) lines << line->text();
    return lines;
}

}  // namespace harbinode
