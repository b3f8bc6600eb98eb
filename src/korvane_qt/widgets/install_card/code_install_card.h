#pragma once
// The project's code: syncs the working copy to the configured branch and shows which
// branch is checked out and whether it is the latest.

#include <atomic>

#include "korvane_qt/widgets/combo_box.h"
#include "korvane_qt/widgets/install_card/base_install_card.h"

namespace korvane::envs {
enum class GitSyncStatus;
}

namespace korvane_qt {

class CodeInstallCard : public BaseInstallCard {
    Q_OBJECT
public:
    explicit CodeInstallCard(KorvaneEnvContext* ctx, QWidget* parent = nullptr);
    ~CodeInstallCard() override;

    InstallResult fetch_latest_code(const korvane::operation::InstallProgressCallback& progress_callback);
    // The status of the last sync (FAILED before any); written on the runner's thread and
    // read on the GUI thread after the runner's completion signal.
    korvane::envs::GitSyncStatus last_sync_status() const;
    // A sync in this run brought new code; never reset.
    bool updated() const { return updated_; }

    void on_git_branch_changed(int index);

    ComboBox* git_branch_opt;

protected:
    void after_progress_done(bool success, const QString& msg) override;
    std::optional<DisplayState> get_display_content() override;

private:
    CodeInstallCard(KorvaneEnvContext* ctx, ComboBox* branch_combo, QWidget* parent);

    std::atomic<int> last_sync_status_;
    std::atomic<bool> updated_{false};
    // Written on the runner's thread before the sync, read after its completion signal.
    std::atomic<bool> first_install_{false};
};

}  // namespace korvane_qt
