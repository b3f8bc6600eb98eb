#pragma once
// A page whose content is built on its first show and placed in a vertically scrolling area.

#include <stdexcept>

#include "korvane_qt/widgets/base_interface.h"

namespace korvane_qt {

class FastScrollArea;

// Raised when a subclass that passes no content widget does not provide one.
class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class VerticalScrollInterface : public BaseInterface {
    Q_OBJECT
public:
    VerticalScrollInterface(QWidget* content_widget, const QString& object_name, const QString& nav_text_cn,
                            const kit::IconSource& nav_icon = {}, QWidget* parent = nullptr);

    // Runs the base hook, then builds the layout once.
    void on_interface_shown() override;
    // The content built on first show when none was given; the base version throws NotImplementedError.
    virtual QWidget* get_content_widget();
    // A widget pinned above the scrolling area, or null for none.
    virtual QWidget* get_fixed_top_widget() { return nullptr; }

    bool is_layout_initialized() const { return layout_initialized_; }
    QWidget* content_widget() const { return content_widget_; }
    FastScrollArea* scroll_area() const { return scroll_area_; }

protected:
    // While get_content_widget() runs: the widget the content will sit in. Content created
    // with it as parent (and its top widget given set_transparent_sheet() before any child)
    // is polished once instead of again when it is moved into place.
    QWidget* content_host() const { return content_host_; }
    // Gives the widget the transparent sheet of the page's wrappers, unless it has it already.
    static void set_transparent_sheet(QWidget* widget);

private:
    void init_layout();

    QWidget* content_widget_;
    FastScrollArea* scroll_area_ = nullptr;
    QWidget* content_host_ = nullptr;
    bool layout_initialized_ = false;
};

}  // namespace korvane_qt
