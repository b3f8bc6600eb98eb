// Recovery from a run that was killed mid-operation (the user closed the installer, the
// power went): libgit2 leaves its lock files behind, and git never removes a lock it did not
// take. Our own mark tells which locks a dead run of this program left.

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

std::optional<fs::path> discover(const std::string& repo_dir) {
    auto text = detail::discover_git_dir(repo_dir);
    if (!text) return std::nullopt;
    while (text->size() > 1 && text->back() == '/') text->pop_back();
    return platform::path_from_utf8(*text);
}

struct OperationMark {
    long long pid = 0;  // 0: cut short by the crash, its run is gone too
    bool created_git_dir = false;
};

// "<pid>\n", followed by "created\n" when the operation created the git directory.
std::optional<OperationMark> read_mark(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    OperationMark mark;
    try {
        mark.pid = std::stoll(text);
    } catch (...) {
        mark.pid = 0;
    }
    mark.created_git_dir = text.find("\ncreated") != std::string::npos;
    return mark;
}

bool has_local_branch(const fs::path& git_dir) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, platform::path_to_utf8(git_dir).c_str()) < 0) return true;  // can't tell: keep
    GitRepositoryPtr repo(raw);
    git_branch_iterator* it = nullptr;
    if (git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL) < 0) return true;
    git_reference* ref = nullptr;
    git_branch_t type;
    const bool any = git_branch_next(&ref, &type, it) == 0;
    if (any) git_reference_free(ref);
    git_branch_iterator_free(it);
    return any;
}

// The lock files libgit2 writes while it updates the index, HEAD, the configuration or a
// reference; "*.lock" under refs/ covers the branch and remote-tracking references.
std::vector<fs::path> lock_files(const fs::path& git_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const char* name : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "FETCH_HEAD.lock", "config.lock",
                             "packed-refs.lock", "shallow.lock"}) {
        if (fs::is_regular_file(git_dir / name, ec)) out.push_back(git_dir / name);
    }
    const fs::path refs = git_dir / "refs";
    if (fs::is_directory(refs, ec)) {
        for (auto it = fs::recursive_directory_iterator(refs, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().extension() == ".lock") out.push_back(it->path());
        }
    }
    return out;
}

// repo_dir/.git when it is a directory of its own (no link) and the git directory that
// discovery finds: the only git directory a first installation can have created.
bool is_own_git_directory(const std::string& repo_dir, const fs::path& git_dir) {
    const fs::path entry = platform::path_from_utf8(repo_dir) / ".git";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(entry, ec))) return false;
    return fs::equivalent(entry, git_dir, ec) && !ec;
}

std::string local_timestamp(const char* format) {
    const std::tm tm = platform::local_time(std::time(nullptr));
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Throws LocalGitMetadataError(what) with the thread's last libgit2 error as its cause.
[[noreturn]] void throw_damage(const char* what, int rc) {
    try {
        git_check(rc);
    } catch (const GitError&) {
        throw LocalGitMetadataError(what, std::current_exception());
    }
    throw LocalGitMetadataError(what, nullptr);
}

}  // namespace

std::optional<fs::path> GitService::_discover_git_dir() const { return discover(repo_dir); }

void GitService::_check_local_metadata(git_repository* repo) {
    git_reference* head = nullptr;
    const int head_rc = git_repository_head(&head, repo);
    if (head_rc == 0) {
        git_reference_free(head);
    } else if (head_rc != GIT_EUNBORNBRANCH && head_rc != GIT_ENOTFOUND) {
        // HEAD that is neither a reference nor an id, or names an invalid reference
        const git_error* err = git_error_last();
        if (head_rc == GIT_EINVALIDSPEC || (err && err->klass == GIT_ERROR_REFERENCE)) {
            KR_LOG_ERROR("本地 Git 元数据损坏: HEAD 无法读取 ({})", err && err->message ? err->message : "");
            throw_damage(HEAD_CORRUPTED, head_rc);
        }
        git_check(head_rc);
    }

    git_index* index = nullptr;
    const int index_rc = git_repository_index(&index, repo);
    if (index_rc == 0) {
        git_index_free(index);
        return;
    }
    const git_error* err = git_error_last();
    if (err && err->klass == GIT_ERROR_INDEX) {
        KR_LOG_ERROR("本地 Git 元数据损坏: 索引文件无法读取 ({})", err->message ? err->message : "");
        throw_damage(INDEX_CORRUPTED, index_rc);
    }
    git_check(index_rc);
}

std::optional<fs::path> GitService::_git_entry_to_set_aside() const {
    const fs::path entry = platform::path_from_utf8(repo_dir) / ".git";
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(status)) {
        // the git directory is repo_dir itself or lies above it: nothing of ours to move
        KR_LOG_ERROR("工作目录中没有 .git，无法备份: {}", repo_dir);
        return std::nullopt;
    }
    if (fs::is_symlink(status)) {
        std::error_code link_error;
        const fs::path target = fs::read_symlink(entry, link_error);
        KR_LOG_WARNING(".git 是指向 {} 的链接，只备份链接本身，不移动它指向的目录", log_safety::path_text(target));
    } else if (!fs::is_directory(status)) {
        KR_LOG_WARNING(".git 是指向其他位置的 gitdir 文件，只备份该文件，不移动它指向的目录");
    }
    return entry;
}

fs::path GitService::_set_aside_git_entry(const fs::path& entry) {
    const std::string base = platform::path_to_utf8(entry) + ".corrupted." + local_timestamp("%Y%m%d_%H%M%S");
    fs::path backup = platform::path_from_utf8(base);
    std::error_code ec;
    // two rebuilds within one second must not meet on one name
    for (int attempt = 0; fs::exists(fs::symlink_status(backup, ec)); ++attempt) {
        if (attempt == 100) throw std::runtime_error("无法为旧 Git 目录选择备份名称: " + base);
        backup = platform::path_from_utf8(base + "." + detail::random_uuid_hex().substr(0, 8));
    }
    KR_LOG_WARNING("检测到本地 Git 仓库损坏，备份旧 Git 目录: {} -> {}", log_safety::path_text(entry),
                   log_safety::path_text(backup));
    // a link or a "gitdir:" file is renamed itself, never what it points to
    fs::rename(entry, backup);
    return backup;
}

void GitService::_recover_interrupted_operation() {
    const auto git_dir = _discover_git_dir();
    if (!git_dir) return;
    const fs::path mark = *git_dir / OPERATION_MARK_FILE_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(mark, ec)) return;
    const auto found = read_mark(mark);
    if (!found) return;
    // Operations of one service never overlap, so a mark with our own id is a leftover of an
    // earlier process that had the same id.
    const long long pid = found->pid;
    const bool owner_alive = pid > 0 && pid != static_cast<long long>(platform::current_pid()) &&
                             platform::is_process_alive(static_cast<platform::Pid>(pid));
    if (owner_alive) return;
    if (found->created_git_dir && !has_local_branch(*git_dir) && is_own_git_directory(repo_dir, *git_dir)) {
        // A first installation died before its branch existed: the git directory holds
        // nothing but that attempt's leftovers (a shallow fetch whose reuse libgit2 gets
        // wrong). The folder goes back to how it was, and the next run clones afresh.
        _drop_cached_repo();
        std::error_code remove_error;
        fs::remove_all(*git_dir, remove_error);
        if (remove_error) {
            KR_LOG_WARNING("清理中断的首次安装遗留的 Git 目录失败: {}", log_safety::path_text(*git_dir));
        } else {
            KR_LOG_WARNING("清理中断的首次安装遗留的 Git 目录: {}", log_safety::path_text(*git_dir));
            return;
        }
    }
    for (const fs::path& lock : lock_files(*git_dir)) {
        std::error_code remove_error;
        fs::remove(lock, remove_error);
        if (remove_error) {
            KR_LOG_WARNING("清理中断操作遗留的锁文件失败: {}", log_safety::path_text(lock));
        } else {
            KR_LOG_WARNING("清理中断操作遗留的锁文件: {}", log_safety::path_text(lock));
        }
    }
    _drop_cached_repo();
    fs::remove(mark, ec);
}

void GitService::_mark_operation_running(bool created_git_dir) {
    const auto git_dir = _discover_git_dir();
    if (!git_dir) return;
    const fs::path mark = *git_dir / OPERATION_MARK_FILE_NAME;
    const bool known = std::find(_operation_marks.begin(), _operation_marks.end(), mark) != _operation_marks.end();
    if (known && !created_git_dir) return;
    std::ofstream out(mark, std::ios::binary | std::ios::trunc);
    if (!out) return;  // without the mark a later run merely cannot vouch for stale locks
    out << platform::current_pid() << "\n";
    if (created_git_dir) out << "created\n";
    out.close();
    if (!known) _operation_marks.push_back(mark);
}

void GitService::_clear_operation_marks() {
    for (const auto& mark : _operation_marks) {
        std::error_code ec;
        fs::remove(mark, ec);
    }
    _operation_marks.clear();
}

}  // namespace korvane::envs
