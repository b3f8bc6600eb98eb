// The working tree: local-change check, switching to the configured branch, the
// fast-forward or forced move onto the remote tip, and hard reset.

#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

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

// Changes of the working copy against HEAD, as (path, git_status_t flags): staged and unstaged
// changes, untracked files (also inside untracked folders); files the ignore rules exclude
// do not count.
std::vector<std::pair<std::string, unsigned>> list_changes(git_repository* repo) {
    git_status_options opts;
    git_check(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* raw = nullptr;
    git_check(git_status_list_new(&raw, repo, &opts));
    StatusListPtr list(raw);
    std::vector<std::pair<std::string, unsigned>> out;
    const std::size_t count = git_status_list_entrycount(list.get());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(list.get(), i);
        const git_diff_delta* delta = entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
        if (!delta) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        out.emplace_back(path ? path : "", static_cast<unsigned>(entry->status));
    }
    return out;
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


using TreePtr = std::unique_ptr<git_tree, void (*)(git_tree*)>;

TreePtr commit_tree(git_repository* repo, const git_oid& commit_id) {
    git_commit* raw = nullptr;
    git_check(git_commit_lookup(&raw, repo, &commit_id), true);
    detail::CommitPtr commit(raw);
    git_tree* raw_tree = nullptr;
    git_check(git_commit_tree(&raw_tree, commit.get()), true);
    return TreePtr(raw_tree, git_tree_free);
}

std::optional<git_oid> head_commit(git_repository* repo) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, "HEAD") == 0) return id;
    return std::nullopt;
}

// The blob (file or link) at a path of a tree.
std::optional<git_oid> blob_at(git_tree* tree, const std::string& path) {
    if (!tree) return std::nullopt;
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return std::nullopt;
    std::optional<git_oid> out;
    if (git_tree_entry_type(entry) == GIT_OBJECT_BLOB) out = *git_tree_entry_id(entry);
    git_tree_entry_free(entry);
    return out;
}

// The ids the file or link at `rel` may stand for as a blob: through the clean filters (as
// git would store it) and, when that differs, as it lies (a file the smudge filters left
// alone, such as one stored with CR LF under core.autocrlf). Empty when there is no file or
// link there (missing, or a folder).
std::vector<git_oid> worktree_blob_ids(git_repository* repo, const fs::path& workdir, const std::string& rel) {
    const fs::path path = workdir / platform::path_from_utf8(rel);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return {};
    git_oid id;
    if (fs::is_symlink(status)) {
        const std::string target = platform::path_to_utf8(fs::read_symlink(path, ec));
        if (ec) return {};
        git_check(git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB));
        return {id};
    }
    if (!fs::is_regular_file(status)) return {};
    git_check(git_repository_hashfile(&id, repo, rel.c_str(), GIT_OBJECT_BLOB, nullptr));
    std::vector<git_oid> out{id};
    git_oid raw;
    if (git_odb_hashfile(&raw, platform::path_to_utf8(path).c_str(), GIT_OBJECT_BLOB) == 0 && !git_oid_equal(&raw, &id)) {
        out.push_back(raw);
    }
    return out;
}

// Whether one of the trees holds one of these contents at `rel`.
bool tree_holds(const std::vector<TreePtr>& trees, const std::string& rel, const std::vector<git_oid>& ids) {
    for (const auto& tree : trees) {
        const auto blob = blob_at(tree.get(), rel);
        if (!blob) continue;
        for (const auto& id : ids) {
            if (git_oid_equal(&*blob, &id)) return true;
        }
    }
    return false;
}

// Whether the file at `rel` holds the start of what one of the trees has there, as the
// working tree receives it: libgit2 writes a file in place, so the file a checkout was
// writing when it was killed holds a prefix of its new content (an empty file included).
bool holds_start_of(git_repository* repo, const fs::path& workdir, const std::string& rel,
                    const std::vector<TreePtr>& trees) {
    const fs::path path = workdir / platform::path_from_utf8(rel);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        bytes = content.str();
    }
    if (bytes.size() != size) return false;
    for (const auto& tree : trees) {
        const auto id = blob_at(tree.get(), rel);
        if (!id) continue;
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repo, &*id) != 0) continue;
        std::unique_ptr<git_blob, void (*)(git_blob*)> blob(raw, git_blob_free);
        git_buf filtered = GIT_BUF_INIT;
        git_blob_filter_options opts;
        git_blob_filter_options_init(&opts, GIT_BLOB_FILTER_OPTIONS_VERSION);
        std::string content;
        if (git_blob_filter(&filtered, blob.get(), rel.c_str(), &opts) == 0) {
            content.assign(filtered.ptr, filtered.size);
        } else {
            content.assign(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                           static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        }
        git_buf_dispose(&filtered);
        if (bytes.size() <= content.size() && content.compare(0, bytes.size(), bytes) == 0) return true;
    }
    return false;
}

// ---- the mark of a checkout in progress ---------------------------------------------------
// A checkout or hard reset killed half-way leaves files of both versions, and the index and
// HEAD of the old one: to git, every file it wrote is a local change. The mark, written
// before the first file and removed after the last, lets the next run tell those files
// (each holds the content of one of the marked commits) from the user's own changes.

struct CheckoutMark {
    long long pid = 0;
    std::vector<git_oid> commits;  // the target, then commits whose files the tree may hold
};

fs::path checkout_mark_path(git_repository* repo) { return GitService::_get_git_dir(repo) / CHECKOUT_MARK_FILE_NAME; }

// The mark of a checkout that did not finish; none while its process (another installer)
// still runs.
std::optional<CheckoutMark> interrupted_checkout(git_repository* repo) {
    std::ifstream in(checkout_mark_path(repo), std::ios::binary);
    if (!in) return std::nullopt;
    CheckoutMark mark;
    std::string line;
    if (std::getline(in, line)) {
        try {
            mark.pid = std::stoll(line);
        } catch (...) {
            mark.pid = 0;
        }
    }
    while (std::getline(in, line)) {
        git_oid id;
        if (line.size() == GIT_OID_SHA1_HEXSIZE && git_oid_fromstr(&id, line.c_str()) == 0) mark.commits.push_back(id);
    }
    const auto me = static_cast<long long>(platform::current_pid());
    if (mark.pid > 0 && mark.pid != me && platform::is_process_alive(static_cast<platform::Pid>(mark.pid))) {
        return std::nullopt;
    }
    return mark;
}

void write_checkout_mark(git_repository* repo, const git_oid& target, const std::optional<git_oid>& from) {
    std::vector<git_oid> commits{target};
    const auto add = [&commits](const git_oid& id) {
        for (const auto& c : commits) {
            if (git_oid_equal(&c, &id)) return;
        }
        commits.push_back(id);
    };
    if (from) add(*from);
    // a checkout that takes over from an interrupted one may meet that one's files too
    if (const auto earlier = interrupted_checkout(repo)) {
        for (const auto& id : earlier->commits) add(id);
    }
    std::string text = std::to_string(platform::current_pid()) + "\n";
    for (const auto& id : commits) text += oid_to_hex(id) + "\n";
    const fs::path path = checkout_mark_path(repo);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // without the mark a later run merely cannot tell our files from the user's
    if (!out) KR_LOG_WARNING("无法写入检出标记: {}", log_safety::path_text(path));
}

void clear_checkout_mark(git_repository* repo) {
    std::error_code ec;
    fs::remove(checkout_mark_path(repo), ec);
}

std::vector<TreePtr> trees_of(git_repository* repo, const std::vector<git_oid>& commits) {
    std::vector<TreePtr> out;
    for (const auto& id : commits) {
        try {
            out.push_back(commit_tree(repo, id));
        } catch (const std::exception&) {
            // a commit a rebuild or a rewritten history took away tells nothing any more
        }
    }
    return out;
}

// The working-tree changes and how many of them are the user's. After an interrupted
// checkout, a file holding the content of one of its commits is ours, and so is a missing
// file (restoring it loses nothing).
GitService::KnownChanges examine_changes(git_repository* repo) {
    GitService::KnownChanges known;
    known.entries = list_changes(repo);
    known.user_changes = known.entries.size();
    if (known.entries.empty()) return known;
    const auto mark = interrupted_checkout(repo);
    const char* workdir = git_repository_workdir(repo);
    if (!mark || !workdir) return known;
    std::vector<git_oid> commits = mark->commits;
    if (const auto head = head_commit(repo)) commits.push_back(*head);
    const auto trees = trees_of(repo, commits);
    const fs::path root = platform::path_from_utf8(workdir);
    std::size_t users = 0;
    for (const auto& [path, flags] : known.entries) {
        const auto ids = worktree_blob_ids(repo, root, path);
        if (!ids.empty() && !tree_holds(trees, path, ids) && !holds_start_of(repo, root, path, trees)) ++users;
    }
    KR_LOG_WARNING("上次的检出没有完成，继续完成该检出: 工作区共 {} 处改动，其中 {} 处不是该检出写入的", known.entries.size(),
                   users);
    known.user_changes = users;
    return known;
}

const GitService::KnownChanges& known_changes(GitService& service, git_repository* repo) {
    if (!service._known_changes) service._known_changes = examine_changes(repo);
    return *service._known_changes;
}

// Removes the files of the working tree that moving from `from` to `to` rewrites and that
// hold exactly what `from` has there (no entry in `changes`, which lists every path the
// working tree or the index changed against HEAD = `from`), so that the checkout creates
// them anew. libgit2 rewrites an existing file in place (opened with O_TRUNC), and ext4
// flushes a truncated-and-rewritten file at close to protect its data: every one of
// thousands of files then waits for the disk, where new files are written back later in one
// go, as git's own checkout does. Nothing of the user's is removed; a run killed right after
// leaves missing files of ours, which the checkout mark lets the next run restore.
void remove_files_to_rewrite(git_repository* repo, git_tree* from, git_tree* to,
                             const std::vector<std::pair<std::string, unsigned>>& changes) {
    const char* workdir_text = git_repository_workdir(repo);
    if (!workdir_text || !from || !to) return;
    const fs::path workdir = platform::path_from_utf8(workdir_text);
    std::set<std::string> changed;
    for (const auto& [path, flags] : changes) changed.insert(path);
    git_diff* raw_diff = nullptr;
    git_diff_options diff_opts;
    git_check(git_diff_options_init(&diff_opts, GIT_DIFF_OPTIONS_VERSION));
    git_check(git_diff_tree_to_tree(&raw_diff, repo, from, to, &diff_opts));
    std::unique_ptr<git_diff, void (*)(git_diff*)> diff(raw_diff, git_diff_free);
    const auto is_file = [](std::uint16_t mode) {
        return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    };
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_MODIFIED || !delta->new_file.path) continue;
        if (!is_file(delta->old_file.mode) || !is_file(delta->new_file.mode)) continue;
        if (changed.count(delta->new_file.path)) continue;
        const fs::path path = workdir / platform::path_from_utf8(delta->new_file.path);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        fs::remove(path, ec);  // a file that stays is rewritten in place, as before
    }
}

// Lock files of git in the git directory that a write of the index, HEAD or the branch
// takes. A stale one (no live installer of ours is working here and it is older than any
// git command holds its lock) is removed; a fresh one stops the caller, whose message names
// it. Nothing has been written when this says stop.
std::optional<std::string> blocking_lock(git_repository* repo, const std::string& branch_name) {
    const fs::path git_dir = GitService::_get_git_dir(repo);
    const fs::path common_dir = GitService::_get_object_dir(git_dir).parent_path();
    std::vector<fs::path> locks = {git_dir / "index.lock", git_dir / "HEAD.lock",
                                   common_dir / "refs" / "heads" / platform::path_from_utf8(branch_name + ".lock")};

    bool other_installer = false;
    {
        std::ifstream in(git_dir / OPERATION_MARK_FILE_NAME, std::ios::binary);
        long long pid = 0;
        if (in >> pid) {
            other_installer = pid > 0 && pid != static_cast<long long>(platform::current_pid()) &&
                              platform::is_process_alive(static_cast<platform::Pid>(pid));
        }
    }
    const auto now = fs::file_time_type::clock::now();
    for (const auto& lock : locks) {
        std::error_code ec;
        if (!fs::is_regular_file(lock, ec)) continue;
        const auto written = fs::last_write_time(lock, ec);
        const double age = ec ? 0.0 : std::chrono::duration<double>(now - written).count();
        if (!other_installer && age >= STALE_GIT_LOCK_AGE) {
            std::error_code remove_error;
            fs::remove(lock, remove_error);
            if (!remove_error) {
                KR_LOG_WARNING("删除遗留的 Git 锁文件: {}", log_safety::path_text(lock));
                continue;
            }
            KR_LOG_WARNING("删除遗留的 Git 锁文件失败: {} ({})", log_safety::path_text(lock), remove_error.message());
        }
        KR_LOG_ERROR("Git 锁文件正在使用，未写入任何文件: {}", log_safety::path_text(lock));
        std::string message = gt("Git 锁文件 {file} 正在使用中，请关闭其他 Git 程序后重试");
        const std::string placeholder = "{file}";
        if (const auto at = message.find(placeholder); at != std::string::npos) {
            message.replace(at, placeholder.size(), platform::path_to_utf8(lock));
        }
        return message;
    }
    return std::nullopt;
}

// Whether the server's branch no longer contains `local`, a commit it published before:
// its remote-tracking reference once named `local` or a descendant of it.
bool server_history_rewritten(git_repository* repo, const std::string& remote_ref, const git_oid& local) {
    git_reflog* raw = nullptr;
    if (git_reflog_read(&raw, repo, remote_ref.c_str()) < 0) return false;
    std::unique_ptr<git_reflog, void (*)(git_reflog*)> reflog(raw, git_reflog_free);
    const std::size_t count = git_reflog_entrycount(reflog.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_reflog_entry* entry = git_reflog_entry_byindex(reflog.get(), i);
        for (const git_oid* id : {git_reflog_entry_id_old(entry), git_reflog_entry_id_new(entry)}) {
            if (!id || git_oid_is_zero(id)) continue;
            if (git_oid_equal(id, &local) || git_graph_descendant_of(repo, id, &local) == 1) return true;
        }
    }
    return false;
}

}  // namespace

GitSyncResult GitService::_validate_working_directory() {
    KR_LOG_INFO("{}", gt("检测当前代码是否有修改"));
    std::size_t user_changes = 0;
    try {
        git_repository* repo = _open_repo();
        _known_changes = examine_changes(repo);
        user_changes = _known_changes->user_changes;
        // a clean tree means that a marked checkout did finish, or never began writing
        if (_known_changes->entries.empty() && interrupted_checkout(repo)) clear_checkout_mark(repo);
    } catch (const std::exception& ex) {
        _known_changes.reset();
        KR_LOG_EXCEPTION(ex, "检测当前代码是否有修改失败");
        return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("检测当前代码状态失败")};
    }
    if (user_changes > 0 && !env_config.force_update()) {
        return {GitSyncStatus::LOCAL_CHANGES, gt("检测到程序文件有改动")};
    }
    return {GitSyncStatus::SUCCESS, {}};
}

void GitService::_back_up_user_files(const git_oid& target) {
    git_repository* repo = _open_repo();
    const char* workdir_text = git_repository_workdir(repo);
    if (!workdir_text) return;
    const fs::path workdir = platform::path_from_utf8(workdir_text);
    const KnownChanges& known = known_changes(*this, repo);

    // Content that is not the user's work: what the target brings, what HEAD holds, and what
    // an interrupted checkout of ours was moving between.
    std::vector<git_oid> commits{target};
    const auto head = head_commit(repo);
    if (head) commits.push_back(*head);
    const auto mark = interrupted_checkout(repo);
    if (mark) commits.insert(commits.end(), mark->commits.begin(), mark->commits.end());
    const std::vector<TreePtr> trees = trees_of(repo, commits);
    if (trees.empty()) throw std::runtime_error("无法读取目标版本的文件树");
    git_tree* target_tree = trees.front().get();
    TreePtr head_tree(nullptr, git_tree_free);
    if (head) head_tree = commit_tree(repo, *head);

    std::vector<std::string> candidates;
    std::set<std::string> seen;
    const auto consider = [&](const std::string& rel) {
        if (seen.insert(rel).second) candidates.push_back(rel);
    };
    // Changes to tracked files, staged or not: a forced checkout reverts every one of them.
    // Untracked files only matter where the target puts something (below).
    for (const auto& [path, flags] : known.entries) {
        if (flags != GIT_STATUS_WT_NEW) consider(path);
    }
    // Whatever lies where the target adds a path: an untracked or ignored file, a folder
    // where a file goes, a file where a folder goes.
    git_diff* raw_diff = nullptr;
    git_diff_options diff_opts;
    git_check(git_diff_options_init(&diff_opts, GIT_DIFF_OPTIONS_VERSION));
    git_check(git_diff_tree_to_tree(&raw_diff, repo, head_tree.get(), target_tree, &diff_opts));
    std::unique_ptr<git_diff, void (*)(git_diff*)> diff(raw_diff, git_diff_free);
    // What each folder of an added path is in the working tree, looked at once per folder,
    // top-down: a first checkout adds thousands of paths below a few folders that are not
    // there yet, and nothing can lie inside a folder that is missing. A file or a link where
    // the target has a folder is in the way; a link is also set aside once it is kept, as
    // the checkout would otherwise create the target's files through it, wherever it points.
    enum class FolderKind { missing, folder, in_the_way, unknown };
    std::map<std::string, FolderKind> folder_kinds;
    std::vector<std::string> links_in_the_way;
    const auto folder_kind = [&](const std::string& folder) {
        if (const auto it = folder_kinds.find(folder); it != folder_kinds.end()) return it->second;
        std::error_code ec;
        const auto status = fs::symlink_status(workdir / platform::path_from_utf8(folder), ec);
        FolderKind kind = FolderKind::unknown;
        if (status.type() == fs::file_type::not_found) {  // reported with an error code
            kind = FolderKind::missing;
        } else if (!ec && fs::is_directory(status)) {
            kind = FolderKind::folder;
        } else if (!ec && fs::exists(status)) {
            kind = FolderKind::in_the_way;
            consider(folder);
            if (fs::is_symlink(status)) links_in_the_way.push_back(folder);
        }
        folder_kinds.emplace(folder, kind);
        return kind;
    };
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        if (delta->status != GIT_DELTA_ADDED || !delta->new_file.path) continue;
        const std::string rel = delta->new_file.path;
        bool below_real_folders = true;
        for (auto slash = rel.find('/'); slash != std::string::npos && below_real_folders; slash = rel.find('/', slash + 1)) {
            below_real_folders = folder_kind(rel.substr(0, slash)) == FolderKind::folder;
        }
        if (!below_real_folders) continue;
        const fs::path path = workdir / platform::path_from_utf8(rel);
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (!ec && fs::is_directory(status)) {
            for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (it->path().filename() == ".git") {
                    it.disable_recursion_pending();
                    continue;
                }
                std::error_code type_error;
                if (!it->is_directory(type_error)) {
                    const std::u8string u8 = it->path().lexically_relative(workdir).generic_u8string();
                    consider(std::string(u8.begin(), u8.end()));
                }
            }
        } else if (!ec && fs::exists(status)) {
            consider(rel);
        }
    }

    for (const auto& rel : candidates) {
        const auto ids = worktree_blob_ids(repo, workdir, rel);
        if (ids.empty() || tree_holds(trees, rel, ids)) continue;
        if (mark && holds_start_of(repo, workdir, rel, trees)) continue;  // cut short by the killed checkout
        if (!_sync_backup_dir) {
            const std::tm tm = platform::local_time(std::time(nullptr));
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
            fs::path dir = workdir / LOCAL_BACKUP_DIR_NAME / stamp;
            std::error_code ec;
            if (fs::exists(dir, ec)) dir += "_" + detail::random_uuid_hex().substr(0, 8);
            _sync_backup_dir = dir;
        }
        const fs::path source = workdir / platform::path_from_utf8(rel);
        const fs::path copy = *_sync_backup_dir / platform::path_from_utf8(rel);
        fs::create_directories(copy.parent_path());
        if (fs::is_symlink(fs::symlink_status(source))) {
            fs::copy_symlink(source, copy);
        } else {
            fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        }
        KR_LOG_WARNING("备份将被覆盖的本地文件: {} -> {}", log_safety::outside_text(rel), log_safety::path_text(copy));
    }
    // Kept above when it was the user's; only the link goes, never what it points to.
    for (const auto& rel : links_in_the_way) {
        fs::remove(workdir / platform::path_from_utf8(rel));
        KR_LOG_WARNING("移除目标版本放置文件夹处的链接: {}", log_safety::outside_text(rel));
    }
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

    // A checkout that meets git's own lock only after it wrote the other branch's files
    // leaves a tree that matches neither branch; the locks are looked at before anything.
    try {
        if (auto blocked = blocking_lock(repo, branch_name)) {
            _sync_message = *blocked;
            return failed;
        }
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("切换到分支 {} 失败", branch_name));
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

    const std::string remote_ref = fmt::format("refs/remotes/{}/{}", _remote_name(), branch_name);
    std::optional<git_oid> local_tip;
    try {
        local_tip = detail::reference_target(repo, local_ref);
        if (!local_tip) {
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
        bool write_tree = switched;
        if (!switched) {
            // HEAD already names the branch: its tree needs writing only over changes to
            // tracked files or a checkout of ours that did not finish, and not even then
            // when the hard reset onto the remote tip follows, which writes every file anyway.
            const KnownChanges& known = known_changes(*this, repo);
            const bool dirty = interrupted_checkout(repo).has_value() ||
                               std::any_of(known.entries.begin(), known.entries.end(),
                                           [](const auto& e) { return e.second != GIT_STATUS_WT_NEW; });
            if (dirty) {
                const auto remote_tip = detail::reference_target(repo, remote_ref);
                bool reset_follows = false;
                if (remote_tip && !git_oid_equal(&*remote_tip, &*local_tip)) {
                    reset_follows = env_config.force_update() ||
                                    (git_graph_descendant_of(repo, &*remote_tip, &*local_tip) == 1 &&
                                     known.user_changes == 0);
                }
                write_tree = !reset_follows;
            }
        }
        if (write_tree) {
            _back_up_user_files(*local_tip);
            git_commit* raw = nullptr;
            git_check(git_commit_lookup(&raw, repo, &*local_tip), true);
            detail::CommitPtr commit(raw);
            git_tree* raw_tree = nullptr;
            git_check(git_commit_tree(&raw_tree, commit.get()), true);
            std::unique_ptr<git_tree, void (*)(git_tree*)> tree(raw_tree, git_tree_free);
            const git_checkout_options opts = checkout_options(repo, tree.get());
            const auto head = head_commit(repo);
            write_checkout_mark(repo, *local_tip, head);
            _known_changes.reset();
            {
                RelaxedObjectVerification relaxed;
                // The first checkout writes what has nothing in its way on several threads;
                // libgit2 writes the rest (and everything when filters apply).
                std::optional<std::size_t> left;
                if (!head && opts.disable_filters) left = detail::write_fresh_files(repo, tree.get());
                if (!left || *left > 0) {
                    git_check(git_checkout_tree(repo, reinterpret_cast<git_object*>(commit.get()), &opts));
                }
            }
            // HEAD names the branch only once its files are there
            git_check(git_repository_set_head(repo, local_ref.c_str()));
            clear_checkout_mark(repo);
        }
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
    const git_oid local_oid = detail::oid_from_hex(*local);

    bool fast_forward = false;
    try {
        git_repository* repo = _open_repo();
        const int rc = git_graph_descendant_of(repo, &remote_oid, &local_oid);
        git_check(rc);
        fast_forward = rc == 1 && known_changes(*this, repo).user_changes == 0;
    } catch (const std::exception& ex) {
        KR_LOG_DEBUG("无法判断能否快进: {}", log_safety::outside_text(ex.what()));
        fast_forward = false;
    }

    if (fast_forward || force) {
        const char* failure = fast_forward ? "快进更新失败" : "强制更新失败";
        try {
            _back_up_user_files(remote_oid);
        } catch (const std::exception& ex) {
            KR_LOG_EXCEPTION(ex, "备份将被覆盖的本地文件失败，未做任何改动");
            KR_LOG_ERROR("{}: {}", failure, transition);
            return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt(failure)};
        }
        if (!_reset_hard(remote_oid)) {
            KR_LOG_ERROR("{}: {}", failure, transition);
            return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt(failure)};
        }
        if (fast_forward) {
            KR_LOG_DEBUG("快进更新成功: {}", transition);
        } else {
            KR_LOG_DEBUG("强制更新成功: {}", transition);
        }
        return {GitSyncStatus::SUCCESS, gt("更新完成")};
    }
    bool rewritten = false;
    try {
        rewritten = server_history_rewritten(
            _open_repo(), fmt::format("refs/remotes/{}/{}", _remote_name(), _branch_name()), local_oid);
    } catch (const std::exception& ex) {
        KR_LOG_DEBUG("无法判断远程历史是否被改写: {}", log_safety::outside_text(ex.what()));
    }
    if (rewritten) {
        // The local branch holds nothing but what the server published before: the server
        // replaced its history, and only force update may follow it.
        KR_LOG_ERROR("服务器上的分支历史已被改写，且未开启强制更新: {}", transition);
        _sync_message = gt("服务器上的代码历史已被改写，未开启强制更新，未自动更新");
        return {GitSyncStatus::LOCAL_CHANGES, *_sync_message};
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
        git_checkout_options opts = checkout_options(repo, reinterpret_cast<git_tree*>(tree.get()));
        git_object* raw_commit = nullptr;
        const bool is_commit = git_object_peel(&raw_commit, object.get(), GIT_OBJECT_COMMIT) == 0;
        detail::ObjectPtr commit(raw_commit);
        const auto head = head_commit(repo);
        if (is_commit) write_checkout_mark(repo, *git_object_id(commit.get()), head);
        // Only with the changes of this sync at hand (a query's reset has not looked).
        detail::PartialWrite partial;
        if (_known_changes && head) {
            try {
                const TreePtr head_tree = commit_tree(repo, *head);
                // The files the move rewrites or adds are written on several threads (each
                // created anew) and indexed; libgit2's reset then only sees to the other
                // paths of the move and of the user's changes (reverted, or removed where
                // the target has none).
                std::optional<detail::PartialWrite> written;
                if (opts.disable_filters) {
                    std::set<std::string> changed;
                    for (const auto& [path, flags] : _known_changes->entries) changed.insert(path);
                    RelaxedObjectVerification relaxed;
                    written = detail::write_missing_files(repo, head_tree.get(), reinterpret_cast<git_tree*>(tree.get()),
                                                          changed);
                }
                if (written) {
                    partial = std::move(*written);
                } else {
                    remove_files_to_rewrite(repo, head_tree.get(), reinterpret_cast<git_tree*>(tree.get()),
                                            _known_changes->entries);
                }
            } catch (const std::exception& ex) {
                KR_LOG_DEBUG("检出前未能预先写入将被重写的文件: {}", log_safety::outside_text(ex.what()));
            }
        }
        _known_changes.reset();
        std::vector<char*> paths;
        if (partial.written > 0) {
            for (auto& path : partial.rest) paths.push_back(path.data());
            // An empty list would mean every path: a path no tree can hold stands in.
            if (paths.empty()) paths.push_back(const_cast<char*>(".git/korvane-nothing-left"));
            opts.paths.strings = paths.data();
            opts.paths.count = paths.size();
            opts.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        }
        {
            RelaxedObjectVerification relaxed;
            git_check(git_reset(repo, object.get(), GIT_RESET_HARD, &opts));
        }
        clear_checkout_mark(repo);
        return true;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, fmt::format("重置到提交 {} 失败", oid_to_hex(target_id)));
        return false;
    }
}

}  // namespace korvane::envs
