/*
 * Drives the single progress window through the free functions ShowProgress, StepProgress,
 * SetProgressText and CloseProgress, and reads it back through ProgressWindow. ShowProgress opens
 * a Tf_qxprogress only when the maximum reaches both the minimum count and 1, or reuses one
 * already open; the other functions do nothing while there is none. The window holds a main bar
 * pbm, an optional sub bar pbd, a caption, a detail line and a time line that Timer1 refreshes
 * each second. Timer1Tag is a handshake between closing and the timer: 0 while running, 1 once a
 * stop is asked, 2 once a tick has seen it. An owner widget may be disabled while the window is
 * open, and destroying it takes the window with it.
 */
#include <memory>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "progress/QXProgressBar.h"
#include "progress/qxProgress.h"

namespace pagora {
namespace {

// Every test leaves no window behind, also when it fails half-way.
class ProgressWindowTest : public ::testing::Test {
protected:
    // CloseProgress is also expected to do nothing when no window is open, so calling it after
    // tests that already closed the window is harmless.
    void TearDown() override { CloseProgress(); }
};

TEST_F(ProgressWindowTest, HeightFollowsTheDetailLineAndTheSubBar) {
    const struct {
        bool detail, subBar;
        int height;
    } cases[] = {{true, true, 116}, {true, false, 99}, {false, true, 83}, {false, false, 66}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("detail ") + (c.detail ? "on" : "off") + ", sub bar " +
                     (c.subBar ? "on" : "off"));
        ShowProgress(QStringLiteral("正在打开pdf文档,请稍等......"), 1, c.detail, 14, c.subBar,
                     false, nullptr, false);
        Tf_qxprogress* w = ProgressWindow();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->width(), 482);
        EXPECT_EQ(w->height(), c.height);
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->isEnabled()); // takes no input
        EXPECT_EQ(w->Tag, 99);
        EXPECT_EQ(w->objectName(), QStringLiteral("f_qxprogress"));
        EXPECT_FALSE(w->pbm->isHidden());
        EXPECT_EQ(w->pbd->isHidden(), !c.subBar);
        EXPECT_EQ(w->Label2->isHidden(), !c.detail);
        // The rows that are shown lie inside the window, the time line last.
        EXPECT_LE(w->Label3->geometry().bottom(), c.height - 1);
        EXPECT_EQ(w->Label3->height(), 13);
        EXPECT_EQ(w->Label1->text(), QStringLiteral("正在打开pdf文档,请稍等......"));
        EXPECT_TRUE(w->Label2->text().isEmpty());
        // The time line starts with the text set on opening; ticks write a different form, checked
        // further below.
        EXPECT_EQ(w->Label3->text(), QStringLiteral("已用时:0秒 "));
        EXPECT_EQ(w->pbm->MaxValue(), 14);
        // The main bar carries a title only when a sub bar is shown beside it.
        EXPECT_EQ(w->pbm->text(), c.subBar ? QStringLiteral("主进度:0%") : QStringLiteral("0%"));
        if (c.subBar) {
            EXPECT_EQ(w->pbd->text(), QStringLiteral("子进度:0%"));
        }
        EXPECT_TRUE(w->Timer1->isActive());
        EXPECT_EQ(w->Timer1->interval(), 1000);
        // Closing inside the loop makes each case open a fresh window with its own height.
        CloseProgress();
        EXPECT_EQ(ProgressWindow(), nullptr);
    }
}

TEST_F(ProgressWindowTest, ShownOnlyWhenMaxReachesMinCountAndOne) {
    const struct {
        int minCount;
        double max;
        bool shown;
    } cases[] = {
        {1, 0, false}, // a document without pages
        {10, 5, false}, {10, 10, true}, {0, 1, true}, {-3, 1, true}, {0, 0.5, false},
    };
    // The window opens only when max >= minCount and max >= 1: 5 < 10 stays closed, 10 = 10 opens,
    // a negative minimum still needs 1, and 0.5 fails the second bound.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minCount) + ", " + std::to_string(c.max));
        ShowProgress(QStringLiteral("x"), c.minCount, true, c.max, false, false, nullptr, false);
        EXPECT_EQ(ProgressWindow() != nullptr, c.shown);
        // The other operations do nothing without a window.
        StepProgress(-1, -1, true);
        SetProgressText(QStringLiteral("a.pdf......1/1"), true);
        CloseProgress();
        EXPECT_EQ(ProgressWindow(), nullptr);
    }
}

TEST_F(ProgressWindowTest, StepsMoveTheMainBarAndStopAtOneHundredPercent) {
    ShowProgress(QStringLiteral("正在打开pdf文档,请稍等......"), 1, true, 3, false, false, nullptr,
                 false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    SetProgressText(QStringLiteral("book.pdf"), true);
    EXPECT_EQ(w->Label2->text(), QStringLiteral("book.pdf"));

    // With a maximum of 3, steps give 1/3 = 33%, 2/3 = 66.7 rounded to 67% and then 100%; later
    // steps still raise the stored position but the text stays at 100%.
    const char* const percents[] = {"33%", "67%", "100%", "100%", "100%"};
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        StepProgress(-1, -1, true);
        SetProgressText(QStringLiteral("book.pdf......%1/3").arg(i), true);
        EXPECT_EQ(w->pbm->PositionValue(), i);
        EXPECT_EQ(w->pbm->text(), QString::fromUtf8(percents[i - 1]));
        EXPECT_EQ(w->Label2->text(), QStringLiteral("book.pdf......%1/3").arg(i));
    }

    StepProgress(2, 8, false); // a new maximum first, then the position
    EXPECT_EQ(w->pbm->MaxValue(), 8);
    EXPECT_EQ(w->pbm->PositionValue(), 2);
    // 2 of the new maximum 8 is 25%.
    EXPECT_EQ(w->pbm->text(), QStringLiteral("25%"));
    StepProgress(-1, -1, false);
    EXPECT_EQ(w->pbm->text(), QStringLiteral("38%")); // 37.5 rounds to even
}

TEST_F(ProgressWindowTest, DetailTextIsKeptWhileTheLineIsHidden) {
    ShowProgress(QStringLiteral("x"), 1, false, 2, false, false, nullptr, false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    SetProgressText(QStringLiteral("a.pdf"), false);
    EXPECT_EQ(w->Label2->text(), QStringLiteral("a.pdf"));
    EXPECT_TRUE(w->Label2->isHidden());
}

TEST_F(ProgressWindowTest, TimeLineShowsElapsedAndRemainingTime) {
    ShowProgress(QStringLiteral("x"), 1, true, 20, false, false, nullptr, false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);

    // Before the main bar moves, only the elapsed time.
    w->StartTick = TickCount() - 3000;
    w->Timer1Timer();
    EXPECT_EQ(w->Label3->text(), QStringLiteral("已用:3秒 "));

    // 75 s at step 5 of 20: 15 steps of 15 s to go.
    StepProgress(5, -1, false);
    w->StartTick = TickCount() - 75000;
    w->Timer1Timer();
    // The remaining time is elapsed / position * (max - position): 75000 / 5 * 15 = 225000 ms.
    EXPECT_EQ(w->Label3->text(), QStringLiteral("已用:1分钟15秒 剩余:3分钟45秒 "));
    EXPECT_TRUE(w->Timer1->isActive()); // runs on
    EXPECT_EQ(w->Timer1Tag, 0);

    // Past the end the estimate is negative: milliseconds.
    StepProgress(25, -1, false);
    w->StartTick = TickCount() - 5000;
    w->Timer1Timer();
    const QString text = w->Label3->text();
    // Only the sign and the unit are checked, since the exact figure depends on how much time
    // passes before the tick.
    EXPECT_TRUE(text.startsWith(QStringLiteral("已用:5秒 剩余:-"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("毫秒 "))) << text.toStdString();
}

TEST_F(ProgressWindowTest, TimerAcknowledgesAStopRequestAndStaysOff) {
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, nullptr, false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    const QString before = w->Label3->text();
    // Tag 1 asks the timer to stop; the next tick answers with 2, stops the timer and leaves the
    // time line as it was.
    w->Timer1Tag = 1;
    w->Timer1Timer();
    EXPECT_EQ(w->Timer1Tag, 2);
    EXPECT_FALSE(w->Timer1->isActive());
    EXPECT_EQ(w->Label3->text(), before);

    // Closing the window stops the timer and asks it to stay off.
    w->Timer1Tag = 0;
    w->Timer1->start();
    w->close();
    EXPECT_FALSE(w->Timer1->isActive());
    EXPECT_EQ(w->Timer1Tag, 1);
}

// CloseProgress returns only after a real tick of the timer has seen the
// stop request (the tick is brought forward, so it comes at once).
TEST_F(ProgressWindowTest, CloseProgressWaitsForTheTimersAcknowledgement) {
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, nullptr, false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Timer1->isActive());
    int ticks = 0;
    int tagSeen = -1;
    // Runs after the window's own handler.
    QObject::connect(w->Timer1, &QTimer::timeout, [&] {
        ++ticks;
        tagSeen = w->Timer1Tag;
    });
    CloseProgress();
    EXPECT_EQ(ProgressWindow(), nullptr);
    // Exactly one tick ran and it had already set the tag to 2, so CloseProgress waited for a real
    // tick rather than setting the tag itself.
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(tagSeen, 2);
}

TEST_F(ProgressWindowTest, OwnerIsDisabledWhileTheProgressRunsAndEnabledAfter) {
    QWidget owner;
    owner.show();
    // The last argument asks for the owner to be disabled while the window is open; CloseProgress
    // enables it again.
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, &owner, true);
    ASSERT_NE(ProgressWindow(), nullptr);
    EXPECT_EQ(ProgressWindow()->OwnerForm.data(), &owner);
    EXPECT_FALSE(owner.isEnabled());
    CloseProgress();
    EXPECT_TRUE(owner.isEnabled());

    // Without DisableOwner the owner stays usable.
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, &owner, false);
    // The window opened here is closed by TearDown.
    EXPECT_TRUE(owner.isEnabled());
}

TEST_F(ProgressWindowTest, TheActiveWindowIsTheOwnerWhenNoneIsGiven) {
    QWidget owner;
    owner.show();
    QApplication::setActiveWindow(&owner);
    QApplication::processEvents();
    // If activation did not take, there is no active window to pick up, so the test is skipped.
    if (QApplication::activeWindow() != &owner)
        GTEST_SKIP() << "this platform does not activate windows";
    // With no owner passed, the active window becomes the owner and is disabled.
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, nullptr, true);
    ASSERT_NE(ProgressWindow(), nullptr);
    EXPECT_EQ(ProgressWindow()->OwnerForm.data(), &owner);
    EXPECT_FALSE(owner.isEnabled());
    CloseProgress();
    EXPECT_TRUE(owner.isEnabled());
}

TEST_F(ProgressWindowTest, WindowGoesWithItsOwner) {
    auto owner = std::make_unique<QWidget>();
    owner->show();
    ShowProgress(QStringLiteral("x"), 1, true, 2, false, false, owner.get(), true);
    ASSERT_NE(ProgressWindow(), nullptr);
    // Destroying the owner also removes the progress window, so ProgressWindow() turns null
    // without CloseProgress.
    owner.reset();
    EXPECT_EQ(ProgressWindow(), nullptr);
    StepProgress(-1, -1, true); // harmless now
    CloseProgress();
}

// A second ShowProgress while the window is open reuses it: its height and
// clock stay, the bar shows 0 % again, the caption is new.
TEST_F(ProgressWindowTest, ASecondShowReusesTheOpenWindow) {
    ShowProgress(QStringLiteral("first"), 1, false, 4, false, false, nullptr, false);
    Tf_qxprogress* w = ProgressWindow();
    ASSERT_NE(w, nullptr);
    StepProgress(2, -1, false);
    ASSERT_EQ(w->pbm->text(), QStringLiteral("50%"));
    const std::uint32_t started = w->StartTick;

    // The second call asks for a detail line and a new maximum, but the window keeps its first
    // height of 66 and its start time; position 2 stays while the text reads 0%.
    ShowProgress(QStringLiteral("second"), 1, true, 10, false, false, nullptr, false);
    EXPECT_EQ(ProgressWindow(), w);
    EXPECT_EQ(w->height(), 66);
    EXPECT_EQ(w->StartTick, started);
    EXPECT_EQ(w->Label1->text(), QStringLiteral("second"));
    EXPECT_EQ(w->pbm->text(), QStringLiteral("0%"));
    EXPECT_EQ(w->pbm->MaxValue(), 10);
    EXPECT_EQ(w->pbm->PositionValue(), 2);
}

} // namespace
} // namespace pagora
