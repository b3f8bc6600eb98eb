/*
 * Checks whether a widget's focus came from the keyboard and, if so, strokes a rounded outline in
 * the theme's colour, using a painter opened on the widget itself.
 */
#include "korvane_qt/kit/focus_ring.h"

#include <QPainter>
#include <QPen>
#include <QWidget>

#include "korvane_qt/kit/theme.h"

namespace korvane_qt::kit {

QColor focus_ring_color() {
    return is_dark_theme() ? QColor(255, 255, 255) : QColor(0, 0, 0, 228);
}

bool has_keyboard_focus(const QWidget* widget) {
    return widget && widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paint_focus_ring(QPainter* painter, const QRectF& rect, qreal radius) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(focus_ring_color(), FOCUS_RING_WIDTH);
    pen.setJoinStyle(Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // A pen is centred on its path, so moving the path in by half the width, 1 for a ring of 2,
    // keeps the outer edge on rect.
    const qreal half = FOCUS_RING_WIDTH / 2;
    painter->drawRoundedRect(rect.adjusted(half, half, -half, -half), radius, radius);
    painter->restore();
}

void draw_focus_ring(QWidget* widget, qreal radius, qreal inset) {
    if (!has_keyboard_focus(widget)) {
        return;
    }
    QPainter painter(widget);
    paint_focus_ring(&painter, QRectF(widget->rect()).adjusted(inset, inset, -inset, -inset), radius);
}

}  // namespace korvane_qt::kit
