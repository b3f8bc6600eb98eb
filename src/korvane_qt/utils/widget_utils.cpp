/*
 * Puts a black drop shadow on a widget as its graphics effect; a null widget is ignored.
 */
#include "korvane_qt/utils/widget_utils.h"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

namespace korvane_qt {

void apply_shadow(QWidget* widget, int blur, int offset_x, int offset_y, int alpha) {
    if (!widget) {
        return;
    }
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(blur);
    shadow->setOffset(offset_x, offset_y);
    // alpha runs from 0 (invisible) to 255 (opaque).
    shadow->setColor(QColor(0, 0, 0, alpha));
    widget->setGraphicsEffect(shadow);  // the widget deletes the effect it had
}

}  // namespace korvane_qt
