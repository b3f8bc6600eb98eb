#pragma once
// The wizard's step indicator: a numbered circle and a name per step, joined by lines.

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

namespace korvane_qt {

// A step's circle; a left press reports the step, then is handled as usual.
class ClickableStepCircle : public QLabel {
    Q_OBJECT
public:
    explicit ClickableStepCircle(int step_index, QWidget* parent = nullptr);
    const int step_index;

signals:
    void clicked(int step_index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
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

private:
    enum class Look { Initial, Done, Current, Pending, Skipped };
    void apply_look(int step, Look look);
};

}  // namespace korvane_qt
