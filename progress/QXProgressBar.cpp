/*
 * Maps a caller's value onto a 0..100 bar and shows the whole percentage, with an optional title,
 * in a centred child label instead of the style's text. SetPositionValue rounds the value to a
 * percent and passes it to SetBarPosition, which clamps it, sets the bar and rewrites the label
 * through UpdateText; SetTitle rewrites the label as well.
 */
#include "progress/QXProgressBar.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>

namespace pagora {

double RoundHalfEven(double value) noexcept {
    const double lower = std::floor(value);
    const double diff = value - lower;
    if (diff < 0.5)
        return lower;
    if (diff > 0.5)
        return lower + 1;
    // Exact halves keep the even neighbour: -1.5 has floor -2 and diff 0.5, and fmod(-2, 2) is 0,
    // so the result is -2.
    return std::fmod(lower, 2.0) == 0 ? lower : lower + 1;
}

TQXProgressBar::TQXProgressBar(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setValue(0);
    // The percentage is drawn by our label, not by the style.
    setTextVisible(false);

    label_ = new QLabel(QStringLiteral("0%"), this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setAttribute(Qt::WA_TranslucentBackground);
    label_->setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label_);
}

TQXProgressBar::~TQXProgressBar() = default;

void TQXProgressBar::SetMinValue(double value) {
    if (value != minValue_)
        minValue_ = value;
}

void TQXProgressBar::SetMaxValue(double value) {
    if (value != maxValue_)
        maxValue_ = value;
}

void TQXProgressBar::SetPositionValue(double value) {
    if (value == positionValue_)
        return;
    positionValue_ = value;
    const double span = maxValue_ - minValue_;
    // Written negated so that a NaN span also stops here.
    if (!(span > 0))
        return;
    // Min 0, max 8, value 3: 37.5, whose floor 37 is odd, so 38.
    const double p = RoundHalfEven((value - minValue_) * 100 / span);
    if (std::isnan(p) || p == this->value())
        return;
    // Clamping before the cast keeps the int conversion in range.
    SetBarPosition(static_cast<int>(std::clamp(p, 0.0, 100.0)));
}

void TQXProgressBar::SetTitle(const QString& title) {
    if (title == title_)
        return;
    title_ = title;
    UpdateText();
}

void TQXProgressBar::SetBarPosition(int percent) {
    setValue(std::clamp(percent, 0, 100));
    UpdateText();
}

QString TQXProgressBar::text() const {
    return label_->text();
}

void TQXProgressBar::UpdateText() {
    const QString percent = QString::number(value()) + QLatin1Char('%');
    label_->setText(title_.isEmpty() ? percent : title_ + QLatin1Char(':') + percent);
}

} // namespace pagora
