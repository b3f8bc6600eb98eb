/*
 * Draws the wizard's row of steps and reports which step the user picks. A circle emits its index
 * on a left press or an activating key, and the indicator passes it on as step_clicked without
 * moving itself; the owner answers by calling set_current_step. Every change of appearance goes
 * through apply_look, which also records the look in looks_ so that a theme change can repaint the
 * same state. step_widgets and looks_ run in parallel, one entry per step.
 */
#include "korvane_qt/view/step_indicator.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "korvane/utils/i18_utils.h"
#include "korvane_qt/kit/focus_ring.h"
#include "korvane_qt/kit/theme.h"
#include "korvane_qt/kit/widgets.h"

namespace korvane_qt {

namespace {

// Undoes the sRGB gamma of each channel, then weights the results by the eye's sensitivity. The
// weights add up to 1, so white gives 1 and black 0.
double relative_luminance(const QColor& colour) {
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    // Ordering by max and min makes the result independent of argument order. White against black
    // gives (1 + 0.05) / (0 + 0.05) = 21, equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ClickableStepCircle::ClickableStepCircle(int step_index, QWidget* parent) : QLabel(parent), step_index(step_index) {
    // Tied to the 15px border radius in apply_look and to the focus ring's radius: half of 30 is
    // what makes the square label look round. Change the three together.
    setFixedSize(30, 30);
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ClickableStepCircle::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit clicked(step_index);
        event->accept();
        return;
    default:
        // Other keys, Tab among them, keep their usual handling.
        QLabel::keyPressEvent(event);
    }
}

void ClickableStepCircle::paintEvent(QPaintEvent* event) {
    // The label is painted first so that the ring lies on top of it.
    QLabel::paintEvent(event);
    kit::draw_focus_ring(this, 15);
}

void ClickableStepCircle::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked(step_index);
    }
    QLabel::mousePressEvent(event);
}

StepIndicator::StepIndicator(const QStringList& steps, QWidget* parent) : QWidget(parent), steps(steps) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    row->setAlignment(Qt::AlignCenter);
    for (int i = 0; i < steps.size(); ++i) {
        // A line goes before every step except the first, so four steps get three lines.
        if (i > 0) {
            auto* line = new QFrame(this);
            line->setFixedSize(50, 2);
            line->setStyleSheet(QStringLiteral("background-color: #d0d0d0;"));
            row->addWidget(line);
        }
        auto* column_widget = new QWidget(this);
        auto* column = new QVBoxLayout(column_widget);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        column->setAlignment(Qt::AlignCenter);
        auto* circle = new ClickableStepCircle(i, column_widget);
        auto* name = new kit::BodyLabel(QString::fromStdString(korvane::gt(steps[i].toStdString())), column_widget);
        name->setAlignment(Qt::AlignCenter);
        name->setStyleSheet(QStringLiteral("color: #666;"));
        // Wide enough for the bold looks too: a name turning bold must not be clipped.
        QFont bold = name->font();
        // Only the copy turns bold; the label keeps its own font.
        bold.setBold(true);
        name->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(name->text()) + 4);
        column->addWidget(circle, 0, Qt::AlignHCenter);
        column->addWidget(name, 0, Qt::AlignHCenter);
        row->addWidget(column_widget);
        connect(circle, &ClickableStepCircle::clicked, this, &StepIndicator::step_clicked);
        // Both lists must have their entry before apply_look runs, since it indexes them by step.
        step_widgets.emplace_back(circle, name);
        looks_.push_back(Look::Initial);
        apply_look(i, Look::Initial);
    }
    // The style sheets hold fixed colours, so a theme switch does not reach them until the looks
    // are applied again.
    connect(kit::theme_signals(), &kit::ThemeSignals::themeChanged, this, [this] { reapply_looks(); });
}

// Initial and Pending share the grey after the switch, and Skipped has one orange for both themes.
// The light values are repeated as literals in apply_look, so a change to one needs the other.
QColor StepIndicator::name_colour(Look look, bool dark) {
    switch (look) {
    case Look::Done:
        return QColor(dark ? "#6ccb5f" : "#00a86b");
    case Look::Current:
        return QColor(dark ? "#60cdff" : "#0078d4");
    case Look::Skipped:
        return QColor("#ff8c00");
    case Look::Initial:
    case Look::Pending:
        break;
    }
    return QColor(dark ? "#a6a6a6" : "#666666");
}

void StepIndicator::reapply_looks() {
    for (int i = 0; i < static_cast<int>(looks_.size()); ++i) {
        apply_look(i, looks_[static_cast<std::size_t>(i)]);
    }
}

// Overwrites the look of every step, skipped marks included, so set_step_skipped has to be called
// again after it. With step 2 of four, steps 0 and 1 become Done, 2 Current and 3 Pending. A step
// equal to the count marks them all Done.
void StepIndicator::set_current_step(int step) {
    current_step = step;
    for (int i = 0; i < static_cast<int>(step_widgets.size()); ++i) {
        apply_look(i, i < step ? Look::Done : (i == step ? Look::Current : Look::Pending));
    }
}

void StepIndicator::set_step_skipped(int step) {
    if (step >= 0 && step < static_cast<int>(step_widgets.size())) {
        apply_look(step, Look::Skipped);
    }
}

// Requires a valid step, as nothing is checked here: the callers loop over existing entries or
// test the range first.
void StepIndicator::apply_look(int step, Look look) {
    looks_[static_cast<std::size_t>(step)] = look;
    auto [circle, name] = step_widgets[static_cast<std::size_t>(step)];
    const bool dark = kit::is_dark_theme();
    // Stays empty in the light theme, where the branches below use their own literals.
    const QString colour = dark ? name_colour(look, true).name() : QString();
    const QString number = QString::number(step + 1);
    const auto circle_style = [](const QString& border, const QString& background, const QString& colour,
                                 const QString& size) {
        QString style = QStringLiteral("border: 2px solid %1; border-radius: 15px; background-color: %2; color: %3; "
                                       "font-weight: bold;")
                            .arg(border, background, colour);
        // An empty size adds no font-size rule. That is the only difference between the Initial
        // and Pending looks.
        if (!size.isEmpty()) {
            style += QStringLiteral(" font-size: %1;").arg(size);
        }
        return style;
    };
    switch (look) {
    case Look::Initial:
        circle->setText(number);
        circle->setStyleSheet(circle_style("#d0d0d0", "#f0f0f0", "#666", QString()));
        name->setStyleSheet(dark ? QStringLiteral("color: %1;").arg(colour) : QStringLiteral("color: #666;"));
        break;
    case Look::Done:
        circle->setText(QStringLiteral("✓"));
        // Border and background share one colour, which gives a filled disc; the grey looks use
        // two and show an outline.
        circle->setStyleSheet(circle_style("#00a86b", "#00a86b", "white", "16px"));
        name->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(dark ? colour : QStringLiteral("#00a86b")));
        break;
    case Look::Current:
        circle->setText(number);
        circle->setStyleSheet(circle_style("#0078d4", "#0078d4", "white", "14px"));
        name->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(dark ? colour : QStringLiteral("#0078d4")));
        break;
    case Look::Pending:
        circle->setText(number);
        circle->setStyleSheet(circle_style("#d0d0d0", "#f0f0f0", "#666", "14px"));
        name->setStyleSheet(dark ? QStringLiteral("color: %1;").arg(colour) : QStringLiteral("color: #666;"));
        break;
    case Look::Skipped:
        circle->setText(QStringLiteral("!"));
        circle->setStyleSheet(circle_style("#ff8c00", "#ff8c00", "white", "16px"));
        name->setStyleSheet(QStringLiteral("color: #ff8c00; font-weight: bold;"));
        break;
    }
}

}  // namespace korvane_qt
