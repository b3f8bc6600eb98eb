/*
 * Shows the source configuration page, then the install page with its gamepad card, and guards the
 * window against closing during an install. A close request with work running is refused and
 * turned into a question; accepting it cancels the work and calls close() again, which closeEvent
 * then lets through.
 */
#include "ossel_kr/gui/ossel_installer_window.h"

#include <QCloseEvent>
#include <QResizeEvent>

#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane_qt/kit/flyouts.h"
#include "korvane_qt/kit/widgets.h"
#include "korvane_qt/view/installer_interface.h"
#include "korvane_qt/view/source_config_interface.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"
#include "ossel_kr/gui/view/installer/gamepad_install_card.h"

namespace ossel_kr {

OsselInstallerWindow::OsselInstallerWindow(korvane::operation::KorvaneEnvContext& ctx, const QString& win_title,
                                           QWidget* parent)
    : InstallerWindowBase(ctx, win_title, QStringLiteral("logo.ico"), parent) {
    // Called here and not in the base constructor, where virtual calls would not yet reach this
    // class's overrides.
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

// A result of false leaves the source page in place.
void OsselInstallerWindow::on_source_config_finished(bool success) {
    if (success) {
        stackedWidget->setCurrentWidget(main_installer_interface);
    }
}

// The bar takes the window's width, so this runs again after each resize; its height is kept.
void OsselInstallerWindow::place_title_bar() {
    navigationInterface->hide();
    if (QWidget* bar = korvane_qt::kit::FramelessWindow::titleBar()) {
        bar->move(0, 0);
        bar->resize(width(), bar->height());
    }
}

void OsselInstallerWindow::closeEvent(QCloseEvent* event) {
    // Without an install page there is no work to protect, so the window closes at once.
    if (close_confirmed_ || main_installer_interface == nullptr || !main_installer_interface->has_running_work()) {
        InstallerWindowBase::closeEvent(event);
        return;
    }
    event->ignore();
    ask_before_closing();
}

void OsselInstallerWindow::ask_before_closing() {
    // A repeated close request brings the open question forward instead of stacking a second one.
    if (close_question) {
        close_question->raise();
        return;
    }
    const auto text = [](const char* source) { return QString::fromStdString(korvane::gt(source)); };
    auto* box = new korvane_qt::kit::MessageBox(
        text("安装正在进行"), text("关闭窗口会中止正在进行的安装，未完成的组件下次启动时需要重新安装。"), this);
    box->yesButton->setText(text("中止安装并关闭"));
    box->cancelButton->setText(text("继续安装"));
    // The safe answer is the default: Enter or Escape keep the install running.
    box->yesButton->setAutoDefault(false);
    box->cancelButton->setAutoDefault(true);
    box->cancelButton->setDefault(true);
    box->setAttribute(Qt::WA_DeleteOnClose);
    close_question = box;
    QObject::connect(box, &QDialog::finished, this, [this](int result) {
        if (result != QDialog::Accepted) {
            return;
        }
        KR_LOG_WARNING("用户在安装过程中关闭窗口，中止安装");
        if (main_installer_interface != nullptr) {
            main_installer_interface->cancel_running_work();
        }
        // Set before close(), which runs closeEvent again at once: the cancelled work may still
        // count as running, and the question would otherwise return.
        close_confirmed_ = true;
        close();
    });
    // open() returns immediately, so the answer arrives through the finished handler and the
    // install page keeps updating meanwhile.
    box->open();
    box->cancelButton->setFocus();
}

void OsselInstallerWindow::resizeEvent(QResizeEvent* event) {
    InstallerWindowBase::resizeEvent(event);
    place_title_bar();
}

}  // namespace ossel_kr
