#pragma once
// The newest signed receipt: outcome, title and time, message, the first four detail lines, whether the signature
// still holds, and, only while its PDF is on disk, "Share PDF" and "Show in Files". The file is asked for at
// every redraw and watched, so the buttons go when the PDF goes.
#include "HarbinodeApp/Views/ViewKit.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Desktop/DesktopFiles.hpp"

#include <QWidget>

#include <optional>
#include <string>

class QFileSystemWatcher;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harbinode {

class ReceiptView : public QWidget {
public:
    ReceiptView(DesktopFiles& files, QWidget* parent = nullptr);

    // Shows the receipt with the location of its PDF (the view hides itself for none).
    void setReceipt(const std::optional<SignedJobReceipt>& receipt, const std::string& pdfPath);
    // Asks again whether the PDF exists.
    void refreshFile();

    QString outcome() const;
    QString titleLine() const;
    QString message() const;
    QStringList detailLines() const;
    QString signature() const;
    ViewKit::FittedLabel* titleLabel() const { return title_; }
    ViewKit::FittedLabel* messageLabel() const { return message_; }
    ViewKit::FittedLabel* signatureLabel() const { return signature_; }
    QPushButton* shareButton() const { return share_; }
    QPushButton* showButton() const { return reveal_; }

private:
    DesktopFiles& files_;
    std::string pdfPath_;
    QLabel* outcome_;
    ViewKit::FittedLabel* title_;
    ViewKit::FittedLabel* message_;
    QVBoxLayout* detail_;
    QLabel* sealIcon_;
    ViewKit::FittedLabel* signature_;
    QPushButton* share_;
    QPushButton* reveal_;
    QFileSystemWatcher* watcher_;
};

}  // namespace harbinode
