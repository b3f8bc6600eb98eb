#pragma once
// Scroll area without smooth scrolling: wheel turns move the view at once.

#include <optional>

#include "korvane_qt/kit/scroll_area.h"

namespace korvane_qt {

class FastScrollArea : public kit::ScrollArea {
public:
    // No orientation means both directions.
    explicit FastScrollArea(std::optional<Qt::Orientation> orient = Qt::Vertical, QWidget* parent = nullptr);
    void set_scroll_orientation(std::optional<Qt::Orientation> orient);
};

}  // namespace korvane_qt
