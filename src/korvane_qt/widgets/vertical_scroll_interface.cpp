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

void VerticalScrollInterface::init_layout() {
    auto* main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(0, 11, 0, 0);
    main_layout->setSpacing(0);

    if (!content_widget_) {
        try {
            content_widget_ = get_content_widget();
        } catch (...) {
            delete main_layout;  // leave the page as it was, so a later show can try again
            throw;
        }
    }

    if (QWidget* top = get_fixed_top_widget()) {
        auto* top_wrapper = new QWidget(this);
        top_wrapper->setStyleSheet(kTransparentSheet);
        auto* top_layout = new QVBoxLayout(top_wrapper);
        top_layout->setContentsMargins(11, 0, 11, 0);
        top_layout->setSpacing(0);
        top_layout->addWidget(top);
        main_layout->addWidget(top_wrapper, 0);
    }

    scroll_area_ = new FastScrollArea(Qt::Vertical, this);
    scroll_area_->setViewportMargins(11, 0, 11, 0);
    main_layout->addWidget(scroll_area_, 1);

    auto* wrapper = new QWidget();
    wrapper->setStyleSheet(kTransparentSheet);
    auto* wrapper_layout = new QVBoxLayout(wrapper);
    wrapper_layout->setContentsMargins(0, 0, 0, 11);
    wrapper_layout->setSpacing(0);
    if (content_widget_) {
        content_widget_->setStyleSheet(kTransparentSheet);
        wrapper_layout->addWidget(content_widget_);
    }
    scroll_area_->setWidget(wrapper);

    layout_initialized_ = true;
}

}  // namespace korvane_qt
