#pragma once
// Small helpers for widgets.

class QWidget;

namespace korvane_qt {

// Gives the widget a black drop shadow at the given alpha, replacing any graphics effect it had.
void apply_shadow(QWidget* widget, int blur = 5, int offset_x = 0, int offset_y = 0, int alpha = 255);

}  // namespace korvane_qt
