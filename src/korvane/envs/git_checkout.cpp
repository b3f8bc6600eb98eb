// The working tree: local-change check, switching to the configured branch, the
// fast-forward or forced move onto the remote tip, and hard reset.

#include <fmt/format.h>

#include "korvane/envs/env_config.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

struct StatusListDeleter {
    void operator()(git_status_list* list) const noexcept { git_status_list_free(list); }
};
using StatusListPtr = std::unique_ptr<git_status_list, StatusListDeleter>;

// Changes of the working copy against HEAD: untracked files count (also inside untracked
// folders), files the ignore rules exclude do not.
std::size_t count_changes(git_repository* repo) {
    git_status_options opts;
    git_check(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* raw = nullptr;
    git_check(git_status_list_new(&raw, repo, &opts));
    StatusListPtr list(raw);
    return git_status_list_entrycount(list.get());
}

std::string short_id(const std::string& hex) { return hex.substr(0, 7); }

}  // namespace

GitSyncResult GitService::_validate_working_directory() {
    KR_LOG_INFO("{}", gt("检测当前代码是否有修改"));
    std::size_t changes = 0;
    try {
        changes = count_changes(_open_repo());
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "检测当前代码是否有修改失败");
        return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("检测当前代码状态失败")};
    }
    if (changes > 0 && !env_config.force_update()) {
        return {GitSyncStatus::LOCAL_CHANGES, gt("检测到程序文件有改动")};
    }
    return {GitSyncStatus::SUCCESS, {}};
}

std::tuple<GitSyncStatus, bool, std::string> GitService::_checkout_branch() {
    const std::tuple<GitSyncStatus, bool, std::string> failed{GitSyncStatus::LOCAL_UPDATE_FAILED, false,
                                                              gt("切换到目标版本失败")};
    const std::string branch_name = _branch_name();
    const std::string local_ref = "refs/heads/" + branch_name;
    git_repository* repo = nullptr;
    try {
        repo = _open_repo();
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "打开本地仓库失败");
        return failed;
    }

    bool switched = true;
    {
        git_reference* head = nullptr;
        if (git_reference_lookup(&head, repo, "HEAD") == 0) {
            const char* target = git_reference_symbolic_target(head);
            switched = !(target && local_ref == target);
            git_reference_free(head);
        }
    }

    std::optional<git_oid> local_tip;
    try {
        local_tip = detail::reference_target(repo, local_ref);
        if (!local_tip) {
            const std::string remote_ref = fmt::format("refs/remotes/{}/{}", _remote_name(), branch_name);
            const auto remote_tip = detail::reference_target(repo, remote_ref);
            if (!remote_tip) {
                KR_LOG_ERROR("本地和远程都不存在分支 {}", branch_name);
                return failed;
            }
            KR_LOG_DEBUG("从远程分支创建本地分支: {}", branch_name);
            try {
                detail::set_reference(repo, local_ref, *remote_tip, "branch: created from remote-tracking branch");
            } catch (const std::exception& ex) {
                KR_LOG_EXCEPTION(ex, fmt::format("创建本地分支 {} 失败", branch_name));
                return failed;
            }
            local_tip = remote_tip;
        }
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("切换到分支 {} 失败", branch_name));
        return failed;
    }

    try {
        git_commit* raw = nullptr;
        git_check(git_commit_lookup(&raw, repo, &*local_tip), true);
        detail::CommitPtr commit(raw);
        git_checkout_options opts;
        git_check(git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION));
        opts.checkout_strategy = GIT_CHECKOUT_FORCE;
        git_check(git_checkout_tree(repo, reinterpret_cast<git_object*>(commit.get()), &opts));
        git_check(git_repository_set_head(repo, local_ref.c_str()));
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("切换到分支 {} 失败", branch_name));
        return failed;
    }
    KR_LOG_INFO("成功切换到分支 {}", branch_name);
    return {GitSyncStatus::SUCCESS, switched, {}};
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>
GitService::_get_local_and_remote_oid() {
    git_repository* repo = nullptr;
    std::string local;
    try {
        repo = _open_repo();
        git_oid head;
        git_check(git_reference_name_to_id(&head, repo, "HEAD"));
        local = oid_to_hex(head);
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取本地提交信息失败");
        return {std::nullopt, std::nullopt, gt("获取本地提交信息失败")};
    }
    const std::string remote_branch = fmt::format("{}/{}", _remote_name(), _branch_name());
    const std::string remote_ref = "refs/remotes/" + remote_branch;
    git_reference* raw = nullptr;
    const int rc = git_reference_lookup(&raw, repo, remote_ref.c_str());
    if (rc == GIT_ENOTFOUND) {
        const std::string message = fmt::format("{}: {}", gt("远程分支不存在"), remote_branch);
        KR_LOG_ERROR("{}", message);
        return {local, std::nullopt, message};
    }
    try {
        git_check(rc);
        detail::ReferencePtr ref(raw);
        git_reference* resolved_raw = nullptr;
        git_check(git_reference_resolve(&resolved_raw, ref.get()));
        detail::ReferencePtr resolved(resolved_raw);
        const git_oid* target = git_reference_target(resolved.get());
        if (!target) throw std::runtime_error("remote reference has no target");
        return {local, oid_to_hex(*target), {}};
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取远程提交信息失败");
        return {local, std::nullopt, gt("获取远程提交信息失败")};
    }
}

GitSyncResult GitService::_sync_with_remote(bool force) {
    auto [local, remote, message] = _get_local_and_remote_oid();
    if (!remote) return {GitSyncStatus::LOCAL_UPDATE_FAILED, message};
    if (local == remote) {
        KR_LOG_INFO("本地代码已是最新: {}", short_id(*remote));
        return {GitSyncStatus::UP_TO_DATE, gt("当前已是最新版本")};
    }
    const std::string transition = fmt::format("{} -> {}", short_id(*local), short_id(*remote));
    const git_oid remote_oid = detail::oid_from_hex(*remote);

    bool fast_forward = false;
    try {
        git_repository* repo = _open_repo();
        const git_oid local_oid = detail::oid_from_hex(*local);
        const int rc = git_graph_descendant_of(repo, &remote_oid, &local_oid);
        git_check(rc);
        fast_forward = rc == 1 && count_changes(repo) == 0;
    } catch (const std::exception& ex) {
        KR_LOG_DEBUG("无法判断能否快进: {}", log_safety::outside_text(ex.what()));
        fast_forward = false;
    }

    if (fast_forward) {
        if (!_reset_hard(remote_oid)) {
            KR_LOG_ERROR("快进更新失败: {}", transition);
            return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("快进更新失败")};
        }
        KR_LOG_DEBUG("快进更新成功: {}", transition);
        return {GitSyncStatus::SUCCESS, gt("更新完成")};
    }
    if (force) {
        if (!_reset_hard(remote_oid)) {
            KR_LOG_ERROR("强制更新失败: {}", transition);
            return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("强制更新失败")};
        }
        KR_LOG_DEBUG("强制更新成功: {}", transition);
        return {GitSyncStatus::SUCCESS, gt("更新完成")};
    }
    KR_LOG_ERROR("本地代码无法快进且未开启强制更新: {}", transition);
    return {GitSyncStatus::LOCAL_CHANGES, gt("检测到程序文件有改动")};
}

bool GitService::_reset_hard(const std::string& target_id) {
    try {
        git_repository* repo = _open_repo();
        git_object* raw = nullptr;
        git_check(git_revparse_single(&raw, repo, target_id.c_str()));
        detail::ObjectPtr object(raw);
        const git_oid id = *git_object_id(object.get());
        return _reset_hard(id);
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("重置到提交 {} 失败", log_safety::outside_text(target_id)));
        return false;
    }
}

bool GitService::_reset_hard(const git_oid& target_id) {
    try {
        git_repository* repo = _open_repo();
        git_object* raw = nullptr;
        git_check(git_object_lookup(&raw, repo, &target_id, GIT_OBJECT_ANY), true);
        detail::ObjectPtr object(raw);
        git_checkout_options opts;
        git_check(git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION));
        opts.checkout_strategy = GIT_CHECKOUT_FORCE;
        git_check(git_reset(repo, object.get(), GIT_RESET_HARD, &opts));
        return true;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("重置到提交 {} 失败", oid_to_hex(target_id)));
        return false;
    }
}

}  // namespace korvane::envs
