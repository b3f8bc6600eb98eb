#pragma once
// The wizard's step indicator: a numbered circle and a name per step, joined by lines.

#include <QColor>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

namespace korvane_qt {

// The contrast ratio of two colours as WCAG defines it (1 to 21), for the step names' colours.
double contrast_ratio(const QColor& a, const QColor& b);

// A step's circle; a left press reports the step, then is handled as usual. It takes the
// keyboard focus by Tab; Space or Enter then report the step as a click does.
class ClickableStepCircle : public QLabel {
    Q_OBJECT
public:
    explicit ClickableStepCircle(int step_index, QWidget* parent = nullptr);
    const int step_index;

signals:
    void clicked(int step_index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class StepIndicator : public QWidget {
    Q_OBJECT
public:
    // Names are Chinese source texts; they are shown localised.
    explicit StepIndicator(const QStringList& steps, QWidget* parent = nullptr);

    // Done look before the step, current look on it, pending look after it.
    void set_current_step(int step);
    // The skipped look ("!") on that step, if it exists.
    void set_step_skipped(int step);

    const QStringList steps;
    int current_step = 0;
    std::vector<std::pair<ClickableStepCircle*, QLabel*>> step_widgets;

signals:
    void step_clicked(int index);

public:
    enum class Look { Initial, Done, Current, Pending, Skipped };
    // The colour of a step name in that look: the light theme's colours are the product's
    // own; the dark theme uses lighter ones that keep a contrast of 4.5:1 or more against
    // the dark window background.
    static QColor name_colour(Look look, bool dark);

private:
    void apply_look(int step, Look look);
    void reapply_looks();
    std::vector<Look> looks_;
};

}  // namespace korvane_qt
