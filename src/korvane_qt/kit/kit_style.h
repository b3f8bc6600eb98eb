#pragma once
// The kit's own style sheets, generated in code for the effective theme and accent colour.

#include "korvane_qt/kit/style_sheet.h"

namespace korvane_qt::kit {

enum class KitSheet {
    Button,
    PrimaryButton,
    ToolButton,
    TransparentButton,
    HyperlinkButton,
    ComboBox,
    LineEdit,
    PlainTextEdit,
    ScrollArea,
    ScrollBar,
    SettingCard,
    SettingCardGroup,
    InfoBar,
    MessageBox,
    ToolTip,
    Window,
    CheckBox,
    Menu,  // pop-up menus: context menus of the kit's editors, menus that pages build
};

const StyleSheetBase& kit_sheet(KitSheet sheet);
// Applies a kit sheet to a widget and keeps it in step with the theme.
void apply_kit_sheet(QWidget* widget, KitSheet sheet);

}  // namespace korvane_qt::kit
