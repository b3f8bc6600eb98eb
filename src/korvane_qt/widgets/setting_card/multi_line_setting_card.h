#pragma once
// A setting row with several right-aligned rows of widgets; 60 pixels high for one
// row and 30 more for each further row.

#include <QList>

#include "korvane_qt/widgets/setting_card/setting_card_base.h"

class QVBoxLayout;

namespace korvane_qt {

class MultiLineSettingCard : public SettingCardBase {
    Q_OBJECT
public:
    MultiLineSettingCard(const QList<QList<QWidget*>>& line_list, const kit::IconSource& icon, const QString& title,
                         const QString& content = {}, IconSize icon_size = IconSize{16, 16},
                         Margins margins = Margins{16, 16, 0, 16}, QWidget* parent = nullptr);

    QVBoxLayout* lines_layout;
};

}  // namespace korvane_qt
