#include "korvane_qt/widgets/vertical_scroll_interface.h"

#include <QVBoxLayout>

#include "korvane_qt/widgets/fast_scroll_area.h"

namespace korvane_qt {

namespace {
const QString kTransparentSheet = QStringLiteral("QWidget { background-color: transparent; }");
}

VerticalScrollInterface::VerticalScrollInterface(QWidget* content_widget, const QString& object_name,
                                                 const QString& nav_text_cn, const kit::IconSource& nav_icon,
                                                 QWidget* parent)
    : BaseInterface(object_name, nav_text_cn, nav_icon, parent), content_widget_(content_widget) {}

void VerticalScrollInterface::on_interface_shown() {
    BaseInterface::on_interface_shown();
    if (!layout_initialized_) {
        init_layout();
    }
}

QWidget* VerticalScrollInterface::get_content_widget() {
    throw NotImplementedError("VerticalScrollInterface::get_content_widget is not implemented by " +
                              objectName().toStdString());
}

void VerticalScrollInterface::set_transparent_sheet(QWidget* widget) {
    if (widget && widget->styleSheet() != kTransparentSheet) {
        widget->setStyleSheet(kTransparentSheet);
    }
}

// Setting a sheet on a widget, or moving a widget under a parent with a sheet, re-polishes its
// whole subtree with every sheet above it; with the kit's own sheets on each card and button
// that costs a few milliseconds per pass for a page of cards. So the frame is built top-down
// first (scroll area, then its wrapper with the transparent sheet) and a subclass builds its
// content straight under content_host(), with the sheet already on its top widget: every
// widget is then polished once, as it is created, instead of once more per level.
void VerticalScrollInterface::init_layout() {
    auto* main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(0, 11, 0, 0);
    main_layout->setSpacing(0);

    scroll_area_ = new FastScrollArea(Qt::Vertical, this);
    scroll_area_->setViewportMargins(11, 0, 11, 0);

    auto* wrapper = new QWidget();
    set_transparent_sheet(wrapper);
    auto* wrapper_layout = new QVBoxLayout(wrapper);
    wrapper_layout->setContentsMargins(0, 0, 0, 11);
    wrapper_layout->setSpacing(0);
    scroll_area_->setWidget(wrapper);

    if (!content_widget_) {
        content_host_ = wrapper;
        try {
            content_widget_ = get_content_widget();
        } catch (...) {
            // leave the page as it was, so a later show can try again
            content_host_ = nullptr;
            delete scroll_area_;
            scroll_area_ = nullptr;
            delete main_layout;
            throw;
        }
        content_host_ = nullptr;
    }

    if (QWidget* top = get_fixed_top_widget()) {
        auto* top_wrapper = new QWidget(this);
        set_transparent_sheet(top_wrapper);
        auto* top_layout = new QVBoxLayout(top_wrapper);
        top_layout->setContentsMargins(11, 0, 11, 0);
        top_layout->setSpacing(0);
        top_layout->addWidget(top);
        main_layout->addWidget(top_wrapper, 0);
    }
    main_layout->addWidget(scroll_area_, 1);

    if (content_widget_) {
        set_transparent_sheet(content_widget_);
        wrapper_layout->addWidget(content_widget_);
    }

    layout_initialized_ = true;
}

}  // namespace korvane_qt
