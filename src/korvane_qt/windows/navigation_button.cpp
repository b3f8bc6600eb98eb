/*
 * Implements navigation bar entries that carry their own click callback, and a variant that swaps
 * icon and tooltip with an on/off state. Clicking does not flip that state here; the owner calls
 * set_active().
 */
#include "korvane_qt/windows/navigation_button.h"

namespace korvane_qt {

NavigationButton::NavigationButton(const QString& object_name, const QString& text, const kit::IconSource& icon,
                                   std::function<void()> on_click, QWidget* parent)
    : kit::NavigationBarPushButton(kit::to_icon(icon), text, false, parent), on_click(std::move(on_click)) {
    setObjectName(object_name);
}

NavigationToggleButton::NavigationToggleButton(const QString& object_name, const QString& text,
                                               const kit::IconSource& icon_off, const kit::IconSource& icon_on,
                                               const QString& tooltip_off, const QString& tooltip_on,
                                               std::function<void()> on_click, QWidget* parent)
    : NavigationButton(object_name, text, icon_off, std::move(on_click), parent),
      icon_off_(kit::to_icon(icon_off)),
      icon_on_(kit::to_icon(icon_on)),
      tooltip_off_(tooltip_off),
      tooltip_on_(tooltip_on) {
    // Brings the selected icon and the tooltip in line with the off state, since the base
    // constructor receives only the normal icon.
    set_active(false);
}

void NavigationToggleButton::set_active(bool active) {
    active_ = active;
    const QIcon& icon = active ? icon_on_ : icon_off_;
    setIcon(icon);
    // Both icon slots get the same picture, because an active button is painted as selected even
    // when the bar has not selected it.
    setSelectedIcon(icon);
    setToolTip(active ? tooltip_on_ : tooltip_off_);
    update();
}

}  // namespace korvane_qt
