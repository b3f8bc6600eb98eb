/*
 * Draws three progress displays: a flat bar, a ring that reuses the bar's range, value and colour
 * logic, and an endless running segment. For the first two, setters store clamped state and
 * request a repaint, and painting derives everything from fraction(). The endless one has no
 * value: a looping animation drives a phase from 0 to 1, and painting turns that phase into the
 * segment's place and length.
 */
#include "korvane_qt/kit/progress.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "korvane_qt/kit/theme.h"

namespace korvane_qt::kit {

namespace {

QColor track_colour(bool dark) {
    return dark ? QColor(255, 255, 255, 155) : QColor(0, 0, 0, 155);
}

QColor ring_track_colour(bool dark) {
    return dark ? QColor(255, 255, 255, 34) : QColor(0, 0, 0, 34);
}

}  // namespace

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setAttribute(Qt::WA_TranslucentBackground);
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
}

void ProgressBar::setRange(double minimum, double maximum) {
    min_ = minimum;
    // A maximum below the minimum is raised to it, because std::clamp needs ordered bounds.
    // setRange(10, 5) thus becomes 10 to 10.
    max_ = std::max(minimum, maximum);
    // Pulls the old value into the new range: 80 becomes 50 after setRange(0, 50).
    setValue(value_);
}

void ProgressBar::setValue(double value) {
    value_ = std::clamp(value, min_, max_);
    update();
}

double ProgressBar::fraction() const {
    // An empty range counts as no progress, which also avoids dividing by zero.
    return max_ > min_ ? (value_ - min_) / (max_ - min_) : 0.0;
}

void ProgressBar::setTextVisible(bool visible) {
    text_visible_ = visible;
    update();
}

QString ProgressBar::text() const {
    // The cast cuts off decimals, so two thirds reads 66% and 100% is not shown early.
    return QStringLiteral("%1%").arg(static_cast<int>(fraction() * 100));
}

void ProgressBar::setCustomBarColor(const QColor& light, const QColor& dark) {
    light_bar_ = light;
    dark_bar_ = dark;
    update();
}

QColor ProgressBar::barColor() const {
    // One custom colour per theme; an invalid one falls back to the accent colour, so each can be
    // left unset separately.
    const QColor custom = is_dark_theme() ? dark_bar_ : light_bar_;
    return custom.isValid() ? custom : theme_color();
}

QSize ProgressBar::sizeHint() const {
    return {200, 4};
}

void ProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double h = height();
    // thin track in the middle
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour(is_dark_theme()));
    // Centres the one-pixel track: at the fixed height of 4 it runs from y 1.5 to 2.5, and the
    // filled part covers it at full height.
    const double track_y = h / 2.0 - 0.5;
    painter.drawRoundedRect(QRectF(0, track_y, width(), 1), 0.5, 0.5);
    const double w = width() * fraction();
    if (w <= 0) {
        return;
    }
    painter.setBrush(barColor());
    painter.drawRoundedRect(QRectF(0, 0, w, h), h / 2.0, h / 2.0);
}

ProgressRing::ProgressRing(QWidget* parent) : ProgressBar(parent) {
    // Lifts the fixed height of 4 set by the base constructor; without this the resize below could
    // not make the ring 80 high.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(80, 80);
    setFont(kit_font(14));
}

void ProgressRing::setStrokeWidth(int width) {
    stroke_ = std::max(1, width);
    update();
}

QSize ProgressRing::sizeHint() const {
    return {80, 80};
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so half the stroke lies outside it. Shrinking by one full
    // stroke keeps it within the widget: 80 pixels with a stroke of 6 give a circle of 74, inset
    // by 3.
    const double side = std::min(width(), height()) - stroke_;
    const QRectF rect((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    QPen pen(ring_track_colour(is_dark_theme()), stroke_, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(rect);
    const double f = fraction();
    if (f > 0) {
        pen.setColor(barColor());
        // Starts at twelve o'clock, and the negative span runs clockwise. A quarter gives -1440,
        // which is 90 degrees.
        painter.setPen(pen);
        // Qt angles: 1/16 degree, counter-clockwise from three o'clock.
        painter.drawArc(rect, 90 * 16, -static_cast<int>(std::lround(f * 360 * 16)));
    }
    if (text_visible_) {
        painter.setPen(text_color());
        painter.setFont(font());
        // The local rect hides the method of that name; this-> centres the text in the whole
        // widget.
        painter.drawText(this->rect(), Qt::AlignCenter, text());
    }
}

IndeterminateProgressBar::IndeterminateProgressBar(QWidget* parent, bool start_now)
    : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setFixedHeight(4);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(1600);
    // Repeats until stopped.
    animation_->setLoopCount(-1);
    animation_->setEasingCurve(QEasingCurve::InOutSine);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        phase_ = v.toDouble();
        update();
    });
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
    if (start_now) {
        start();
    }
}

// Continues a paused run where it stood, and leaves a running one undisturbed, so repeated calls
// don't restart the movement.
void IndeterminateProgressBar::start() {
    started_ = true;
    if (animation_->state() == QAbstractAnimation::Paused) {
        animation_->resume();
    } else if (animation_->state() != QAbstractAnimation::Running) {
        animation_->start();
    }
    update();
}

// Clearing started_ makes painting draw nothing, unlike pause(), which leaves the segment visible
// where it stands. After this, resume() has no effect and start() is needed.
void IndeterminateProgressBar::stop() {
    started_ = false;
    animation_->stop();
    phase_ = 0;
    update();
}

void IndeterminateProgressBar::pause() {
    if (animation_->state() == QAbstractAnimation::Running) {
        animation_->pause();
    }
}

void IndeterminateProgressBar::resume() {
    if (animation_->state() == QAbstractAnimation::Paused) {
        animation_->resume();
    }
}

QSize IndeterminateProgressBar::sizeHint() const {
    return {200, 4};
}

void IndeterminateProgressBar::paintEvent(QPaintEvent*) {
    if (!started_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme_color());
    const double w = width();
    const double h = height();
    // The segment enters from the left and leaves on the right; its length swells mid-way.
    const double seg = w * (0.25 + 0.25 * std::sin(phase_ * 3.14159265));
    // At a width of 200, phase 0 puts a segment of 50 at x -50, just out of sight; phase 0.5 puts
    // one of 100 at x 50, in the centre; phase 1 puts one of 50 at x 200, past the right edge.
    // Both ends are invisible, so the loop restarts without a visible jump.
    const double x = -seg + phase_ * (w + seg);
    painter.drawRoundedRect(QRectF(x, 0, seg, h), h / 2.0, h / 2.0);
}

}  // namespace korvane_qt::kit
