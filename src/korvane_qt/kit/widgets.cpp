#include "korvane_qt/kit/widgets.h"

#include <QKeyEvent>

#include <QAbstractItemView>
#include <QAction>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <algorithm>

#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/focus_ring.h"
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
    install_tool_tip_filter(this);
}

void PushButton::setMinimumWidthHint(int width) {
    minimum_width_hint_ = std::max(0, width);
    updateGeometry();
}

QSize PushButton::sizeHint() const {
    QSize hint = QPushButton::sizeHint();
    hint.setWidth(std::max(hint.width(), minimum_width_hint_));
    return hint;
}

QSize PushButton::minimumSizeHint() const {
    // a text button never narrower than its text
    return sizeHint();
}

void PushButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    draw_focus_ring(this, 5);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (isEnabled()) {
            click();
        }
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

PrimaryPushButton::PrimaryPushButton(QWidget* parent) : PushButton(parent) {
    apply_kit_sheet(this, KitSheet::PrimaryButton);
}

PrimaryPushButton::PrimaryPushButton(const QString& text, QWidget* parent, const QIcon& icon)
    : PushButton(text, parent, icon) {
    apply_kit_sheet(this, KitSheet::PrimaryButton);
}

PrimaryPushButton::PrimaryPushButton(KitIcon which, const QString& text, QWidget* parent) : PushButton(text, parent) {
    // The glyph sits on the accent colour like the text: white in the light theme, dark in the
    // dark one; disabled, it takes the disabled text colour, since the usual faded glyph all
    // but vanishes on the grey disabled fill.
    const auto update_icon = [this, which] {
        const bool dark = is_dark_theme();
        setIcon(kit::icon_with_colors(which, icon_color(!dark),
                                      dark ? QColor(255, 255, 255, 110) : QColor(255, 255, 255, 230)));
    };
    update_icon();
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, update_icon);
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
    install_tool_tip_filter(this);
    QObject::connect(this, &QPushButton::clicked, this, [this] {
        if (url_.isValid() && !url_.isEmpty()) {
            QDesktopServices::openUrl(url_);
        }
    });
}

void HyperlinkButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    draw_focus_ring(this, 5);
}

ToolButton::ToolButton(QWidget* parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    apply_kit_sheet(this, KitSheet::ToolButton);
    install_tool_tip_filter(this);
}

void ToolButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    draw_focus_ring(this, 5);
}

ToolButton::ToolButton(KitIcon which, QWidget* parent) : ToolButton(kit::icon(which), parent) {}

ToolButton::ToolButton(const QIcon& icon, QWidget* parent) : ToolButton(parent) {
    setIcon(icon);
}

TransparentToolButton::TransparentToolButton(QWidget* parent) : QToolButton(parent) {
    setIconSize(QSize(16, 16));
    apply_kit_sheet(this, KitSheet::TransparentButton);
    install_tool_tip_filter(this);
}

void TransparentToolButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    draw_focus_ring(this, 5);
}

TransparentToolButton::TransparentToolButton(KitIcon which, QWidget* parent) : TransparentToolButton(parent) {
    setIcon(kit::icon(which));
}

// --- labels ------------------------------------------------------------------

FluentLabel::FluentLabel(int pixel_size, QFont::Weight weight, QWidget* parent, const QString& text)
    : QLabel(text, parent) {
    // The kit's labels show texts as they are: log lines, progress messages and file
    // names from outside may hold "<", and Qt's automatic detection would render them
    // as markup (an <img> fetches, a <a> links). Nothing of ours sets markup on them.
    setTextFormat(Qt::PlainText);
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
    // The sheet goes on first: applied to a box whose drop-down exists, it re-polishes the
    // drop-down's whole list.
    apply_kit_sheet(this, KitSheet::ComboBox);
    setFont(kit_font(14));
    QObject::connect(theme_signals(), &ThemeSignals::themeChanged, this, [this] {
        if (popup_built_) update_popup_palette();
    });
    // The full text of the current option, also where the box shows it elided.
    QObject::connect(this, &QComboBox::currentTextChanged, this, [this](const QString& text) { setToolTip(text); });
}

void ComboBox::changeEvent(QEvent* event) {
    const auto type = event->type();
    if (!popup_built_ && (type == QEvent::StyleChange || type == QEvent::FontChange)) {
        if (!measured_) {
            // QComboBox answers these by building its drop-down to pass the change on, and by
            // dropping its cached size hints: there are none yet, and the drop-down takes the
            // box's style and font when it is built.
            QWidget::changeEvent(event);
            return;
        }
        build_popup();
    }
    QComboBox::changeEvent(event);
}

void ComboBox::build_popup() {
    if (popup_built_) {
        return;
    }
    popup_built_ = true;
    QAbstractItemView* list = view();
    // The current row follows the pointer, as in a menu (a drop-down built under the sheet
    // would take the base style's word for it, which is no on some platforms).
    list->setMouseTracking(true);
    // The combo box's own delegates draw items as plain menu rows and ignore the sheet's
    // item rules (height, padding, rounded selection); the styled delegate follows them.
    setItemDelegate(new QStyledItemDelegate(this));
    // As QComboBox passes a font change on: the drop-down is a window and inherits no font.
    if (QWidget* popup = list->parentWidget()) {
        popup->setFont(font());
    }
    list->doItemsLayout();
    // The drop-down's frame around the list paints itself as a menu panel in the application
    // palette, which the sheet does not reach: a white band round the list in the dark theme.
    update_popup_palette();
}

void ComboBox::update_popup_palette() {
    QWidget* popup = view()->parentWidget();
    if (!popup) {
        return;
    }
    const QColor surface = is_dark_theme() ? QColor(43, 43, 43) : QColor(249, 249, 249);
    QPalette palette = popup->palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) {
        palette.setColor(role, surface);
    }
    palette.setColor(QPalette::WindowText, text_color());
    popup->setPalette(palette);
}

QSize ComboBox::sizeHint() const {
    measured_ = true;
    QSize hint = QComboBox::sizeHint();
    hint.setWidth(std::min(hint.width(), MAX_HINT_WIDTH));
    return hint;
}

QSize ComboBox::minimumSizeHint() const {
    measured_ = true;
    QSize hint = QComboBox::minimumSizeHint();
    hint.setWidth(std::min(sizeHint().width(), MIN_HINT_WIDTH));
    return hint;
}

void ComboBox::showPopup() {
    build_popup();
    // The list is as wide as its longest option needs (the box itself may be narrower).
    view()->setTextElideMode(Qt::ElideNone);
    const int needed = view()->sizeHintForColumn(0) + 2 * view()->frameWidth() + 24;
    view()->setMinimumWidth(std::max(width(), needed));
    QComboBox::showPopup();
}

QString ComboBox::shownText() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // the chevron is painted over the right end of the field
    const int room = std::max(0, std::min(field.width(), width() - 30 - field.left()));
    return fontMetrics().elidedText(currentText(), Qt::ElideRight, room);
}

void ComboBox::paintEvent(QPaintEvent* event) {
    Q_UNUSED(event);
    // A selection set with the box's signals blocked (a binding) bypasses currentTextChanged.
    if (toolTip() != currentText()) {
        setToolTip(currentText());
    }
    QStylePainter style_painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    style_painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    opt.currentText = shownText();
    style_painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
    style_painter.end();
    QPainter painter(this);
    const QRect arrow(width() - 22, height() / 2 - 5, 10, 10);
    kit::icon(KitIcon::ChevronDown).paint(&painter, arrow, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    painter.end();
    draw_focus_ring(this, 5);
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

namespace {

void popup_kit_menu(QMenu* menu, const QPoint& global_pos) {
    if (!menu) {
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    apply_kit_sheet(menu, KitSheet::Menu);
    menu->popup(global_pos);
}

}  // namespace

void LineEdit::contextMenuEvent(QContextMenuEvent* event) {
    popup_kit_menu(createStandardContextMenu(), event->globalPos());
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

void PlainTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    popup_kit_menu(createStandardContextMenu(event->pos()), event->globalPos());
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    setFont(kit_font(14));
    apply_kit_sheet(this, KitSheet::CheckBox);
}

void CheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    draw_focus_ring(this, 5);
}

}  // namespace korvane_qt::kit
