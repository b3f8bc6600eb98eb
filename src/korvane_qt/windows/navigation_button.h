#pragma once
// Custom entries of the navigation bar.

#include <functional>

#include "korvane_qt/kit/cards.h"
#include "korvane_qt/kit/navigation.h"

namespace korvane_qt {

// A navigation-bar button that is not selectable; its object name is its route key and
// on_click runs when it is clicked (the window wires it when the button is inserted).
class NavigationButton : public kit::NavigationBarPushButton {
public:
    NavigationButton(const QString& object_name, const QString& text, const kit::IconSource& icon,
                     std::function<void()> on_click, QWidget* parent = nullptr);
    std::function<void()> on_click;
};

// A navigation button with an on/off state; while active it is painted as selected.
class NavigationToggleButton : public NavigationButton {
public:
    NavigationToggleButton(const QString& object_name, const QString& text, const kit::IconSource& icon_off,
                           const kit::IconSource& icon_on, const QString& tooltip_off, const QString& tooltip_on,
                           std::function<void()> on_click, QWidget* parent = nullptr);

    bool active() const { return active_; }
    void set_active(bool active);
    bool paintsSelected() const override { return active_ || isSelected(); }

private:
    QIcon icon_off_;
    QIcon icon_on_;
    QString tooltip_off_;
    QString tooltip_on_;
    bool active_ = false;
};

}  // namespace korvane_qt
