/*
 * Sets up a frameless, transparent scroll area that moves without animation and can be limited to
 * one axis.
 */
#include "korvane_qt/widgets/fast_scroll_area.h"

#include "korvane_qt/kit/style_sheet.h"

namespace korvane_qt {

FastScrollArea::FastScrollArea(std::optional<Qt::Orientation> orient, QWidget* parent) : kit::ScrollArea(OwnSheet{}, parent) {
    // The content follows the size of the viewport, so along an axis whose bar is off it is fitted
    // as far as its minimum size allows.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A fixed sheet of its own instead of the kit's (the scroll bars keep the kit's).
    setStyleSheet(QStringLiteral("QScrollArea { background-color: transparent; border: none; }"));
    set_scroll_orientation(orient);
    setSmoothMode(kit::SmoothMode::NoSmooth, Qt::Vertical);
    setSmoothMode(kit::SmoothMode::NoSmooth, Qt::Horizontal);
}

void FastScrollArea::set_scroll_orientation(std::optional<Qt::Orientation> orient) {
    // Each branch sets both policies, so a later call fully replaces the previous orientation.
    if (!orient) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else if (*orient == Qt::Vertical) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
}

}  // namespace korvane_qt
