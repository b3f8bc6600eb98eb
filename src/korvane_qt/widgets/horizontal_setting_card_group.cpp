/*
 * Lays cards out side by side in a row of fixed height.
 */
#include "korvane_qt/widgets/horizontal_setting_card_group.h"

#include <QHBoxLayout>

namespace korvane_qt {

HorizontalSettingCardGroup::HorizontalSettingCardGroup(const QList<QWidget*>& cards, int spacing, QWidget* parent)
    : QWidget(parent), h_layout(new QHBoxLayout(this)) {
    h_layout->setContentsMargins(0, 0, 0, 0);
    h_layout->setSpacing(spacing);
    h_layout->setAlignment(Qt::AlignTop);
    setFixedHeight(50);
    add_cards(cards);
}

void HorizontalSettingCardGroup::add_card(QWidget* card) {
    card->setParent(this);
    // Equal stretch shares the width: three cards in 304 pixels with spacing 2 get (304 - 4) / 3 =
    // 100 each, if their size limits allow.
    h_layout->addWidget(card, 1, Qt::AlignTop);
}

void HorizontalSettingCardGroup::add_cards(const QList<QWidget*>& cards) {
    for (QWidget* card : cards) {
        add_card(card);
    }
}

}  // namespace korvane_qt
