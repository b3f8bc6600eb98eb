// Recovery from a run that was killed mid-operation (the user closed the installer, the
// power went): libgit2 leaves its lock files behind, and git never removes a lock it did not
// take. Our own mark tells which locks a dead run of this program left.

#include <fstream>
#include <sstream>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

std::optional<fs::path> current_git_dir(const std::string& repo_dir) {
    const auto text = detail::discover_git_dir(repo_dir);
    if (!text) return std::nullopt;
    return platform::path_from_utf8(*text);
}

std::optional<long long> read_mark_pid(const fs::path& mark) {
    std::ifstream in(mark, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    try {
        std::size_t used = 0;
        const long long pid = std::stoll(text, &used);
        return pid;
    } catch (...) {
        return 0;  // an unreadable mark was cut short by the crash: its run is gone too
    }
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

void GitService::_recover_interrupted_operation() {
    const auto git_dir = current_git_dir(repo_dir);
    if (!git_dir) return;
    const fs::path mark = *git_dir / OPERATION_MARK_FILE_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(mark, ec)) return;
    const auto pid = read_mark_pid(mark);
    if (!pid) return;
    // Operations of one service never overlap, so a mark with our own id is a leftover of an
    // earlier process that had the same id.
    const bool owner_alive = *pid > 0 && *pid != static_cast<long long>(platform::current_pid()) &&
                             platform::is_process_alive(static_cast<platform::Pid>(*pid));
    if (owner_alive) return;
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

void GitService::_mark_operation_running() {
    const auto git_dir = current_git_dir(repo_dir);
    if (!git_dir) return;
    const fs::path mark = *git_dir / OPERATION_MARK_FILE_NAME;
    for (const auto& known : _operation_marks) {
        if (known == mark) return;
    }
    std::ofstream out(mark, std::ios::binary | std::ios::trunc);
    if (!out) return;  // without the mark a later run merely cannot vouch for stale locks
    out << platform::current_pid();
    out.close();
    _operation_marks.push_back(mark);
}

void GitService::_clear_operation_marks() {
    for (const auto& mark : _operation_marks) {
        std::error_code ec;
        fs::remove(mark, ec);
    }
    _operation_marks.clear();
}

}  // namespace korvane::envs
