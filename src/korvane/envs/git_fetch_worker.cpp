// The fetch worker thread and the temporary fetch directories.

#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_proxy_relay.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

namespace korvane::envs {

// ---------------------------------------------------------------------------
// abandon flag

void FetchAbandonFlag::set() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
}

bool FetchAbandonFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
}

void FetchAbandonFlag::finish_worker(const std::function<void()>& remove_directory) {
    std::lock_guard lock(mutex_);
    if (abandoned_ && remove_directory) remove_directory();
    ended_ = true;
    ended_cv_.notify_all();
}

void FetchAbandonFlag::release_by_caller(const std::function<void()>& remove_directory) {
    std::lock_guard lock(mutex_);
    if (ended_) {
        if (remove_directory) remove_directory();
    } else {
        abandoned_ = true;
    }
}

bool FetchAbandonFlag::worker_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool FetchAbandonFlag::wait_worker_end(double seconds) const {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return ended_; });
}

// ---------------------------------------------------------------------------
// temporary directories

namespace {

std::mutex g_cleanup_mutex;
std::set<std::string> g_cleaned_roots;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void clear_read_only(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_symlink(ignored)) continue;
        fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ignored);
        if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

// Removes the folder's entries side by side, each on its own thread, ignoring failures.
// A file system that discards freed blocks at once (ext4 mounted with "discard", common on
// virtual disks) makes every removed folder wait for the disk, a few milliseconds each; a
// dozen of them in a row took longer than the whole import. Side by side the waits
// overlap. Whatever is left, and every error, is for the ordinary removal that follows.
void remove_entries_side_by_side(const fs::path& dir) noexcept {
    try {
        std::vector<fs::path> entries;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            entries.push_back(it->path());
        }
        if (entries.size() < 2) return;
        std::vector<std::thread> threads;
        threads.reserve(entries.size());
        try {
            for (const auto& entry : entries) {
                threads.emplace_back([entry] {
                    try {
                        std::error_code ignored;
                        fs::remove_all(entry, ignored);
                    } catch (...) {
                    }
                });
            }
        } catch (...) {  // no thread to be had: the ordinary removal does it all
        }
        for (auto& thread : threads) thread.join();
    } catch (...) {
    }
}

}  // namespace

fs::path GitService::_fetch_temp_root() {
    return os_utils::get_path_under_work_dir({".install", "git_fetch_tmp"});
}

bool GitService::_is_process_running(long long pid) {
    if (pid <= 0) return true;
    return platform::is_process_alive(static_cast<platform::Pid>(pid));
}

void GitService::_remove_temp_repo(const fs::path& temp_repo_dir) {
    try {
        remove_entries_side_by_side(temp_repo_dir);
        std::error_code ec;
        fs::remove_all(temp_repo_dir, ec);
        if (ec && fs::exists(temp_repo_dir)) {
            clear_read_only(temp_repo_dir);
            ec.clear();
            fs::remove_all(temp_repo_dir, ec);
        }
        if (!ec || !fs::exists(temp_repo_dir)) return;
        if (platform::is_locked_error(ec)) {
            KR_LOG_INFO("Git fetch 临时仓库仍被占用，将在下次启动时清理: {}", log_safety::path_text(temp_repo_dir));
        } else {
            KR_LOG_WARNING("清理 Git fetch 临时仓库失败: {}\n{}", log_safety::path_text(temp_repo_dir), ec.message());
        }
    } catch (const std::exception& ex) {
        try {
            KR_LOG_WARNING("清理 Git fetch 临时仓库失败: {}\n{}", log_safety::path_text(temp_repo_dir),
                           log_utils::describe_exception(ex));
        } catch (...) {
        }
    } catch (...) {
    }
}

void GitService::_cleanup_stale_fetch_repositories(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) continue;
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (!starts_with(name, "fetch_")) continue;
        // "fetch_<pid>_<suffix>": split at the first two "_".
        const auto first = name.find('_');
        const auto second = name.find('_', first + 1);
        if (second != std::string::npos) {
            const std::string pid_text = name.substr(first + 1, second - first - 1);
            const bool digits = !pid_text.empty() && pid_text.size() <= 18 &&
                                pid_text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && _is_process_running(std::stoll(pid_text))) continue;
        }
        stale.push_back(it->path());
    }
    for (const auto& dir : stale) _remove_temp_repo(dir);
}

void GitService::_cleanup_stale_fetch_repositories_once(const fs::path& root) {
    const std::string key = detail::canonical_text(root);
    std::lock_guard lock(g_cleanup_mutex);
    if (g_cleaned_roots.count(key)) return;
    _cleanup_stale_fetch_repositories(platform::path_from_utf8(key));
    g_cleaned_roots.insert(key);
}

// ---------------------------------------------------------------------------
// worker helpers

void GitService::_send_fetch_worker_message(const std::function<void(const nlohmann::json&)>& sink,
                                            const nlohmann::json& message) {
    if (sink) sink(message);
}

bool GitService::_configure_alternate_objects(git_repository* temp_repo,
                                              const std::optional<std::string>& source_objects_dir) {
    if (!source_objects_dir) return false;
    const fs::path source = platform::path_from_utf8(*source_objects_dir);
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return false;
    const fs::path info_dir = _get_git_dir(temp_repo) / "objects" / "info";
    fs::create_directories(info_dir);
    std::ofstream out(info_dir / "alternates", std::ios::binary | std::ios::trunc);
    const std::string line = detail::canonical_text(source) + "\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.close();
    if (!out) throw fs::filesystem_error("写入 alternates 文件失败", info_dir / "alternates",
                                         std::make_error_code(std::errc::io_error));
    return true;
}

namespace {

GitRepositoryPtr open_repository(const fs::path& dir) {
    git_repository* raw = nullptr;
    git_check(git_repository_open(&raw, platform::path_to_utf8(dir).c_str()));
    return GitRepositoryPtr(raw);
}

}  // namespace

GitRepositoryPtr GitService::_restore_temp_fetch_state(GitRepositoryPtr temp_repo, const fs::path& temp_repo_dir,
                                                       const ShallowSnapshot& snapshot,
                                                       const std::set<std::string>& ref_names) {
    temp_repo.reset();
    _write_shallow_snapshot(temp_repo_dir / "shallow", snapshot);
    GitRepositoryPtr reopened = open_repository(temp_repo_dir);
    for (const auto& name : ref_names) detail::delete_reference_if_exists(reopened.get(), name);
    return reopened;
}

namespace {

// One fetch from the temporary repository's "origin"; returns libgit2's result and leaves
// its error text on this thread.
int fetch_into(git_repository* repo, const std::vector<std::string>& refspecs, int depth,
               const std::optional<std::string>& proxy, FetchProgressRemoteCallbacks& adapter) {
    git_remote* raw = nullptr;
    if (int rc = git_remote_lookup(&raw, repo, "origin"); rc < 0) return rc;
    detail::RemotePtr remote(raw);
    // FETCH_HEAD lists every reference the server advertised for the refspecs, changed or not.
    return GitService::_temporary_fetch_timeout(
        [&] { return detail::remote_fetch(remote.get(), refspecs, adapter, depth, /*update_fetchhead=*/true, proxy); });
}

// The failure of a fetch: the adapter's budget failure first, then libgit2's error.
[[noreturn]] void raise_fetch_failure(int rc, const FetchProgressRemoteCallbacks& adapter) {
    adapter.raise_if_budget_exceeded();
    git_check(rc);
    throw GitError(rc, GIT_ERROR_NONE, "fetch failed");
}

// A refspec whose source the server does not advertise fetches nothing and still succeeds,
// and a reference that already exists in the temporary repository (the negotiation base
// has the target's name when the local branch exists) proves nothing: every wanted
// reference must be one the server advertised, as FETCH_HEAD records them.
void require_fetched_refs(git_repository* repo, const std::vector<std::string>& refs) {
    std::set<std::string> fetched;
    const int rc = git_repository_fetchhead_foreach(
        repo,
        [](const char* ref_name, const char*, const git_oid*, unsigned int, void* payload) {
            if (ref_name) static_cast<std::set<std::string>*>(payload)->insert(ref_name);
            return 0;
        },
        &fetched);
    if (rc < 0 && rc != GIT_ENOTFOUND) git_check(rc);
    for (const auto& name : refs) {
        if (!fetched.count(name) || !detail::reference_target(repo, name)) {
            throw GitError(GIT_ENOTFOUND, GIT_ERROR_REFERENCE, fmt::format("远程仓库不存在引用 {}", name));
        }
    }
}

// Runs one fetch and turns every failure into a GitError (budget failure first).
std::optional<GitError> fetch_checked(git_repository* repo, const std::vector<std::string>& refspecs,
                                      const std::vector<std::string>& expected_refs, int depth,
                                      const std::optional<std::string>& proxy, FetchProgressRemoteCallbacks& adapter) {
    // a FETCH_HEAD of an earlier fetch in this repository must not vouch for this one
    std::error_code ignored;
    fs::remove(GitService::_get_git_dir(repo) / "FETCH_HEAD", ignored);
    const int rc = fetch_into(repo, refspecs, depth, proxy, adapter);
    std::optional<GitError> failure;
    try {
        if (rc < 0) raise_fetch_failure(rc, adapter);
        require_fetched_refs(repo, expected_refs);
    } catch (const GitError& ex) {
        failure = ex;
    }
    adapter.flush_sideband_progress();
    return failure;
}

bool is_object_not_found(const GitError& error) {
    return error.code() == GIT_ENOTFOUND && std::string(error.what()).find("object not found") != std::string::npos;
}

}  // namespace

void GitService::_fetch_remote_worker(FetchWorkerInputs in) {
    const fs::path temp_dir = platform::path_from_utf8(in.temp_repo_dir);
    GitRepositoryPtr temp;
    auto send = [&](const nlohmann::json& message) { _send_fetch_worker_message(in.message_sink, message); };
    try {
        _ensure_config_search_path();
        {
            git_repository* raw = nullptr;
            git_check(git_repository_init(&raw, in.temp_repo_dir.c_str(), 1));
            temp.reset(raw);
        }
        const std::string target_ref = in.fetch_ref ? *in.fetch_ref : "refs/heads/" + in.branch_name;
        const std::string target_refspec = "+" + target_ref + ":" + target_ref;

        const bool alternates_ready = _configure_alternate_objects(temp.get(), in.source_objects_dir);
        bool shallow_authoritative = !in.shallow_snapshot || in.shallow_snapshot->empty();
        ShallowSnapshot inherited;
        if (in.shallow_snapshot && !in.shallow_snapshot->empty()) {
            _parse_shallow_snapshot(in.shallow_snapshot);
            if (alternates_ready) {
                _write_shallow_snapshot(temp_dir / "shallow", in.shallow_snapshot);
                inherited = in.shallow_snapshot;
                shallow_authoritative = true;
            }
        }

        int depth = in.depth;
        bool primary_increment = false;
        if (depth == 0 && !alternates_ready) {
            depth = 1;
            KR_LOG_WARNING("正式仓库对象目录不可用，降级为 shallow fetch");
        } else if (depth == 0 && in.base_ref && in.base_oid) {
            try {
                detail::set_reference(temp.get(), *in.base_ref, detail::oid_from_hex(*in.base_oid),
                                      "korvane: fetch base");
                primary_increment = in.fetch_primary_branch;
            } catch (const std::exception& ex) {
                depth = 1;
                try {
                    detail::delete_reference_if_exists(temp.get(), *in.base_ref);
                } catch (...) {
                }
                KR_LOG_WARNING("增量基线不可用，降级为 shallow fetch\n{}", log_utils::describe_exception(ex));
            }
        }

        if (alternates_ready || inherited || in.base_ref) {
            temp.reset();
            temp = open_repository(temp_dir);
        }

        std::vector<std::string> refspecs{target_refspec};
        if (primary_increment) refspecs.insert(refspecs.begin(), "+" + *in.base_ref + ":" + *in.base_ref);

        {
            // Without a fetch refspec of its own: libgit2 would also copy every fetched branch
            // to refs/remotes/origin, which nothing reads and the directory removal pays for.
            git_remote_create_options create_opts;
            git_check(git_remote_create_options_init(&create_opts, GIT_REMOTE_CREATE_OPTIONS_VERSION));
            create_opts.repository = temp.get();
            create_opts.name = "origin";
            create_opts.flags = GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
            git_remote* raw = nullptr;
            git_check(git_remote_create_with_opts(&raw, in.remote_url.c_str(), &create_opts));
            git_remote_free(raw);
            detail::set_config_string(temp.get(), "remote.origin.tagopt", "--no-tags");
        }

        auto sink_progress = [&](double fraction, const std::string& message) {
            send({{"type", "progress"}, {"progress", fraction}, {"message", message}});
        };
        const char* proxy_used = in.proxy ? "True" : "False";
        // libgit2 cannot answer a proxy that wants a password: it talks to a loopback relay
        // that adds the credentials, stopped before the result goes out.
        std::optional<GitProxyRelay> relay;
        std::optional<std::string> proxy = in.proxy;
        if (GitProxyRelay::wanted(in.proxy)) {
            relay.emplace(*in.proxy, in.remote_url,
                          std::chrono::milliseconds(static_cast<long long>(REMOTE_FETCH_IDLE_TIMEOUT * 1000)),
                          [abandoned = in.abandoned] { return abandoned && abandoned->is_set(); });
            proxy = relay->url();
        }
        // what the relay met explains a failed fetch better than libgit2's reading of it
        const auto explained = [&relay](std::optional<GitError> failure) {
            if (failure && relay) {
                if (auto cause = relay->failure()) {
                    return std::optional<GitError>(GitError(failure->code(), GIT_ERROR_NET, *cause));
                }
            }
            return failure;
        };
        // Through a proxy, libgit2 1.8 refuses a certificate it cannot verify, then closes the
        // proxy socket before the TLS stream: the error it leaves is the close's, and with its
        // own socket stream the close blocked (polling fd -1). The refusal goes out as the
        // result at once (the first result stands), so the attempt fails now and says why.
        const auto report_refused_certificate = [&](const std::string& host) {
            send({{"type", "result"},
                  {"success", false},
                  {"error", fmt::format("GitError: 服务器证书校验失败，已拒绝连接: {}", log_safety::outside_text(host))}});
        };
        {
            FetchProgressRemoteCallbacks adapter(sink_progress, in.adapter_timeout);
            if (proxy) adapter.on_certificate_refused = report_refused_certificate;
            KR_LOG_INFO("worker 开始 Git fetch: branch={}, depth={}, proxy={}", in.branch_name, depth, proxy_used);
            std::vector<std::string> expected{target_ref};
            if (primary_increment) expected.push_back(*in.base_ref);
            std::optional<GitError> failure =
                explained(fetch_checked(temp.get(), refspecs, expected, depth, proxy, adapter));
            KR_LOG_INFO("worker Git fetch 已返回: branch={}, depth={}", in.branch_name, depth);
            if (failure) {
                const bool fallback = primary_increment || (is_object_not_found(*failure) && depth == 0);
                if (!fallback) throw *failure;
                if (primary_increment) {
                    KR_LOG_WARNING("基于项目主分支的增量 fetch 失败，降级为 shallow fetch\n{}",
                                   describe_failure(*failure));
                }
                std::set<std::string> refs{target_ref};
                if (in.base_ref) refs.insert(*in.base_ref);
                temp = _restore_temp_fetch_state(std::move(temp), temp_dir, inherited, refs);
                primary_increment = false;
                FetchProgressRemoteCallbacks retry_adapter(sink_progress, in.adapter_timeout);
                if (proxy) retry_adapter.on_certificate_refused = report_refused_certificate;
                std::optional<GitError> retry_failure =
                    explained(fetch_checked(temp.get(), {target_refspec}, {target_ref}, 1, proxy, retry_adapter));
                if (retry_failure) throw *retry_failure;
                depth = 1;
            }
            if (inherited) {
                // libgit2 1.8 rewrites the shallow file after every fetch with only the
                // boundaries that fetch produced (none without a depth). Every inherited
                // boundary still holds: its parents are still missing. Losing one would make
                // the import declare this file complete and leave an undeclared gap behind.
                _write_shallow_snapshot(temp_dir / "shallow",
                                        _merge_shallow_snapshots(*inherited,
                                                                 _read_shallow_snapshot(temp_dir / "shallow")));
            }
        }

        if (relay) relay->stop();

        nlohmann::json result{{"type", "result"},
                              {"success", true},
                              {"depth", depth},
                              {"shallow_authoritative", shallow_authoritative}};
        if (primary_increment) result["primary_branch_incremental"] = true;
        send(result);
    } catch (const std::exception& ex) {
        send({{"type", "result"}, {"success", false}, {"error", describe_failure(ex)}});
    } catch (...) {
        send({{"type", "result"}, {"success", false}, {"error", "UnknownError: 未知错误"}});
    }
    temp.reset();
    if (in.abandoned) {
        in.abandoned->finish_worker([&] { _remove_temp_repo(temp_dir); });
    }
}

}  // namespace korvane::envs
