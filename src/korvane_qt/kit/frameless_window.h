#pragma once
// Frameless window with an animated theme background, moved and resized through the
// window system, and its title bars (plain and split) with minimise, maximise and close.

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPainter;
class QVariantAnimation;

namespace korvane_qt::kit {

// A caption button. Glyph and background colours for the normal, hover and pressed
// states are properties, so a style sheet can set them (qproperty-normalColor: ...).
class TitleBarButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QColor normalColor READ normalColor WRITE setNormalColor)
    Q_PROPERTY(QColor hoverColor READ hoverColor WRITE setHoverColor)
    Q_PROPERTY(QColor pressedColor READ pressedColor WRITE setPressedColor)
    Q_PROPERTY(QColor normalBackgroundColor READ normalBackgroundColor WRITE setNormalBackgroundColor)
    Q_PROPERTY(QColor hoverBackgroundColor READ hoverBackgroundColor WRITE setHoverBackgroundColor)
    Q_PROPERTY(QColor pressedBackgroundColor READ pressedBackgroundColor WRITE setPressedBackgroundColor)
public:
    enum class Kind { Minimize, Maximize, Close };
    explicit TitleBarButton(Kind kind, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    QColor normalColor() const { return normal_; }
    QColor hoverColor() const { return hover_; }
    QColor pressedColor() const { return pressed_; }
    QColor normalBackgroundColor() const { return normal_bg_; }
    QColor hoverBackgroundColor() const { return hover_bg_; }
    QColor pressedBackgroundColor() const { return pressed_bg_; }
    void setNormalColor(const QColor& c);
    void setHoverColor(const QColor& c);
    void setPressedColor(const QColor& c);
    void setNormalBackgroundColor(const QColor& c);
    void setHoverBackgroundColor(const QColor& c);
    void setPressedBackgroundColor(const QColor& c);
    // The maximise button draws the restore glyph while the window is maximised.
    void setMaxState(bool maximised);
    bool isMaxState() const { return max_state_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void paint_caption_glyph(QPainter* painter, const QColor& glyph) const;
    Kind kind_;
    bool hovered_ = false;
    bool max_state_ = false;
    QColor normal_;
    QColor hover_;
    QColor pressed_;
    QColor normal_bg_;
    QColor hover_bg_;
    QColor pressed_bg_;
};

// Plain title bar: a horizontal layout with a stretch followed by the three caption buttons.
// A press on the bar moves the window through the window system; a double click maximises.
class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget* parent);

    void setDoubleClickEnabled(bool enabled) { double_click_enabled_ = enabled; }
    // True where a press may move the window (not over a button).
    bool canDrag(const QPoint& pos) const;

    QHBoxLayout* hBoxLayout;
    TitleBarButton* minBtn;
    TitleBarButton* maxBtn;
    TitleBarButton* closeBtn;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void toggle_max_state();
    bool double_click_enabled_ = true;
};

// Title bar with the window icon and title at its left, following the window's changes.
class SplitTitleBar : public TitleBar {
public:
    explicit SplitTitleBar(QWidget* parent);
    void setIcon(const QIcon& icon);
    void setTitle(const QString& title);

    QLabel* iconLabel;
    QLabel* titleLabel;
};

// Frameless top-level window. Paints its background in normalBackgroundColor() and
// animates to the new colour on theme changes; resizes through the window system from
// a 6-pixel border.
class FramelessWindow : public QWidget {
public:
    explicit FramelessWindow(QWidget* parent = nullptr);
    ~FramelessWindow() override;

    // Replaces (and deletes) the title bar; the window does not place it in a layout. While
    // the window is not yet shown, the bar is left to appear with it, so that it is polished
    // and laid out once, with the sheets the window gives it meanwhile.
    void setTitleBar(QWidget* title_bar);
    QWidget* titleBar() const { return title_bar_; }
    void setResizeEnabled(bool enabled) { resize_enabled_ = enabled; }
    // Backdrop effect of Windows 11; remembered only.
    void setMicaEffectEnabled(bool enabled) { mica_ = enabled; }
    bool isMicaEffectEnabled() const { return mica_; }

    // Background of the current theme; windows override it with their own colours.
    virtual QColor normalBackgroundColor() const;
    QColor backgroundColor() const;

protected:
    // For windows that set a title bar of their own: no plain title bar is built first.
    struct NoDefaultTitleBar {};
    FramelessWindow(QWidget* parent, NoDefaultTitleBar);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void on_theme_changed();
    Qt::Edges edges_at(const QPoint& pos) const;

    QWidget* title_bar_ = nullptr;
    QVariantAnimation* bg_animation_;
    QColor bg_;
    bool bg_ready_ = false;
    bool resize_enabled_ = true;
    bool mica_ = false;
    bool handle_filter_installed_ = false;
};

}  // namespace korvane_qt::kit
