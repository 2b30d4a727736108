/*
 * Checks the percentage bar TQXProgressBar and the duration text FormatDuration. The bar keeps a
 * double minimum, maximum and position apart from the integer 0..100 value it shows; the shown
 * value is the position's share of the span, rounded half to even and clamped, and it is
 * recomputed only when a new position arrives. The text is the percentage, with the title and a
 * colon before it when a title is set, and the child label from PercentLabel carries the same text
 * centred over the bar. FormatDuration names hours, minutes and whole seconds, and uses
 * milliseconds below one second or for negative values.
 */
#include <limits>

#include <QLabel>
#include <QString>

#include <gtest/gtest.h>

#include "progress/QXProgressBar.h"
#include "progress/qxProgress.h"

namespace pagora {
namespace {

TEST(QXProgressBar, StartsAtZeroPercentOverTheStandardRange) {
    TQXProgressBar bar;
    EXPECT_EQ(bar.MinValue(), 0);
    EXPECT_EQ(bar.MaxValue(), 100);
    EXPECT_EQ(bar.PositionValue(), 0);
    EXPECT_TRUE(bar.Title().isEmpty());
    EXPECT_EQ(bar.minimum(), 0);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_EQ(bar.value(), 0);
    EXPECT_EQ(bar.text(), QStringLiteral("0%"));
}

// The percentage is (position - min) / (max - min) * 100: 15 in 10..20 gives 0.5, so 50, and 5 in
// 0..20 gives 25.
TEST(QXProgressBar, ShowsTheRoundedPercentageOfTheSpan) {
    const struct {
        double min, max, position;
        const char* title;
        int percent;
        const char* text;
    } cases[] = {
        {0, 100, 37, "", 37, "37%"},
        {0, 100, 37, "主进度", 37, "主进度:37%"},
        {0, 20, 5, "", 25, "25%"},
        {10, 20, 15, "", 50, "50%"},
        // halves go to the even neighbour
        {0, 200, 5, "", 2, "2%"},   // 2.5
        {0, 200, 7, "", 4, "4%"},   // 3.5
        {0, 1000, 5, "", 0, "0%"},  // 0.5 (the bar stays where it was)
        {0, 1000, 15, "", 2, "2%"}, // 1.5
        {0, 200, 9, "", 4, "4%"},   // 4.5
        // the bar keeps within 0..100
        {0, 100, 150, "", 100, "100%"},
        {0, 3, 4, "", 100, "100%"},
        {0, 100, -5, "", 0, "0%"},
        {0, 100, std::numeric_limits<double>::infinity(), "", 100, "100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1..%2 at %3").arg(c.min).arg(c.max).arg(c.position).toStdString());
        TQXProgressBar bar;
        bar.SetTitle(QString::fromUtf8(c.title));
        bar.SetMinValue(c.min);
        bar.SetMaxValue(c.max);
        bar.SetPositionValue(c.position);
        // The stored position is never clamped, so 150, -5 and infinity come back as given.
        EXPECT_EQ(bar.PositionValue(), c.position);
        EXPECT_EQ(bar.value(), c.percent);
        EXPECT_EQ(bar.text(), QString::fromUtf8(c.text));
        EXPECT_EQ(bar.PercentLabel()->text(), bar.text());
    }
}

TEST(QXProgressBar, BarFollowsOnlyANewPosition) {
    TQXProgressBar bar;
    bar.SetPositionValue(50);
    ASSERT_EQ(bar.text(), QStringLiteral("50%"));

    // A new maximum alone changes nothing shown ...
    bar.SetMaxValue(200);
    EXPECT_EQ(bar.text(), QStringLiteral("50%"));
    // ... nor does the same position again ...
    bar.SetPositionValue(50);
    EXPECT_EQ(bar.value(), 50);
    // ... a different one does.
    bar.SetPositionValue(60);
    // 60 against the maximum of 200 set earlier gives 30%, so the earlier maximum is used once the
    // position changes.
    EXPECT_EQ(bar.value(), 30);
    EXPECT_EQ(bar.text(), QStringLiteral("30%"));

    // A new title is shown at once, from the bar's position.
    bar.SetTitle(QStringLiteral("子进度"));
    EXPECT_EQ(bar.text(), QStringLiteral("子进度:30%"));
    bar.SetTitle(QString());
    EXPECT_EQ(bar.text(), QStringLiteral("30%"));
}

TEST(QXProgressBar, AnEmptySpanStoresTheValueButShowsNoChange) {
    for (const double max : {0.0, -10.0}) {
        SCOPED_TRACE(max);
        TQXProgressBar bar;
        bar.SetPositionValue(40);
        bar.SetMaxValue(max);
        bar.SetPositionValue(7);
        EXPECT_EQ(bar.PositionValue(), 7);
        // The shown value is still the 40 computed before the maximum was set to 0 or -10.
        EXPECT_EQ(bar.value(), 40);
        EXPECT_EQ(bar.text(), QStringLiteral("40%"));
    }
}

TEST(QXProgressBar, TheTextLiesCentredOverTheWholeBar) {
    TQXProgressBar bar;
    bar.resize(482, 17);
    bar.show();
    const QLabel* label = bar.PercentLabel();
    EXPECT_EQ(label->geometry(), bar.rect());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(bar.isTextVisible()); // the style does not draw a second text
}

// 3723000 ms is 1 h 2 min 3 s; units that are zero are left out, as in 3601000, and leftover
// milliseconds are dropped once there is a whole second, so 1999 gives 1 second.
TEST(FormatDuration, NamesHoursMinutesAndSecondsOrElseMilliseconds) {
    const struct {
        long long ms;
        const char* text;
    } cases[] = {
        {3723000, "1小时2分钟3秒"},
        {60000, "1分钟"},
        {450, "450毫秒"},
        {0, "0毫秒"},
        {999, "999毫秒"},
        {1000, "1秒"},
        {1999, "1秒"},
        {3601000, "1小时1秒"},
        {3600000, "1小时"},
        {90061000, "25小时1分钟1秒"}, // hours are not limited to a day
        {75000, "1分钟15秒"},
        {225000, "3分钟45秒"},
        {-5000, "-5000毫秒"}, // an estimate past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(FormatDuration(c.ms), QString::fromUtf8(c.text));
    }
}

} // namespace
} // namespace pagora
