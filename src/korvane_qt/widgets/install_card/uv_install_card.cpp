#include "korvane_qt/widgets/install_card/uv_install_card.h"

#include "korvane/base/config/yaml_operator.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/python_service.h"

namespace korvane_qt {

UVInstallCard::UVInstallCard(KorvaneEnvContext* ctx, QWidget* parent)
    : WithExistedInstallCard(
          ctx, QStringLiteral("UV"),
          [ctx](const korvane::operation::InstallProgressCallback& cb) {
              return ctx->python_service().install_default_uv(cb);
          },
          kit::KitIcon::Download, QStringLiteral("默认安装"), QStringLiteral("未安装"), {}, parent) {}

UVInstallCard::~UVInstallCard() {
    wait_for_workers();
}

void UVInstallCard::after_progress_done(bool success, const QString& msg) {
    // The install stores the default uv path itself, and only when it put uv there: a uv
    // the user chose through "选择已有" stays the configured one.
    check_again_or_show_failure(success, msg);
}

std::optional<DisplayState> UVInstallCard::get_display_content() {
    return uv_display_state(ctx->env_config(), ctx->python_service());
}

std::optional<std::string> UVInstallCard::get_existed_os_path() {
    // "where uv" may list several, one per line; the dialog opens on the first.
    const std::optional<std::string> found = ctx->python_service().get_os_uv_path();
    if (!found || found->empty()) {
        return std::nullopt;
    }
    const std::string first = found->substr(0, found->find_first_of("\r\n"));
    if (first.empty()) {
        return std::nullopt;
    }
    return first;
}

void UVInstallCard::on_existed_chosen(const QString& file_path) {
    ctx->env_config().set_uv_path(file_path.toStdString());
    check_and_update_display();
}

}  // namespace korvane_qt
