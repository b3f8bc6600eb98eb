#include "korvane_qt/app/directory_picker_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHBoxLayout>

#include "korvane_qt/app/directory_picker_interface.h"
#include "korvane_qt/kit/frameless_window.h"
#include "korvane_qt/kit/icons.h"
#include "korvane_qt/services/styles_manager.h"
#include "korvane_qt/services/unpack_runner.h"
#include "korvane_qt/windows/zuva_stacked_widget.h"

namespace korvane_qt {

DirectoryPickerWindow::DirectoryPickerWindow(QWidget* parent, const QString& icon_path, const QString& installer_dir)
    : ZuvaWindow(parent, NoDefaultTitleBar{}), installer_dir(installer_dir), icon_path(icon_path) {
    auto* bar = new kit::SplitTitleBar(this);
    setTitleBar(bar);
    selected_directory.clear();
    setWindowModality(Qt::ApplicationModal);

    resize(600, 240);
    move(100, 100);
    hBoxLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget->setContentsMargins(0, 0, 0, 0);
    navigationInterface->setContentsMargins(0, 0, 0, 0);
    KrQtStyleSheet::NAVIGATION_INTERFACE.apply(navigationInterface);
    KrQtStyleSheet::STACKED_WIDGET.apply(stackedWidget);
    KrQtStyleSheet::TITLE_BAR.apply(bar);
    navigationInterface->hide();

    picker_interface = new DirectoryPickerInterface(icon_path, installer_dir, this);
    addSubInterface(picker_interface, kit::icon(kit::KitIcon::FolderAdd), QString());

    // Shown once its page is in place: the window is then polished and laid out in one pass
    // instead of once empty and again as the page joins a visible window. Nothing is painted
    // before the event loop runs, so the first frame is the same either way.
    show();
}

DirectoryPickerWindow::~DirectoryPickerWindow() = default;

bool DirectoryPickerWindow::exec() {
    if (isVisible() && !finished_) {
        QEventLoop loop;
        loop_ = &loop;
        loop.exec();
        loop_ = nullptr;
    }
    return !selected_directory.isEmpty();
}

void DirectoryPickerWindow::finish_with(const QString& directory) {
    selected_directory = directory;
    if (!keep_open_after_success_) {
        close();
        return;
    }
    wait_for_runner();
    finished_ = true;
    // Its work is done and the installer window will cover it: what the move's last reports
    // changed is not painted any more.
    setUpdatesEnabled(false);
    if (loop_) {
        loop_->quit();
    }
}

void DirectoryPickerWindow::wait_for_runner() {
    if (picker_interface && picker_interface->runner) {
        // unpack_done is the run's last act; the thread is about to return.
        picker_interface->runner->wait();
    }
}

void DirectoryPickerWindow::closeEvent(QCloseEvent* event) {
    if (picker_interface && picker_interface->is_moving()) {
        event->ignore();
        return;
    }
    wait_for_runner();
    if (selected_directory.isEmpty()) {
        QCoreApplication::quit();
    }
    if (loop_) {
        loop_->quit();
    }
    event->accept();
}

}  // namespace korvane_qt
