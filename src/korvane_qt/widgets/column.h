#pragma once
// A vertical column of widgets.

#include <QWidget>

#include <optional>

#include "korvane_qt/utils/layout_utils.h"

class QVBoxLayout;

namespace korvane_qt {

class Column : public QWidget {
public:
    // Margins 0 unless given; the layout's default spacing unless given.
    explicit Column(QWidget* parent = nullptr, std::optional<int> spacing = std::nullopt,
                    std::optional<Margins> margins = std::nullopt);

    void add_widget(QWidget* widget, int stretch = 0, Qt::Alignment alignment = Qt::AlignTop);
    // Takes the widget out of the layout without deleting it.
    void remove_widget(QWidget* widget);
    void add_stretch(int stretch = 0);
    // Empties the layout; each item's widget is deleted later by the event loop.
    void clear_widgets();

    QVBoxLayout* v_layout;
};

}  // namespace korvane_qt
