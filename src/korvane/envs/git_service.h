#pragma once
// The project's code as a git working copy, on libgit2.
//
// Methods are spread by concern: git_service.cpp (options, opening, metadata files),
// git_remotes.cpp (remote, sources, proxy), git_fetch.cpp (the caller side of one
// isolated fetch), git_fetch_worker.cpp (the worker thread), git_import.cpp (import with
// rollback), git_history.cpp (history validation and shallow repair),
// git_progress.cpp (the transfer-progress adapter), git_sync.cpp (clone and update flows,
// fetch over all sources, rebuild), git_checkout.cpp (working tree, branch, reset, the
// backup of the user's files), git_exclude.cpp (the installer's own files in info/exclude),
// git_manifest.cpp (runtime compatibility), git_log.cpp (history and version queries),
// git_version.cpp (release-tag versions).

#include <git2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/envs/git_errors.h"
#include "korvane/envs/git_progress.h"

namespace korvane::envs {

class EnvConfig;
class RepoConfig;
struct RepositoryItem;
}  // namespace korvane::envs
namespace korvane::config {
class ConfigItem;
}
namespace korvane::envs {

namespace fs = std::filesystem;

// Outcome of a code synchronisation. Compared by member; git_sync_status_value gives the
// neutral user text (not yet localised).
enum class GitSyncStatus {
    SUCCESS,
    UP_TO_DATE,
    RUNTIME_INCOMPATIBLE,
    BUILTIN_TAG_UNAVAILABLE,
    REMOTE_UNAVAILABLE,
    LOCAL_CHANGES,
    LOCAL_UPDATE_FAILED,
    FAILED,
};
const char* git_sync_status_value(GitSyncStatus status);
// Member name, e.g. "UP_TO_DATE" (for logs and test output).
const char* git_sync_status_name(GitSyncStatus status);

// One commit of the history.
struct GitLog {
    std::string commit_id;       // first 7 hexadecimal digits
    std::string author;          // empty when there is none
    std::string commit_time;     // local time, "%Y-%m-%d %H:%M:%S"
    std::string commit_message;  // first line, or empty
};

// (status, message) of a flow step; the message is localised, empty when there is none.
using GitSyncResult = std::pair<GitSyncStatus, std::string>;

// Exact bytes of a shallow file, or nullopt when there is none.
using ShallowSnapshot = std::optional<std::string>;

// A GitHub URL behind the GitHub download proxy: the proxy base without its trailing "/",
// one "/", then the whole URL (scheme included). An empty base leaves the URL unchanged.
std::string apply_gh_proxy_prefix(const std::string& gh_proxy_url, const std::string& url);

// Time limits of one fetch attempt; the defaults are the product's constants.
struct GitFetchLimits {
    double initial_timeout = REMOTE_FETCH_INITIAL_TIMEOUT;  // first worker message
    double idle_timeout = REMOTE_FETCH_IDLE_TIMEOUT;        // silence between two messages
    double total_timeout = REMOTE_FETCH_TIMEOUT;            // whole attempt
    double join_timeout = 2.0;                              // worker exit after its result
    // Wait for another process's fetch into the same working copy (its attempt, import included).
    double lock_timeout = REMOTE_FETCH_TIMEOUT + 30.0;
};

// The advisory lock in the git directory that serialises fetch and import of one working
// copy across processes (and across services of one process).
inline constexpr const char* WORKING_COPY_LOCK_NAME = "korvane.lock";
// A git lock file at least this old, found while we hold the working-copy lock, was left by
// a killed process (git holds its lock files for milliseconds).
inline constexpr double STALE_GIT_LOCK_AGE = 10.0;

// Owning handles.
struct GitRepositoryDeleter {
    void operator()(git_repository* repo) const noexcept { git_repository_free(repo); }
};
using GitRepositoryPtr = std::unique_ptr<git_repository, GitRepositoryDeleter>;
struct GitRemoteDeleter {
    void operator()(git_remote* remote) const noexcept { git_remote_free(remote); }
};
using GitRemotePtr = std::unique_ptr<git_remote, GitRemoteDeleter>;
struct GitRevwalkDeleter {
    void operator()(git_revwalk* walk) const noexcept { git_revwalk_free(walk); }
};
using GitRevwalkPtr = std::unique_ptr<git_revwalk, GitRevwalkDeleter>;

// The "abandoned" flag shared by a caller and its fetch worker. Whoever comes last removes
// the temporary directory: the worker when the attempt was abandoned before it ended, the
// caller when the worker had ended; the lock makes sure exactly one of them does.
class FetchAbandonFlag {
public:
    void set();
    bool is_set() const;
    // Worker side, at its very end: removes the directory when abandoned, then marks the end.
    void finish_worker(const std::function<void()>& remove_directory);
    // Caller side: removes the directory when the worker has ended, otherwise abandons.
    void release_by_caller(const std::function<void()>& remove_directory);
    bool worker_ended() const;
    // Waits until the worker has ended; false on time-out.
    bool wait_worker_end(double seconds) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_cv_;
    bool abandoned_ = false;
    bool ended_ = false;
};

// Everything one fetch worker needs, in the order the worker takes it.
struct FetchWorkerInputs {
    std::string temp_repo_dir;
    std::optional<std::string> source_objects_dir;
    std::string remote_url;
    std::string branch_name;
    int depth = 1;
    std::optional<std::string> proxy;
    std::function<void(const nlohmann::json&)> message_sink;
    std::shared_ptr<FetchAbandonFlag> abandoned;
    std::optional<std::string> fetch_ref;
    std::optional<std::string> base_ref;
    std::optional<std::string> base_oid;
    bool fetch_primary_branch = false;
    ShallowSnapshot shallow_snapshot;
    // Budget of the worker's transfer-progress adapter.
    double adapter_timeout = REMOTE_FETCH_TIMEOUT;
};

class GitService {
public:
    GitService(EnvConfig& env_config, RepoConfig& repo_config,
               const std::optional<std::string>& repo_dir = std::nullopt);
    ~GitService();
    GitService(const GitService&) = delete;
    GitService& operator=(const GitService&) = delete;

    // Thread rule: one operation at a time; every public operation holds an OperationLock for its whole length.
    //
    // The installer calls one service from several threads (the code card's sync and status
    // check, the source page's remote update on the GUI thread); the handle, the rebuilding
    // flag and the operation marks at the end of this class are touched only under the lock.
    // A second operation waits for the first to end (it is on a worker thread); the remote
    // update, which comes from the GUI thread, never waits: see update_remote.
    class OperationLock {
    public:
        explicit OperationLock(GitService& service);
        ~OperationLock();
        OperationLock(const OperationLock&) = delete;
        OperationLock& operator=(const OperationLock&) = delete;

    private:
        GitService& service_;
    };

    EnvConfig& env_config;
    RepoConfig& repo_config;
    std::string repo_dir;
    // Time limits of fetch attempts (tests shorten them).
    GitFetchLimits fetch_limits;

    // ---- process-wide libgit2 settings ------------------------------------
    static void _ensure_config_search_path();
    // Runs `call` inside the server time-out scope (the options are set once per process).
    template <class F>
    static decltype(auto) _temporary_fetch_timeout(F&& call) {
        _temporary_fetch_timeout_context();
        return std::forward<F>(call)();
    }
    static void _temporary_fetch_timeout_context();

    // ---- repository access --------------------------------------------------
    git_repository* _open_repo(bool refresh = false);
    bool check_repo_exists() const;
    // Drops the cached handle and releases it (errors ignored).
    void _drop_cached_repo();

    static fs::path _get_git_dir(git_repository* repo);
    static fs::path _get_object_dir(const fs::path& git_dir);
    static fs::path _get_shallow_file(const fs::path& git_dir);

    // ---- shallow snapshots ----------------------------------------------------
    static std::vector<std::string> _parse_shallow_snapshot(const ShallowSnapshot& snapshot);
    static std::string _serialize_shallow_snapshot(const std::vector<std::string>& oids);
    static void _write_shallow_snapshot(const fs::path& path, const ShallowSnapshot& snapshot);
    static ShallowSnapshot _read_shallow_snapshot(const fs::path& path);
    static std::string _merge_shallow_snapshots(const std::string& prior, const ShallowSnapshot& fetched);
    static void _sync_shallow_file(git_repository* repo, const fs::path& temp_repo_dir,
                                   const ShallowSnapshot& prior_snapshot, bool authoritative);

    static bool _is_missing_object_error(const std::exception& error);
    static bool _is_missing_object_error(std::exception_ptr error);

    // ---- remotes and sources (git_remotes.cpp) ---------------------------------
    GitRemotePtr _ensure_remote(const std::optional<std::string>& remote_url = std::nullopt);
    bool _restore_origin();
    // Points the remote at the first candidate. Called on the GUI thread: when another
    // operation holds the service, the update is recorded and applied as that one ends.
    void update_remote();
    const RepositoryItem* _find_repository(const std::string& value) const;
    config::ConfigItem _get_repository_item(const RepositoryItem& item) const;
    std::string _get_repository_url(const RepositoryItem& item, bool use_gh_proxy = true) const;
    // Sources point into repo_config, which outlives the service.
    std::vector<std::pair<const RepositoryItem*, std::string>> _get_repository_candidates();
    std::string _get_git_repository();
    std::optional<std::string> _get_proxy_address() const;
    std::string _branch_name() const;
    std::string _remote_name() const;
    std::string _primary_branch_name() const;

    static FetchProgressRemoteCallbacks _create_fetch_callbacks(const GitProgressCallback& progress_callback,
                                                               double stage_start, double stage_end);

    // ---- isolated fetch (git_fetch.cpp, git_fetch_worker.cpp) -----------------------
    void _fetch_remote_once(const std::string& remote_url, const GitProgressCallback& progress_callback,
                            double stage_start, double stage_end,
                            const std::optional<std::string>& tag_name = std::nullopt);
    static void _fetch_remote_worker(FetchWorkerInputs inputs);
    static bool _configure_alternate_objects(git_repository* temp_repo,
                                             const std::optional<std::string>& source_objects_dir);
    static GitRepositoryPtr _restore_temp_fetch_state(GitRepositoryPtr temp_repo, const fs::path& temp_repo_dir,
                                                      const ShallowSnapshot& snapshot,
                                                      const std::set<std::string>& ref_names);
    static void _cleanup_stale_fetch_repositories_once(const fs::path& root);
    static void _cleanup_stale_fetch_repositories(const fs::path& root);
    static bool _is_process_running(long long pid);
    static void _remove_temp_repo(const fs::path& temp_repo_dir);
    static void _send_fetch_worker_message(const std::function<void(const nlohmann::json&)>& sink,
                                           const nlohmann::json& message);
    // Fetch workers of this process that have not ended yet.
    static int _running_fetch_workers();
    // The temporary root ".install/git_fetch_tmp" under the work directory.
    static fs::path _fetch_temp_root();
    // Removes what a killed or failed fetch or import left in the working copy: import
    // remotes, temporary shallow and pack files, stale git lock files. Only while holding
    // the working-copy lock, which proves that no process of ours is writing there.
    void _remove_fetch_leftovers(git_repository* repo);

    // ---- import and history (git_import.cpp, git_history.cpp) -----------------------
    void _import_fetch_result(const fs::path& temp_repo_dir, const GitProgressCallback& progress_callback,
                              double stage_start, double stage_end,
                              const std::optional<std::string>& tag_name = std::nullopt,
                              bool import_primary_branch = false,
                              const ShallowSnapshot& original_shallow_snapshot = std::nullopt,
                              bool shallow_authoritative = true);
    // What an affected reference named before an import, for the rollback.
    struct RecordedReference {
        bool existed = false;
        std::optional<git_oid> target;  // direct target when it existed
        std::size_t reflog_entries = 0;  // entries of its reference log
    };
    // Puts references, the import remote and the shallow file back as they were before an
    // import; every step is tried, failures are logged.
    void _rollback_import(const std::string& remote_name, const std::map<std::string, RecordedReference>& recorded,
                          const fs::path& shallow_path, const ShallowSnapshot& original_shallow_snapshot);
    static void _validate_history(git_repository* repo, const git_oid& start);
    static git_oid _derive_single_shallow_boundary(git_repository* repo, const git_oid& start);
    std::pair<git_repository*, ShallowSnapshot> _repair_primary_branch_shallow(
        git_repository* repo, const git_oid& start, const ShallowSnapshot& snapshot,
        const std::string& primary_branch);
    std::optional<git_oid> _get_primary_branch_oid(git_repository* repo, const std::string& primary_branch) const;

    // ---- synchronisation (git_sync.cpp) ------------------------------------------
    // Brings the working copy to the tip of the configured branch (clone or update);
    // never throws. Returns the status and its localised value.
    GitSyncResult fetch_latest_code(const GitProgressCallback& progress_callback = nullptr,
                                    const std::optional<std::string>& initial_tag = std::nullopt);
    bool is_initial_checkout_pending();
    GitSyncResult _clone_repository(const GitProgressCallback& progress_callback,
                                    const std::optional<std::string>& initial_tag);
    GitSyncResult _fetch_and_checkout_latest_branch(const GitProgressCallback& progress_callback);
    GitSyncResult _fetch_remote(const GitProgressCallback& progress_callback, double stage_start = 0.0,
                                double stage_end = 1.0, const std::optional<std::string>& tag_name = std::nullopt);
    static std::string _format_source_error(const std::exception& error);
    GitSyncResult _rebuild_repository(const GitProgressCallback& progress_callback,
                                      const std::optional<std::string>& initial_tag);

    // ---- working tree, branch, reset (git_checkout.cpp) ------------------------------
    GitSyncResult _validate_working_directory();
    // (status, branch switched, message)
    std::tuple<GitSyncStatus, bool, std::string> _checkout_branch();
    // (local id, remote id, message); ids as 40 hexadecimal digits
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> _get_local_and_remote_oid();
    GitSyncResult _sync_with_remote(bool force);
    bool _reset_hard(const std::string& target_id);
    bool _reset_hard(const git_oid& target_id);

    // ---- the user's files beside ours (git_exclude.cpp, git_checkout.cpp) -------------
    // Keeps the installer's own files (tools, environment, logs, settings, launcher, payload,
    // backups) listed in the working copy's info/exclude, so that they never count as local
    // changes; lines of the user's own in that file stay as they are.
    void _ensure_installer_excludes();
    // The exclude patterns of the installer's own files that lie in the working tree `workdir`.
    std::vector<std::string> _installer_exclude_patterns(const fs::path& workdir) const;
    // Copies every file of the user's that a forced checkout of `target` would overwrite or
    // remove (changed tracked files, untracked or ignored files in the way) into this sync's
    // backup folder under LOCAL_BACKUP_DIR_NAME. Files whose content the target, HEAD or an
    // interrupted checkout of ours already holds are not the user's work and are not copied.
    // Throws when a copy fails (nothing may be overwritten then).
    void _back_up_user_files(const git_oid& target);
    // Per sync: the working-tree changes the check found (path, git_status_t flags) and how
    // many of them are the user's; dropped when a checkout changed the tree.
    struct KnownChanges {
        std::vector<std::pair<std::string, unsigned>> entries;
        std::size_t user_changes = 0;
    };
    std::optional<KnownChanges> _known_changes;
    // Per sync: the folder this sync backed files up into, and a message that replaces the
    // status text of the result (already localised).
    std::optional<fs::path> _sync_backup_dir;
    std::optional<std::string> _sync_message;

    // ---- runtime compatibility (git_manifest.cpp) ----------------------------------------
    std::pair<bool, std::string> _check_remote_manifest_compatible();
    std::pair<bool, std::string> _check_manifest_compatible(const git_oid& target_oid);
    std::optional<std::string> _get_manifest_path_from_commit(const git_oid& commit_oid);
    std::optional<std::string> _get_file_at_commit(const git_oid& commit_oid, const std::string& file_path);
    // The running program's module manifest (MODULE_MANIFEST_FILE_NAME in the package
    // directory); nullopt in a development run, which is not packaged.
    static std::optional<fs::path> _local_manifest_path();

    // ---- recovery from an interrupted run (git_recovery.cpp) ------------------------------
    // A run of this program that was killed mid-operation leaves libgit2's lock files behind
    // (index.lock, HEAD.lock, ref locks), and every later checkout or reset would fail on
    // them. Each sync marks the git directory with its process id while it runs; a mark
    // whose process is gone proves the locks beside it stale, and they are removed.
    // Lock files without such a mark belong to someone else and are left alone.
    void _recover_interrupted_operation();
    // Marks the current git directory as being worked on by this process (no-op without one).
    // `created_git_dir`: this operation created the git directory (a first installation); when
    // it dies before any local branch exists, the next run removes that directory again.
    void _mark_operation_running(bool created_git_dir = false);
    void _clear_operation_marks();
    // The git directory that discovery finds from repo_dir, without a trailing "/".
    std::optional<fs::path> _discover_git_dir() const;
    // Fails with LocalGitMetadataError when HEAD or the index cannot be read for damage (an
    // unborn HEAD and a missing index are no damage); other failures pass on.
    static void _check_local_metadata(git_repository* repo);
    // What a rebuild sets aside: the entry ".git" of repo_dir itself, whether it is the git
    // directory, a "gitdir:" file or a link, so that nothing outside the work directory is
    // renamed. Nullopt (logged) when repo_dir has no such entry.
    std::optional<fs::path> _git_entry_to_set_aside() const;
    // Renames the entry to a sibling "<name>.corrupted.<timestamp>", made unique with a
    // random suffix when that name is taken; returns the new path.
    static fs::path _set_aside_git_entry(const fs::path& entry);

    // ---- history and version queries (git_log.cpp) -------------------------------------
    std::optional<std::string> get_current_branch();
    std::optional<std::string> get_head_commit_id(bool short_id = false);
    std::pair<bool, std::string> is_current_branch_latest();
    // A walk from HEAD's commit (owned by the caller), or null.
    GitRevwalkPtr _get_commit_walker(unsigned int sort_mode = GIT_SORT_TOPOLOGICAL);
    int fetch_total_commit();
    std::vector<GitLog> fetch_page_commit(int page_num, int page_size);
    std::optional<std::string> get_current_version();
    // (latest stable tag, latest beta tag); empty texts when not found
    std::pair<std::string, std::string> get_latest_tag();
    std::pair<bool, std::string> reset_to_commit(const std::string& commit_id);

    // Whether a rebuild of the local repository runs (guarded by the operation lock).
    bool _rebuilding_repository = false;

private:
    // Applies a remote update asked for while another operation ran; called with the lock
    // free. False when another operation holds the lock (it applies the update as it ends).
    bool _apply_wanted_remote_update();
    // The remote update itself (git_remotes.cpp); under the operation lock.
    void _update_remote_now();

    // ---- guarded by the operation lock (OperationLock is the only place that takes it) ----
    std::recursive_mutex _operation_mutex;
    int _operation_depth = 0;  // nesting of public operations on the holding thread
    GitRepositoryPtr _repo;
    std::vector<fs::path> _operation_marks;
    // Set by update_remote when it found the lock taken; the holder applies it when it ends.
    std::atomic<bool> _remote_update_wanted{false};
};

namespace detail {
// Proxy options of a network call other than a fetch (the reference listing): the proxy
// address without its credentials, which are handed over when the proxy asks, or no proxy
// at all. The returned holder keeps what the options point to; it must outlive the call.
std::shared_ptr<void> apply_proxy_options(git_proxy_options& opts, const std::optional<std::string>& proxy);
}  // namespace detail

// Base name and file name of the running program's module manifest, which the build writes
// into the package directory (the folder that holds `resources/`).
inline constexpr const char* MODULE_MANIFEST_BASE_NAME = "module_manifest";
inline constexpr const char* MODULE_MANIFEST_FILE_NAME = "module_manifest.txt";
// The mark of a running sync inside the git directory (its content: the process id).
inline constexpr const char* OPERATION_MARK_FILE_NAME = "korvane-sync.pid";
// The mark of a checkout or hard reset in progress inside the git directory: the process id,
// the target commit and the commits whose files the working tree may hold meanwhile.
inline constexpr const char* CHECKOUT_MARK_FILE_NAME = "korvane-checkout";
// The folder in the working tree that keeps the user's files a forced update would overwrite,
// one subfolder per update ("%Y%m%d_%H%M%S").
inline constexpr const char* LOCAL_BACKUP_DIR_NAME = ".korvane-backup";

}  // namespace korvane::envs
