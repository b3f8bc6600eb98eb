// Code synchronisation: the clone and update flows, the fetch over all candidate sources,
// and the rebuild of a damaged local repository.

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

const char* git_sync_status_value(GitSyncStatus status) {
    switch (status) {
        case GitSyncStatus::SUCCESS: return "更新完成";
        case GitSyncStatus::UP_TO_DATE: return "当前已是最新版本";
        case GitSyncStatus::RUNTIME_INCOMPATIBLE: return "新版本需要更新启动器才能使用";
        case GitSyncStatus::BUILTIN_TAG_UNAVAILABLE: return "暂时无法获取当前版本所需文件";
        case GitSyncStatus::REMOTE_UNAVAILABLE: return "暂时无法获取更新";
        case GitSyncStatus::LOCAL_CHANGES: return "检测到程序文件有改动，未自动更新";
        case GitSyncStatus::LOCAL_UPDATE_FAILED: return "更新没有完成";
        case GitSyncStatus::FAILED: return "更新失败";
    }
    return "更新失败";
}

const char* git_sync_status_name(GitSyncStatus status) {
    switch (status) {
        case GitSyncStatus::SUCCESS: return "SUCCESS";
        case GitSyncStatus::UP_TO_DATE: return "UP_TO_DATE";
        case GitSyncStatus::RUNTIME_INCOMPATIBLE: return "RUNTIME_INCOMPATIBLE";
        case GitSyncStatus::BUILTIN_TAG_UNAVAILABLE: return "BUILTIN_TAG_UNAVAILABLE";
        case GitSyncStatus::REMOTE_UNAVAILABLE: return "REMOTE_UNAVAILABLE";
        case GitSyncStatus::LOCAL_CHANGES: return "LOCAL_CHANGES";
        case GitSyncStatus::LOCAL_UPDATE_FAILED: return "LOCAL_UPDATE_FAILED";
        case GitSyncStatus::FAILED: return "FAILED";
    }
    return "FAILED";
}

// Interface first; the flows follow.
GitSyncResult GitService::fetch_latest_code(const GitProgressCallback&, const std::optional<std::string>&) {
    return {GitSyncStatus::FAILED, gt(git_sync_status_value(GitSyncStatus::FAILED))};
}
bool GitService::is_initial_checkout_pending() { return !check_repo_exists(); }
GitSyncResult GitService::_clone_repository(const GitProgressCallback&, const std::optional<std::string>&) {
    return {GitSyncStatus::FAILED, {}};
}
GitSyncResult GitService::_fetch_and_checkout_latest_branch(const GitProgressCallback&) {
    return {GitSyncStatus::FAILED, {}};
}
GitSyncResult GitService::_fetch_remote(const GitProgressCallback&, double, double, const std::optional<std::string>&) {
    return {GitSyncStatus::FAILED, {}};
}
std::string GitService::_format_source_error(const std::exception& error) { return error.what(); }
GitSyncResult GitService::_rebuild_repository(const GitProgressCallback&, const std::optional<std::string>&) {
    return {GitSyncStatus::LOCAL_UPDATE_FAILED, {}};
}
GitSyncResult GitService::_validate_working_directory() { return {GitSyncStatus::FAILED, {}}; }
std::tuple<GitSyncStatus, bool, std::string> GitService::_checkout_branch() { return {GitSyncStatus::FAILED, false, {}}; }
std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> GitService::_get_local_and_remote_oid() {
    return {};
}
GitSyncResult GitService::_sync_with_remote(bool) { return {GitSyncStatus::FAILED, {}}; }
bool GitService::_reset_hard(const std::string&) { return false; }
bool GitService::_reset_hard(const git_oid&) { return false; }
std::pair<bool, std::string> GitService::_check_remote_manifest_compatible() { return {true, {}}; }
std::pair<bool, std::string> GitService::_check_manifest_compatible(const git_oid&) { return {true, {}}; }
std::optional<std::string> GitService::_get_manifest_path_from_commit(const git_oid&) { return std::nullopt; }
std::optional<std::string> GitService::_get_file_at_commit(const git_oid&, const std::string&) { return std::nullopt; }
std::optional<fs::path> GitService::_local_manifest_path() const { return std::nullopt; }
std::optional<std::string> GitService::get_current_branch() { return std::nullopt; }
std::optional<std::string> GitService::get_head_commit_id(bool) { return std::nullopt; }
std::pair<bool, std::string> GitService::is_current_branch_latest() { return {false, {}}; }
GitRevwalkPtr GitService::_get_commit_walker(unsigned int) { return nullptr; }
int GitService::fetch_total_commit() { return 0; }
std::vector<GitLog> GitService::fetch_page_commit(int, int) { return {}; }
std::optional<std::string> GitService::get_current_version() { return std::nullopt; }
std::pair<std::string, std::string> GitService::get_latest_tag() { return {}; }
std::pair<bool, std::string> GitService::reset_to_commit(const std::string&) { return {false, {}}; }

}  // namespace korvane::envs
