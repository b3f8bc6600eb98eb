// Read-mostly queries: current branch, freshness, commit history pages, current version,
// newest release tags, and the rollback to a chosen commit.

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "korvane/base/config/config_item.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_proxy_relay.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/release_version.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

namespace {

std::string format_commit_time(git_time_t seconds) {
    const std::tm tm = platform::local_time(static_cast<std::time_t>(seconds));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

GitLog make_log(const git_commit* commit) {
    GitLog log;
    log.commit_id = oid_to_hex(*git_commit_id(commit)).substr(0, 7);
    const git_signature* author = git_commit_author(commit);
    if (author && author->name) log.author = author->name;
    log.commit_time = format_commit_time(git_commit_time(commit));
    // The summary is the first paragraph joined into one line; the first line is wanted.
    const char* message = git_commit_message(commit);
    if (message) {
        std::string text = message;
        const auto end = text.find('\n');
        if (end != std::string::npos) text.resize(end);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        log.commit_message = text;
    }
    return log;
}

}  // namespace

std::optional<std::string> GitService::get_current_branch() {
    const OperationLock operation(*this);
    KR_LOG_INFO("{}", gt("检测当前代码分支"));
    try {
        git_repository* repo = _open_repo();
        git_reference* raw = nullptr;
        git_check(git_repository_head(&raw, repo));
        detail::ReferencePtr head(raw);
        return std::string(git_reference_shorthand(head.get()));
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取当前分支失败");
        return std::nullopt;
    }
}

std::optional<std::string> GitService::get_head_commit_id(bool short_id) {
    const OperationLock operation(*this);
    try {
        git_repository* repo = _open_repo();
        git_oid head;
        if (git_reference_name_to_id(&head, repo, "HEAD") < 0) return std::nullopt;
        const std::string hex = oid_to_hex(head);
        return short_id ? hex.substr(0, 8) : hex;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::pair<bool, std::string> GitService::is_current_branch_latest() {
    const OperationLock operation(*this);
    try {
        KR_LOG_INFO("{}", gt("检测当前代码是否最新"));
        auto [status, message] = _fetch_remote(nullptr, 0.0, 1.0);
        if (status != GitSyncStatus::SUCCESS) return {false, message};
        auto [local, remote, lookup_message] = _get_local_and_remote_oid();
        if (!local || !remote) {
            KR_LOG_ERROR("{}", lookup_message);
            return {false, lookup_message};
        }
        if (*local == *remote) return {true, {}};
        return {false, gt("与远程分支不一致")};
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "检测当前代码是否最新失败");
        return {false, gt("检测当前代码是否最新失败")};
    }
}

GitRevwalkPtr GitService::_get_commit_walker(unsigned int sort_mode) {
    try {
        git_repository* repo = _open_repo();
        git_oid head;
        git_check(git_reference_name_to_id(&head, repo, "HEAD"));
        git_revwalk* raw = nullptr;
        git_check(git_revwalk_new(&raw, repo));
        GitRevwalkPtr walk(raw);
        git_check(git_revwalk_sorting(walk.get(), sort_mode));
        git_check(git_revwalk_push(walk.get(), &head));
        return walk;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取commit遍历器失败");
        return nullptr;
    }
}

int GitService::fetch_total_commit() {
    const OperationLock operation(*this);
    KR_LOG_INFO("{}", gt("获取commit总数"));
    try {
        GitRevwalkPtr walk = _get_commit_walker();
        if (!walk) return 0;
        int total = 0;
        git_oid id;
        for (;;) {
            const int rc = git_revwalk_next(&id, walk.get());
            if (rc == GIT_ITEROVER) break;
            git_check(rc);
            ++total;
        }
        return total;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取commit总数失败");
        return 0;
    }
}

std::vector<GitLog> GitService::fetch_page_commit(int page_num, int page_size) {
    const OperationLock operation(*this);
    KR_LOG_INFO("{} 第{}页", gt("获取commit"), page_num + 1);
    std::vector<GitLog> page;
    if (page_num < 0 || page_size <= 0) return page;
    try {
        GitRevwalkPtr walk = _get_commit_walker();
        if (!walk) return page;
        git_repository* repo = _open_repo();
        const long long skip = static_cast<long long>(page_num) * page_size;
        long long index = 0;
        git_oid id;
        while (static_cast<int>(page.size()) < page_size) {
            const int rc = git_revwalk_next(&id, walk.get());
            if (rc == GIT_ITEROVER) break;
            git_check(rc);
            if (index++ < skip) continue;
            git_commit* raw = nullptr;
            git_check(git_commit_lookup(&raw, repo, &id), true);
            detail::CommitPtr commit(raw);
            page.push_back(make_log(commit.get()));
        }
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取commit失败");
        page.clear();
    }
    return page;
}

std::optional<std::string> GitService::get_current_version() {
    const OperationLock operation(*this);
    const auto page = fetch_page_commit(0, 1);
    if (page.empty()) return std::nullopt;
    return page.front().commit_id;
}

std::pair<std::string, std::string> GitService::get_latest_tag() {
    const OperationLock operation(*this);
    try {
        if (!check_repo_exists()) return {};
        std::optional<std::vector<std::string>> listing;
        {
            bool restored = false;
            {
                struct Restore {
                    GitService& service;
                    bool& restored;
                    ~Restore() { restored = service._restore_origin(); }
                } restore{*this, restored};
                for (const auto& [item, url] : _get_repository_candidates()) {
                    const std::string repository_name = _get_repository_item(*item).ui_text();
                    // libgit2 reports a refused certificate, then its text is replaced by
                    // whatever closing the stream met; this keeps the reason
                    std::optional<std::string> refused_host;
                    try {
                        // declared first, so that it still holds when the remote is freed: a
                        // server that hung up must fail the query, not raise SIGPIPE
                        platform::BrokenPipeGuard broken_pipe;
                        GitRemotePtr remote = _ensure_remote(url);
                        FetchProgressRemoteCallbacks adapter = _create_fetch_callbacks(nullptr, 0.0, 1.0);
                        adapter.on_certificate_refused = [&refused_host](const std::string& host) {
                            refused_host = host;
                        };
                        git_remote_callbacks callbacks = adapter.callbacks();
                        auto proxy = _get_proxy_address();
                        // a proxy that wants a login is reached through the relay, as for a fetch
                        std::optional<GitProxyRelay> relay;
                        if (GitProxyRelay::wanted(proxy)) {
                            relay.emplace(*proxy, url,
                                          std::chrono::milliseconds(
                                              static_cast<long long>(REMOTE_FETCH_IDLE_TIMEOUT * 1000)));
                            proxy = relay->url();
                        }
                        git_proxy_options proxy_opts;
                        git_check(git_proxy_options_init(&proxy_opts, GIT_PROXY_OPTIONS_VERSION));
                        const auto proxy_holder = detail::apply_proxy_options(proxy_opts, proxy);
                        std::vector<std::string> names = _temporary_fetch_timeout([&] {
                            const int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, &callbacks,
                                                              &proxy_opts, nullptr);
                            if (rc < 0) {
                                adapter.raise_if_budget_exceeded();
                                git_check(rc);
                            }
                            const git_remote_head** heads = nullptr;
                            size_t count = 0;
                            const int list_rc = git_remote_ls(&heads, &count, remote.get());
                            std::vector<std::string> out;
                            if (list_rc == 0) {
                                for (size_t i = 0; i < count; ++i) out.emplace_back(heads[i]->name);
                            }
                            git_remote_disconnect(remote.get());
                            git_check(list_rc);
                            return out;
                        });
                        adapter.flush_sideband_progress();
                        listing = std::move(names);
                        KR_LOG_INFO("标签查询使用代码源: {}", repository_name);
                        break;
                    } catch (const std::exception& ex) {
                        KR_LOG_WARNING("代码源 {} 获取标签失败，尝试下一个代码源\n{}", repository_name,
                                       refused_host ? fmt::format("GitError: 服务器证书校验失败，已拒绝连接: {}",
                                                                  log_safety::outside_text(*refused_host))
                                                    : log_utils::describe_exception(ex));
                    }
                }
            }
            if (!listing || !restored) {
                KR_LOG_ERROR("获取最新标签失败");
                return {};
            }
        }

        std::vector<std::pair<ReleaseVersion, std::string>> tags;
        for (const auto& name : *listing) {
            static constexpr std::string_view prefix = "refs/tags/";
            if (name.rfind(prefix, 0) != 0) continue;
            std::string tag = name.substr(prefix.size());
            if (auto version = ReleaseVersion::parse(tag)) tags.emplace_back(std::move(*version), std::move(tag));
        }
        std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::string stable;
        std::string beta;
        for (const auto& [version, tag] : tags) {
            if (version.is_prerelease()) {
                if (beta.empty()) beta = tag;
                continue;
            }
            stable = tag;
            break;
        }
        return {stable, beta};
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "获取最新标签失败");
        return {};
    }
}

std::pair<bool, std::string> GitService::reset_to_commit(const std::string& commit_id) {
    const OperationLock operation(*this);
    try {
        _recover_interrupted_operation();
        _mark_operation_running();
        struct MarkClearer {
            GitService& service;
            ~MarkClearer() { service._clear_operation_marks(); }
        } clearer{*this};

        git_oid target;
        try {
            git_repository* repo = _open_repo();
            git_object* raw = nullptr;
            git_check(git_revparse_single(&raw, repo, commit_id.c_str()));
            detail::ObjectPtr object(raw);
            target = *git_object_id(object.get());
        } catch (const std::exception& ex) {
            KR_LOG_EXCEPTION(ex, fmt::format("解析提交ID失败: {}", log_safety::outside_text(commit_id)));
            return {false, gt("解析提交ID失败")};
        }
        auto [compatible, message] = _check_manifest_compatible(target);
        if (!compatible) return {false, message};
        if (!_reset_hard(target)) return {false, gt("回滚失败")};
        return {true, {}};
    } catch (const std::exception& ex) {
        // An unexpected failure of the compatibility check: nothing was reset.
        KR_LOG_EXCEPTION(ex, "回滚失败");
        return {false, gt("回滚失败")};
    }
}

}  // namespace korvane::envs
