#include "progress/qxProgress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "progress/QXProgressBar.h"

namespace pagora {
namespace {

// Design sizes of the window and its rows.
constexpr int kWidth = 482;
constexpr int kHeight = 116;
constexpr int kLineHeight = 33;
constexpr int kBarHeight = 17;
constexpr int kTimeHeight = 13;

// The tag that tells the main window's skinning to leave a window alone.
constexpr int kSkipTag = 99;

// The shortest time between two full repaints asked for by Refresh.
constexpr qint64 kRepaintIntervalMs = 16;

// The one progress window of the program.
QPointer<Tf_qxprogress> progressWindow;
bool shutdownRegistered = false;

void PumpMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

// At program end a window still open goes without waiting for its timer.
void DestroyAtShutdown() {
    Tf_qxprogress* window = progressWindow.data();
    progressWindow = nullptr;
    if (window == nullptr)
        return;
    window->Timer1->stop();
    window->Timer1Tag = 2;
    delete window;
}

QLabel* NewLabel(const QString& text, Qt::Alignment alignment, int height, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(alignment);
    label->setFixedHeight(height);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    return label;
}

} // namespace

std::uint32_t TickCount() noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

QString FormatDuration(std::int64_t ms) {
    const std::int64_t hours = ms / 1000 / 60 / 60;
    const std::int64_t minutes = ms / 1000 / 60 % 60;
    const std::int64_t seconds = ms / 1000 % 60;
    QString text;
    if (hours > 0)
        text += QString::number(hours) + QStringLiteral("小时");
    if (minutes > 0)
        text += QString::number(minutes) + QStringLiteral("分钟");
    if (seconds > 0)
        text += QString::number(seconds) + QStringLiteral("秒");
    if (text.isEmpty())
        text = QString::number(ms) + QStringLiteral("毫秒");
    return text;
}

Tf_qxprogress::Tf_qxprogress(QWidget* owner)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("f_qxprogress"));
    setWindowTitle(QStringLiteral("f_qxprogress"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kWidth, kHeight);

    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                      QStringLiteral("WenQuanYi Micro Hei")});
    font.setPixelSize(13);
    setFont(font);

    // The window is disabled while it is shown (it takes no input); its texts
    // and bars keep their normal colours all the same.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto r = static_cast<QPalette::ColorRole>(role);
        palette.setBrush(QPalette::Disabled, r, palette.brush(QPalette::Active, r));
    }
    setPalette(palette);

    Label1 = NewLabel(QStringLiteral("正在处理,请稍等......"), Qt::AlignLeft | Qt::AlignVCenter,
                      kLineHeight, this);
    pbm = new TQXProgressBar(this);
    pbm->setFixedHeight(kBarHeight);
    pbd = new TQXProgressBar(this);
    pbd->setFixedHeight(kBarHeight);
    Label2 = NewLabel(QStringLiteral("正在处理,请稍等......"), Qt::AlignCenter, kLineHeight, this);
    Label2->hide();
    Label3 = NewLabel(QStringLiteral("已用时:0秒 "), Qt::AlignRight | Qt::AlignVCenter, kTimeHeight,
                      this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Label1);
    layout->addWidget(pbm);
    layout->addWidget(pbd);
    layout->addWidget(Label2);
    layout->addWidget(Label3);
    layout->addStretch(1);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(kWidth - 72, 5, 66, kLineHeight - 10);
    btnCancel->setFocusPolicy(Qt::NoFocus);
    btnCancel->hide();
    connect(btnCancel, &QPushButton::clicked, this, &Tf_qxprogress::Cancel);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &Tf_qxprogress::Timer1Timer);

    // Owned by `owner`: the window goes with it. The owner is already half
    // destroyed here, so nothing waits for the timer and nothing is pumped.
    if (owner != nullptr) {
        connect(owner, &QObject::destroyed, this, [this] {
            Timer1->stop();
            Timer1Tag = 2;
            delete this;
        });
    }
}

Tf_qxprogress::~Tf_qxprogress() {
    if (Timer1Tag == 0)
        Timer1Tag = 1;
    // The timer's next tick sees the request and leaves the timer off. That
    // tick is due at once rather than at the end of the running second: the
    // acknowledgement is all the wait is for.
    const auto waitForTimer = [this] {
        if (QCoreApplication::instance() == nullptr) {
            Timer1->stop();
            return;
        }
        if (Timer1->isActive())
            Timer1->start(0);
        while (Timer1->isActive())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    waitForTimer();
    if (QWidget* owner = OwnerForm.data()) {
        owner->setEnabled(true);
        owner->raise();
        if (QApplication::activeWindow() == nullptr || QApplication::activeWindow() == this)
            owner->activateWindow();
    }
    OwnerForm = nullptr;
    waitForTimer();
}

void Tf_qxprogress::Refresh() {
    // A full repaint at most once per frame of a 60 Hz screen: a command that
    // steps a thousand times a second would otherwise spend its time painting
    // texts nobody can read. In between, the pump that follows paints the
    // parts that changed.
    if (!lastRepaint_.isValid() || lastRepaint_.elapsed() >= kRepaintIntervalMs) {
        repaint();
        lastRepaint_.start();
    }
    PumpMessages();
}

void Tf_qxprogress::SetTransparentColor(bool on) {
    transparentColor_ = on;
    setAttribute(Qt::WA_TranslucentBackground, on);
    update();
}

void Tf_qxprogress::Timer1Timer() {
    Timer1->stop();
    if (Timer1Tag != 0) {
        Timer1Tag = 2;
        return;
    }
    const std::uint32_t elapsed = TickCount() - StartTick;
    QString text = QStringLiteral("已用:") + FormatDuration(elapsed) + QLatin1Char(' ');
    const double position = pbm->PositionValue();
    if (!pbm->isHidden() && position > 0) {
        const double rest = RoundHalfEven(elapsed / position * (pbm->MaxValue() - position));
        // 2^63 as a double; beyond it the estimate means nothing anyway.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::isfinite(rest) && rest < kLimit && rest >= -kLimit)
            text += QStringLiteral("剩余:") + FormatDuration(static_cast<std::int64_t>(rest)) +
                    QLatin1Char(' ');
    }
    Label3->setText(text);
    if (Timer1Tag == 0)
        Timer1->start();
    else
        Timer1Tag = 2;
}

void Tf_qxprogress::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    StartTick = TickCount();
    Timer1->stop();
    Timer1->start();
}

void Tf_qxprogress::closeEvent(QCloseEvent* event) {
    if (Timer1->isActive())
        Timer1->stop();
    Timer1Tag = 1;
    QWidget::closeEvent(event);
}

void Tf_qxprogress::paintEvent(QPaintEvent* event) {
    if (!transparentColor_) {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
    }
    QWidget::paintEvent(event);
}

void ShowProgress(const QString& Caption, int MinCount, bool ShowDetail, double Max,
                  bool ShowSubBar, bool Transparent, QWidget* Owner, bool DisableOwner) {
    if (static_cast<double>(std::max(MinCount, 1)) > Max)
        return;
    // The active form is read before our own window shows.
    QWidget* active = QApplication::activeWindow();

    Tf_qxprogress* window = progressWindow.data();
    if (window == nullptr) {
        window = new Tf_qxprogress(Owner != nullptr ? Owner : active);
        progressWindow = window;
        if (!shutdownRegistered) {
            qAddPostRoutine(DestroyAtShutdown);
            shutdownRegistered = true;
        }
        window->Tag = kSkipTag;
        window->pbm->show();
        window->pbd->setVisible(ShowSubBar);
        window->Label2->setVisible(ShowDetail);
        int height = window->height();
        if (!ShowSubBar)
            height -= window->pbd->height();
        if (!ShowDetail)
            height -= window->Label2->height();
        window->setFixedSize(window->width(), height);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->geometry().center() - window->rect().center());
        window->setEnabled(false);
    }
    window->SetTransparentColor(Transparent);
    if (ShowSubBar) {
        window->pbm->SetTitle(QStringLiteral("主进度"));
        window->pbd->SetTitle(QStringLiteral("子进度"));
    }
    window->pbm->SetMaxValue(Max);
    window->pbm->SetBarPosition(0);
    window->pbd->SetMaxValue(0);
    window->pbd->SetBarPosition(0);
    window->pbd->setVisible(ShowSubBar);
    window->Label1->setText(Caption);
    window->Label2->setText(QString());

    window->show();
    window->raise();
    window->repaint();
    window->lastRepaint_.start();
    PumpMessages();
    // Pumping may have run a command that closed the window.
    window = progressWindow.data();
    if (window == nullptr)
        return;

    QWidget* owner = Owner != nullptr ? Owner : active;
    if (owner == window)
        owner = nullptr;
    window->OwnerForm = owner;
    if (owner != nullptr && DisableOwner)
        owner->setEnabled(false);
}

void StepProgress(double Position, double NewMax, bool Refresh) {
    Tf_qxprogress* window = progressWindow.data();
    if (window == nullptr)
        return;
    TQXProgressBar* bar = window->pbm;
    if (NewMax >= 0 && NewMax != bar->MaxValue())
        bar->SetMaxValue(NewMax);
    if (Position >= 0)
        bar->SetPositionValue(Position);
    else
        bar->SetPositionValue(bar->PositionValue() + 1);
    window->raise();
    if (Refresh)
        window->Refresh();
}

void SetProgressText(const QString& Text, bool Refresh) {
    Tf_qxprogress* window = progressWindow.data();
    if (window == nullptr)
        return;
    window->Label2->setText(Text);
    window->raise();
    if (Refresh)
        window->Refresh();
}

void Tf_qxprogress::Cancel() {
    if (!onCancel_)
        return;
    const std::function<void()> onCancel = std::move(onCancel_);
    onCancel_ = nullptr;
    btnCancel->setEnabled(false);
    btnCancel->setText(QStringLiteral("正在取消"));
    onCancel();
}

void Tf_qxprogress::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && onCancel_) {
        Cancel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SetProgressCancel(std::function<void()> onCancel) {
    Tf_qxprogress* window = progressWindow.data();
    if (window == nullptr)
        return;
    const bool cancelable = static_cast<bool>(onCancel);
    window->onCancel_ = std::move(onCancel);
    // The window takes input only for its button.
    window->setEnabled(cancelable);
    window->btnCancel->setEnabled(cancelable);
    window->btnCancel->setText(QStringLiteral("取消"));
    window->btnCancel->setVisible(cancelable);
    window->btnCancel->raise();
}

void CloseProgress() {
    PumpMessages();
    // The reference is dropped first, so that a call made while the window
    // waits for its timer finds no window.
    Tf_qxprogress* window = progressWindow.data();
    progressWindow = nullptr;
    delete window;
    PumpMessages();
}

Tf_qxprogress* ProgressWindow() noexcept {
    return progressWindow.data();
}

} // namespace pagora
