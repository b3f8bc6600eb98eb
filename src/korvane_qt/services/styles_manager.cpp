/*
 * Ties each style sheet name to a themed .qss path in the Qt resources and makes sure those
 * resources are registered before a sheet is read. A member holds just its name: path() builds the
 * resource path from it and the theme, and content() registers first, then leaves the reading to
 * the base class.
 */
#include "korvane_qt/services/styles_manager.h"

#include "korvane_qt/kit/icons.h"

namespace korvane_qt {

// The names are string literals, so the views kept in the members stay valid for the whole run.
// NONE is no special case in path(): it gives none.qss.
const KrQtStyleSheet KrQtStyleSheet::NONE{"none"};
const KrQtStyleSheet KrQtStyleSheet::DIALOG{"dialog"};
const KrQtStyleSheet KrQtStyleSheet::SAMPLE_CARD{"sample_card"};
const KrQtStyleSheet KrQtStyleSheet::LINK_CARD{"link_card"};
const KrQtStyleSheet KrQtStyleSheet::GAME_DIALOG{"game_dialog"};
const KrQtStyleSheet KrQtStyleSheet::SHARED_BATTLE_DIALOG{"shared_battle_dialog"};
const KrQtStyleSheet KrQtStyleSheet::NOTICE_CARD{"notice_card"};
const KrQtStyleSheet KrQtStyleSheet::PIVOT{"pivot"};
const KrQtStyleSheet KrQtStyleSheet::MULTI_SELECTION_COMBO_BOX{"multi_selection_combo_box"};
const KrQtStyleSheet KrQtStyleSheet::STACKED_WIDGET{"stacked_widget"};
const KrQtStyleSheet KrQtStyleSheet::TITLE_BAR{"title_bar"};
const KrQtStyleSheet KrQtStyleSheet::NAVIGATION_INTERFACE{"navigation_interface"};
const KrQtStyleSheet KrQtStyleSheet::AREA_WIDGET{"area_widget"};

// Filled by hand on the first call; a new member has to be added here too.
const std::vector<const KrQtStyleSheet*>& KrQtStyleSheet::members() {
    static const std::vector<const KrQtStyleSheet*> all = {
        &NONE,        &DIALOG, &SAMPLE_CARD,    &LINK_CARD,
        &GAME_DIALOG, &SHARED_BATTLE_DIALOG,    &NOTICE_CARD,
        &PIVOT,       &MULTI_SELECTION_COMBO_BOX, &STACKED_WIDGET,
        &TITLE_BAR,   &NAVIGATION_INTERFACE,    &AREA_WIDGET,
    };
    return all;
}

QString KrQtStyleSheet::path(kit::Theme theme) const {
    // Auto has to become a concrete theme first, since its name is a folder in the path.
    const QString name = kit::theme_name(kit::resolve_theme(theme));
    return QStringLiteral(":/korvane_qt/qss/%1/%2.qss")
        .arg(name, QString::fromLatin1(value_.data(), static_cast<qsizetype>(value_.size())));
}

QString KrQtStyleSheet::content(kit::Theme theme) const {
    register_style_resources();
    return kit::StyleSheetBase::content(theme);
}

void register_style_resources() {
    kit::ensure_kit_resources();
}

}  // namespace korvane_qt
