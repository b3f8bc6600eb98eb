/*
 * Stacks widgets in a vertical layout and passes the layout work on to Qt.
 */
#include "korvane_qt/widgets/column.h"

#include <QVBoxLayout>

namespace korvane_qt {

Column::Column(QWidget* parent, std::optional<int> spacing, std::optional<Margins> margins)
    : QWidget(parent), v_layout(new QVBoxLayout(this)) {
    const Margins m = margins.value_or(Margins{});
    v_layout->setContentsMargins(m.left, m.top, m.right, m.bottom);
    if (spacing) {
        v_layout->setSpacing(*spacing);
    }
}

void Column::add_widget(QWidget* widget, int stretch, Qt::Alignment alignment) {
    v_layout->addWidget(widget, stretch, alignment);
}

void Column::remove_widget(QWidget* widget) {
    v_layout->removeWidget(widget);
}

void Column::add_stretch(int stretch) {
    v_layout->addStretch(stretch);
}

void Column::clear_widgets() {
    // takeAt hands ownership of the item to the caller and returns null once the layout is empty,
    // which ends the loop. A stretch has no widget, so just its item is deleted.
    while (QLayoutItem* item = v_layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace korvane_qt
