/*
 * Runs uv sync as the card's install method and judges the environment by a separate sync check.
 */
#include "korvane_qt/widgets/install_card/venv_install_card.h"

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/python_service.h"

namespace korvane_qt {

VenvInstallCard::VenvInstallCard(KorvaneEnvContext* ctx, QWidget* parent)
    : BaseInstallCard(
          ctx, QStringLiteral("运行环境"),
          [ctx](const korvane::operation::InstallProgressCallback& cb) { return ctx->python_service().uv_sync(cb); },
          kit::KitIcon::Download, QStringLiteral("默认安装"), QStringLiteral("未安装"), {}, parent) {}

// Workers must end before this part of the object does, since a virtual call made later would no
// longer reach this class's override.
VenvInstallCard::~VenvInstallCard() {
    wait_for_workers();
}

void VenvInstallCard::after_progress_done(bool success, const QString& msg) {
    check_again_or_show_failure(success, msg);
}

std::optional<DisplayState> VenvInstallCard::get_display_content() {
    return venv_display_state(ctx->python_service());
}

}  // namespace korvane_qt
