#pragma once
// The installer's themed style sheets, carried as Qt resources under /korvane_qt/qss/.

#include <QString>

#include <string_view>
#include <vector>

#include "korvane_qt/kit/style_sheet.h"

namespace korvane_qt {

// An enumeration of style sheets whose members resolve to a themed .qss resource path.
// Apply a member with KrQtStyleSheet::TITLE_BAR.apply(widget).
class KrQtStyleSheet final : public kit::StyleSheetBase {
public:
    static const KrQtStyleSheet NONE;
    static const KrQtStyleSheet DIALOG;
    static const KrQtStyleSheet SAMPLE_CARD;
    static const KrQtStyleSheet LINK_CARD;
    static const KrQtStyleSheet GAME_DIALOG;
    static const KrQtStyleSheet SHARED_BATTLE_DIALOG;
    static const KrQtStyleSheet NOTICE_CARD;
    static const KrQtStyleSheet PIVOT;
    static const KrQtStyleSheet MULTI_SELECTION_COMBO_BOX;
    static const KrQtStyleSheet STACKED_WIDGET;
    static const KrQtStyleSheet TITLE_BAR;
    static const KrQtStyleSheet NAVIGATION_INTERFACE;
    static const KrQtStyleSheet AREA_WIDGET;

    // Every member in declaration order.
    static const std::vector<const KrQtStyleSheet*>& members();

    std::string_view value() const { return value_; }
    // ":/korvane_qt/qss/{theme}/{value}.qss"; Auto means the kit's current theme.
    QString path(kit::Theme theme = kit::Theme::Auto) const override;
    // Registers the resources before the first read.
    QString content(kit::Theme theme = kit::Theme::Auto) const override;

    bool operator==(const KrQtStyleSheet& other) const { return value_ == other.value_; }

private:
    explicit KrQtStyleSheet(std::string_view value) : value_(value) {}
    std::string_view value_;
};

// Registers the compiled style sheets and icons with Qt (idempotent).
void register_style_resources();

}  // namespace korvane_qt
