/*
 * Produces the style sheets of the kit's widgets from templates that describe the light and dark
 * look together. A request goes from apply_kit_sheet to kit_sheet, which creates one sheet object
 * per kind on first use and gives it a function from theme to text. That function takes the raw
 * template from source, has fill put in the accent colour, the font and one side of each colour
 * pair, and remembers the result. The memory depends on theme and accent alone, so a token drawn
 * from other changing state would also have to become part of that check.
 */
#include "korvane_qt/kit/kit_style.h"

#include <QRegularExpression>
#include <QWidget>

#include <array>
#include <memory>

namespace korvane_qt::kit {

namespace {

// Replaces the colour tokens of a template: @accent, @accentHover, @accentPressed, @onAccent,
// @font and a light/dark pair written as {light|dark}.
QString fill(QString text, bool dark) {
    const QColor accent = theme_color();
    // The longer tokens must go first, because "@accent" is their beginning: replaced earlier, it
    // would turn "@accentHover" into a colour code followed by "Hover". The shades go darker on a
    // dark theme and lighter on a light one.
    text.replace(QStringLiteral("@accentHover"), (dark ? accent.darker(110) : accent.lighter(110)).name());
    text.replace(QStringLiteral("@accentPressed"), (dark ? accent.darker(125) : accent.lighter(125)).name());
    text.replace(QStringLiteral("@accent"), accent.name());
    // Text on the accent colour is black in the dark theme and white in the light one, the reverse
    // of ordinary text.
    text.replace(QStringLiteral("@onAccent"), dark ? QStringLiteral("black") : QStringLiteral("white"));
    text.replace(QStringLiteral("@font"), QString::fromLatin1(FONT_FAMILY_CSS));
#ifdef KR_KIT_ICONS_RASTERISED
    // No SVG image reader in this build: the drawings were rasterised at build time.
    static const QRegularExpression svg_url(QStringLiteral(":/korvane_qt/kit/icons/([a-z_]+)\\.svg"));
    text.replace(svg_url, QStringLiteral(":/korvane_qt/kit/icons_png/\\1.png"));
#endif
    // {light|dark} pairs: innermost braces holding a bar and no line break
    static const QRegularExpression pair(QStringLiteral("\\{([^{}|\\n]*)\\|([^{}\\n]*)\\}"));
    // "{black|white}" becomes "white" when dark. The braces of a rule around a pair are left
    // alone, as their content includes braces itself. A one-line rule with a bar of its own would
    // be mistaken for a pair, so templates must not contain one.
    return text.replace(pair, dark ? QStringLiteral("\\2") : QStringLiteral("\\1"));
}

// A template like the others, still to go through fill. It is appended to the sheets of widgets
// that scroll their own content. The zero-sized line controls remove the arrow buttons, and the
// minimum handle length keeps the handle easy to grab when the content is long.
const char* const kScrollBar = R"(
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px 2px 0px; }
QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px 2px 1px 2px; }
QScrollBar::handle { background: {rgba(0, 0, 0, 90)|rgba(255, 255, 255, 110)}; border-radius: 3px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background: {rgba(0, 0, 0, 140)|rgba(255, 255, 255, 160)}; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)";

// Returns the unfilled text, the same for both themes. Within the templates order carries meaning:
// of rules with equal weight the last one wins, so general rules precede those for hover, pressed
// and disabled.
QString source(KitSheet sheet) {
    switch (sheet) {
        case KitSheet::Button:
        case KitSheet::ToolButton:
            // border-bottom has to follow border, which would otherwise reset it. The pressed rule
            // comes after the hover rule because a pressed button is usually hovered too. The
            // separate QToolButton padding overrides only that value from the shared rule above
            // it.
            return QStringLiteral(R"(
QPushButton, QToolButton {
    color: {black|white};
    background-color: {rgba(255, 255, 255, 0.7)|rgba(255, 255, 255, 0.0605)};
    border: 1px solid {rgba(0, 0, 0, 0.073)|rgba(255, 255, 255, 0.053)};
    border-bottom: 1px solid {rgba(0, 0, 0, 0.183)|rgba(255, 255, 255, 0.053)};
    border-radius: 5px;
    font: 14px @font;
    padding: 5px 12px 6px 12px;
    outline: none;
}
QToolButton { padding: 5px 9px 6px 8px; }
QPushButton:hover, QToolButton:hover { background-color: {rgba(249, 249, 249, 0.5)|rgba(255, 255, 255, 0.0837)}; }
QPushButton:pressed, QToolButton:pressed, QToolButton:checked {
    color: {rgba(0, 0, 0, 0.63)|rgba(255, 255, 255, 0.786)};
    background-color: {rgba(249, 249, 249, 0.3)|rgba(255, 255, 255, 0.0326)};
    border-bottom: 1px solid {rgba(0, 0, 0, 0.073)|rgba(255, 255, 255, 0.053)};
}
QPushButton:disabled, QToolButton:disabled {
    color: {rgba(0, 0, 0, 0.36)|rgba(255, 255, 255, 0.3628)};
    background-color: {rgba(249, 249, 249, 0.3)|rgba(255, 255, 255, 0.0419)};
    border: 1px solid {rgba(0, 0, 0, 0.06)|rgba(255, 255, 255, 0.053)};
}
)");
        // The pressed pair looks reversed beside the other sheets, but follows @onAccent: light
        // text on the accent in the light theme, dark text in the dark one. Hover and pressed also
        // set the whole border, so that it blends with the changed background.
        case KitSheet::PrimaryButton:
            return QStringLiteral(R"(
QPushButton, QToolButton {
    color: @onAccent;
    background-color: @accent;
    border: 1px solid @accentHover;
    border-bottom: 1px solid @accentPressed;
    border-radius: 5px;
    font: 14px @font;
    padding: 5px 12px 6px 12px;
    outline: none;
}
QPushButton:hover, QToolButton:hover { background-color: @accentHover; border: 1px solid @accentHover; }
QPushButton:pressed, QToolButton:pressed {
    color: {rgba(255, 255, 255, 0.63)|rgba(0, 0, 0, 0.63)};
    background-color: @accentPressed;
    border: 1px solid @accentPressed;
}
QPushButton:disabled, QToolButton:disabled {
    color: {rgba(255, 255, 255, 0.9)|rgba(255, 255, 255, 0.43)};
    background-color: {rgb(205, 205, 205)|rgb(52, 52, 52)};
    border: 1px solid {rgb(205, 205, 205)|rgb(52, 52, 52)};
}
)");
        // Alpha values occur in two notations: 0.36 is a fraction, while 9 is out of 255, about
        // 0.035. There is no border in any state, so only the background shows hover and press.
        case KitSheet::TransparentButton:
            return QStringLiteral(R"(
QPushButton, QToolButton {
    color: {black|white};
    background-color: transparent;
    border: none;
    border-radius: 5px;
    font: 14px @font;
    padding: 5px 8px;
    outline: none;
}
QPushButton:hover, QToolButton:hover { background-color: {rgba(0, 0, 0, 9)|rgba(255, 255, 255, 15)}; }
QPushButton:pressed, QToolButton:pressed, QToolButton:checked { background-color: {rgba(0, 0, 0, 6)|rgba(255, 255, 255, 11)}; }
QPushButton:disabled, QToolButton:disabled { color: {rgba(0, 0, 0, 0.36)|rgba(255, 255, 255, 0.36)}; }
)");
        // Has selectors for QPushButton only; a tool button given this sheet would get no styling
        // from it.
        case KitSheet::HyperlinkButton:
            return QStringLiteral(R"(
QPushButton {
    color: @accent;
    background-color: transparent;
    border: none;
    border-radius: 5px;
    font: 14px @font;
    padding: 6px 12px;
    outline: none;
}
QPushButton:hover { background-color: {rgba(0, 0, 0, 10)|rgba(255, 255, 255, 12)}; }
QPushButton:pressed { color: @accentPressed; background-color: {rgba(0, 0, 0, 6)|rgba(255, 255, 255, 8)}; }
QPushButton:disabled { color: {rgba(0, 0, 0, 0.43)|rgba(255, 255, 255, 0.43)}; }
)");
        // The right padding of 31 pixels keeps the text clear of the 30-pixel drop-down area.
        // "combobox-popup: 0" asks Qt for a list popup instead of a menu-like one.
        // QComboBoxPrivateContainer is the class name of Qt's internal popup frame, so that rule
        // depends on Qt's internals. The scroll bar rules are added because the popup list can
        // scroll.
        case KitSheet::ComboBox:
            return QStringLiteral(R"(
QComboBox {
    color: {black|white};
    background-color: {rgba(255, 255, 255, 0.7)|rgba(255, 255, 255, 0.0605)};
    border: 1px solid {rgba(0, 0, 0, 0.073)|rgba(255, 255, 255, 0.053)};
    border-bottom: 1px solid {rgba(0, 0, 0, 0.183)|rgba(255, 255, 255, 0.053)};
    border-radius: 5px;
    font: 14px @font;
    padding: 5px 31px 6px 11px;
    min-height: 20px;
    outline: none;
    combobox-popup: 0;
}
QComboBox:hover { background-color: {rgba(249, 249, 249, 0.5)|rgba(255, 255, 255, 0.0837)}; }
QComboBox:disabled { color: {rgba(0, 0, 0, 0.36)|rgba(255, 255, 255, 0.36)}; }
QComboBox::drop-down { border: none; width: 30px; }
QComboBox::down-arrow { image: none; }
QComboBoxPrivateContainer {
    background-color: {rgb(249, 249, 249)|rgb(43, 43, 43)};
    border: 1px solid {rgba(0, 0, 0, 0.1)|rgb(58, 58, 58)};
    padding: 0px;
}
QComboBox QAbstractItemView {
    color: {black|white};
    background-color: {rgb(249, 249, 249)|rgb(43, 43, 43)};
    border: 1px solid {rgba(0, 0, 0, 0.1)|rgba(0, 0, 0, 0.3)};
    border-radius: 6px;
    padding: 4px;
    outline: none;
    font: 14px @font;
    selection-background-color: {rgba(0, 0, 0, 0.06)|rgba(255, 255, 255, 0.08)};
    selection-color: {black|white};
}
QComboBox QAbstractItemView::item {
    color: {black|white};
    min-height: 30px;
    padding-left: 8px;
    border-radius: 5px;
}
QComboBox QAbstractItemView::item:hover { background-color: {rgba(0, 0, 0, 0.04)|rgba(255, 255, 255, 0.06)}; }
QComboBox QAbstractItemView::item:selected {
    color: {black|white};
    background-color: {rgba(0, 0, 0, 0.06)|rgba(255, 255, 255, 0.08)};
}
)") + QString::fromLatin1(kScrollBar);
        // On focus the bottom border becomes a 2-pixel accent line. The read-only rule stands
        // after the focus rule and is more specific, so a field that cannot be edited keeps its
        // thin grey line when focused.
        case KitSheet::LineEdit:
            return QStringLiteral(R"(
QLineEdit {
    color: {black|white};
    background-color: {rgba(255, 255, 255, 0.7)|rgba(255, 255, 255, 0.0605)};
    border: 1px solid {rgba(0, 0, 0, 13)|rgba(255, 255, 255, 8)};
    border-bottom: 1px solid {rgba(0, 0, 0, 100)|rgba(255, 255, 255, 138)};
    border-radius: 5px;
    font: 14px @font;
    padding: 0px 10px;
    min-height: 31px;
    selection-background-color: @accent;
    selection-color: @onAccent;
}
QLineEdit:hover { background-color: {rgba(249, 249, 249, 0.5)|rgba(255, 255, 255, 0.0837)}; }
QLineEdit:focus {
    background-color: {white|rgba(30, 30, 30, 0.7)};
    border-bottom: 2px solid @accent;
}
QLineEdit:disabled { color: {rgba(0, 0, 0, 150)|rgba(255, 255, 255, 150)}; }
QLineEdit[readOnly="true"]:focus { border-bottom: 1px solid {rgba(0, 0, 0, 100)|rgba(255, 255, 255, 138)}; }
)");
        // Uses the same colours as the line edit, with the scroll bar rules added for the editor's
        // own bars.
        case KitSheet::PlainTextEdit:
            return QStringLiteral(R"(
QPlainTextEdit {
    color: {black|white};
    background-color: {rgba(255, 255, 255, 0.7)|rgba(255, 255, 255, 0.0605)};
    border: 1px solid {rgba(0, 0, 0, 13)|rgba(255, 255, 255, 8)};
    border-bottom: 1px solid {rgba(0, 0, 0, 100)|rgba(255, 255, 255, 138)};
    border-radius: 5px;
    font: 14px @font;
    padding: 4px 6px;
    selection-background-color: @accent;
    selection-color: @onAccent;
}
QPlainTextEdit:focus { border-bottom: 2px solid @accent; }
)") + QString::fromLatin1(kScrollBar);
        // Holds no tokens or pairs, so both themes get the same text.
        case KitSheet::ScrollArea:
            return QStringLiteral("QScrollArea { background-color: transparent; border: none; }\n");
        case KitSheet::ScrollBar:
            return QString::fromLatin1(kScrollBar);
        // The rule with the object name is more specific than the plain QLabel one, so it wins for
        // that label. It takes effect only if the widget's label really carries that name; the
        // same holds for the named rules in the sheets below.
        case KitSheet::SettingCard:
            return QStringLiteral(R"(
QLabel { background-color: transparent; color: {black|white}; font: 14px @font; }
QLabel#contentLabel { color: {rgb(96, 96, 96)|rgb(206, 206, 206)}; font: 12px @font; }
)");
        // The font shorthand also sets the weight, so font-weight has to come after it.
        case KitSheet::SettingCardGroup:
            return QStringLiteral(R"(
QLabel#settingCardGroupTitle { background-color: transparent; color: {black|white}; font: 20px @font; font-weight: 600; }
)");
        case KitSheet::InfoBar:
            return QStringLiteral(R"(
QLabel { background-color: transparent; color: {black|white}; font: 14px @font; }
QLabel#titleLabel { font-weight: bold; }
)");
        // The button group repeats the 10-pixel radius at its two lower corners, as it lies at the
        // bottom of the rounded frame and square corners would stick out. The side and bottom
        // borders are switched off to leave a single dividing line above the buttons.
        case KitSheet::MessageBox:
            return QStringLiteral(R"(
QFrame#centerWidget {
    background-color: {rgb(249, 249, 249)|rgb(43, 43, 43)};
    border: 1px solid {rgb(144, 144, 142)|rgb(58, 58, 58)};
    border-radius: 10px;
}
QFrame#buttonGroup {
    background-color: {rgb(243, 243, 243)|rgb(32, 32, 32)};
    border-top: 1px solid {rgb(229, 229, 229)|rgb(29, 29, 29)};
    border-left: none; border-right: none; border-bottom: none;
    border-bottom-left-radius: 10px;
    border-bottom-right-radius: 10px;
}
QLabel { background-color: transparent; color: {black|white}; font: 14px @font; }
QLabel#titleLabel { font: 20px @font; font-weight: 600; }
QCheckBox { color: {black|white}; font: 14px @font; spacing: 8px; }
)");
        case KitSheet::ToolTip:
            return QStringLiteral(R"(
QFrame#container {
    background-color: {rgb(249, 249, 249)|rgb(43, 43, 43)};
    border: 1px solid {rgba(0, 0, 0, 12)|rgba(255, 255, 255, 18)};
    border-radius: 4px;
}
QLabel { background-color: transparent; color: {black|white}; font: 12px @font; padding: 0px; }
)");
        // Only the top left corner is rounded; the other three stay square.
        case KitSheet::Window:
            return QStringLiteral(R"(
QFrame#stackedWidget {
    background-color: {rgba(255, 255, 255, 0.5)|rgba(255, 255, 255, 0.0314)};
    border: none;
    border-top-left-radius: 10px;
}
)");
        // The checked rule follows the hover rule, so a ticked box keeps its accent fill under the
        // pointer. The rule for checked and disabled together is the most specific and replaces
        // that fill with grey.
        case KitSheet::CheckBox:
            return QStringLiteral(R"(
QCheckBox { color: {black|white}; font: 14px @font; spacing: 8px; outline: none; }
QCheckBox:disabled { color: {rgba(0, 0, 0, 0.36)|rgba(255, 255, 255, 0.36)}; }
QCheckBox::indicator {
    width: 18px; height: 18px; border-radius: 5px;
    border: 1px solid {rgba(0, 0, 0, 0.48)|rgba(255, 255, 255, 0.55)};
    background-color: {rgba(0, 0, 0, 0.02)|rgba(0, 0, 0, 0.1)};
}
QCheckBox::indicator:hover { background-color: {rgba(0, 0, 0, 0.05)|rgba(255, 255, 255, 0.05)}; }
QCheckBox::indicator:checked {
    border: 1px solid @accent; background-color: @accent;
    image: url(:/korvane_qt/kit/icons/check_mark_{white|black}.svg);
}
QCheckBox::indicator:disabled { border: 1px solid {rgba(0, 0, 0, 0.2)|rgba(255, 255, 255, 0.2)}; }
QCheckBox::indicator:checked:disabled { background-color: {rgba(0, 0, 0, 0.2)|rgba(255, 255, 255, 0.2)}; }
)");
        case KitSheet::Menu:
            // Set on the menu itself, so that it wins over whatever the sheets of the widgets
            // around the menu's parent say (a page's transparent background would otherwise
            // leave the pop-up unpainted).
            return QStringLiteral(R"(
QMenu {
    color: {black|white};
    background-color: {rgb(249, 249, 249)|rgb(43, 43, 43)};
    border: 1px solid {rgba(0, 0, 0, 0.1)|rgb(58, 58, 58)};
    padding: 4px;
    font: 14px @font;
}
QMenu::item {
    color: {black|white};
    background-color: transparent;
    padding: 6px 24px 6px 12px;
    border-radius: 5px;
}
QMenu::item:selected { background-color: {rgba(0, 0, 0, 0.06)|rgba(255, 255, 255, 0.08)}; }
QMenu::item:disabled { color: {rgba(0, 0, 0, 0.36)|rgba(255, 255, 255, 0.36)}; }
QMenu::separator { height: 1px; margin: 4px 8px; background-color: {rgba(0, 0, 0, 0.1)|rgba(255, 255, 255, 0.1)}; }
)");
    }
    // Reached for a value without a case. The sheet is then empty and no error is raised.
    return {};
}

}  // namespace

const StyleSheetBase& kit_sheet(KitSheet sheet) {
    // Sheets are created on demand and never removed, so a returned reference stays valid while
    // the program runs. There is no lock, so calls must come from one thread.
    static std::array<std::unique_ptr<TemplateStyleSheet>, 32> sheets;
    // at() throws for an enum value of 32 or more; the array has to grow if the enum does.
    auto& slot = sheets.at(static_cast<size_t>(sheet));
    if (!slot) {
        // Every kit widget asks for its sheet as it is built: fill each template once per theme
        // and accent colour instead of once per widget.
        struct Filled {
            QRgb accent = 0;
            std::array<QString, 2> text;  // light, dark; null until filled
        };
        // The memory is held through a shared pointer so that the lambda can change it without
        // being mutable, and so that copies of the lambda use the same texts.
        slot = std::make_unique<TemplateStyleSheet>([sheet, filled = std::make_shared<Filled>()](bool dark) {
            const QRgb accent = theme_color().rgba();
            // A new accent colour drops both texts at once, since both contain it. Switching
            // between light and dark with the same accent drops nothing: going back and forth
            // fills each text only once.
            if (accent != filled->accent) {
                *filled = Filled{accent, {}};
            }
            QString& text = filled->text.at(dark ? 1 : 0);
            // Null means "not filled yet", so the template is expanded only for the theme asked
            // for. The first call gets here whatever the accent is, because both texts start as
            // null.
            if (text.isNull()) {
                text = fill(source(sheet), dark);
            }
            return text;
        });
    }
    return *slot;
}

void apply_kit_sheet(QWidget* widget, KitSheet sheet) {
    // The widget is given the shared sheet object, so widgets of one kind use the same filled
    // text.
    kit_sheet(sheet).apply(widget);
}

}  // namespace korvane_qt::kit
