#pragma once
// Small pieces every view of the app uses: the two accent colours, the named text styles, and redrawing once per
// turn of the event loop whatever number of model properties changed.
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

// A label in that style; `colour` when given, `bold` for the semibold weights.
QLabel* label(const QString& text, TextStyle style, std::optional<QColor> colour = std::nullopt, bool bold = false);
void style(QLabel* label, TextStyle style, std::optional<QColor> colour = std::nullopt, bool bold = false);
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
