#pragma once
// Basic controls of the kit: buttons, labels, combo box, line edit, plain-text editor, check box.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "korvane_qt/kit/icons.h"

namespace korvane_qt::kit {

class PushButton : public QPushButton {
public:
    explicit PushButton(QWidget* parent = nullptr);
    PushButton(const QString& text, QWidget* parent = nullptr, const QIcon& icon = QIcon());
    PushButton(KitIcon icon, const QString& text, QWidget* parent = nullptr);

    // A width the button has at least, and more when its text (icon included) needs more: the
    // text is never clipped, also in a crowded row. Use it for a described button width
    // instead of setMinimumWidth or setFixedWidth: Qt lets a layout squeeze a widget down to
    // an explicit minimum width, below what its text needs. 0 (the default) sets none.
    void setMinimumWidthHint(int width);
    int minimumWidthHint() const { return minimum_width_hint_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void init();
    // The control, then the keyboard focus ring over it.
    void paintEvent(QPaintEvent* event) override;
    // Enter (Return or the keypad's Enter) activates the focused button, as Space does,
    // also outside a dialog, where Qt leaves Enter to the buttons marked default.
    void keyPressEvent(QKeyEvent* event) override;

private:
    int minimum_width_hint_ = 0;
};

// Filled with the accent colour.
class PrimaryPushButton : public PushButton {
public:
    explicit PrimaryPushButton(QWidget* parent = nullptr);
    PrimaryPushButton(const QString& text, QWidget* parent = nullptr, const QIcon& icon = QIcon());
    PrimaryPushButton(KitIcon icon, const QString& text, QWidget* parent = nullptr);
};

// Flat, borderless push button.
class TransparentPushButton : public PushButton {
public:
    explicit TransparentPushButton(QWidget* parent = nullptr);
    TransparentPushButton(const QString& text, QWidget* parent = nullptr, const QIcon& icon = QIcon());
};

// Text in the accent colour; opens its URL (if any) when clicked.
class HyperlinkButton : public QPushButton {
public:
    explicit HyperlinkButton(QWidget* parent = nullptr);
    HyperlinkButton(const QString& url, const QString& text, QWidget* parent = nullptr, const QIcon& icon = QIcon());
    QUrl url() const { return url_; }
    void setUrl(const QUrl& url) { url_ = url; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void init();
    QUrl url_;
};

class ToolButton : public QToolButton {
public:
    explicit ToolButton(QWidget* parent = nullptr);
    ToolButton(KitIcon icon, QWidget* parent = nullptr);
    ToolButton(const QIcon& icon, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TransparentToolButton : public QToolButton {
public:
    explicit TransparentToolButton(QWidget* parent = nullptr);
    TransparentToolButton(KitIcon icon, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Labels in the kit's type ramp; text colour follows the theme.
class FluentLabel : public QLabel {
public:
    FluentLabel(int pixel_size, QFont::Weight weight, QWidget* parent, const QString& text);
    // A fixed colour for each theme instead of the theme's text colour.
    void setTextColor(const QColor& light, const QColor& dark);

private:
    void update_colour();
    QColor light_;
    QColor dark_;
};

class CaptionLabel : public FluentLabel {
public:
    explicit CaptionLabel(QWidget* parent = nullptr) : CaptionLabel(QString(), parent) {}
    explicit CaptionLabel(const QString& text, QWidget* parent = nullptr)
        : FluentLabel(12, QFont::Normal, parent, text) {}
};

class BodyLabel : public FluentLabel {
public:
    explicit BodyLabel(QWidget* parent = nullptr) : BodyLabel(QString(), parent) {}
    explicit BodyLabel(const QString& text, QWidget* parent = nullptr) : FluentLabel(14, QFont::Normal, parent, text) {}
};

class StrongBodyLabel : public FluentLabel {
public:
    explicit StrongBodyLabel(const QString& text = {}, QWidget* parent = nullptr)
        : FluentLabel(14, QFont::DemiBold, parent, text) {}
};

class SubtitleLabel : public FluentLabel {
public:
    explicit SubtitleLabel(QWidget* parent = nullptr) : SubtitleLabel(QString(), parent) {}
    explicit SubtitleLabel(const QString& text, QWidget* parent = nullptr)
        : FluentLabel(20, QFont::DemiBold, parent, text) {}
};

class TitleLabel : public FluentLabel {
public:
    explicit TitleLabel(QWidget* parent = nullptr) : TitleLabel(QString(), parent) {}
    explicit TitleLabel(const QString& text, QWidget* parent = nullptr)
        : FluentLabel(28, QFont::DemiBold, parent, text) {}
};

// Combo box with a chevron drawn in the theme's glyph colour. Its drop-down follows the
// kit's sheet, item rules included (items are drawn by a style-sheet aware delegate).
// A long option never widens its row: the closed box is at most MAX_HINT_WIDTH wide (a layout
// may squeeze it to MIN_HINT_WIDTH) and shows the current text elided, with the full text as
// its tooltip; the open list shows every option in full.
class ComboBox : public QComboBox {
public:
    static constexpr int MAX_HINT_WIDTH = 280;
    static constexpr int MIN_HINT_WIDTH = 120;

    explicit ComboBox(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void showPopup() override;
    // The current text as the closed box shows it (elided to the room it has).
    QString shownText() const;

protected:
    // Also keeps the tooltip on the current text where a selection was set with signals blocked.
    void paintEvent(QPaintEvent* event) override;
    // Style and font changes before the box was ever measured need no drop-down (see build_popup).
    void changeEvent(QEvent* event) override;

private:
    // The drop-down (its frame, list, scroll bars and delegate) is built when it is first needed:
    // on the first showPopup(), or on a style or font change once the box has been measured.
    // A page of combo boxes then pays for none of the lists until one is opened.
    void build_popup();
    void update_popup_palette();
    bool popup_built_ = false;
    mutable bool measured_ = false;
};

// Line edit with a clear button that shows while there is text.
class LineEdit : public QLineEdit {
public:
    explicit LineEdit(QWidget* parent = nullptr);
    void setClearButtonEnabled(bool enabled);
    bool isClearButtonEnabled() const { return clear_enabled_; }
    QAction* clearAction() const { return clear_action_; }

protected:
    // The standard edit menu, on the kit's menu sheet (never the page's sheets).
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void update_clear_action();
    bool clear_enabled_ = false;
    QAction* clear_action_ = nullptr;
};

class PlainTextEdit : public QPlainTextEdit {
public:
    explicit PlainTextEdit(QWidget* parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class CheckBox : public QCheckBox {
public:
    explicit CheckBox(const QString& text = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvane_qt::kit
