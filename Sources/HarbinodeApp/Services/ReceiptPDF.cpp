/*
 * Draws a signed receipt onto one Letter page in memory, adds the signature data to the PDF's
 * document information and saves the result with a JSON copy. write() drives it: renderPDF() sets
 * up the writer and painter, and drawPage() places the content from top to bottom, moving y down
 * by the height each block reports. Page measures and draws text on the same device, so measured
 * sizes match what is printed. The PDF is finished in memory before either file is written.
 */
#include "HarbinodeApp/Services/ReceiptPDF.hpp"

#include "HarbinodePlatform/Desktop/PdfInformation.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <QBuffer>
#include <QDateTime>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextLayout>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace harbinode::ReceiptPDF {

namespace {

// Lengths are in points, which works because renderPDF() sets the writer to 72 units per inch. The
// content width comes to 612 - 2 * 48 = 516.
constexpr qreal kPageWidth = 612;
constexpr qreal kPageHeight = 792;
constexpr qreal kMargin = 48;
constexpr qreal kContentWidth = kPageWidth - 2 * kMargin;
constexpr qreal kItemSpacing = 18;

// Colours as they look on white, so every viewer shows the same page.
const QColor kForeground(0, 0, 0);
const QColor kSecondary(138, 138, 142);
const QColor kPassedBadge(218, 245, 225);  // green at 0.18 over white
const QColor kFailedBadge(255, 234, 204);  // orange at 0.2 over white
const QColor kDivider(217, 217, 217);

// The size is passed along, so a zero byte inside the text does not end it early.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Starts from the desktop's general font, so the family, and with it the measured widths, can
// differ between machines; layout code must measure, not assume.
QFont textFont(qreal points, QFont::Weight weight = QFont::Normal) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

// Fingerprints, ids, commits and keys are drawn glyph for glyph: shaped, "ff", "fi" and "fl" become single
// ligature glyphs, and the text copied or searched from the page is no longer the text that was written.
QFont literal(QFont font) {
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

// The style hint asks for a monospaced substitute should the system's fixed font not be matched.
QFont monospacedFont(qreal points) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(points);
    return font;
}

// "December 16, 2026 12:00:05 PM" in the owner's locale: the long date and the time with seconds, no zone.
QString finishedText(Timestamp finishedAt) {
    // Rounding down rather than towards zero keeps times before 1970 in order: -0.0005 seconds
    // becomes -1 ms, not 0.
    const QLocale locale = QLocale::system();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::floor(unixSeconds(finishedAt) * 1000.0)), QTimeZone::systemTimeZone());
    // The long time format carries a zone, written as one or more "t". The pattern removes it with
    // the space before it, so "h:mm:ss AP t" becomes "h:mm:ss AP"; trimming later covers a format
    // that starts with the zone.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    return locale.toString(when.date(), QLocale::LongFormat) + QLatin1Char(' ') +
           locale.toString(when.time(), timeFormat.trimmed());
}

// Text drawing and measuring over a borrowed painter, which must be active and outlive the Page.
// Fonts are measured against the painter's device, since screen metrics would give other widths
// than the PDF.
class Page {
public:
    explicit Page(QPainter& painter) : painter_(painter) {}

    // Draws wrapped text at (x, y) within `width`, at most `maxLines` lines, the last one elided when the
    // text goes on. Returns the height used.
    qreal text(qreal x, qreal y, qreal width, const QString& raw, const QFont& font, const QColor& colour,
               int maxLines) {
        // QTextLayout breaks lines at a line separator, not at "\n". One character replaces one,
        // so positions found in the layout still fit this string.
        QString text = raw;
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(text, font, painter_.device());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal height = 0;
        int lines = 0;
        for (;;) {
            // An invalid line means the text is used up. Stopping at maxLines instead leaves the
            // rest without a line, which is how the cut is noticed below. maxLines must be at
            // least 1, because the count is compared after it has grown.
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height));
            height += line.height();
            if (++lines == maxLines) break;
        }
        layout.endLayout();
        // Should the layout hold no line, one line's height is still reported, so the block keeps
        // its place on the page.
        if (layout.lineCount() == 0) return QFontMetricsF(font, painter_.device()).height();

        painter_.setPen(colour);
        painter_.setFont(font);
        const int shown = layout.lineCount();
        const QTextLine last = layout.lineAt(shown - 1);
        // The text goes on when the last line ends before it does: with 100 characters and a last
        // line starting at 60 with 25 in it, 85 < 100, so that line is elided.
        const bool cut = last.textStart() + last.textLength() < text.size();
        for (int i = 0; i < shown; ++i) {
            const QTextLine line = layout.lineAt(i);
            if (i == shown - 1 && cut) {
                // Eliding needs everything from the last line's start, not just what fitted, or
                // there would be nothing to shorten and no ellipsis. Line separators become spaces
                // because the rest is drawn as a single line.
                QString rest = text.mid(line.textStart());
                rest.replace(QChar::LineSeparator, QLatin1Char(' '));
                const QString elided = QFontMetricsF(font, painter_.device()).elidedText(rest, Qt::ElideRight, width);
                // drawText() takes the baseline, hence the ascent; line.draw() below takes the
                // layout's origin and adds the line's own position itself.
                painter_.drawText(QPointF(x, y + line.y() + line.ascent()), elided);
            } else {
                line.draw(&painter_, QPointF(x, y));
            }
        }
        return height;
    }

    // Advance width on a single line, without wrapping; used to size the badge and the label
    // column before anything is drawn there.
    qreal width(const QString& text, const QFont& font) const {
        return QFontMetricsF(font, painter_.device()).horizontalAdvance(text);
    }
    qreal lineHeight(const QFont& font) const { return QFontMetricsF(font, painter_.device()).height(); }

    QPainter& painter() { return painter_; }

private:
    QPainter& painter_;
};

// Lays out the whole receipt on one page. There is no page break, so the line limits given to
// text() are what bounds the height; a new block needs such a limit too. The painter must already
// be active.
void drawPage(QPainter& painter, const SignedJobReceipt& signed_) {
    const JobReceipt& receipt = signed_.receipt();
    Page page(painter);
    painter.fillRect(QRectF(0, 0, kPageWidth, kPageHeight), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal x = kMargin;
    qreal y = kMargin;

    // Heading row: the name on the left, the result badge on the right.
    const QFont heading = textFont(26, QFont::Bold);
    const QFont badgeFont = textFont(13, QFont::Bold);
    const QString badgeText = receipt.succeeded() ? QStringLiteral("PASSED") : QStringLiteral("FAILED");
    // The badge is its text plus 10 points on the left and right and 5 above and below; the text
    // is placed with the same 10 and 5 further down, so these numbers change together.
    const qreal badgeWidth = page.width(badgeText, badgeFont) + 20;
    const qreal badgeHeight = page.lineHeight(badgeFont) + 10;
    const qreal headingHeight = page.lineHeight(heading);
    // The taller of the two sets the row, and both are centred in it: a heading 32 high beside a
    // badge 26 high puts the badge 3 points lower.
    const qreal rowHeight = std::max(headingHeight, badgeHeight);
    page.text(x, y + (rowHeight - headingHeight) / 2, kContentWidth - badgeWidth - 12, QStringLiteral("Harbinode receipt"),
              heading, kForeground, 1);
    const QRectF badge(x + kContentWidth - badgeWidth, y + (rowHeight - badgeHeight) / 2, badgeWidth, badgeHeight);
    // Without this the rounded rectangle would also get an outline in whatever pen was last set.
    painter.setPen(Qt::NoPen);
    painter.setBrush(receipt.succeeded() ? kPassedBadge : kFailedBadge);
    painter.drawRoundedRect(badge, badgeHeight / 2, badgeHeight / 2);
    // Resets the fill so that later shapes do not take the badge's colour.
    painter.setBrush(Qt::NoBrush);
    page.text(badge.x() + 10, badge.y() + 5, badgeWidth, badgeText, badgeFont, kForeground, 1);
    // Moves by the row's height rather than by what text() returned, as the badge may be the
    // taller part.
    y += rowHeight + kItemSpacing;

    y += page.text(x, y, kContentWidth, qs(receipt.title()), textFont(18, QFont::DemiBold), kForeground, 3) +
         kItemSpacing;

    // The facts, as a two-column grid.
    const QFont label = textFont(12, QFont::DemiBold);
    const QFont value = textFont(12);
    struct Row {
        QString label;
        QString value;
        int maxLines;
        QFont font;
    };
    // The source is an id, so it is drawn without shaping; the target is a readable name and uses
    // the normal font.
    std::vector<Row> rows{{QStringLiteral("Asked by"), qs(receipt.sourceMacID()), 2, literal(value)},
                          {QStringLiteral("Ran on"), qs(receipt.targetMacName()), 2, value}};
    // A receipt without a commit gets no row at all rather than an empty one.
    if (receipt.commit()) rows.push_back({QStringLiteral("Commit"), qs(*receipt.commit()), 2, literal(value)});
    rows.push_back({QStringLiteral("Finished"), finishedText(receipt.finishedAt()), 2, value});
    rows.push_back({QStringLiteral("Result"), qs(receipt.message()), 4, value});
    // The widest label sets the column, so all values start at the same x. With a label width of
    // 60, values start at 48 + 60 + 16 = 124 and have 516 - 76 = 440 points to wrap in.
    qreal labelWidth = 0;
    for (const auto& row : rows) labelWidth = std::max(labelWidth, page.width(row.label, label));
    const qreal valueX = x + labelWidth + 16;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The extra point absorbs rounding between measuring and layout, which could otherwise
        // wrap and elide the widest label.
        const qreal labelHeight = page.text(x, y, labelWidth + 1, rows[i].label, label, kSecondary, 1);
        const qreal valueHeight = page.text(valueX, y, kContentWidth - labelWidth - 16, rows[i].value, rows[i].font,
                                            kForeground, rows[i].maxLines);
        // The taller cell decides where the next row starts: a label of 15 beside a value of 30
        // moves y by 38, or by 30 for the last row, whose gap is added after the loop.
        y += std::max(labelHeight, valueHeight) + (i + 1 < rows.size() ? 8 : 0);
    }
    y += kItemSpacing;

    if (!receipt.detail().empty()) {
        const QFont detail = monospacedFont(11);
        // At most eight entries are shown, each cut to one line; of twelve, the last four appear
        // only in the JSON copy. An empty detail takes no space, not even the spacing.
        const std::size_t shown = std::min<std::size_t>(receipt.detail().size(), 8);
        for (std::size_t i = 0; i < shown; ++i)
            y += page.text(x, y, kContentWidth, qs(receipt.detail()[i]), detail, kForeground, 1) + (i + 1 < shown ? 4 : 0);
        y += kItemSpacing;
    }

    painter.setPen(QPen(kDivider, 1));
    // A line one point thick is centred on its coordinates, so the half point makes it fill
    // exactly y to y + 1, the one point added next.
    painter.drawLine(QPointF(x, y + 0.5), QPointF(x + kContentWidth, y + 0.5));
    y += 1 + kItemSpacing;

    y += page.text(x, y, kContentWidth,
                   QStringLiteral("Signed by the owner's approval key \u00B7 ") + qs(signed_.signerFingerprint()),
                   literal(textFont(12, QFont::DemiBold)), kForeground, 2) +
         6;
    // The check only selects the sentence; a receipt whose signature fails is still drawn in full,
    // with the warning on it.
    y += page.text(x, y, kContentWidth,
                   signed_.isValid()
                       ? QStringLiteral("Signature checks out for the details above.")
                       : QStringLiteral("Signature does not match: this receipt was changed after it was signed. "
                                        "Don't rely on it."),
                   textFont(12), kForeground, 3) +
         6;
    // This is cut after two lines like other text; the document information carries the full
    // signature for programs to read.
    y += page.text(x, y, kContentWidth, qs(base64Encode(signed_.signature())), literal(monospacedFont(9)), kSecondary, 2) +
         6;
    page.text(x, y, kContentWidth,
              QStringLiteral("Not in this receipt: credentials, Keychain values, cookies, raw transcripts, tokens."),
              textFont(10), kSecondary, 2);
}

// Returns the finished PDF bytes, or throws ReceiptPDFError when the buffer, the painter or the
// output fails. It touches no file.
std::string renderPDF(const SignedJobReceipt& signed_) {
    QByteArray bytes;
    {
        // The inner block destroys the painter, then the writer, then the buffer, in reverse order
        // of declaration, before the bytes are read. A painter must not outlive the device it
        // draws on.
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly)) throw ReceiptPDFError();
        QPdfWriter writer(&buffer);
        writer.setResolution(72);  // one device unit per point
        // Zero margins put the painter's origin at the paper's corner; drawPage() keeps its own
        // margin, and a second one here would shift everything.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                         QPageLayout::Point));
        writer.setTitle(qs(signed_.receipt().title()));
        writer.setCreator(QStringLiteral("Harbinode"));
        QPainter painter;
        if (!painter.begin(&writer)) throw ReceiptPDFError();
        drawPage(painter, signed_);
        // Ending explicitly lets a failure while finishing the document be reported; the
        // destructor would drop it.
        if (!painter.end()) throw ReceiptPDFError();
    }
    if (bytes.isEmpty()) throw ReceiptPDFError();
    return bytes.toStdString();
}

}  // namespace

// The path depends only on the folder and the id, so keeping the same receipt again lands on the
// same file.
std::string url(const SignedJobReceipt& receipt, const std::string& dataFolder) {
    return dataFolder + "/receipts/Harbinode-receipt-" + receipt.receipt().id().upperString().substr(0, 8) + ".pdf";
}

// Only the last extension is exchanged: "a/b.pdf" gives "a/b.json", and a name without one gets
// ".json" appended.
std::string jsonCopyPath(const std::string& pdfPath) {
    return std::filesystem::path(pdfPath).replace_extension(".json").string();
}

void write(const SignedJobReceipt& receipt, const std::string& pdfPath) {
    // A bare file name has an empty parent, meaning the current folder, and there is nothing to
    // create.
    const std::string folder = std::filesystem::path(pdfPath).parent_path().string();
    if (!folder.empty()) createFolders(folder);

    std::string pdf;
    // Failing to add the document information counts as having no PDF, so callers see one error
    // type for it. Nothing has been written to the target yet.
    try {
        pdf = withPdfInformation(renderPDF(receipt),
                                 {{"Subject", receipt.receipt().succeeded() ? "Passed" : "Failed"},
                                  {"Keywords", "signature:" + base64Encode(receipt.signature()) +
                                                   ", signer:" + base64Encode(receipt.signerPublicKey())}});
    } catch (const PdfInformationError&) {
        throw ReceiptPDFError();
    }
    // The folder was made above, so the writes need not create it.
    AtomicWriteOptions options;
    options.createParentFolders = false;
    // The PDF goes first: if this throws, no JSON copy is written for a PDF that was not saved.
    writeFileAtomically(pdfPath, pdf, options);
    writeFileAtomically(jsonCopyPath(pdfPath), writeJson(receipt.toJson(DateForm::iso8601), kStoredFile), options);
}

}  // namespace harbinode::ReceiptPDF
