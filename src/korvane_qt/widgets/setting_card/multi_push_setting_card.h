#pragma once
// A setting row with a row of buttons (or any widgets) at the right.

#include <QList>

#include "korvane_qt/widgets/setting_card/setting_card_base.h"

namespace korvane_qt {

class MultiPushSettingCard : public SettingCardBase {
    Q_OBJECT
public:
    // btn_list: the widgets, right-aligned in list order; the card adopts them.
    MultiPushSettingCard(const QList<QWidget*>& btn_list, const kit::IconSource& icon, const QString& title,
                         const QString& content = {}, IconSize icon_size = IconSize{16, 16},
                         Margins margins = Margins{16, 16, 0, 16}, QWidget* parent = nullptr);

    QHBoxLayout* btn_layout;
};

}  // namespace korvane_qt
