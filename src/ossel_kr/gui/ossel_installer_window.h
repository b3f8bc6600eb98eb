#pragma once
// The product's installer window: the source configuration page first, the installer wizard
// after "确认配置"; the navigation bar stays hidden and the title bar spans the whole width.

#include <QPointer>

#include "korvane_qt/app/installer_window_base.h"

namespace korvane_qt {
namespace kit {
class MessageBox;
}
class InstallerInterface;
class SourceConfigInterface;
}  // namespace korvane_qt

namespace ossel_kr {

class OsselInstallerWindow : public korvane_qt::InstallerWindowBase {
public:
    // Builds the frame and its pages and shows the window.
    OsselInstallerWindow(korvane::operation::KorvaneEnvContext& ctx, const QString& win_title,
                         QWidget* parent = nullptr);

    void create_sub_interface() override;

    korvane_qt::SourceConfigInterface* source_config_interface = nullptr;
    korvane_qt::InstallerInterface* main_installer_interface = nullptr;
    // The question asked when the window is closed during an install, while it is open.
    QPointer<korvane_qt::kit::MessageBox> close_question;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Closing during an install asks first (without a nested event loop: the close is refused
    // and repeated after the answer). "Stop and close" cancels the run, ending its child
    // programs, and leaves the interrupted components marked as not installed.
    void closeEvent(QCloseEvent* event) override;

private:
    void place_title_bar();
    void on_source_config_finished(bool success);
    void ask_before_closing();

    bool close_confirmed_ = false;
};

}  // namespace ossel_kr
