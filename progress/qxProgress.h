// The progress window: a small borderless stay-on-top window with a message
// line, a percentage bar, an optional second bar, an optional detail line and
// the elapsed and remaining time. A command drives it through the four free
// functions below, which keep the one window at module level. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace pagora {

class TQXProgressBar;

// The window (object name and caption "f_qxprogress"). Its children are
// stacked top-down, each 482 pixels wide: Label1 (message line, 33 high),
// pbm (main bar, 17), pbd (sub bar, 17), Label2 (detail line, 33, hidden at
// first), Label3 (time line, 13); the window is 482 x 116, less 17 without
// the sub bar and 33 without the detail line (116, 99, 83 or 66 high).
class Tf_qxprogress : public QWidget {
    Q_OBJECT

public:
    // The window stands on its own (it is not a child window of `owner`) but
    // is destroyed when `owner` is.
    explicit Tf_qxprogress(QWidget* owner = nullptr);
    // Asks the timer to stop, makes its next tick due at once and processes
    // pending events until that tick has acknowledged the stop; then enables
    // the owner form again and brings it to the front.
    ~Tf_qxprogress() override;

    Tf_qxprogress(const Tf_qxprogress&) = delete;
    Tf_qxprogress& operator=(const Tf_qxprogress&) = delete;

    QLabel* Label1 = nullptr;      // message line, "正在处理,请稍等......"
    TQXProgressBar* pbm = nullptr; // main bar
    TQXProgressBar* pbd = nullptr; // sub bar
    QLabel* Label2 = nullptr;      // detail line, hidden at first
    QLabel* Label3 = nullptr;      // time line, "已用时:0秒 " until the first tick
    QTimer* Timer1 = nullptr;      // 1000 ms, off at first; runs Timer1Timer
    // "取消", over the right end of the message line; hidden unless the
    // command can be cancelled (SetProgressCancel).
    QPushButton* btnCancel = nullptr;

    // The timer's stop protocol: 0 running, 1 stop requested, 2 the timer saw
    // the request and left itself off.
    int Timer1Tag = 0;
    // The window's tag; ShowProgress sets it to 99.
    int Tag = 0;
    // The form that launched the progress: disabled while it runs (when asked
    // for) and enabled and brought to the front when the window goes.
    QPointer<QWidget> OwnerForm;
    // TickCount() when the window was shown.
    std::uint32_t StartTick = 0;

    // Whether the white background is see-through (only texts and bars are
    // drawn). Off at first.
    bool TransparentColor() const noexcept { return transparentColor_; }
    void SetTransparentColor(bool on);

    // Repaints the window (at most once per 16 ms; in between only what
    // changed is painted) and processes pending events.
    void Refresh();

public slots:
    // The one-second tick: rewrites the time line with the elapsed time and,
    // once the main bar has moved, the estimated remaining time:
    //   "已用:" + FormatDuration(elapsed) + " " + "剩余:" + FormatDuration(rest) + " ".
    void Timer1Timer();

protected:
    void showEvent(QShowEvent* event) override;    // starts the clock and the timer
    void keyPressEvent(QKeyEvent* event) override; // Esc cancels, as the button does
    void closeEvent(QCloseEvent* event) override;  // stops the timer (tag 1)
    void paintEvent(QPaintEvent* event) override;

private:
    friend void ShowProgress(const QString&, int, bool, double, bool, bool, QWidget*, bool);
    friend void SetProgressCancel(std::function<void()>);
    void Cancel();

    std::function<void()> onCancel_;

    bool transparentColor_ = false;
    QElapsedTimer lastRepaint_; // since the last full repaint
};

// The system tick counter: milliseconds of a monotonic clock, wrapping at 2^32.
std::uint32_t TickCount() noexcept;

// A duration in milliseconds as text: hours + "小时", minutes + "分钟" and
// seconds + "秒", each only when above 0 (hours are not limited to 24); when
// all three are 0 (below one second, or not positive), ms + "毫秒".
// 3723000 -> "1小时2分钟3秒", 60000 -> "1分钟", 450 -> "450毫秒".
QString FormatDuration(std::int64_t ms);

// Shows the progress window, creating it when there is none. Does nothing
// when Max is below max(MinCount, 1). Caption is the message line; ShowDetail
// and ShowSubBar show the detail line and the sub bar (the window's height is
// fixed when it is created); Max is the main bar's MaxValue (normally the
// number of steps); Transparent makes the white background see-through.
// Owner is the form to disable while the progress runs (when DisableOwner is
// set) and to bring back to the front afterwards; nullptr means the active
// window of the application. The bars start at 0 %. Processes pending events.
void ShowProgress(const QString& Caption, int MinCount, bool ShowDetail, double Max,
                  bool ShowSubBar, bool Transparent, QWidget* Owner, bool DisableOwner);

// Moves the main bar to Position, or one step further when Position is
// negative; a NewMax of 0 or more becomes the main bar's MaxValue first.
// Refresh repaints the window and processes pending events (see
// Tf_qxprogress::Refresh).
void StepProgress(double Position, double NewMax, bool Refresh);

// Sets the detail line (also while it is hidden). Refresh as above.
void SetProgressText(const QString& Text, bool Refresh);

// Lets the user cancel the command: shows the window's "取消" button (over the
// right end of the message line: the window keeps its size and its lines)
// and takes Esc while the window has the focus; either calls `onCancel`,
// once, and the button then shows that the command is ending. An empty
// function hides the button. Does nothing when no window is shown.
void SetProgressCancel(std::function<void()> onCancel);

// Destroys the window, if any. Returns after the window's timer acknowledged
// the stop (its tick is brought forward, so that is at once). Processes
// pending events before and after.
void CloseProgress();

// The module's window, nullptr when none is shown.
Tf_qxprogress* ProgressWindow() noexcept;

} // namespace pagora
