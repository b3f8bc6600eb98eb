/*
 * Installs the virtual environment through the Python service, or records an interpreter the user
 * picked. Either way the display is worked out again from the stored settings, not from the
 * install's answer alone.
 */
#include "korvane_qt/widgets/install_card/python_install_card.h"

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/python_service.h"

namespace korvane_qt {

PythonInstallCard::PythonInstallCard(KorvaneEnvContext* ctx, QWidget* parent)
    : WithExistedInstallCard(
          ctx, QStringLiteral("Python 虚拟环境"),
          [ctx](const korvane::operation::InstallProgressCallback& cb) {
              return ctx->python_service().uv_install_python_venv(cb);
          },
          kit::KitIcon::Download, QStringLiteral("默认安装"), QStringLiteral("未安装"), {}, parent) {}

// Wait while this class is still whole; afterwards its get_display_content override is gone.
PythonInstallCard::~PythonInstallCard() {
    wait_for_workers();
}

void PythonInstallCard::after_progress_done(bool success, const QString& msg) {
    check_again_or_show_failure(success, msg);
}

std::optional<DisplayState> PythonInstallCard::get_display_content() {
    return python_display_state(ctx->env_config(), ctx->project_config(), ctx->python_service());
}

void PythonInstallCard::on_existed_chosen(const QString& file_path) {
    // Store the path before checking, because the check reads it back from env_config. A file
    // outside the default environment is stored too and then shown red.
    ctx->env_config().set_python_path(file_path.toStdString());
    check_and_update_display();
}

}  // namespace korvane_qt
