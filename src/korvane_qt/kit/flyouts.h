#pragma once
// Transient and modal surfaces: info bars, masked message boxes, tooltips, the splash screen.

#include <QDialog>
#include <QFrame>
#include <QPointer>

#include "korvane_qt/kit/icons.h"

class QBoxLayout;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;
class QTimer;
class QVBoxLayout;

namespace korvane_qt::kit {

class PrimaryPushButton;
class PushButton;
class TransparentToolButton;

enum class InfoBarIcon { Information, Success, Warning, Error };
enum class InfoBarPosition { Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight, None };

// Accent colour of an info bar kind: success #00a86b, information #0078d4,
// warning #ff8c00, error #d13438.
QColor info_bar_colour(InfoBarIcon icon);

// A message bar over its parent: icon, bold title, content and a close button. It places
// itself at its position inside the parent, stacks with other bars at the same position,
// and closes itself after `duration` milliseconds (never when negative).
class InfoBar : public QFrame {
    Q_OBJECT
public:
    InfoBar(InfoBarIcon icon, const QString& title, const QString& content,
            Qt::Orientation orient = Qt::Horizontal, bool isClosable = true, int duration = 1000,
            InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);
    ~InfoBar() override;

    static InfoBar* create(InfoBarIcon icon, const QString& title, const QString& content,
                           Qt::Orientation orient = Qt::Horizontal, bool isClosable = true, int duration = 1000,
                           InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);
    static InfoBar* info(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                         bool isClosable = true, int duration = 1000,
                         InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);
    static InfoBar* success(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                            bool isClosable = true, int duration = 1000,
                            InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);
    static InfoBar* warning(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                            bool isClosable = true, int duration = 1000,
                            InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);
    static InfoBar* error(const QString& title, const QString& content, Qt::Orientation orient = Qt::Horizontal,
                          bool isClosable = true, int duration = -1,
                          InfoBarPosition position = InfoBarPosition::TopRight, QWidget* parent = nullptr);

    void setCustomBackgroundColor(const QColor& light, const QColor& dark);
    QColor backgroundColor() const;

    InfoBarIcon iconKind() const { return icon_; }
    QString title() const { return title_; }
    QString content() const { return content_; }
    Qt::Orientation orient() const { return orient_; }
    bool isClosable() const { return closable_; }
    int duration() const { return duration_; }
    InfoBarPosition position() const { return position_; }

    // Fades out and deletes itself.
    void fadeOut();

    QLabel* titleLabel;
    QLabel* contentLabel;
    TransparentToolButton* closeButton;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void adjust_text();
    InfoBarIcon icon_;
    QString title_;
    QString content_;
    Qt::Orientation orient_;
    bool closable_;
    int duration_;
    InfoBarPosition position_;
    QColor light_bg_;
    QColor dark_bg_;
    QGraphicsOpacityEffect* opacity_;
    bool closing_ = false;
};

// Frameless modal dialog that dims its parent window and shows `widget` in the centre.
class MaskDialogBase : public QDialog {
public:
    explicit MaskDialogBase(QWidget* parent = nullptr);
    void setMaskColor(const QColor& color);
    QFrame* widget;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void cover_parent();
    QColor mask_;
};

// Masked dialog with a content layout and a yes/cancel button row. Yes closes the dialog
// (accepted) only when validate() agrees; cancel rejects.
class MessageBoxBase : public MaskDialogBase {
public:
    explicit MessageBoxBase(QWidget* parent = nullptr);
    virtual bool validate();
    void hideYesButton();
    void hideCancelButton();

    QVBoxLayout* viewLayout;
    QFrame* buttonGroup;
    PrimaryPushButton* yesButton;
    PushButton* cancelButton;

protected:
    QVBoxLayout* vBoxLayout;
    QHBoxLayout* buttonLayout;
};

// Message box with a title and a word-wrapped content text.
class MessageBox : public MessageBoxBase {
public:
    MessageBox(const QString& title, const QString& content, QWidget* parent = nullptr);
    QLabel* titleLabel;
    QLabel* contentLabel;
};

// Tooltip window with a drop shadow; stays until closed when the duration is 0 or less.
class ToolTip : public QFrame {
public:
    explicit ToolTip(const QString& text = {}, QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);
    int duration() const { return duration_; }
    void setDuration(int ms) { duration_ = ms; }
    void setShadowEffect(const QColor& color = QColor(0, 0, 0, 50), const QPointF& offset = QPointF(0, 5),
                         qreal blur = 18);

    QFrame* container;
    QLabel* label;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int duration_ = 1000;
    QTimer* timer_;
};

// Shows the kit's ToolTip in place of Qt's for the widget it is installed on: themed, and
// outside the style-sheet cascade of the widget and its parents (Qt's tooltip takes the
// widget's sheet, so a red button text would turn its tooltip red too). The tip sits centred
// above the widget (below it where the screen ends), and hides when the pointer leaves, on a
// press, or when the widget hides. It stays while the pointer rests unless the widget has a
// positive toolTipDuration().
class ToolTipFilter : public QObject {
public:
    explicit ToolTipFilter(QWidget* parent);
    ~ToolTipFilter() override;
    // The tip while it exists (made on the first tooltip request), or null.
    ToolTip* toolTip() const { return tip_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_tip(QWidget* widget);
    void hide_tip();
    QPointer<ToolTip> tip_;
};

// Installs a ToolTipFilter on the widget unless it has one; returns it.
ToolTipFilter* install_tool_tip_filter(QWidget* widget);

// Covers its parent window with the window background and a centred icon until finish().
class SplashScreen : public QWidget {
public:
    SplashScreen(const QIcon& icon, QWidget* parent = nullptr);
    void setIcon(const QIcon& icon);
    void setIconSize(const QSize& size);
    QSize iconSize() const { return icon_size_; }
    // Hides and deletes the splash screen.
    void finish();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QIcon icon_;
    QSize icon_size_{96, 96};
};

}  // namespace korvane_qt::kit
