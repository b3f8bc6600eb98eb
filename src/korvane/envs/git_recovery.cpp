// Recovery from a run that was killed mid-operation (the user closed the installer, the
// power went): libgit2 leaves its lock files behind, and git never removes a lock it did not
// take. Our own mark tells which locks a dead run of this program left.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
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

}  // namespace

std::optional<fs::path> GitService::_discover_git_dir() const { return discover(repo_dir); }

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
    if (found->created_git_dir && !has_local_branch(*git_dir)) {
        // A first installation died before its branch existed: the git directory holds
        // nothing but that attempt's leftovers (a shallow fetch whose reuse libgit2 gets
        // wrong). The folder goes back to how it was, and the next run clones afresh.
        _drop_cached_repo();
        std::error_code remove_error;
        fs::remove_all(*git_dir, remove_error);
        if (remove_error) {
            KR_LOG_WARNING("清理中断的首次安装遗留的 Git 目录失败: {}", platform::path_to_utf8(*git_dir));
        } else {
            KR_LOG_WARNING("清理中断的首次安装遗留的 Git 目录: {}", platform::path_to_utf8(*git_dir));
            return;
        }
    }
    for (const fs::path& lock : lock_files(*git_dir)) {
        std::error_code remove_error;
        fs::remove(lock, remove_error);
        if (remove_error) {
            KR_LOG_WARNING("清理中断操作遗留的锁文件失败: {}", platform::path_to_utf8(lock));
        } else {
            KR_LOG_WARNING("清理中断操作遗留的锁文件: {}", platform::path_to_utf8(lock));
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
