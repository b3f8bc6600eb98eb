/*
 * Stacks right-aligned rows of widgets in a setting card and fixes the card's height from the
 * number of rows.
 */
#include "korvane_qt/widgets/setting_card/multi_line_setting_card.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace korvane_qt {

MultiLineSettingCard::MultiLineSettingCard(const QList<QList<QWidget*>>& line_list, const kit::IconSource& icon,
                                           const QString& title, const QString& content, IconSize icon_size,
                                           Margins margins, QWidget* parent)
    : SettingCardBase(icon, title, content, icon_size, margins, parent), lines_layout(new QVBoxLayout()) {
    lines_layout->setSpacing(5);
    for (const QList<QWidget*>& line : line_list) {
        auto* row = new QHBoxLayout();
        row->setSpacing(16);
        // The stretch takes the spare width on the left and so pushes the widgets to the right
        // edge.
        row->addStretch(1);
        for (QWidget* widget : line) {
            row->addWidget(widget, 0, Qt::AlignRight);
        }
        row->addSpacing(16);
        lines_layout->addLayout(row);
    }
    hBoxLayout->addLayout(lines_layout);
    // Three rows give 60 + 2 * 30 = 120, and an empty list gives 30. The height is not recomputed
    // here if rows are added to lines_layout later.
    setFixedHeight(60 + (static_cast<int>(line_list.size()) - 1) * 30);
}

}  // namespace korvane_qt
