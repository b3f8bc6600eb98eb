/*
 * Switches pages without animation and emits beforeCurrentChanged while the old page is still
 * current, so listeners can look it up by its index. Index-based switches go through the
 * widget-based one.
 */
#include "korvane_qt/windows/zuva_stacked_widget.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace korvane_qt {

ZuvaStackedWidget::ZuvaStackedWidget(QWidget* parent) : kit::StackedWidget(parent) {}

void ZuvaStackedWidget::setCurrentWidget(QWidget* widget, bool) {
    if (!widget) {
        return;
    }
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        area->verticalScrollBar()->setValue(0);
    }
    const int old_index = view->currentIndex();
    const int new_index = view->indexOf(widget);
    // A widget that is not in the stack ends here, before the signal is emitted.
    if (new_index < 0) {
        return;
    }
    if (old_index != new_index) {
        emit beforeCurrentChanged(old_index, new_index);
    }
    view->setCurrentWidget(widget, false, true, 0);
}

void ZuvaStackedWidget::setCurrentIndex(int index, bool popOut) {
    setCurrentWidget(view->widget(index), popOut);
}

}  // namespace korvane_qt
