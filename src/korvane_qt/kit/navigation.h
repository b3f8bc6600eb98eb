#pragma once
// Bar-style side navigation (icon above caption) and the pop-up-animated page stack.

#include <QAbstractButton>
#include <QEasingCurve>
#include <QFrame>
#include <QHash>
#include <QIcon>
#include <QStackedWidget>

#include <functional>

class QHBoxLayout;
class QPropertyAnimation;
class QVBoxLayout;

namespace korvane_qt::kit {

class ScrollArea;

enum class NavigationItemPosition { Top, Scroll, Bottom };

// Navigation entry: icon above a small caption; a selected entry is drawn on a tinted
// background with an accent indicator and the selected icon.
class NavigationBarPushButton : public QAbstractButton {
public:
    NavigationBarPushButton(const QIcon& icon, const QString& text, bool isSelectable, QWidget* parent = nullptr);

    bool isSelectable() const { return selectable_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    void setSelectedIcon(const QIcon& icon);
    QIcon selectedIcon() const { return selected_icon_; }
    // Whether the entry is drawn as selected (subclasses may force it).
    virtual bool paintsSelected() const { return selected_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool selectable_;
    bool selected_ = false;
    bool hovered_ = false;
    QIcon selected_icon_;
};

class NavigationBar : public QWidget {
public:
    explicit NavigationBar(QWidget* parent = nullptr);

    NavigationBarPushButton* addItem(const QString& routeKey, const QIcon& icon, const QString& text,
                                     std::function<void()> onClick = {}, bool selectable = true,
                                     const QIcon& selectedIcon = QIcon(),
                                     NavigationItemPosition position = NavigationItemPosition::Top);
    NavigationBarPushButton* insertItem(int index, const QString& routeKey, const QIcon& icon, const QString& text,
                                        std::function<void()> onClick = {}, bool selectable = true,
                                        const QIcon& selectedIcon = QIcon(),
                                        NavigationItemPosition position = NavigationItemPosition::Top);
    void addWidget(const QString& routeKey, NavigationBarPushButton* widget, std::function<void()> onClick = {},
                   NavigationItemPosition position = NavigationItemPosition::Top);
    // index -1 appends.
    void insertWidget(int index, const QString& routeKey, NavigationBarPushButton* widget,
                      std::function<void()> onClick = {},
                      NavigationItemPosition position = NavigationItemPosition::Top);
    void removeWidget(const QString& routeKey);
    // Selects the entry of the key and deselects the others.
    void setCurrentItem(const QString& routeKey);
    QString currentItem() const { return current_; }
    NavigationBarPushButton* widget(const QString& routeKey) const;
    QStringList routeKeys() const;

    ScrollArea* scrollArea;
    QWidget* scrollWidget;

private:
    QVBoxLayout* layout_for(NavigationItemPosition position) const;

    QVBoxLayout* vBoxLayout_;
    QVBoxLayout* topLayout_;
    QVBoxLayout* scrollLayout_;
    QVBoxLayout* bottomLayout_;
    QHash<QString, NavigationBarPushButton*> items_;
    QString current_;
};

// Stacked widget whose next page slides in from an offset while it switches.
class PopUpAniStackedWidget : public QStackedWidget {
public:
    explicit PopUpAniStackedWidget(QWidget* parent = nullptr);
    int addWidget(QWidget* widget, int deltaX = 0, int deltaY = 76);
    // duration 0 switches at once without animation.
    void setCurrentWidget(QWidget* widget, bool needPopOut = false, bool showNextWidgetDirectly = true,
                          int duration = 250, QEasingCurve easing = QEasingCurve::OutQuad);
    void setCurrentIndex(int index, bool needPopOut = false, bool showNextWidgetDirectly = true, int duration = 250,
                         QEasingCurve easing = QEasingCurve::OutQuad);

private:
    QPropertyAnimation* animation_ = nullptr;
};

// Frame around a PopUpAniStackedWidget (its `view`); forwards its currentChanged.
class StackedWidget : public QFrame {
    Q_OBJECT
public:
    explicit StackedWidget(QWidget* parent = nullptr);

    void addWidget(QWidget* widget);
    void removeWidget(QWidget* widget);
    QWidget* widget(int index) const;
    virtual void setCurrentWidget(QWidget* widget, bool popOut = true);
    virtual void setCurrentIndex(int index, bool popOut = true);
    int currentIndex() const;
    QWidget* currentWidget() const;
    int indexOf(QWidget* widget) const;
    int count() const;

    QHBoxLayout* hBoxLayout;
    PopUpAniStackedWidget* view;

signals:
    void currentChanged(int index);
};

}  // namespace korvane_qt::kit
