#pragma once
// The window's page stack: switches without animation and announces a switch before it happens.

#include "korvane_qt/kit/navigation.h"

namespace korvane_qt {

class ZuvaStackedWidget : public kit::StackedWidget {
    Q_OBJECT
public:
    explicit ZuvaStackedWidget(QWidget* parent = nullptr);

    // popOut is ignored. A scroll area is scrolled to the top first; beforeCurrentChanged(old, new)
    // is emitted when the index changes, then the inner view switches at once and reports
    // currentChanged(new).
    void setCurrentWidget(QWidget* widget, bool popOut = false) override;
    void setCurrentIndex(int index, bool popOut = false) override;

signals:
    void beforeCurrentChanged(int old_index, int new_index);
};

}  // namespace korvane_qt
