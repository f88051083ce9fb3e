#pragma once
// Small pieces every view of the app uses: the two accent colours, the named text styles, labels that show their
// text as plain text and fit their place, and redrawing once per turn of the event loop whatever number of model
// properties changed.
//
// Every label shows plain text: names, reasons, messages and problems come from other machines and agents, and a
// text read as markup could hide or restyle what the owner approves on.
#include "HarbinodeApp/Runtime/Property.hpp"

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFrame;
class QHBoxLayout;
class QVBoxLayout;

namespace harbinode::ViewKit {

// This machine's dot and the approval card.
inline QColor amber(qreal opacity = 1.0) { return QColor::fromRgbF(1.0, 0.69f, 0.29f, opacity); }
// The paired nodes' dots.
inline QColor blue(qreal opacity = 1.0) { return QColor::fromRgbF(0.29f, 0.62f, 1.0, opacity); }
inline QColor green() { return QColor(52, 168, 83); }
inline QColor orange() { return QColor(230, 126, 34); }
inline QColor secondary() { return QColor(128, 128, 128); }

inline QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

enum class TextStyle { headline, subheadline, body, caption, caption2 };

// A label for text that may be longer than its place. It draws at most `lines` lines (0: as many as the text
// needs), breaking between words or, for a word longer than the line, inside it, and cuts the last line with
// "…"; its width never grows past what the layout gives it. text() stays the whole text (and is the tooltip when
// cut); shownText() is what is drawn.
class FittedLabel : public QLabel {
public:
    explicit FittedLabel(int lines, QWidget* parent = nullptr);

    int maximumLines() const { return lines_; }
    // The drawn lines at the label's present width, joined by line feeds.
    QString shownText() const;
    bool isCut() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return lines_ != 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Fit {
        QStringList lines;
        bool cut = false;
    };
    Fit fit(int width) const;
    int linesHeight(int count) const;

    int lines_;
};

// A plain-text label in that style; `colour` when given, `bold` for the semibold weights.
QLabel* label(const QString& text, TextStyle style, std::optional<QColor> colour = std::nullopt, bool bold = false);
// The same, fitted to its place (see FittedLabel).
FittedLabel* fitted(const QString& text, int lines, TextStyle style, std::optional<QColor> colour = std::nullopt,
                    bool bold = false);
// A coloured text keeps that hue but is made dark or light enough to read on the window it ends up in.
void style(QLabel* label, TextStyle style, std::optional<QColor> colour = std::nullopt, bool bold = false);
// `wanted`, lightened or darkened as little as needed for a contrast of 4.5:1 on `background`.
QColor readable(QColor wanted, QColor background);
// A tooltip and a window title that show `text` as it is (tooltips otherwise guess markup, titles drop "[*]").
QString plainToolTip(const QString& text);
QString plainTitle(const QString& text);
// Scrolls the nearest scroll area around `widget` so that it is in view, once the layout has settled.
void scrollIntoView(QWidget* widget);
// A button in the small control size.
QPushButton* smallButton(const QString& title);
// The prominent form: filled with `tint`.
void makeProminent(QPushButton* button, QColor tint);
// A thin horizontal line.
QFrame* divider();
// A rounded, lightly filled box around a panel's rows.
class PanelBox : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override;
};
// The two answers of a pairing question: the prominent `yes` and the plain `no`, each telling `answer` its value
// while `owner` lives.
QHBoxLayout* answerRow(QWidget* owner, const QString& yes, const QString& no, std::function<void(bool)> answer);
// Empties a column; its widgets are deleted once the event loop turns.
void clear(QVBoxLayout* box);

// Queues one redraw on the owner's thread whenever a watched property changes; several changes before it runs
// give one redraw. Dropped with the owner.
class Redraw {
public:
    Redraw(QObject* owner, std::function<void()> redraw) : owner_(owner), redraw_(std::move(redraw)) {}
    template <typename P>
    void watch(P& property) {
        subscriptions_.push_back(property.subscribe([this] { schedule(); }));
    }
    void schedule();

private:
    QObject* owner_;
    std::function<void()> redraw_;
    bool scheduled_ = false;
    std::vector<Subscription> subscriptions_;
};

}  // namespace harbinode::ViewKit
