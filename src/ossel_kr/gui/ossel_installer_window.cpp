#include "ossel_kr/gui/ossel_installer_window.h"

#include <QResizeEvent>

#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "ossel_kr/gui/view/installer/gamepad_install_card.h"

namespace ossel_kr {

OsselInstallerWindow::OsselInstallerWindow(korvane::operation::KorvaneEnvContext& ctx, const QString& win_title,
                                           QWidget* parent)
    : InstallerWindowBase(ctx, win_title, QStringLiteral("logo.ico"), parent) {
    finish_construction();
    place_title_bar();
}

void OsselInstallerWindow::create_sub_interface() {
    source_config_interface = new korvane_qt::SourceConfigInterface(ctx, this);
    QObject::connect(source_config_interface, &korvane_qt::SourceConfigInterface::finished, this,
                     [this](bool success) { on_source_config_finished(success); });
    add_sub_interface(source_config_interface);

    const QList<korvane_qt::BaseInstallCard*> extra_install_cards = {new GamepadInstallCard(&ctx)};
    main_installer_interface = new korvane_qt::InstallerInterface(ctx, extra_install_cards, this);
    add_sub_interface(main_installer_interface);

    stackedWidget->setCurrentWidget(source_config_interface);
}

void OsselInstallerWindow::on_source_config_finished(bool success) {
    if (success) {
        stackedWidget->setCurrentWidget(main_installer_interface);
    }
}

void OsselInstallerWindow::place_title_bar() {
    navigationInterface->hide();
    if (QWidget* bar = korvane_qt::kit::FramelessWindow::titleBar()) {
        bar->move(0, 0);
        bar->resize(width(), bar->height());
    }
}

void OsselInstallerWindow::resizeEvent(QResizeEvent* event) {
    InstallerWindowBase::resizeEvent(event);
    place_title_bar();
}

}  // namespace ossel_kr
