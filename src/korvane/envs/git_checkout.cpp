// The working tree: local-change check, switching to the configured branch, the
// fast-forward or forced move onto the remote tip, and hard reset.

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "korvane/envs/env_config.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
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

bool is_attributes_file_name(const char* name) {
    // a case-insensitive file system opens ".GitAttributes" under the name libgit2 asks for
    static constexpr char expected[] = ".gitattributes";
    for (std::size_t i = 0; i < sizeof expected; ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != expected[i]) return false;
    }
    return true;
}

bool search_path_is_empty(int level) {
    git_buf buf{};
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) < 0) return false;
    const bool empty = buf.size == 0;
    git_buf_dispose(&buf);
    return empty;
}

// Whether libgit2's checkout filters (line-end conversion, ident) could change any file of
// the tree. They act only through attributes or core.autocrlf; without either, every file
// is written as stored. Looking the attributes up costs a realpath and stat calls per file,
// a tenth of a checkout, so a checkout that provably needs none skips the filters. Any
// attribute source found, or anything that cannot be read, keeps them.
bool filters_may_apply(git_repository* repo, git_tree* tree) {
    try {
        for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                          GIT_CONFIG_LEVEL_GLOBAL}) {
            if (!search_path_is_empty(level)) return true;
        }
        git_config* raw_config = nullptr;
        git_check(git_repository_config_snapshot(&raw_config, repo));
        detail::ConfigPtr config(raw_config);
        int autocrlf = 0;
        const int autocrlf_rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
        if (autocrlf_rc == 0 ? autocrlf != 0 : autocrlf_rc != GIT_ENOTFOUND) return true;  // "input" too
        git_config_entry* entry = nullptr;
        const int attributes_rc = git_config_get_entry(&entry, config.get(), "core.attributesfile");
        git_config_entry_free(entry);
        if (attributes_rc != GIT_ENOTFOUND) return true;

        std::error_code ec;
        const fs::path git_dir = GitService::_get_git_dir(repo);
        if (fs::exists(GitService::_get_object_dir(git_dir).parent_path() / "info" / "attributes", ec) || ec) {
            return true;
        }
        const char* workdir = git_repository_workdir(repo);
        if (!workdir) return true;
        git_index* raw_index = nullptr;
        git_check(git_repository_index(&raw_index, repo));
        std::unique_ptr<git_index, void (*)(git_index*)> index(raw_index, git_index_free);

        // Attributes of a file come from ".gitattributes" in its folder and the folders
        // above it: in the tree being checked out, in the working tree (tracked or not) and
        // in the index. Every such folder is a folder of the tree.
        struct Walk {
            git_index* index;
            fs::path workdir;
            bool found = false;
            bool has_attributes(const std::string& folder) const {
                const std::string candidate = folder + ".gitattributes";
                std::error_code ignored;
                if (fs::exists(workdir / platform::path_from_utf8(candidate), ignored) || ignored) return true;
                return git_index_get_bypath(index, candidate.c_str(), 0) != nullptr;
            }
        } walk{index.get(), platform::path_from_utf8(workdir)};
        if (walk.has_attributes("")) return true;
        const int rc = git_tree_walk(
            tree, GIT_TREEWALK_PRE,
            [](const char* root, const git_tree_entry* entry, void* payload) -> int {
                auto& w = *static_cast<Walk*>(payload);
                const bool folder = git_tree_entry_type(entry) == GIT_OBJECT_TREE;
                w.found = folder ? w.has_attributes(std::string(root) + git_tree_entry_name(entry) + "/")
                                 : is_attributes_file_name(git_tree_entry_name(entry));
                return w.found ? -1 : 0;
            },
            &walk);
        if (walk.found) return true;
        git_check(rc);
        return false;
    } catch (const std::exception& ex) {
        KR_LOG_DEBUG("无法确认检出是否需要过滤器: {}", log_safety::outside_text(ex.what()));
        return true;
    }
}

// Checkout options for writing `tree` into the working copy: the force strategy, filters
// only where they can matter.
git_checkout_options checkout_options(git_repository* repo, git_tree* tree) {
    git_checkout_options opts;
    git_check(git_checkout_options_init(&opts, GIT_CHECKOUT_OPTIONS_VERSION));
    opts.checkout_strategy = GIT_CHECKOUT_FORCE;
    opts.disable_filters = filters_may_apply(repo, tree) ? 0 : 1;
    return opts;
}

// While a checkout runs, objects are read without hashing each one again: that costs a
// third of a checkout. A damaged object still fails, through the checksum of its
// compressed data; only an intact stream under the wrong name would pass, as it does for
// git's own checkout. The option is process-wide, so overlapping checkouts count their
// scopes and the last one out switches verification back on.
class RelaxedObjectVerification {
public:
    RelaxedObjectVerification() {
        std::lock_guard lock(mutex_);
        if (active_++ == 0) git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
    }
    ~RelaxedObjectVerification() {
        std::lock_guard lock(mutex_);
        if (--active_ == 0) git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1);
    }
    RelaxedObjectVerification(const RelaxedObjectVerification&) = delete;
    RelaxedObjectVerification& operator=(const RelaxedObjectVerification&) = delete;

private:
    static inline std::mutex mutex_;
    static inline int active_ = 0;
};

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
        git_tree* raw_tree = nullptr;
        git_check(git_commit_tree(&raw_tree, commit.get()), true);
        std::unique_ptr<git_tree, void (*)(git_tree*)> tree(raw_tree, git_tree_free);
        const git_checkout_options opts = checkout_options(repo, tree.get());
        RelaxedObjectVerification relaxed;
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
        git_object* raw_tree = nullptr;
        git_check(git_object_peel(&raw_tree, object.get(), GIT_OBJECT_TREE), true);
        detail::ObjectPtr tree(raw_tree);
        const git_checkout_options opts = checkout_options(repo, reinterpret_cast<git_tree*>(tree.get()));
        RelaxedObjectVerification relaxed;
        git_check(git_reset(repo, object.get(), GIT_RESET_HARD, &opts));
        return true;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("重置到提交 {} 失败", oid_to_hex(target_id)));
        return false;
    }
}

}  // namespace korvane::envs
