/*
 * Turns the state of the checkout, uv, Python, the synced environment and the launcher into a
 * colour and a line of text. The display functions test the most basic failure first and return at
 * the first row that applies, so later queries run only once their preconditions hold. Settings
 * come from the config objects and live facts from the services; no result is kept between calls.
 * code_completion_state queries nothing: it maps the outcome of a finished sync to a row.
 */
#include "korvane_qt/widgets/install_card/install_display_checks.h"

#include <filesystem>
#include <system_error>

#include "korvane/base/config/yaml_operator.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/python_service.h"
#include "korvane/envs/update_service.h"
#include "korvane/utils/i18_utils.h"

namespace korvane_qt {

namespace fs = std::filesystem;
using korvane::gt;
using korvane::envs::GitSyncStatus;

namespace {

// "+" of the display tables: one blank between the parts.
std::string join(const std::string& a, const std::string& b) {
    return a + " " + b;
}

// False for a directory as well as for a missing path. With the error_code overload a failing
// query also counts as false instead of throwing.
bool names_existing_file(const std::string& path_text) {
    std::error_code ec;
    return fs::is_regular_file(korvane::config::path_from_text(path_text), ec);
}

// Compares the spelling first, so "env/./python" and "env/python" match without touching the disk.
// Only when that fails does equivalent ask the file system, which recognises two names of one
// file, such as a link; an error there counts as different.
bool same_path(const std::string& a, const fs::path& b) {
    const fs::path pa = korvane::config::path_from_text(a).lexically_normal();
    const fs::path pb = b.lexically_normal();
    if (pa == pb) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(pa, pb, ec);
}

std::string path_text(const fs::path& p) {
    return korvane::config::path_to_text(p);
}

}  // namespace

DisplayState code_display_state(korvane::envs::GitService& git_service, const korvane::envs::EnvConfig& env_config,
                                bool updated) {
    // The latest check goes in as a lambda so that the rows returning earlier never pay for it.
    // Capturing git_service by reference is enough, because the other overload calls the lambda
    // before it returns and does not keep it.
    return code_display_state(
        git_service.get_current_branch(), env_config.git_branch(),
        [&git_service] { return git_service.is_current_branch_latest(); }, updated);
}

DisplayState code_display_state(const std::optional<std::string>& current_branch, const std::string& configured_branch,
                                const std::function<std::pair<bool, std::string>()>& is_latest, bool updated) {
    if (!current_branch) {
        return {DisplayColour::Red, gt("未同步代码")};
    }
    // With "dev" checked out and "main" configured, the text names both and the function ends
    // here: is_latest is not asked and the restart hint is left out even when updated is true.
    if (*current_branch != configured_branch) {
        return {DisplayColour::Gold, gt("当前分支") + ": " + *current_branch + "; " + gt("建议分支") + ": " +
                                         configured_branch + "; " + gt("不自动同步")};
    }
    const auto [latest, message] = is_latest();
    // A latest "main" reads "代码已同步 main"; otherwise the check's own message is the whole text,
    // without the branch name. The restart hint below is appended to either one, and the colour
    // stays as chosen here.
    DisplayState state = latest ? DisplayState{DisplayColour::Blue, join(gt("代码已同步"), *current_branch)}
                                : DisplayState{DisplayColour::Gold, message};
    if (updated) {
        state.text = join(state.text, gt("更新后需重启脚本生效。如不能运行，请更新启动器"));
    }
    return state;
}

DisplayState uv_display_state(const korvane::envs::EnvConfig& env_config, korvane::envs::PythonService& python_service) {
    const std::string uv_path = env_config.uv_path();
    if (uv_path.empty()) {
        return {DisplayColour::Red, gt("未安装。可选择你自己的 uv.exe")};
    }
    if (!names_existing_file(uv_path)) {
        return {DisplayColour::Red, join(gt("文件不存在"), uv_path)};
    }
    // An existing file need not be a working uv, so it must also report a version before the row
    // turns blue.
    if (!python_service.get_uv_version()) {
        return {DisplayColour::Red, join(gt("无法获取 UV 版本"), uv_path)};
    }
    return {DisplayColour::Blue, join(gt("已安装"), uv_path)};
}

DisplayState python_display_state(const korvane::envs::EnvConfig& env_config,
                                  const korvane::envs::ProjectConfig& project_config,
                                  korvane::envs::PythonService& python_service) {
    const std::string python_path = env_config.python_path();
    const std::string venv_dir = path_text(korvane::envs::DEFAULT_VENV_DIR_PATH());
    if (python_path.empty()) {
        return {DisplayColour::Red, join(gt("未安装。可选择手动创建"), venv_dir)};
    }
    if (!names_existing_file(python_path)) {
        return {DisplayColour::Red, join(gt("文件不存在"), python_path)};
    }
    // Only the interpreter of the default virtual environment is accepted. Any other existing file
    // gives red with the expected directory, and this comes before the version query, so such a
    // file is not asked for its version.
    if (!same_path(python_path, korvane::envs::DEFAULT_VENV_PYTHON_PATH())) {
        return {DisplayColour::Red, gt("请确保手动创建的虚拟环境目录为") + ": " + venv_dir};
    }
    const std::optional<std::string> version = python_service.get_python_version();
    if (!version) {
        return {DisplayColour::Red, join(gt("无法获取 Python 版本"), python_path)};
    }
    // The wanted version is matched as a prefix: "3.11" accepts "3.11.9" (rfind gives 0) and turns
    // "3.12.1" gold. Without a configured version the prefix is empty, which every version starts
    // with, so no version is suggested.
    const std::string wanted = project_config.python_version.value_or("");
    if (version->rfind(wanted, 0) != 0) {
        return {DisplayColour::Gold, join(gt("当前版本") + ": " + *version + "; " + gt("建议版本") + ": " + wanted,
                                          python_path)};
    }
    return {DisplayColour::Blue, join(gt("已安装"), python_path)};
}

DisplayState venv_display_state(korvane::envs::PythonService& python_service) {
    // False gives the red row whatever the reason, so a check that could not succeed reads the
    // same as outdated dependencies.
    if (python_service.uv_check_sync_status()) {
        return {DisplayColour::Blue, gt("环境已同步")};
    }
    return {DisplayColour::Red, gt("环境未同步，请点击默认安装更新")};
}

DisplayState launcher_display_state() {
    if (korvane::envs::UpdateService::is_launcher_installed("launcher")) {
        return {DisplayColour::Blue, gt("已安装")};
    }
    return {DisplayColour::Red, gt("需下载")};
}

DisplayState gamepad_display_state(const korvane::envs::EnvConfig& env_config,
                                   korvane::envs::PythonService& python_service) {
    // Without a configured uv path the sync query below is skipped. Both pending rows are gold,
    // where venv_display_state uses red for an unsynced environment.
    if (env_config.uv_path().empty()) {
        return {DisplayColour::Gold, gt("未配置 UV")};
    }
    if (!python_service.uv_check_sync_status(nullptr, std::vector<std::string>{"gamepad"})) {
        return {DisplayColour::Gold, gt("需更新")};
    }
    return {DisplayColour::Blue, gt("已安装")};
}

// To serve as first_install for code_completion_state, the answer has to be taken before the sync
// and negated: once a clone has checked out a branch, this returns true.
bool has_checked_out_branch(korvane::envs::GitService& git_service) {
    return git_service.get_current_branch().has_value();
}

CodeCompletion code_completion_state(GitSyncStatus status, const std::string& install_message, bool first_install) {
    // first_install matters only together with SUCCESS; a first clone that fails goes through the
    // switch like any later sync. This return replaces install_message and leaves sets_updated
    // false.
    if (status == GitSyncStatus::SUCCESS && first_install) {
        return {{DisplayColour::Blue, gt("代码已安装")}, false};
    }
    // These starting values are also the fallback: a status matching no case keeps red, the bare
    // message and no update flag. Leaving out a default label lets compilers warn when a new
    // enumerator has no case.
    const char* hint = nullptr;
    DisplayColour colour = DisplayColour::Red;
    bool sets_updated = false;
    switch (status) {
        case GitSyncStatus::SUCCESS:
            hint = "重启后生效";
            colour = DisplayColour::Blue;
            sets_updated = true;
            break;
        // Nothing changed on disk that needs a restart, so there is no hint and sets_updated stays
        // false.
        case GitSyncStatus::UP_TO_DATE:
            colour = DisplayColour::Blue;
            break;
        case GitSyncStatus::RUNTIME_INCOMPATIBLE:
            hint = "请先更新启动器";
            colour = DisplayColour::Gold;
            break;
        case GitSyncStatus::BUILTIN_TAG_UNAVAILABLE:
            hint = "请稍后重试";
            colour = DisplayColour::Gold;
            break;
        case GitSyncStatus::REMOTE_UNAVAILABLE:
            hint = "请稍后重试或切换代码源";
            colour = DisplayColour::Gold;
            break;
        case GitSyncStatus::LOCAL_CHANGES:
            hint = "可开启“强制更新”后重试";
            colour = DisplayColour::Gold;
            break;
        case GitSyncStatus::LOCAL_UPDATE_FAILED:
            hint = "请重启后重试；仍然失败时请重新安装";
            break;
        case GitSyncStatus::FAILED:
            hint = "请稍后重试；仍然失败时请查看日志";
            break;
    }
    // The hints are untranslated keys until here, where gt looks up the chosen one. A message "m"
    // stays "m" for UP_TO_DATE and becomes "m, " plus the translated hint for LOCAL_CHANGES.
    const std::string text = hint == nullptr ? install_message : install_message + ", " + gt(hint);
    return {{colour, text}, sets_updated};
}

GitSyncStatus initial_sync_status() {
    return GitSyncStatus::FAILED;
}

DisplayState install_failure_state(const std::string& install_message) {
    return {DisplayColour::Red, install_message};
}

}  // namespace korvane_qt
