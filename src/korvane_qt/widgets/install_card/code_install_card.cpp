/*
 * Syncs the program's code and lets the user pick the branch. The runner's thread fetches the code
 * and leaves the sync status and the first-install flag in members; after_progress_done reads them
 * on the GUI thread to choose the text and colour. Picking a branch stores it in the env config
 * and starts a display check.
 */
#include "korvane_qt/widgets/install_card/code_install_card.h"

#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane_qt/widgets/ui_text.h"

namespace korvane_qt {

using korvane::envs::GitSyncStatus;

CodeInstallCard::CodeInstallCard(KorvaneEnvContext* ctx, QWidget* parent)
    : CodeInstallCard(ctx, new ComboBox(), parent) {}

CodeInstallCard::CodeInstallCard(KorvaneEnvContext* ctx, ComboBox* branch_combo, QWidget* parent)
    : BaseInstallCard(
          ctx, QStringLiteral("代码版本"),
          [this](const korvane::operation::InstallProgressCallback& cb) { return fetch_latest_code(cb); },
          kit::KitIcon::Sync, QStringLiteral("代码同步"), QStringLiteral("未安装"), {branch_combo}, parent),
      git_branch_opt(branch_combo),
      last_sync_status_(static_cast<int>(initial_sync_status())) {
    auto& env = ctx->env_config();
    // Filled with signals blocked and before the connect, so building the card neither writes the
    // branch back nor starts a check.
    git_branch_opt->set_items(env.repo_config().branch_options(), korvane::config::YamlNode(env.git_branch()));
    connect(git_branch_opt, &QComboBox::currentIndexChanged, this, &CodeInstallCard::on_git_branch_changed);
}

CodeInstallCard::~CodeInstallCard() {
    // The workers use this class's members and its get_display_content, so waiting in the base
    // destructor would be too late.
    wait_for_workers();
}

InstallResult CodeInstallCard::fetch_latest_code(const korvane::operation::InstallProgressCallback& progress_callback) {
    GitSyncStatus status = initial_sync_status();
    // Asked before the fetch, because the fetch can change the answer.
    first_install_.store(!has_checked_out_branch(ctx->git_service()));
    InstallResult result = korvane::operation::fetch_latest_code(ctx->git_service(), progress_callback, &status);
    last_sync_status_.store(static_cast<int>(status));
    return result;
}

GitSyncStatus CodeInstallCard::last_sync_status() const {
    return static_cast<GitSyncStatus>(last_sync_status_.load());
}

void CodeInstallCard::on_git_branch_changed(int index) {
    const korvane::config::YamlNode value = git_branch_opt->item_value(index);
    // A cleared selection has index -1 and therefore a null value; the stored branch is kept.
    if (value.is_null()) {
        return;
    }
    // Stored before the check starts, since the check reads the env config.
    ctx->env_config().set_git_branch(value.scalar_text());
    check_and_update_display();
}

void CodeInstallCard::after_progress_done(bool, const QString& msg) {
    const CodeCompletion completion = code_completion_state(last_sync_status(), msg.toStdString(), first_install_.load());
    // Only ever raised here: a completion that does not set it leaves an earlier true in place for
    // the next display check.
    if (completion.sets_updated) {
        updated_ = true;
    }
    show_state(completion.state);
}

std::optional<DisplayState> CodeInstallCard::get_display_content() {
    return code_display_state(ctx->git_service(), ctx->env_config(), updated_.load());
}

}  // namespace korvane_qt
