#pragma once
// The product's installer window: the source configuration page first, the installer wizard
// after "确认配置"; the navigation bar stays hidden and the title bar spans the whole width.

#include "korvane_qt/app/installer_window_base.h"

namespace korvane_qt {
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

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place_title_bar();
    void on_source_config_finished(bool success);
};

}  // namespace ossel_kr
