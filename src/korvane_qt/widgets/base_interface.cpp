/*
 * Gives a page widget its navigation label, icon and object name, and raises info bars for it. The
 * label is translated once, in the constructor.
 */
#include "korvane_qt/widgets/base_interface.h"

#include "korvane/utils/i18_utils.h"

namespace korvane_qt {

BaseInterface::BaseInterface(const QString& object_name, const QString& nav_text_cn, const kit::IconSource& nav_icon,
                             QWidget* parent)
    : QWidget(parent),
      nav_text(QString::fromStdString(korvane::gt(nav_text_cn.toStdString()))),
      nav_icon(nav_icon) {
    setObjectName(object_name);
}

kit::InfoBar* BaseInterface::show_info_bar(const QString& title, const QString& content, kit::InfoBarIcon icon,
                                           Qt::Orientation orient, bool is_closable, int duration,
                                           kit::InfoBarPosition position, QWidget* parent) {
    // The kit takes the icon first, while callers of this method pass title and content first and
    // may leave the rest to the defaults.
    return kit::InfoBar::create(icon, title, content, orient, is_closable, duration, position,
                                parent ? parent : this);
}

}  // namespace korvane_qt
