// One isolated fetch attempt, caller side: planning, the worker thread, the three time limits.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

// Runs a single Git fetch attempt in a detached thread and waits for it under a first-message
// limit, an idle limit and a total limit. The calling thread takes the working-copy lock, clears
// leftovers, plans depth and negotiation base, then starts the worker on a fresh temporary
// directory. Progress and the result come back through a queue, and the import into the real
// repository starts after the worker has ended. Queue and abandon flag are shared by both threads,
// because a timed-out worker can outlive the call. The flag also settles which side removes the
// directory.
std::atomic<int> g_running_workers{0};

// Working-copy locks that services of this process hold, so that a wait for one can say
// whether another process keeps it or another service of this one.
std::mutex g_held_locks_mutex;
std::set<std::string> g_held_locks;

// Ties an entry in g_held_locks to a scope, so that leaving _fetch_remote_once by return or by
// exception also takes the path out again. Copying is disabled because a destroyed copy would
// erase the path while the original still stands for it.
class HeldLockEntry {
public:
    explicit HeldLockEntry(std::string path) : path_(std::move(path)) {
        std::lock_guard lock(g_held_locks_mutex);
        g_held_locks.insert(path_);
    }
    ~HeldLockEntry() {
        std::lock_guard lock(g_held_locks_mutex);
        g_held_locks.erase(path_);
    }
    HeldLockEntry(const HeldLockEntry&) = delete;
    HeldLockEntry& operator=(const HeldLockEntry&) = delete;

private:
    std::string path_;
};

// The answer may be outdated as soon as the mutex is released. It picks the wording of log and
// error texts; the exclusion itself comes from the file lock.
bool held_in_this_process(const std::string& path) {
    std::lock_guard lock(g_held_locks_mutex);
    return g_held_locks.count(path) > 0;
}

// First-in first-out queue between one worker (puts) and its caller (takes).
class FetchMessageQueue {
public:
    void put(const nlohmann::json& message) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(message);
        }
        // Notifies after the inner scope has released the mutex, so the woken caller does not run
        // straight into a lock that is still held.
        cv_.notify_one();
    }
    // Waits up to timeout_seconds for the oldest message and returns nullopt if none came. A
    // timeout of 0 turns it into a poll, which the final drain in _fetch_remote_once uses.
    std::optional<nlohmann::json> take(double timeout_seconds) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping and after every wake-up, so a message put before
        // the call is returned at once and a spurious wake-up does not look like a message.
        if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds), [this] { return !items_.empty(); })) {
            return std::nullopt;
        }
        nlohmann::json out = std::move(items_.front());
        items_.pop_front();
        return out;
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<nlohmann::json> items_;
};

// The process id in the name matters: _cleanup_stale_fetch_repositories reads it back, so
// "fetch_4242_..." is kept as long as process 4242 runs. The root must exist already, since
// create_directory makes one level and throws on a missing parent.
fs::path create_attempt_dir(const fs::path& root) {
    const std::string prefix = fmt::format("fetch_{}_", platform::current_pid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = root / (prefix + detail::random_suffix(10));
        // create_directory returns false when the directory already exists. Trying another suffix
        // then keeps two attempts from sharing one directory.
        if (fs::create_directory(dir)) return dir;
    }
    throw std::runtime_error("无法创建 Git fetch 临时目录");
}

}  // namespace

// Counts workers that were started and have not finished, including those whose caller has already
// given up after a timeout.
int GitService::_running_fetch_workers() {
    return g_running_workers.load();
}

void GitService::_fetch_remote_once(const std::string& remote_url, const GitProgressCallback& progress_callback,
                                    double stage_start, double stage_end, const std::optional<std::string>& tag_name) {
    using Clock = std::chrono::steady_clock;
    // A copy, so that one attempt keeps to the same limits from the lock wait to the join.
    const GitFetchLimits limits = fetch_limits;

    // ---- serialise with other fetches into this working copy ------------------------
    // Without the lock, two installers both plan from the same shallow file and the later
    // import overwrites the other's boundaries. Held until the import has ended.
    git_repository* repo = _open_repo();
    // The parent of the object directory is the directory that linked worktrees have in common, so
    // fetches from different worktrees of one repository meet at the same lock file.
    const fs::path lock_path = _get_object_dir(_get_git_dir(repo)).parent_path() / WORKING_COPY_LOCK_NAME;
    const std::string lock_key = detail::canonical_text(lock_path);
    std::optional<HeldLockEntry> held_entry;  // declared first: it goes after the lock is released
    // The first try does not wait. The message about another holder is therefore logged just when
    // there is one, before the long wait begins.
    platform::FileLock working_copy_lock = platform::FileLock::acquire(lock_path, std::chrono::milliseconds(0));
    if (!working_copy_lock.held()) {
        // Operations of one service never meet here (they take turns); another service of
        // this process over the same working copy is no other process.
        const char* holder = held_in_this_process(lock_key) ? "本进程的另一个 Git 服务" : "另一个进程";
        KR_LOG_INFO("{}正在更新 Git 仓库，等待其结束: {}", holder, log_safety::path_text(lock_path.parent_path()));
        working_copy_lock = platform::FileLock::acquire(
            lock_path, std::chrono::milliseconds(static_cast<long long>(limits.lock_timeout * 1000)));
        if (!working_copy_lock.held()) {
            // Asked again because the lock may have changed hands during the wait.
            holder = held_in_this_process(lock_key) ? "本进程的另一个 Git 服务" : "另一个进程";
            const std::string message =
                fmt::format("{}正在更新 Git 仓库，等待 {} 秒后仍未结束: {}", holder,
                            format_seconds(limits.lock_timeout), platform::path_to_utf8(lock_path.parent_path()));
            KR_LOG_WARNING("{}", message);
            throw GitWorkingCopyBusyError(message);
        }
        // the other holder changed references and the shallow file meanwhile
        repo = _open_repo(true);
    }
    // Entered once the lock is really held; an earlier entry would make held_in_this_process name
    // this process as the holder while another one has the lock.
    held_entry.emplace(lock_key);
    // Needs the working-copy lock, and comes before planning so that the plan is made on a
    // repository without an interrupted run's remains.
    _remove_fetch_leftovers(repo);
    _check_local_metadata(repo);

    // ---- plan ----------------------------------------------------------------
    const std::string branch_name = _branch_name();
    const std::string primary_branch = _primary_branch_name();
    const std::string local_ref = "refs/heads/" + branch_name;

    // This snapshot goes both to the worker and to _import_fetch_result, so fetch and import start
    // from the same shallow boundaries. The lock keeps other fetches of this program from changing
    // them in between.
    ShallowSnapshot snapshot = _read_shallow_snapshot(_get_shallow_file(_get_git_dir(repo)));
    try {
        // Parsed for its check alone; the result is dropped. A malformed snapshot is reported as
        // damaged local metadata before any network work starts.
        _parse_shallow_snapshot(snapshot);
    } catch (const ShallowSnapshotError&) {
        throw LocalGitMetadataError(SHALLOW_METADATA_CORRUPTED, std::current_exception());
    }
    const std::optional<git_oid> local_tip = detail::reference_target(repo, local_ref);

    // Depth 1 asks for the newest commit alone, depth 0 for an incremental fetch from a base. A
    // tag stays at 1. An existing local branch gives 0 with itself as base. A missing branch gives
    // 0 with the primary branch as base if that exists locally, otherwise it stays at 1.
    int depth = 1;
    std::optional<std::string> base_ref;
    std::optional<std::string> base_oid;
    bool fetch_primary_branch = false;
    if (tag_name) {
        depth = 1;
    } else if (local_tip) {
        // A broken history of the branch itself is not repaired here: the exception ends the
        // attempt before a directory or a thread exists.
        _validate_history(repo, *local_tip);
        depth = 0;
        base_ref = local_ref;
        base_oid = oid_to_hex(*local_tip);
    } else if (branch_name != primary_branch) {
        if (const auto primary_tip = _get_primary_branch_oid(repo, primary_branch)) {
            try {
                _validate_history(repo, *primary_tip);
            } catch (const LocalGitMetadataError&) {
                // Repository handle and snapshot are replaced together, so the object directory
                // and boundaries handed to the worker below belong to the repaired state.
                std::tie(repo, snapshot) = _repair_primary_branch_shallow(repo, *primary_tip, snapshot, primary_branch);
            }
            depth = 0;
            base_ref = "refs/heads/" + primary_branch;
            base_oid = oid_to_hex(*primary_tip);
            // Makes the worker fetch the primary branch along with the target. If that fails, the
            // worker falls back to a depth 1 fetch of the target alone.
            fetch_primary_branch = true;
        }
    }

    const std::optional<std::string> proxy = _get_proxy_address();
    const fs::path root = _fetch_temp_root();
    _cleanup_stale_fetch_repositories_once(root);
    const fs::path temp_dir = create_attempt_dir(root);
    const fs::path source_objects_dir = _get_object_dir(_get_git_dir(repo));

    // ---- start the worker ------------------------------------------------------
    auto queue = std::make_shared<FetchMessageQueue>();
    auto abandoned = std::make_shared<FetchAbandonFlag>();
    FetchWorkerInputs inputs;
    inputs.temp_repo_dir = platform::path_to_utf8(temp_dir);
    inputs.source_objects_dir = platform::path_to_utf8(source_objects_dir);
    inputs.remote_url = remote_url;
    inputs.branch_name = branch_name;
    inputs.depth = depth;
    inputs.proxy = proxy;
    inputs.message_sink = [queue](const nlohmann::json& message) { queue->put(message); };
    inputs.abandoned = abandoned;
    // When set, this full reference name takes the place of refs/heads/ plus branch_name as the
    // worker's target.
    inputs.fetch_ref = tag_name ? std::optional<std::string>("refs/tags/" + *tag_name) : std::nullopt;
    inputs.base_ref = base_ref;
    inputs.base_oid = base_oid;
    inputs.fetch_primary_branch = fetch_primary_branch;
    inputs.shallow_snapshot = snapshot;

    KR_LOG_INFO("启动 Git fetch worker: branch={}, depth={}, proxy={}, timeout={}s", branch_name, depth,
                proxy ? "True" : "False", format_seconds(limits.total_timeout));
    // Raised before the thread starts, so the worker's own decrement cannot come first and push
    // the count below zero.
    ++g_running_workers;
    try {
        std::thread([inputs = std::move(inputs)]() mutable {
            platform::set_current_thread_name("git-fetch-worker");
            // libgit2 writes to its sockets without suppressing SIGPIPE, also when it frees a
            // remote whose server has hung up: a dropped connection must fail the attempt,
            // not end the program
            platform::BrokenPipeGuard broken_pipe;
            _fetch_remote_worker(std::move(inputs));
            --g_running_workers;
        }).detach();
    } catch (...) {
        --g_running_workers;
        // Without a thread nobody will call finish_worker, so the directory has to be removed
        // right here rather than through the abandon flag.
        _remove_temp_repo(temp_dir);
        throw;
    }

    // ---- wait ------------------------------------------------------------------
    const auto remove_temp = [&temp_dir] { _remove_temp_repo(temp_dir); };
    try {
        // The steady clock keeps a change of the system time from stretching or cutting the
        // limits.
        const auto started = Clock::now();
        auto last_message = started;
        bool got_message = false;
        std::optional<nlohmann::json> result;
        auto seconds_since = [](Clock::time_point t) {
            return std::chrono::duration<double>(Clock::now() - t).count();
        };
        auto handle = [&](const nlohmann::json& message) {
            got_message = true;
            last_message = Clock::now();
            const std::string type = message.value("type", "");
            if (type == "progress") {
                if (progress_callback) {
                    const double p = message.value("progress", 0.0);
                    // Maps the worker's fraction onto this stage's share: with a stage from 0.2 to
                    // 0.6, a fraction of 0.5 is reported as 0.4. The callback runs on the calling
                    // thread, and an exception from it ends the attempt through the catch below.
                    progress_callback(stage_start + (stage_end - stage_start) * p, message.value("message", ""));
                }
            } else if (type == "result") {
                // The first result stands: a worker that already reported a refused
                // certificate may still report the fetch's own failure after it.
                if (!result) result = message;
            }
        };

        while (!result) {
            // The order of the two tests matters. The worker queues its messages before it marks
            // itself ended, so an empty queue seen after that mark is final; testing the queue
            // first could miss a result that arrives between the tests.
            if (abandoned->worker_ended() && queue->empty()) break;
            const double total_remaining = limits.total_timeout - seconds_since(started);
            double activity_remaining = 0;
            std::string activity_message;
            // Until a first message arrives the initial limit counts from the start. After that
            // the idle limit counts from the latest message, whatever its type.
            if (!got_message) {
                activity_remaining = limits.initial_timeout - seconds_since(started);
                activity_message =
                    fmt::format("Git 远程拉取首条消息超过 {} 秒", format_seconds(limits.initial_timeout));
            } else {
                activity_remaining = limits.idle_timeout - seconds_since(last_message);
                activity_message = fmt::format("Git 远程拉取消息空闲超过 {} 秒", format_seconds(limits.idle_timeout));
            }
            std::optional<std::string> timeout_message;
            if (total_remaining <= 0) {
                timeout_message = fmt::format("Git 远程拉取超过 {} 秒", format_seconds(limits.total_timeout));
            } else if (activity_remaining <= 0) {
                timeout_message = activity_message;
            }
            if (timeout_message) {
                // Tells a worker that is still running to remove the directory itself when it
                // ends. The proxy relay's callback reads the same flag.
                abandoned->set();
                KR_LOG_WARNING("Git fetch worker 超时，作废本次尝试: url={}, {}", log_safety::outside_text(remote_url),
                               *timeout_message);
                throw GitFetchTimeoutError(*timeout_message);
            }
            // The cap of 0.1 seconds lets the loop notice a worker that ended without a result.
            // With 42 seconds left in total and 0.03 of activity time it waits 0.03; with 10 of
            // activity time it waits 0.1.
            const double wait = std::max(0.001, std::min({total_remaining, activity_remaining, 0.1}));
            if (auto message = queue->take(wait)) handle(*message);
        }
        while (auto message = queue->take(0)) handle(*message);

        if (!result) throw std::runtime_error("Git fetch worker 异常退出，未返回结果");
        if (!result->value("success", false)) {
            // The worker ends right after its result; giving it the join time lets this
            // thread remove the directory now instead of leaving it to the worker.
            abandoned->wait_worker_end(limits.join_timeout);
            std::string error = result->value("error", "");
            throw std::runtime_error(error.empty() ? "未知错误" : error);
        }
        // The worker closes its temporary repository before it reports its end, so the import does
        // not read the directory while the worker still has it open.
        if (!abandoned->wait_worker_end(limits.join_timeout)) {
            abandoned->set();
            throw std::runtime_error("Git fetch worker 返回结果后未能退出");
        }
        _import_fetch_result(temp_dir, progress_callback, stage_start, stage_end, tag_name,
                             result->value("primary_branch_incremental", false), snapshot,
                             result->value("shallow_authoritative", true));
    } catch (...) {
        // If the worker has ended, the directory is removed here; otherwise it is marked abandoned
        // and finish_worker removes it. Both decisions are made under the flag's mutex, so the
        // directory cannot fall between the two sides.
        abandoned->release_by_caller(remove_temp);
        throw;
    }
    abandoned->release_by_caller(remove_temp);
}

// Expects the caller to hold the working-copy lock. Files or remotes that cannot be removed are
// logged and do not stop the fetch; the next fetch tries them again.
void GitService::_remove_fetch_leftovers(git_repository* repo) {
    const fs::path git_dir = _get_git_dir(repo);
    const fs::path common_dir = _get_object_dir(git_dir).parent_path();
    const auto now = fs::file_time_type::clock::now();
    const auto remove_file = [](const fs::path& path) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) KR_LOG_WARNING("删除遗留文件失败: {} ({})", log_safety::path_text(path), ec.message());
        return !ec;
    };

    // Git lock files of a killed process. Ours are all written under the working-copy lock,
    // which we hold, so none of them belongs to a live process of ours; one younger than
    // STALE_GIT_LOCK_AGE may still belong to a git command the user runs, and stays.
    std::vector<fs::path> lock_files;
    for (const fs::path& dir : {common_dir, git_dir}) {
        for (const char* name :
             {"config.lock", "packed-refs.lock", "shallow.lock", "HEAD.lock", "FETCH_HEAD.lock", "ORIG_HEAD.lock"}) {
            lock_files.push_back(dir / name);
        }
        // In an ordinary repository both directories are the same, and stopping here avoids
        // listing the six names twice. A linked worktree gets both passes, twelve candidates.
        if (dir == git_dir && git_dir == common_dir) break;
    }
    std::error_code ec;
    // Paths are collected first and removed later, so the tree does not change under the iterator.
    // A missing refs directory sets ec and simply yields nothing.
    for (auto it = fs::recursive_directory_iterator(common_dir / "refs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".lock") lock_files.push_back(it->path());
    }
    for (const auto& path : lock_files) {
        std::error_code stat_error;
        if (!fs::is_regular_file(path, stat_error)) continue;
        const auto written = fs::last_write_time(path, stat_error);
        if (stat_error) continue;
        const double age = std::chrono::duration<double>(now - written).count();
        // A file dated in the future has a negative age and is kept too.
        if (age < STALE_GIT_LOCK_AGE) {
            KR_LOG_WARNING("Git 锁文件刚刚写入，可能仍在使用，保留: {}", log_safety::path_text(path));
            continue;
        }
        if (remove_file(path)) KR_LOG_WARNING("删除遗留的 Git 锁文件: {}", log_safety::path_text(path));
    }

    // temporary files of an interrupted shallow write or pack copy
    const auto remove_matching = [&](const fs::path& dir, const std::string& prefix, const std::string& suffix) {
        std::error_code list_error;
        std::vector<fs::path> found;
        for (auto it = fs::directory_iterator(dir, list_error); !list_error && it != fs::directory_iterator();
             it.increment(list_error)) {
            const std::string name = platform::path_to_utf8(it->path().filename());
            // The length test comes first so that prefix and suffix cannot overlap and the second
            // compare cannot start before the name does. For "shallow.korvane-" and ".tmp" a name
            // needs at least 20 characters.
            if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(it->path());
            }
        }
        for (const auto& path : found) {
            if (remove_file(path)) KR_LOG_INFO("删除遗留的临时文件: {}", log_safety::path_text(path));
        }
    };
    remove_matching(common_dir, "shallow.korvane-", ".tmp");
    // With an empty suffix the prefix alone decides.
    remove_matching(common_dir / "objects" / "pack", detail::IMPORT_PACK_TEMP_PREFIX, "");

    // import remotes of an import that was killed or could not remove its remote
    git_strarray names{};
    if (git_remote_list(&names, repo) == 0) {
        std::vector<std::string> leftovers;
        for (std::size_t i = 0; i < names.count; ++i) {
            // Copied into a std::string because git_strarray_dispose frees the array before the
            // deletions begin.
            const std::string name = names.strings[i];
            // rfind with position 0 can match at the very start only, which makes it a prefix
            // test; the user's own remotes stay untouched unless their names begin that way.
            if (name.rfind(detail::IMPORT_REMOTE_PREFIX, 0) == 0) leftovers.push_back(name);
        }
        git_strarray_dispose(&names);
        for (const auto& name : leftovers) {
            if (git_remote_delete(repo, name.c_str()) == 0) {
                KR_LOG_INFO("删除遗留的 Git 导入远程: {}", name);
            } else {
                const git_error* err = git_error_last();
                KR_LOG_WARNING("删除遗留的 Git 导入远程失败: {} ({})", name, err && err->message ? err->message : "");
            }
        }
    }
}

}  // namespace korvane::envs
