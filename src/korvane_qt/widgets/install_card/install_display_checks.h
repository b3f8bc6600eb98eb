#pragma once
// What each install card shows about its component: plain functions of the services
// and settings, without widgets, so every row of the display tables is tested on its
// own. Each returns the icon colour and the status text (localised words, paths as
// they are). Display checks never fail: missing tools and files become red or gold.
//
// Status keywords the wizard reads from these texts: "已安装", "已同步", "已配置" count as
// done; "未安装", "未同步", "未配置", "需更新" as pending.

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace korvane::envs {
class EnvConfig;
class GitService;
class ProjectConfig;
class PythonService;
enum class GitSyncStatus;
}  // namespace korvane::envs

namespace korvane_qt {

// Blue: ready; gold: usable but needs attention; red: missing or broken.
enum class DisplayColour { Blue, Gold, Red };

struct DisplayState {
    DisplayColour colour = DisplayColour::Blue;
    std::string text;
    bool operator==(const DisplayState&) const = default;
};

// `updated`: a sync in this run brought new code (adds the restart hint when the
// configured branch is checked out).
DisplayState code_display_state(korvane::envs::GitService& git_service, const korvane::envs::EnvConfig& env_config,
                                bool updated);
// The same rows on the queried values: is_latest is asked only when the configured
// branch is checked out.
DisplayState code_display_state(const std::optional<std::string>& current_branch, const std::string& configured_branch,
                                const std::function<std::pair<bool, std::string>()>& is_latest, bool updated);
DisplayState uv_display_state(const korvane::envs::EnvConfig& env_config, korvane::envs::PythonService& python_service);
DisplayState python_display_state(const korvane::envs::EnvConfig& env_config,
                                  const korvane::envs::ProjectConfig& project_config,
                                  korvane::envs::PythonService& python_service);
DisplayState venv_display_state(korvane::envs::PythonService& python_service);
DisplayState launcher_display_state();
DisplayState gamepad_display_state(const korvane::envs::EnvConfig& env_config,
                                   korvane::envs::PythonService& python_service);

// The code card after an install: the install message, ", " and the hint of the last
// sync status, in that row's colour. sets_updated: the sync brought new code.
struct CodeCompletion {
    DisplayState state;
    bool sets_updated = false;
};
// first_install: no branch was checked out before the sync (a first clone): nothing runs
// that a restart would have to pick up, so a success reads "代码已安装" without the hint.
CodeCompletion code_completion_state(korvane::envs::GitSyncStatus status, const std::string& install_message,
                                     bool first_install = false);
// Whether the working copy has a branch checked out (the code was installed before).
bool has_checked_out_branch(korvane::envs::GitService& git_service);

// The code card's status before any sync: FAILED. (Widget code cannot include the git
// service's header: its transfer-progress class has a member named like Qt's emit macro.)
korvane::envs::GitSyncStatus initial_sync_status();

// The common rule of the other cards after a failed install: red with the message.
DisplayState install_failure_state(const std::string& install_message);

}  // namespace korvane_qt
