/*
 * Builds a side bar of icon-over-caption buttons and a page stack that slides pages while
 * switching. The bar keeps its buttons in a hash by route key and places them in a top, scrolling
 * or bottom layout. A click first moves the selection, then runs the caller's callback; the bar
 * never touches the stack itself, so that callback is where a page switch belongs. On the stack
 * side, the outer frame hands its calls to the inner animated stack, which makes the new page
 * current before it starts moving it.
 */
#include "korvane_qt/kit/navigation.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/focus_ring.h"
#include "korvane_qt/kit/scroll_area.h"
#include "korvane_qt/kit/theme.h"

namespace korvane_qt::kit {

// --- navigation entries --------------------------------------------------------------

NavigationBarPushButton::NavigationBarPushButton(const QIcon& icon, const QString& text, bool isSelectable,
                                                 QWidget* parent)
    : QAbstractButton(parent), selectable_(isSelectable) {
    setIcon(icon);
    setText(text);
    setFixedSize(64, 58);
    setFont(kit_font(11));
    install_tool_tip_filter(this);
    // The colours are looked up at paint time, so a repaint is enough to follow a theme change.
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update(); });
}

// An entry that isn't selectable turns every request into false, so the bar can call this on all
// its entries without checking them first. The repaint happens only on a real change.
void NavigationBarPushButton::setSelected(bool selected) {
    if (!selectable_) {
        selected = false;
    }
    if (selected_ != selected) {
        selected_ = selected;
        update();
    }
}

void NavigationBarPushButton::setSelectedIcon(const QIcon& icon) {
    selected_icon_ = icon;
    update();
}

void NavigationBarPushButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NavigationBarPushButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// Paints from back to front: tint, accent strip, icon, caption, focus ring. The selected look
// comes from the virtual paintsSelected(), not from the stored flag, so a subclass can force it.
void NavigationBarPushButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const bool dark = is_dark_theme();
    const bool selected = paintsSelected();
    const QRectF box = QRectF(rect()).adjusted(4, 0, -4, 0);
    if (selected || hovered_ || isDown()) {
        // The tint is white on dark and black on light, with a very low alpha. A pressed entry
        // gets 4 more: in the dark theme a selected one goes from 15 to 19, a merely hovered one
        // from 10 to 14.
        QColor bg = dark ? QColor(255, 255, 255, selected ? 15 : 10) : QColor(0, 0, 0, selected ? 12 : 8);
        if (isDown()) {
            bg.setAlpha(bg.alpha() + 4);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(bg);
        painter.drawRoundedRect(box, 6, 6);
    }
    if (selected) {
        // No pen is set here because a selected entry has always passed through the block above,
        // which switched the outline off. At the fixed height of 58 the strip is 26 pixels tall,
        // from y 16 to 42.
        painter.setBrush(theme_color());
        painter.drawRoundedRect(QRectF(box.left(), 16, 3, height() - 32), 1.5, 1.5);
    }
    // Without a selected icon the normal one stays in use. The const reference keeps the temporary
    // icon alive until the end of the method.
    const QIcon& glyph = selected && !selected_icon_.isNull() ? selected_icon_ : icon();
    const int icon_side = 20;
    const QRect icon_rect((width() - icon_side) / 2, 10, icon_side, icon_side);
    glyph.paint(&painter, icon_rect, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    if (!text().isEmpty()) {
        QColor pen = selected ? theme_color() : text_color();
        if (!selected) {
            pen.setAlpha(dark ? 220 : 200);
        }
        painter.setPen(pen);
        painter.setFont(font());
        // The caption starts at y 34, 4 pixels below the icon, which covers y 10 to 30. Moving one
        // means moving the other.
        painter.drawText(QRect(0, 34, width(), 18), Qt::AlignHCenter | Qt::AlignTop, text());
    }
    if (has_keyboard_focus(this)) {
        paint_focus_ring(&painter, box, 6);
    }
}

// --- navigation bar ----------------------------------------------------------------------

NavigationBar::NavigationBar(QWidget* parent)
    : QWidget(parent),
      scrollArea(new ScrollArea(this)),
      scrollWidget(new QWidget()),
      vBoxLayout_(new QVBoxLayout(this)),
      topLayout_(new QVBoxLayout()),
      scrollLayout_(new QVBoxLayout(scrollWidget)),
      bottomLayout_(new QVBoxLayout()) {
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(80);
    scrollWidget->setObjectName(QStringLiteral("scrollWidget"));
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With both scroll bars hidden, the entries keep the full width of the bar; the middle section
    // still scrolls.
    scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea->setWidget(scrollWidget);
    scrollArea->setWidgetResizable(true);
    scrollArea->enableTransparentBackground();

    vBoxLayout_->setContentsMargins(0, 5, 0, 5);
    vBoxLayout_->setSpacing(4);
    for (QVBoxLayout* l : {topLayout_, scrollLayout_, bottomLayout_}) {
        l->setContentsMargins(4, 0, 4, 0);
        l->setSpacing(4);
        l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    }
    // Overrides the top alignment given in the loop, so these entries gather at the lower edge.
    bottomLayout_->setAlignment(Qt::AlignBottom | Qt::AlignHCenter);
    vBoxLayout_->addLayout(topLayout_, 0);
    // Stretch 1 gives the scrolling section all the height that the top and bottom sections leave
    // over.
    vBoxLayout_->addWidget(scrollArea, 1);
    vBoxLayout_->addLayout(bottomLayout_, 0);
}

QVBoxLayout* NavigationBar::layout_for(NavigationItemPosition position) const {
    switch (position) {
        case NavigationItemPosition::Top: return topLayout_;
        case NavigationItemPosition::Scroll: return scrollLayout_;
        case NavigationItemPosition::Bottom: break;
    }
    return bottomLayout_;
}

NavigationBarPushButton* NavigationBar::addItem(const QString& routeKey, const QIcon& icon, const QString& text,
                                                std::function<void()> onClick, bool selectable,
                                                const QIcon& selectedIcon, NavigationItemPosition position) {
    return insertItem(-1, routeKey, icon, text, std::move(onClick), selectable, selectedIcon, position);
}

NavigationBarPushButton* NavigationBar::insertItem(int index, const QString& routeKey, const QIcon& icon,
                                                   const QString& text, std::function<void()> onClick,
                                                   bool selectable, const QIcon& selectedIcon,
                                                   NavigationItemPosition position) {
    // The key is checked before the button is built; insertWidget would refuse a duplicate too,
    // but only after a button had been created. Callers must expect a null result for a key
    // already in use.
    if (items_.contains(routeKey)) {
        return nullptr;
    }
    auto* button = new NavigationBarPushButton(icon, text, selectable, this);
    button->setSelectedIcon(selectedIcon);
    insertWidget(index, routeKey, button, std::move(onClick), position);
    return button;
}

void NavigationBar::addWidget(const QString& routeKey, NavigationBarPushButton* widget, std::function<void()> onClick,
                              NavigationItemPosition position) {
    insertWidget(-1, routeKey, widget, std::move(onClick), position);
}

// Common end of all the add and insert calls. The index counts within the chosen section, not over
// the whole bar. A null widget or a key already in use is ignored silently, and the widget then
// keeps its old parent.
void NavigationBar::insertWidget(int index, const QString& routeKey, NavigationBarPushButton* widget,
                                 std::function<void()> onClick, NavigationItemPosition position) {
    if (!widget || items_.contains(routeKey)) {
        return;
    }
    widget->setProperty("routeKey", routeKey);
    items_.insert(routeKey, widget);
    // The key and the callback are captured by value, since the connection outlives this call.
    // Selection moves before the callback runs, so currentItem() already returns the new key
    // inside it. Entries that aren't selectable run their callback and leave the selection alone.
    QObject::connect(widget, &QAbstractButton::clicked, this, [this, routeKey, widget, onClick] {
        if (widget->isSelectable()) {
            setCurrentItem(routeKey);
        }
        if (onClick) {
            onClick();
        }
    });
    QVBoxLayout* layout = layout_for(position);
    if (position == NavigationItemPosition::Scroll) {
        widget->setParent(scrollWidget);
    } else {
        widget->setParent(this);
    }
    layout->insertWidget(index, widget, 0, Qt::AlignHCenter | Qt::AlignTop);
    // setParent() hides a widget, so it has to be shown again explicitly.
    widget->show();
}

void NavigationBar::removeWidget(const QString& routeKey) {
    auto it = items_.find(routeKey);
    if (it == items_.end()) {
        return;
    }
    NavigationBarPushButton* w = *it;
    items_.erase(it);
    // Deletion is deferred so that an entry can be removed from within its own click callback. The
    // key is free for reuse at once, because the hash entry is already gone.
    w->deleteLater();
    if (current_ == routeKey) {
        // No other entry takes over: currentItem() stays empty until the next selection.
        current_.clear();
    }
}

// An unknown key leaves the present selection as it is. This only updates the bar and does not run
// the entry's callback.
void NavigationBar::setCurrentItem(const QString& routeKey) {
    if (!items_.contains(routeKey)) {
        return;
    }
    current_ = routeKey;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        it.value()->setSelected(it.key() == routeKey);
    }
}

NavigationBarPushButton* NavigationBar::widget(const QString& routeKey) const {
    return items_.value(routeKey, nullptr);
}

// The order is that of the hash, which is arbitrary, and says nothing about the order on screen.
QStringList NavigationBar::routeKeys() const {
    return items_.keys();
}

// --- page stacks ---------------------------------------------------------------------------

PopUpAniStackedWidget::PopUpAniStackedWidget(QWidget* parent) : QStackedWidget(parent) {}

int PopUpAniStackedWidget::addWidget(QWidget* widget, int deltaX, int deltaY) {
    // The offset travels with the page as a dynamic property, so the stack needs no table of its
    // own to keep in step when pages leave.
    widget->setProperty("_kr_popup_delta", QPoint(deltaX, deltaY));
    return QStackedWidget::addWidget(widget);
}

void PopUpAniStackedWidget::setCurrentWidget(QWidget* widget, bool needPopOut, bool showNextWidgetDirectly,
                                             int duration, QEasingCurve easing) {
    if (!widget || indexOf(widget) < 0) {
        return;
    }
    // Ends a slide still in progress before anything else moves, even when the new switch turns
    // out to be immediate.
    if (animation_) {
        animation_->stop();
        delete animation_;
        animation_ = nullptr;
    }
    // Nothing to animate when the page is already current or the stack is not on screen.
    if (duration <= 0 || widget == currentWidget() || !isVisible()) {
        QStackedWidget::setCurrentWidget(widget);
        return;
    }
    const QVariant stored = widget->property("_kr_popup_delta");
    // Pages added through the base class carry no offset and get the same default as addWidget().
    const QPoint delta = stored.isValid() ? stored.toPoint() : QPoint(0, 76);
    QStackedWidget::setCurrentWidget(widget);
    // The resting position is read after the switch and serves as one end of the slide. With the
    // default offset and a page resting at (0, 0), it moves from (0, 76) up to (0, 0), or the
    // other way round with needPopOut.
    const QPoint end = widget->pos();
    animation_ = new QPropertyAnimation(widget, "pos", this);
    animation_->setDuration(duration);
    animation_->setEasingCurve(easing);
    animation_->setStartValue(needPopOut ? end : end + delta);
    animation_->setEndValue(needPopOut ? end + delta : end);
    // With needPopOut the slide ends away from the resting position, so the page is put back
    // there. Using the page as context drops the connection if it is destroyed first.
    QObject::connect(animation_, &QPropertyAnimation::finished, widget, [widget, end] { widget->move(end); });
    animation_->start();
    (void)showNextWidgetDirectly;
}

void PopUpAniStackedWidget::setCurrentIndex(int index, bool needPopOut, bool showNextWidgetDirectly, int duration,
                                            QEasingCurve easing) {
    setCurrentWidget(widget(index), needPopOut, showNextWidgetDirectly, duration, easing);
}

StackedWidget::StackedWidget(QWidget* parent)
    : QFrame(parent), hBoxLayout(new QHBoxLayout(this)), view(new PopUpAniStackedWidget(this)) {
    hBoxLayout->setContentsMargins(0, 0, 0, 0);
    hBoxLayout->addWidget(view);
    // The signal is emitted during the switch itself, so listeners hear of the new page before its
    // slide starts.
    QObject::connect(view, &QStackedWidget::currentChanged, this, &StackedWidget::currentChanged);
    setAttribute(Qt::WA_StyledBackground);
}

void StackedWidget::addWidget(QWidget* widget) {
    view->addWidget(widget);
}

void StackedWidget::removeWidget(QWidget* widget) {
    // Qt only takes the page out of the stack and does not delete it; that remains up to its
    // parent or the caller.
    view->removeWidget(widget);
}

QWidget* StackedWidget::widget(int index) const {
    return view->widget(index);
}

void StackedWidget::setCurrentWidget(QWidget* widget, bool popOut) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        // A page that is itself a scroll area is shown from the top each time, not where the user
        // left it.
        area->verticalScrollBar()->setValue(0);
    }
    view->setCurrentWidget(widget, popOut, true, 300);
}

void StackedWidget::setCurrentIndex(int index, bool popOut) {
    // Goes through the virtual setCurrentWidget(), so an override of that also covers switches by
    // index. An index out of range gives a null page, which the stack ignores.
    setCurrentWidget(view->widget(index), popOut);
}

int StackedWidget::currentIndex() const {
    return view->currentIndex();
}

QWidget* StackedWidget::currentWidget() const {
    return view->currentWidget();
}

int StackedWidget::indexOf(QWidget* widget) const {
    return view->indexOf(widget);
}

int StackedWidget::count() const {
    return view->count();
}

}  // namespace korvane_qt::kit
