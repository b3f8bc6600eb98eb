/*
 * Connects the shared card behaviour to the launcher download: the install method passes this
 * card's downloader and the environment settings to the install step, and the display comes from
 * launcher_display_state.
 */
#include "korvane_qt/widgets/install_card/launcher_install_card.h"

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/update_service.h"

namespace korvane_qt {

// The base is built before downloader, so the lambda may only be stored during construction. It
// reads downloader through this when an install runs.
LauncherInstallCard::LauncherInstallCard(KorvaneEnvContext* ctx, QWidget* parent)
    : BaseInstallCard(
          ctx, QStringLiteral("启动器"),
          [this](const korvane::operation::InstallProgressCallback& cb) { return install_launcher(cb); },
          kit::KitIcon::Download, QStringLiteral("默认安装"), QStringLiteral("未安装"), {}, parent),
      downloader(std::make_unique<korvane::web::ZipDownloader>(
          ctx->update_service().get_launcher_download_param("launcher"))) {}

// The wait has to happen in this destructor: downloader is destroyed before the base destructor
// runs, and a running install still uses it.
LauncherInstallCard::~LauncherInstallCard() {
    wait_for_workers();
}

InstallResult LauncherInstallCard::install_launcher(
    const korvane::operation::InstallProgressCallback& progress_callback) {
    return korvane::operation::install_launcher(*downloader, ctx->env_config(), progress_callback);
}

bool LauncherInstallCard::check_launcher_exist() const {
    return korvane::envs::UpdateService::is_launcher_installed("launcher");
}

void LauncherInstallCard::after_progress_done(bool success, const QString& msg) {
    check_again_or_show_failure(success, msg);
}

std::optional<DisplayState> LauncherInstallCard::get_display_content() {
    return launcher_display_state();
}

}  // namespace korvane_qt
