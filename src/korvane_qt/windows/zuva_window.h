#pragma once
// The window frame: frameless window, bar-style navigation on the left, the page stack in
// an area widget, and the title bar placed over the area from x = 88.

#include "korvane_qt/kit/frameless_window.h"
#include "korvane_qt/kit/navigation.h"

class QHBoxLayout;

namespace korvane_qt {

class ZuvaStackedWidget;
class ZuvaTitleBar;

// Frameless window with an animated, theme-dependent background.
class ZuvaFluentWindowBase : public kit::FramelessWindow {
public:
    explicit ZuvaFluentWindowBase(QWidget* parent = nullptr) : kit::FramelessWindow(parent) {}

protected:
    ZuvaFluentWindowBase(QWidget* parent, NoDefaultTitleBar tag) : kit::FramelessWindow(parent, tag) {}
};

class ZuvaWindow : public ZuvaFluentWindowBase {
public:
    explicit ZuvaWindow(QWidget* parent = nullptr);
    ~ZuvaWindow() override;

    // Light (248, 249, 252), dark (39, 39, 39).
    QColor normalBackgroundColor() const override;

    // Adds a page to the stack with a navigation entry; the page's object name is its route key.
    kit::NavigationBarPushButton* addSubInterface(QWidget* interface, const QIcon& icon, const QString& text,
                                                  const QIcon& selectedIcon = QIcon(),
                                                  kit::NavigationItemPosition position = kit::NavigationItemPosition::Top);
    void switchTo(QWidget* interface);

    // The frame's own title bar, or null once setTitleBar replaced it.
    ZuvaTitleBar* titleBar() const;

    QHBoxLayout* hBoxLayout;
    kit::NavigationBar* navigationInterface;
    QWidget* areaWidget;
    QHBoxLayout* areaLayout;
    ZuvaStackedWidget* stackedWidget;

protected:
    // The frame without its own title bar, for a window that sets another one at once
    // (building the frame's bar only to replace it costs a noticeable part of a start-up).
    ZuvaWindow(QWidget* parent, NoDefaultTitleBar tag);

    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace korvane_qt
