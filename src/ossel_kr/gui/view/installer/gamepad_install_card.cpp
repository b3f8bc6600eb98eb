/*
 * Binds the shared install card to the gamepad dependency group. The base class gets a lambda that
 * calls install_requirements, and both the install and the displayed state work from the
 * environment config and Python service of the same context.
 */
#include "ossel_kr/gui/view/installer/gamepad_install_card.h"

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/python_service.h"

namespace ossel_kr {

GamepadInstallCard::GamepadInstallCard(korvane_qt::KorvaneEnvContext* ctx, QWidget* parent)
    : korvane_qt::BaseInstallCard(
          ctx, QStringLiteral("虚拟手柄"),
          [this](const korvane::operation::InstallProgressCallback& cb) { return install_requirements(cb); },
          korvane_qt::kit::KitIcon::Download, QStringLiteral("默认安装"), QStringLiteral("未安装"), {}, parent) {}

GamepadInstallCard::~GamepadInstallCard() {
    // The install callback captures this, so workers have to finish while the derived part still
    // exists; by the time the base destructor runs, it is gone.
    wait_for_workers();
}

korvane_qt::InstallResult GamepadInstallCard::install_requirements(
    const korvane::operation::InstallProgressCallback& progress_callback) {
    return korvane::operation::install_requirements(ctx->env_config(), ctx->python_service(), progress_callback);
}

void GamepadInstallCard::after_progress_done(bool success, const QString& msg) {
    check_again_or_show_failure(success, msg);
}

std::optional<korvane_qt::DisplayState> GamepadInstallCard::get_display_content() {
    return korvane_qt::gamepad_display_state(ctx->env_config(), ctx->python_service());
}

}  // namespace ossel_kr
