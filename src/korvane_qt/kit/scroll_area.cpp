/*
 * Turns wheel events into animated scroll bar moves, with separate state for the vertical and
 * horizontal direction. wheelEvent picks the direction and either leaves the event to QScrollArea
 * or hands the distance to scroll_smoothly, which sets a target and restarts that direction's
 * animation. Each animation value is written to the scroll bar, so the bar stays the one record of
 * the position.
 */
#include "korvane_qt/kit/scroll_area.h"

#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>

#include "korvane_qt/kit/kit_style.h"

namespace korvane_qt::kit {

// Delegates the setup and then adds the kit's area sheet; a subclass that calls the OwnSheet
// constructor gets the same setup without that sheet.
ScrollArea::ScrollArea(QWidget* parent) : ScrollArea(OwnSheet{}, parent) {
    apply_kit_sheet(this, KitSheet::ScrollArea);
}

ScrollArea::ScrollArea(OwnSheet, QWidget* parent) : QScrollArea(parent) {
    // A container, not a control: the Tab key passes through it to the controls inside (and
    // QScrollArea scrolls each control it reaches into view). A click still focuses it, so
    // that the page keys scroll it afterwards.
    setFocusPolicy(Qt::ClickFocus);
    for (auto orientation : {Qt::Vertical, Qt::Horizontal}) {
        auto& s = smooth(orientation);
        // Owned by the area. The other methods use the pointer unchecked, so both directions must
        // get their animation here.
        s.animation = new QVariantAnimation(this);
        s.animation->setEasingCurve(QEasingCurve::OutCubic);
        QScrollBar* bar = orientation == Qt::Vertical ? verticalScrollBar() : horizontalScrollBar();
        QObject::connect(s.animation, &QVariantAnimation::valueChanged, bar,
                         [bar](const QVariant& v) { bar->setValue(v.toInt()); });
    }
    apply_kit_sheet(verticalScrollBar(), KitSheet::ScrollBar);
    apply_kit_sheet(horizontalScrollBar(), KitSheet::ScrollBar);
}

ScrollArea::Smooth& ScrollArea::smooth(Qt::Orientation orientation) {
    return orientation == Qt::Vertical ? vertical_ : horizontal_;
}

const ScrollArea::Smooth& ScrollArea::smooth(Qt::Orientation orientation) const {
    return orientation == Qt::Vertical ? vertical_ : horizontal_;
}

void ScrollArea::setSmoothMode(SmoothMode mode, Qt::Orientation orientation) {
    auto& s = smooth(orientation);
    s.mode = mode;
    if (mode == SmoothMode::NoSmooth) {
        // The bar stays where the animation had brought it; the rest of the way to the target is
        // dropped.
        s.animation->stop();
    }
}

SmoothMode ScrollArea::smoothMode(Qt::Orientation orientation) const {
    return smooth(orientation).mode;
}

void ScrollArea::enableTransparentBackground() {
    setFrameShape(QFrame::NoFrame);
    apply_kit_sheet(this, KitSheet::ScrollArea);
}

void ScrollArea::setScrollAnimation(Qt::Orientation orientation, int duration_ms) {
    // Takes effect at the next wheel step, since a running animation keeps the duration it was
    // started with.
    smooth(orientation).duration = std::max(0, duration_ms);
}

void ScrollArea::scroll_smoothly(Qt::Orientation orientation, int delta) {
    auto& s = smooth(orientation);
    QScrollBar* bar = orientation == Qt::Vertical ? verticalScrollBar() : horizontalScrollBar();
    // While an animation runs, a new step adds to its target, not to the position reached so far,
    // so quick notches add up. From 0, a delta of -120 aims at 120; a second one arriving at
    // position 50 aims at 240, not 170. The state has to be read before stop() below.
    const int base = s.animation->state() == QAbstractAnimation::Running ? s.target : bar->value();
    // Clamping keeps surplus notches at an end from piling up, so a notch back takes effect at
    // once.
    s.target = std::clamp(base - delta, bar->minimum(), bar->maximum());
    s.animation->stop();
    s.animation->setDuration(s.duration);
    s.animation->setStartValue(bar->value());
    s.animation->setEndValue(s.target);
    s.animation->start();
}

void ScrollArea::wheelEvent(QWheelEvent* event) {
    const bool horizontal_wheel = event->angleDelta().x() != 0 && event->angleDelta().y() == 0;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const Qt::Orientation orientation = (horizontal_wheel || shift) ? Qt::Horizontal : Qt::Vertical;
    if (smooth(orientation).mode == SmoothMode::NoSmooth) {
        QScrollArea::wheelEvent(event);
        return;
    }
    const QPoint angle = event->angleDelta();
    // With Shift held, an ordinary wheel still reports y, and that amount moves the horizontal
    // bar.
    const int steps = horizontal_wheel ? angle.x() : (angle.y() != 0 ? angle.y() : angle.x());
    // 120 units per notch; one notch moves about three lines of 40 px.
    scroll_smoothly(orientation, steps);
    // Accepted even when the bar is already at its end, so the wheel does not go on to scroll a
    // parent.
    event->accept();
}

}  // namespace korvane_qt::kit
