// The pieces every view builds on: labels that show their text as it is and fit their place, and colours made
// readable on the window they end up in.
#include "HarbinodeApp/Views/ViewKit.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"

#include <QFontMetrics>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace harbinode {
namespace {

using testing::settle;
using ViewKit::FittedLabel;

const QString kEllipsis = QStringLiteral("\u2026");

double contrastOf(const QColor& a, const QColor& b) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    auto luminance = [&](const QColor& c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(FittedLabel, DrawsAtMostItsLinesWithinItsWidthAndCutsTheLastWithAnEllipsis) {
    const QString status =
        "Can't reach Studio. Check that Harbinode is open there and its SSH server is on, then check again.";
    const QString longName = QString(50, QLatin1Char('M'));  // one word, longer than any line
    struct Case {
        QString text;
        int lines;
        int width;
        int shownLines;  // -1: more than one, whatever number the font gives
        bool cut;
    };
    const std::vector<Case> cases = {
        {"Studio", 1, 200, 1, false},
        {status, 1, 200, 1, true},
        {status, 2, 200, 2, true},
        {status, 0, 200, -1, false},   // wraps into as many lines as it needs
        {longName, 1, 120, 1, true},
        {longName, 0, 120, -1, false},  // broken inside the word
        {"first\nsecond\nthird", 2, 200, 2, false},  // the rest joins the last line while it fits
        {"first\nsecond", 0, 200, 2, false},
        {"", 1, 200, 0, false},
    };
    for (const Case& c : cases) {
        const std::string what = c.text.left(20).toStdString() + " / " + std::to_string(c.lines);
        QWidget holder;
        auto* column = new QVBoxLayout(&holder);
        column->setContentsMargins(0, 0, 0, 0);
        FittedLabel* label = ViewKit::fitted(c.text, c.lines, ViewKit::TextStyle::caption);
        column->addWidget(label);
        column->addStretch(1);
        holder.setFixedWidth(c.width);
        holder.show();
        settle();

        EXPECT_EQ(label->text(), c.text) << what;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << what;
        EXPECT_LE(label->width(), c.width) << what;
        const QStringList shown = label->shownText().isEmpty() ? QStringList() : label->shownText().split('\n');
        if (c.shownLines >= 0) {
            EXPECT_EQ(shown.size(), c.shownLines) << what;
        } else {
            EXPECT_GT(shown.size(), 1) << what;
        }
        const QFontMetrics metrics = label->fontMetrics();
        for (const QString& line : shown) EXPECT_LE(metrics.horizontalAdvance(line), label->width()) << what;
        EXPECT_EQ(label->isCut(), c.cut) << what;
        EXPECT_EQ(label->shownText().endsWith(kEllipsis), c.cut) << what;
        // Room is made for every drawn line and no more.
        if (c.lines != 1 && !shown.isEmpty()) {
            EXPECT_GE(label->height(), static_cast<int>(shown.size()) * metrics.lineSpacing()) << what;
        }
        // Nothing is lost or changed, only cut: the drawn text is the start of the whole.
        QString drawn = label->shownText();
        drawn.remove('\n');
        if (c.cut) drawn.chop(1);
        QString whole = c.text;
        whole.remove('\n');
        whole.remove(' ');
        drawn.remove(' ');
        EXPECT_TRUE(whole.startsWith(drawn)) << what;
        // However long the text, it never asks for more width than an ellipsis or so.
        EXPECT_LT(label->minimumSizeHint().width(), 60) << what;
    }
}

TEST(ViewKitColours, ACaptionColourIsMadeReadableOnTheBackgroundItEndsUpOn) {
    struct Case {
        QColor wanted;
        QColor background;
        bool unchanged;
    };
    const QColor light(239, 239, 239), dark(20, 20, 20);
    const std::vector<Case> cases = {
        {ViewKit::orange(), light, false}, {ViewKit::green(), light, false}, {ViewKit::secondary(), light, false},
        {ViewKit::orange(), dark, true},   {ViewKit::secondary(), dark, true}, {QColor(Qt::black), light, true},
        {QColor(30, 30, 90), dark, false},
    };
    for (const Case& c : cases) {
        const QColor shown = ViewKit::readable(c.wanted, c.background);
        EXPECT_GE(contrastOf(shown, c.background), 4.5) << c.wanted.name().toStdString();
        EXPECT_EQ(shown == c.wanted, c.unchanged) << c.wanted.name().toStdString();
        if (c.wanted.hslSaturation() > 0) {
            EXPECT_NEAR(shown.hslHue(), c.wanted.hslHue(), 2) << c.wanted.name().toStdString();
        }
    }

    // A label learns its window's colours once placed in it.
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, light);
    window.setPalette(palette);
    auto* column = new QVBoxLayout(&window);
    QLabel* note = ViewKit::label("The relay refused the connection.", ViewKit::TextStyle::caption, ViewKit::orange());
    column->addWidget(note);
    window.show();
    settle();
    EXPECT_GE(contrastOf(note->palette().color(QPalette::WindowText), light), 4.5);
    // Styling it again keeps its size: the caption size, never smaller.
    const qreal size = note->font().pointSizeF();
    ViewKit::style(note, ViewKit::TextStyle::caption, ViewKit::green());
    ViewKit::style(note, ViewKit::TextStyle::caption, ViewKit::orange());
    EXPECT_EQ(note->font().pointSizeF(), size);
}

TEST(ViewKitPlainText, TooltipsAndTitlesShowTheirTextAsItIs) {
    EXPECT_EQ(ViewKit::plainTitle("Choose a package for [*] Studio"), "Choose a package for [*][*] Studio");
    const QString tip = ViewKit::plainToolTip("<b>bold</b> & more");
    EXPECT_TRUE(tip.contains("&lt;b&gt;bold&lt;/b&gt; &amp; more")) << tip.toStdString();
    EXPECT_TRUE(ViewKit::plainToolTip("").isEmpty());
}

}  // namespace
}  // namespace harbinode
