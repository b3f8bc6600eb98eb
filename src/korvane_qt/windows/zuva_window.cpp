/*
 * Builds the window frame and keeps the page stack and the navigation selection in step. The
 * navigation bar and the area holding the stack share a horizontal layout, while the title bar
 * lies outside it and is placed by hand on each resize. A page change runs one way: a navigation
 * click calls switchTo, the stack changes its current page, and its currentChanged signal selects
 * the entry whose route key is that page's object name.
 */
#include "korvane_qt/windows/zuva_window.h"

#include <QHBoxLayout>
#include <QResizeEvent>

#include "korvane_qt/kit/kit_style.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "korvane_qt/windows/zuva_title_bar.h"

namespace korvane_qt {

namespace {
constexpr int kTitleBarX = 88;
}

ZuvaWindow::ZuvaWindow(QWidget* parent) : ZuvaWindow(parent, NoDefaultTitleBar{}) {
    auto* bar = new ZuvaTitleBar(this);
    setTitleBar(bar);
    // The bar overlaps areaWidget, a sibling created earlier by the delegated constructor, so it
    // has to be on top to be seen and to receive the mouse.
    bar->raise();
    bar->setAttribute(Qt::WA_StyledBackground);
}

ZuvaWindow::ZuvaWindow(QWidget* parent, NoDefaultTitleBar tag)
    : ZuvaFluentWindowBase(parent, tag),
      hBoxLayout(new QHBoxLayout(this)),
      navigationInterface(new kit::NavigationBar(this)),
      areaWidget(new QWidget(this)),
      areaLayout(new QHBoxLayout(areaWidget)),
      stackedWidget(new ZuvaStackedWidget(areaWidget)) {
    setMicaEffectEnabled(false);

    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(0, 0, 0, 0);
    hBoxLayout->addWidget(navigationInterface);
    hBoxLayout->addWidget(areaWidget, 1);
    areaWidget->setObjectName(QStringLiteral("areaWidget"));
    areaWidget->setAttribute(Qt::WA_StyledBackground);
    // The title bar takes no space in the layout, so the top margin of 32 keeps the pages clear of
    // the window's top edge, where the bar lies.
    areaLayout->setContentsMargins(11, 32, 11, 0);
    areaLayout->addWidget(stackedWidget);
    stackedWidget->setObjectName(QStringLiteral("stackedWidget"));

    kit::apply_kit_sheet(stackedWidget, kit::KitSheet::Window);
    QObject::connect(kit::theme_signals(), &kit::ThemeSignals::themeChangedFinished, this, [this] { update(); });
    QObject::connect(stackedWidget, &kit::StackedWidget::currentChanged, this, [this](int) {
        // There may be no current page, for instance once the stack is empty; the selection then
        // stays as it was.
        if (QWidget* current = stackedWidget->currentWidget()) {
            navigationInterface->setCurrentItem(current->objectName());
        }
    });
}

ZuvaWindow::~ZuvaWindow() {
    // The pages go with the window's children, after this window's own parts are gone:
    // their removal from the stack must not reach the navigation or the page hooks.
    QObject::disconnect(stackedWidget, nullptr, this, nullptr);
}

QColor ZuvaWindow::normalBackgroundColor() const {
    return kit::is_dark_theme() ? QColor(39, 39, 39) : QColor(248, 249, 252);
}

ZuvaTitleBar* ZuvaWindow::titleBar() const {
    return qobject_cast<ZuvaTitleBar*>(kit::FramelessWindow::titleBar());
}

// Set the page's object name before this call and leave it unchanged afterwards: it is read here
// as the route key and again on each page change.
kit::NavigationBarPushButton* ZuvaWindow::addSubInterface(QWidget* interface, const QIcon& icon, const QString& text,
                                                          const QIcon& selectedIcon,
                                                          kit::NavigationItemPosition position) {
    const QString route_key = interface->objectName();
    // The entry first, so that the first page's selection (made as it is added) finds it.
    auto* item = navigationInterface->addItem(route_key, icon, text, [this, interface] { switchTo(interface); }, true,
                                              selectedIcon, position);
    stackedWidget->addWidget(interface);
    if (stackedWidget->currentWidget() == interface) {
        navigationInterface->setCurrentItem(route_key);
    }
    return item;
}

void ZuvaWindow::switchTo(QWidget* interface) {
    stackedWidget->setCurrentWidget(interface, false);
}

void ZuvaWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);  // none of the kit window's own resize handling
    if (QWidget* bar = kit::FramelessWindow::titleBar()) {
        bar->move(kTitleBarX, 0);
        // The bar reaches the right edge and keeps its height: a window 1000 wide gives it 1000 -
        // 88 = 912.
        bar->resize(width() - kTitleBarX, bar->height());
    }
}

}  // namespace korvane_qt
