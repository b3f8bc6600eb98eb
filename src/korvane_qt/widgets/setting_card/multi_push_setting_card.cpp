/*
 * Lays out a list of widgets, right-aligned in one row, in a setting card.
 */
#include "korvane_qt/widgets/setting_card/multi_push_setting_card.h"

#include <QHBoxLayout>

namespace korvane_qt {

MultiPushSettingCard::MultiPushSettingCard(const QList<QWidget*>& btn_list, const kit::IconSource& icon,
                                           const QString& title, const QString& content, IconSize icon_size,
                                           Margins margins, QWidget* parent)
    : SettingCardBase(icon, title, content, icon_size, margins, parent), btn_layout(new QHBoxLayout()) {
    btn_layout->setSpacing(16);
    btn_layout->addStretch(1);
    for (QWidget* widget : btn_list) {
        btn_layout->addWidget(widget, 0, Qt::AlignRight);
    }
    btn_layout->addSpacing(16);
    // Stretch factor 1 lets this layout claim spare width in the card, which its own leading
    // stretch then puts to the left of the widgets.
    hBoxLayout->addLayout(btn_layout, 1);
}

}  // namespace korvane_qt
