#include "korvane_qt/kit/widgets.h"

#include <QAction>
#include <QDesktopServices>
#include <QPainter>
#include <QStyleOptionComboBox>

#include "korvane_qt/kit/kit_style.h"

namespace korvane_qt::kit {

// --- buttons -----------------------------------------------------------------

PushButton::PushButton(QWidget* parent) : QPushButton(parent) {
    init();
}

PushButton::PushButton(const QString& text, QWidget* parent, const QIcon& icon) : QPushButton(icon, text, parent) {
    init();
}

PushButton::PushButton(KitIcon which, const QString& text, QWidget* parent)
    : QPushButton(kit::icon(which), text, parent) {
    init();
}

void PushButton::init() {
    setCursor(Qt::ArrowCursor);
    setIconSize(QSize(16, 16));
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::Button);
}

PrimaryPushButton::PrimaryPushButton(QWidget* parent) : PushButton(parent) {
    apply_kit_sheet(this, KitSheet::PrimaryButton);
}

PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent, const QIcon& icon)
    : PushButton(text, parent, icon) {
    apply_kit_sheet(this, KitSheet::PrimaryButton);
}

PrimaryPushButton::PrimaryPushButton(KitIcon which, const QString& text, QWidget* parent)
    // The glyph sits on the accent colour: white in the light theme, black in the dark one.
    : PushButton(text, parent) {
    setIcon(kit::icon_for_theme(which, Theme::Dark));
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this, which](Theme t) {
        setIcon(kit::icon_for_theme(which, t == Theme::Dark ? Theme::Light : Theme::Dark));
    });
    if (is_dark_theme()) {
        setIcon(kit::icon_for_theme(which, Theme::Light));
    }
    apply_kit_sheet(this, KitSheet::PrimaryButton);
}

TransparentPushButton::TransparentPushButton(QWidget* parent) : PushButton(parent) {
    apply_kit_sheet(this, KitSheet::TransparentButton);
}

TransparentPushButton::TransparentPushButton(const QString& text, QWidget* parent, const QIcon& icon)
    : PushButton(text, parent, icon) {
    apply_kit_sheet(this, KitSheet::TransparentButton);
}

HyperlinkButton::HyperlinkButton(QWidget* parent) : QPushButton(parent) {
    init();
}

HyperlinkButton::HyperlinkButton(const QString& url, const QString& text, QWidget* parent, const QIcon& icon)
    : QPushButton(icon, text, parent), url_(url) {
    init();
}

void HyperlinkButton::init() {
    setCursor(Qt::PointingHandCursor);
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::HyperlinkButton);
    QObject::connect(this, &QPushButton::clicked, this, [this] {
        if (url_.isValid() && !url_.isEmpty()) {
            QDesktopServices::openUrl(url_);
        }
    });
}

ToolButton::ToolButton(QWidget* parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    apply_kit_sheet(this, KitSheet::ToolButton);
}

ToolButton::ToolButton(KitIcon which, QWidget* parent) : ToolButton(kit::icon(which), parent) {}

ToolButton::ToolButton(const QIcon& icon, QWidget* parent) : ToolButton(parent) {
    setIcon(icon);
}

TransparentToolButton::TransparentToolButton(QWidget* parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    apply_kit_sheet(this, KitSheet::TransparentButton);
}

TransparentToolButton::TransparentToolButton(KitIcon which, QWidget* parent) : TransparentToolButton(parent) {
    setIcon(kit::icon(which));
}

// --- labels ------------------------------------------------------------------

FluentLabel::FluentLabel(int pixel_size, QFont::Weight weight, QWidget* parent, const QString& text)
    : QLabel(text, parent) {
    setFont(kit_font(pixel_size, weight));
    update_colour();
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] { update_colour(); });
}

void FluentLabel::setTextColor(const QColor& light, const QColor& dark) {
    light_ = light;
    dark_ = dark;
    update_colour();
}

void FluentLabel::update_colour() {
    QColor c = is_dark_theme() ? dark_ : light_;
    if (!c.isValid()) {
        c = text_color();
    }
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, c);
    setPalette(pal);
}

// --- combo box ---------------------------------------------------------------

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::ComboBox);
}

void ComboBox::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    const QRect arrow(width() - 22, height() / 2 - 5, 10, 10);
    kit::icon(KitIcon::ChevronDown).paint(&painter, arrow, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

// --- line edit ---------------------------------------------------------------

LineEdit::LineEdit(QWidget* parent) : QLineEdit(parent) {
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::LineEdit);
    QObject::connect(this, &QLineEdit::textChanged, this, [this] { update_clear_action(); });
}

void LineEdit::setClearButtonEnabled(bool enabled) {
    clear_enabled_ = enabled;
    if (enabled && !clear_action_) {
        clear_action_ = new QAction(kit::icon(KitIcon::Close), QString(), this);
        QObject::connect(clear_action_, &QAction::triggered, this, [this] {
            clear();
            setFocus();
        });
    }
    update_clear_action();
}

void LineEdit::update_clear_action() {
    if (!clear_action_) {
        return;
    }
    const bool show = clear_enabled_ && !text().isEmpty() && !isReadOnly();
    const bool shown = actions().contains(clear_action_);
    if (show && !shown) {
        addAction(clear_action_, QLineEdit::TrailingPosition);
    } else if (!show && shown) {
        removeAction(clear_action_);
    }
}

// --- plain text edit, check box -----------------------------------------------

PlainTextEdit::PlainTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::PlainTextEdit);
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::CheckBox);
}

}  // namespace korvane_qt::kit
