#pragma once
// The keyboard focus indicator of the kit's controls. Fluent controls show a 2 px rounded
// rectangle (near-black in the light theme, white in the dark one) around the control that has
// the focus, and only once the user moves the focus with the keyboard: a click gives the focus
// without the ring. The sheets switch Qt's own dotted focus frame off (outline: none), so each
// control paints this ring itself, inside its own rectangle.

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace korvane_qt::kit {

inline constexpr qreal FOCUS_RING_WIDTH = 2.0;

// Colour of the ring for the effective theme.
QColor focus_ring_color();
// True while the widget has the focus and its window's focus last moved by keyboard
// (Tab, Backtab or a shortcut).
bool has_keyboard_focus(const QWidget* widget);
// Strokes the ring so that it lies wholly inside `rect`.
void paint_focus_ring(QPainter* painter, const QRectF& rect, qreal radius);
// Paints the ring over the widget (rect inset by `inset` on each side) when it has
// keyboard focus; for a control's paintEvent, after the control itself.
void draw_focus_ring(QWidget* widget, qreal radius, qreal inset = 0);

}  // namespace korvane_qt::kit
