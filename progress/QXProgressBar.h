// A percentage bar that the caller drives in its own units.
#pragma once

#include <QProgressBar>
#include <QString>

class QLabel;

namespace pagora {

// A standard progress bar with range 0..100 underneath, showing a whole
// percentage of the caller's value between MinValue and MaxValue. The
// percentage text ("37%", or Title + ":" + "37%" when a title is set) is a
// child label laid over the whole bar, centred, on a transparent background,
// in the bar's font.
//
// The value is turned into a percentage with
//   p = round((PositionValue - MinValue) * 100 / (MaxValue - MinValue)),
// halves to the even neighbour (2.5 -> 2, 3.5 -> 4), and the bar keeps p
// within 0..100. While MaxValue - MinValue is not above 0 a new value is
// stored but the bar and the text stay as they are.
class TQXProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit TQXProgressBar(QWidget* parent = nullptr);
    ~TQXProgressBar() override;

    TQXProgressBar(const TQXProgressBar&) = delete;
    TQXProgressBar& operator=(const TQXProgressBar&) = delete;

    // Value that maps to 0 % (default 0) and to 100 % (default 100). Setting
    // them only stores them; the bar follows at the next PositionValue change.
    double MinValue() const noexcept { return minValue_; }
    void SetMinValue(double value);
    double MaxValue() const noexcept { return maxValue_; }
    void SetMaxValue(double value);

    // Current value in the caller's units (default 0).
    double PositionValue() const noexcept { return positionValue_; }
    void SetPositionValue(double value);

    // Prefix of the percentage text (default empty). A new title rewrites the
    // text from the bar's current position.
    const QString& Title() const noexcept { return title_; }
    void SetTitle(const QString& title);

    // Sets the displayed position directly (kept within 0..100) and rewrites
    // the text; PositionValue is not changed.
    void SetBarPosition(int percent);

    // The percentage text as shown ("0%" at first).
    QString text() const override;
    // The label that shows it.
    QLabel* PercentLabel() const noexcept { return label_; }

private:
    void UpdateText();

    double minValue_ = 0;
    double maxValue_ = 100;
    double positionValue_ = 0;
    QString title_;
    QLabel* label_ = nullptr;
};

// Rounds to the nearest integer, halves to the even neighbour, independent of
// the floating-point rounding mode. Not-a-number stays not-a-number.
double RoundHalfEven(double value) noexcept;

} // namespace pagora
