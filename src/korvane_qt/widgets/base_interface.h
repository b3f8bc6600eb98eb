#pragma once
// A page of the window: knows its navigation key, text and icon and receives the page hooks.

#include <QWidget>

#include "korvane_qt/kit/cards.h"
#include "korvane_qt/kit/flyouts.h"

namespace korvane_qt {

class BaseInterface : public QWidget {
    Q_OBJECT
public:
    // nav_text is nav_text_cn localised; the object name is the navigation route key.
    BaseInterface(const QString& object_name, const QString& nav_text_cn, const kit::IconSource& nav_icon = {},
                  QWidget* parent = nullptr);

    // Before the window switches away from this page.
    virtual void on_interface_leave() {}
    // Each time the page becomes current.
    virtual void on_interface_shown() {}
    // When another page has become current.
    virtual void on_interface_hidden() {}

    // Creates and shows an info bar; without a parent it is attached to this page.
    kit::InfoBar* show_info_bar(const QString& title, const QString& content,
                                kit::InfoBarIcon icon = kit::InfoBarIcon::Information,
                                Qt::Orientation orient = Qt::Horizontal, bool is_closable = true, int duration = 1000,
                                kit::InfoBarPosition position = kit::InfoBarPosition::TopRight,
                                QWidget* parent = nullptr);

    QString nav_text;
    kit::IconSource nav_icon;
};

}  // namespace korvane_qt
