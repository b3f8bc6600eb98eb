#pragma once
// A row of setting cards sharing the width equally, 50 pixels high.

#include <QList>
#include <QWidget>

class QHBoxLayout;

namespace korvane_qt {

class HorizontalSettingCardGroup : public QWidget {
public:
    explicit HorizontalSettingCardGroup(const QList<QWidget*>& cards = {}, int spacing = 2, QWidget* parent = nullptr);

    // Re-parents the card to the group and adds it with stretch 1, aligned to the top.
    void add_card(QWidget* card);
    void add_cards(const QList<QWidget*>& cards);

    QHBoxLayout* h_layout;
};

}  // namespace korvane_qt
