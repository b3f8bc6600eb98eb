// The working copy's remote, the candidate code sources and the proxy address.

#include <algorithm>

#include <fmt/format.h>

#include "korvane/base/config/config_item.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/repo_config.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

// Trailing slashes are dropped from the prefix so that exactly one separates it from the full
// address: prefix P// and address U give P/U.
std::string apply_gh_proxy_prefix(const std::string& gh_proxy_url, const std::string& url) {
    std::string base = gh_proxy_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A proxy value of slashes only (or none) leaves nothing to prefix with.
    if (base.empty()) return url;
    return base + "/" + url;
}

std::string GitService::_branch_name() const {
    return env_config.git_branch();
}

std::string GitService::_remote_name() const {
    return env_config.git_remote();
}

std::string GitService::_primary_branch_name() const {
    return repo_config.primary_branch();
}

const RepositoryItem* GitService::_find_repository(const std::string& value) const {
    return repo_config.find_repository(value);
}

config::ConfigItem GitService::_get_repository_item(const RepositoryItem& item) const {
    return item.config_item();
}

// The prefix needs three consents at once: the caller's flag, the entry's own use_proxy and the
// setting in env_config. Lacking one, the configured address comes back untouched, which is how
// _restore_origin gets the plain form.
std::string GitService::_get_repository_url(const RepositoryItem& item, bool use_gh_proxy) const {
    if (use_gh_proxy && item.use_proxy && env_config.is_gh_proxy()) {
        return apply_gh_proxy_prefix(env_config.gh_proxy_url(), item.url);
    }
    return item.url;
}

// Builds the sources in order of preference: the chosen entry, or failing that the last used one,
// then the configured list. With A, B, C configured and B chosen, the result is B, A, C. Entries
// whose address is empty are left out. The pointers are borrowed from repo_config, not owned by
// the result.
std::vector<std::pair<const RepositoryItem*, std::string>> GitService::_get_repository_candidates() {
    const std::string choice = env_config.repository_url();
    const RepositoryItem* preferred = _find_repository(choice);
    // A stored choice that matches no entry is written back as automatic, so this getter can
    // change the settings.
    if (!preferred && choice != AUTO_REPOSITORY_VALUE) env_config.set_repository_url(AUTO_REPOSITORY_VALUE);
    if (!preferred) preferred = _find_repository(env_config.last_repository_url());

    std::vector<const RepositoryItem*> order;
    order.push_back(preferred);
    for (const auto& item : repo_config.repositories()) order.push_back(&item);

    std::vector<std::pair<const RepositoryItem*, std::string>> candidates;
    for (const RepositoryItem* item : order) {
        if (!item) continue;
        // The preferred entry turns up again in the configured list; comparing pointers keeps its
        // earlier place.
        const bool taken = std::any_of(candidates.begin(), candidates.end(),
                                       [item](const auto& c) { return c.first == item; });
        if (taken) continue;
        std::string url = _get_repository_url(*item);
        if (!url.empty()) candidates.emplace_back(item, std::move(url));
    }
    return candidates;
}

std::string GitService::_get_git_repository() {
    const auto candidates = _get_repository_candidates();
    if (candidates.empty()) throw std::runtime_error("未能获取有效的远程仓库地址");
    return candidates.front().second;
}

// No value means a direct connection: the personal proxy is off, or its setting holds nothing but
// whitespace. Otherwise the text is trimmed, and one that starts with none of the three schemes is
// taken as an HTTP proxy, as with a plain host:80.
std::optional<std::string> GitService::_get_proxy_address() const {
    if (!env_config.is_personal_proxy()) return std::nullopt;
    std::string value = env_config.personal_proxy();
    const auto first = value.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = value.find_last_not_of(" \t\r\n\f\v");
    value = value.substr(first, last - first + 1);
    for (const char* scheme : {"http://", "https://", "socks5://"}) {
        if (value.rfind(scheme, 0) == 0) return value;
    }
    return "http://" + value;
}

// Makes the named remote point at the wanted address and returns it, creating it when absent.
// Without an argument the first candidate's address is used. Failures leave as exceptions, which
// _restore_origin and _update_remote_now turn into log entries.
GitRemotePtr GitService::_ensure_remote(const std::optional<std::string>& remote_url) {
    const std::string url = remote_url ? *remote_url : _get_git_repository();
    if (url.empty()) throw std::runtime_error("未能获取有效的远程仓库地址");
    git_repository* repo = _open_repo();
    const std::string remote_name = _remote_name();

    git_remote* raw = nullptr;
    const int rc = git_remote_lookup(&raw, repo, remote_name.c_str());
    if (rc == 0) {
        GitRemotePtr remote(raw);
        const char* current = git_remote_url(remote.get());
        const std::string old_url = current ? current : "";
        if (old_url == url) return remote;
        KR_LOG_INFO("更新远程仓库地址: {} -> {}", log_safety::outside_text(old_url), log_safety::outside_text(url));
        git_check(git_remote_set_url(repo, remote_name.c_str(), url.c_str()));
        // git_remote_set_url changes the configuration, not a remote object already loaded, so the
        // old one is released and looked up afresh.
        remote.reset();
        git_check(git_remote_lookup(&raw, repo, remote_name.c_str()));
        return GitRemotePtr(raw);
    }
    if (rc != GIT_ENOTFOUND) git_check(rc);
    KR_LOG_INFO("创建远程仓库: {} -> {}", log_safety::outside_text(remote_name), log_safety::outside_text(url));
    git_check(git_remote_create(&raw, repo, remote_name.c_str(), url.c_str()));
    return GitRemotePtr(raw);
}

bool GitService::_restore_origin() {
    try {
        const std::string primary_url = _get_repository_url(repo_config.primary_repository(), false);
        if (primary_url.empty()) return false;
        _ensure_remote(primary_url);
        return true;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "恢复主仓库远程地址失败");
        return false;
    }
}

void GitService::_update_remote_now() {
    try {
        // Without a working copy _ensure_remote would throw from _open_repo; leaving early keeps
        // that ordinary state out of the log.
        if (!check_repo_exists()) return;
        _ensure_remote();
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "更新远程仓库地址失败");
    }
}

// Maps a stage's own progress onto the overall range: from 0.2 to 0.6, a p of 0.5 reports 0.4. The
// lambda holds copies, so it does not depend on this call's arguments staying alive.
FetchProgressRemoteCallbacks GitService::_create_fetch_callbacks(const GitProgressCallback& progress_callback,
                                                                 double stage_start, double stage_end) {
    return FetchProgressRemoteCallbacks(
        [progress_callback, stage_start, stage_end](double p, const std::string& message) {
            if (progress_callback) progress_callback(stage_start + (stage_end - stage_start) * p, message);
        },
        REMOTE_FETCH_TIMEOUT);
}

}  // namespace korvane::envs
