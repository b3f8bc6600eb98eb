#pragma once
// Progress indicators: a determinate bar, a ring and an indeterminate (busy) bar.

#include <QWidget>

class QVariantAnimation;

namespace korvane_qt::kit {

// Determinate progress bar over a real-valued range (0 to 100 at first).
class ProgressBar : public QWidget {
public:
    explicit ProgressBar(QWidget* parent = nullptr);

    void setRange(double minimum, double maximum);
    void setMinimum(double minimum) { setRange(minimum, max_); }
    void setMaximum(double maximum) { setRange(min_, maximum); }
    double minimum() const { return min_; }
    double maximum() const { return max_; }
    // Clamped to the range.
    void setValue(double value);
    double value() const { return value_; }
    // Position in [0, 1] of the value within the range (0 for an empty range).
    double fraction() const;

    void setTextVisible(bool visible);
    bool isTextVisible() const { return text_visible_; }
    // "{value}%" of the fraction, integer part.
    QString text() const;

    void setCustomBarColor(const QColor& light, const QColor& dark);
    QColor barColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

    double min_ = 0;
    double max_ = 100;
    double value_ = 0;
    bool text_visible_ = false;
    QColor light_bar_;
    QColor dark_bar_;
};

// Circular progress: a track ring and an accent arc from twelve o'clock, clockwise.
class ProgressRing : public ProgressBar {
public:
    explicit ProgressRing(QWidget* parent = nullptr);
    void setStrokeWidth(int width);
    int strokeWidth() const { return stroke_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int stroke_ = 6;
};

// A short accent segment sweeping across the track while started.
class IndeterminateProgressBar : public QWidget {
public:
    explicit IndeterminateProgressBar(QWidget* parent = nullptr, bool start = true);
    void start();
    void stop();
    void pause();
    void resume();
    bool isStarted() const { return started_; }
    // Phase of the sweep in [0, 1).
    double phase() const { return phase_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* animation_;
    double phase_ = 0;
    bool started_ = false;
};

}  // namespace korvane_qt::kit
