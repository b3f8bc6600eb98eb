// Code synchronisation: the clone and update flows, the fetch over all candidate sources,
// and the rebuild of a damaged local repository.

#include <algorithm>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "korvane/base/config/config_item.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_internal.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

// Brings the working copy to the configured branch and turns the outcome into a status with user
// text. fetch_latest_code is the entry: under the operation lock it recovers from a killed run,
// marks the current one and picks the clone or the update flow. Both flows fetch first and touch
// the branch and the files later, so a refusal in between needs no undoing of a checkout.
// _fetch_remote tries the sources in turn and, on damaged metadata, hands over to
// _rebuild_repository, which sets the old git entry aside and runs the clone flow again. The flag
// _rebuilding_repository ends that circle after one round.
const char* git_sync_status_value(GitSyncStatus status) {
    switch (status) {
        case GitSyncStatus::SUCCESS: return "更新完成";
        case GitSyncStatus::UP_TO_DATE: return "当前已是最新版本";
        case GitSyncStatus::RUNTIME_INCOMPATIBLE: return "新版本需要更新启动器才能使用";
        case GitSyncStatus::BUILTIN_TAG_UNAVAILABLE: return "暂时无法获取当前版本所需文件";
        case GitSyncStatus::REMOTE_UNAVAILABLE: return "暂时无法获取更新";
        case GitSyncStatus::LOCAL_CHANGES: return "检测到程序文件有改动，未自动更新";
        case GitSyncStatus::LOCAL_UPDATE_FAILED: return "更新没有完成";
        case GitSyncStatus::FAILED: return "更新失败";
    }
    return "更新失败";
}

const char* git_sync_status_name(GitSyncStatus status) {
    switch (status) {
        case GitSyncStatus::SUCCESS: return "SUCCESS";
        case GitSyncStatus::UP_TO_DATE: return "UP_TO_DATE";
        case GitSyncStatus::RUNTIME_INCOMPATIBLE: return "RUNTIME_INCOMPATIBLE";
        case GitSyncStatus::BUILTIN_TAG_UNAVAILABLE: return "BUILTIN_TAG_UNAVAILABLE";
        case GitSyncStatus::REMOTE_UNAVAILABLE: return "REMOTE_UNAVAILABLE";
        case GitSyncStatus::LOCAL_CHANGES: return "LOCAL_CHANGES";
        case GitSyncStatus::LOCAL_UPDATE_FAILED: return "LOCAL_UPDATE_FAILED";
        case GitSyncStatus::FAILED: return "FAILED";
    }
    // Reached when the value lies outside the enumerators, for example after a cast from an
    // integer; it then reads as a failure.
    return "FAILED";
}

namespace {

// Borders of the progress stages, as fractions of the whole flow. The clone flow fetches between
// 1/3 and 1/2, the update flow between 1/6 and 1/3, because cloning has the extra step of creating
// the repository.
constexpr double ONE_SIXTH = 1.0 / 6.0;
constexpr double ONE_THIRD = 1.0 / 3.0;
constexpr double ONE_HALF = 1.0 / 2.0;
constexpr double TWO_THIRDS = 2.0 / 3.0;
constexpr double FIVE_SIXTHS = 5.0 / 6.0;

void report(const GitProgressCallback& progress, double fraction, const std::string& message) {
    if (progress) progress(fraction, message);
}

// UP_TO_DATE counts as success, since a sync that finds nothing to move has still reached its
// goal.
bool is_sync_success(GitSyncStatus status) {
    return status == GitSyncStatus::SUCCESS || status == GitSyncStatus::UP_TO_DATE;
}

std::string error_kind_name(const std::exception& ex) {
    if (dynamic_cast<const GitError*>(&ex)) return "GitError";
    if (dynamic_cast<const LocalGitMetadataError*>(&ex)) return "LocalGitMetadataError";
    if (dynamic_cast<const ShallowSnapshotError*>(&ex)) return "ShallowSnapshotError";
    if (dynamic_cast<const GitFetchTimeoutError*>(&ex)) return "GitFetchTimeoutError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&ex)) return "FileSystemError";
    return "RuntimeError";
}

// Number of UTF-8 code points; the cut below never splits a character.
std::size_t utf8_length(const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters.
    // "更新" has 6 bytes, 2 of them leading bytes, so the result is 2.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(),
                                                  [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

std::string utf8_prefix(const std::string& text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls on the leading byte of the first character too many: for "更新a" and 1
            // character that is index 3, which leaves "更". A text with no such character is
            // returned whole.
            if (seen == characters) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// Each placeholder replaced once, in the order given, by its value; a value put in is not
// searched by the placeholders before it, so the last may be outside text.
std::string replace_placeholders(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [placeholder, value] : values) {
        if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    }
    return text;
}

std::optional<std::vector<std::string>> remote_names(git_repository* repo) {
    git_strarray names{};
    // The names belong to libgit2's array, so they are copied into strings before the array is
    // disposed of.
    if (git_remote_list(&names, repo) < 0) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < names.count; ++i) out.emplace_back(names.strings[i]);
    git_strarray_dispose(&names);
    return out;
}

// Names of the "remote.<name>.url" entries of a configuration file; nullopt when unreadable.
std::optional<std::vector<std::string>> remote_names_from_config_file(const fs::path& config_file) {
    git_config* raw = nullptr;
    if (git_config_open_ondisk(&raw, platform::path_to_utf8(config_file).c_str()) < 0) return std::nullopt;
    detail::ConfigPtr config(raw);
    git_config_iterator* it = nullptr;
    if (git_config_iterator_glob_new(&it, config.get(), "^remote\\..*\\.url$") < 0) return std::nullopt;
    std::vector<std::string> out;
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, it) == 0) {
        std::string key = entry->name;  // remote.<name>.url
        // Strips "remote." (7 characters) in front and ".url" (4) behind: "remote.origin.url" has
        // 17 characters, so 6 remain from position 7, "origin". Dots inside a remote's name
        // survive this, which splitting at dots would not allow.
        out.push_back(key.substr(7, key.size() - 7 - 4));
    }
    git_config_iterator_free(it);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// entry

GitSyncResult GitService::fetch_latest_code(const GitProgressCallback& progress_callback,
                                            const std::optional<std::string>& initial_tag) {
    // The mutex is recursive, so is_initial_checkout_pending, which takes the lock again on this
    // thread below, does not block.
    const OperationLock operation(*this);
    GitSyncStatus status = GitSyncStatus::FAILED;
    // The steps hand backup folder, replacement text and known changes to this method through
    // members, so nothing from an earlier sync may remain when a new one starts.
    _known_changes.reset();
    _sync_backup_dir.reset();
    _sync_message.reset();
    try {
        // Recovery judges the marks a dead process left in the git directory, so it has to run
        // before this process puts its own mark there.
        _recover_interrupted_operation();
        _mark_operation_running();
        // The destructor clears the marks on a normal return as well as on an exception, before
        // the handlers below run. A mark left behind would look like an interrupted sync once this
        // process has ended.
        struct MarkClearer {
            GitService& service;
            ~MarkClearer() { service._clear_operation_marks(); }
        } clearer{*this};
        GitSyncResult result = is_initial_checkout_pending() ? _clone_repository(progress_callback, initial_tag)
                                                              : _fetch_and_checkout_latest_branch(progress_callback);
        // The flow's own message is dropped here; the text returned to the caller is built below
        // from the status or from _sync_message.
        status = result.first;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "更新代码时发生未处理异常");
        status = GitSyncStatus::FAILED;
    } catch (...) {
        KR_LOG_ERROR("更新代码时发生未处理异常");
        status = GitSyncStatus::FAILED;
    }
    // A replacement text is used for any status but FAILED. After an exception a step may already
    // have set one that no longer fits, so FAILED keeps its standard text.
    std::string message = status != GitSyncStatus::FAILED && _sync_message ? *_sync_message
                                                                            : gt(git_sync_status_value(status));
    if (_sync_backup_dir) {
        const std::string backup = platform::path_to_utf8(*_sync_backup_dir);
        KR_LOG_WARNING("被覆盖的本地文件已备份到: {}", backup);
        // The path goes in last: a folder name that happens to contain "{status}" is then left
        // alone. With SUCCESS and no replacement text, the result starts with "更新完成" and ends with
        // the backup folder.
        message = replace_placeholders(gt("{status}，被覆盖的本地文件已备份到 {path}"),
                                       {{"{status}", message}, {"{path}", backup}});
    }
    _known_changes.reset();
    _sync_backup_dir.reset();
    _sync_message.reset();
    return {status, message};
}

bool GitService::is_initial_checkout_pending() {
    const OperationLock operation(*this);
    if (!check_repo_exists()) return true;
    try {
        git_repository* repo = _open_repo();
        // A git directory without the configured local branch still counts as pending. This is the
        // state of a clone that ended between creating the repository and the checkout, and the
        // clone flow can run over it again.
        return !detail::reference_target(repo, "refs/heads/" + _branch_name()).has_value();
    } catch (const std::exception& ex) {
        // False is the careful answer: the update flow checks the working tree before it changes
        // files, while the clone flow goes straight to a forced sync.
        KR_LOG_WARNING("无法判断首次 checkout 是否完成，按已有仓库更新处理\n{}", log_utils::describe_exception(ex));
        return false;
    }
}

// ---------------------------------------------------------------------------
// clone

GitSyncResult GitService::_clone_repository(const GitProgressCallback& progress_callback,
                                            const std::optional<std::string>& initial_tag) {
    // A first installation that fails before it touches the working tree takes back the git
    // directory it created, so that the folder is left exactly as it was found.
    const fs::path own_git_dir = platform::path_from_utf8(repo_dir) / ".git";
    std::error_code ec;
    // Has to be taken before git_repository_init creates the directory; afterwards it could no
    // longer tell a first installation from a repository that was already there.
    const bool git_dir_existed = fs::exists(own_git_dir, ec);
    const auto discard_created_git_dir = [&] {
        if (git_dir_existed) return;
        // The cached handle goes first, because on Windows files that are still open keep a
        // directory from being removed.
        _drop_cached_repo();
        std::error_code ignored;
        fs::remove_all(own_git_dir, ignored);
        if (ignored) KR_LOG_WARNING("清理未完成的本地 Git 仓库失败: {}", log_safety::path_text(own_git_dir));
    };

    report(progress_callback, ONE_SIXTH, gt("初始化本地 Git 仓库"));
    try {
        _drop_cached_repo();
        git_repository* raw = nullptr;
        // On an existing repository libgit2 reinitialises it and keeps its contents, so repeating
        // an unfinished clone is possible. The handle is freed at once; later steps open the
        // repository through _open_repo.
        git_check(git_repository_init(&raw, repo_dir.c_str(), 0));
        git_repository_free(raw);
        // The mark is set again although fetch_latest_code has done so: without a git directory
        // that call had no effect, and a rebuild clears the marks before it comes here.
        _mark_operation_running(!git_dir_existed);
        _ensure_installer_excludes();
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "初始化本地 Git 仓库");
        return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("初始化本地 Git 仓库失败")};
    }

    report(progress_callback, ONE_THIRD, gt("拉取远程代码"));
    auto [fetch_status, fetch_message] = _fetch_remote(progress_callback, ONE_THIRD, ONE_HALF, initial_tag);
    if (fetch_status != GitSyncStatus::SUCCESS) {
        // A rebuild inside the fetch has replaced the git directory; it is not ours to remove.
        if (fetch_status != GitSyncStatus::LOCAL_UPDATE_FAILED) discard_created_git_dir();
        // REMOTE_UNAVAILABLE means that no source delivered. When a tag was asked for, the user is
        // told that the files of the current version are missing, without the errors of the single
        // sources; other failures pass through unchanged.
        if (initial_tag && fetch_status == GitSyncStatus::REMOTE_UNAVAILABLE) {
            return {GitSyncStatus::BUILTIN_TAG_UNAVAILABLE, gt("暂时无法获取当前版本所需文件")};
        }
        return {fetch_status, fetch_message};
    }

    // The check is for the branch tip, so a first checkout of a given tag goes without it. It
    // stands before the checkout so that a refusal can still take back the new git directory with
    // no files changed.
    if (!initial_tag) {
        report(progress_callback, ONE_HALF, gt("检查运行环境兼容性"));
        auto [compatible, message] = _check_remote_manifest_compatible();
        if (!compatible) {
            discard_created_git_dir();
            return {GitSyncStatus::RUNTIME_INCOMPATIBLE, message};
        }
    }

    report(progress_callback, TWO_THIRDS, gt("切换到目标分支"));
    auto [checkout_status, switched, checkout_message] = _checkout_branch();
    (void)switched;
    if (checkout_status != GitSyncStatus::SUCCESS) {
        // Without its branch the attempt left nothing the next run could build on.
        if (is_initial_checkout_pending()) discard_created_git_dir();
        return {checkout_status, checkout_message};
    }

    report(progress_callback, FIVE_SIXTHS, gt("同步本地代码"));
    // Forced whatever the user's update setting says, because a first checkout has to bring the
    // files into line with the target. UP_TO_DATE is accepted too, and the flow reports SUCCESS in
    // either case.
    auto [sync_status, sync_message] = _sync_with_remote(true);
    if (!is_sync_success(sync_status)) return {sync_status, sync_message};

    report(progress_callback, 1.0, gt("克隆仓库成功"));
    return {GitSyncStatus::SUCCESS, gt("更新完成")};
}

// ---------------------------------------------------------------------------
// update

GitSyncResult GitService::_fetch_and_checkout_latest_branch(const GitProgressCallback& progress_callback) {
    KR_LOG_INFO("{}", gt("核对当前仓库"));
    // Comes before the working tree is checked, otherwise the installer's own files could count as
    // local changes and stop the update.
    _ensure_installer_excludes();

    report(progress_callback, ONE_SIXTH, gt("拉取远程代码"));
    auto [fetch_status, fetch_message] = _fetch_remote(progress_callback, ONE_SIXTH, ONE_THIRD);
    // SUCCESS may also come from a rebuild inside the fetch. The remaining steps then run over the
    // new repository, where the clone flow has already checked out the branch.
    if (fetch_status != GitSyncStatus::SUCCESS) return {fetch_status, fetch_message};

    report(progress_callback, ONE_THIRD, gt("检查运行环境兼容性"));
    auto [compatible, compat_message] = _check_remote_manifest_compatible();
    if (!compatible) return {GitSyncStatus::RUNTIME_INCOMPATIBLE, compat_message};

    report(progress_callback, ONE_HALF, gt("检查工作区状态"));
    // Has to stand before the checkout: local changes are judged while the files are still as the
    // user left them.
    auto [work_status, work_message] = _validate_working_directory();
    if (work_status != GitSyncStatus::SUCCESS) return {work_status, work_message};

    report(progress_callback, TWO_THIRDS, gt("切换到目标分支"));
    auto [checkout_status, switched, checkout_message] = _checkout_branch();
    if (checkout_status != GitSyncStatus::SUCCESS) return {checkout_status, checkout_message};

    report(progress_callback, FIVE_SIXTHS, gt("同步本地代码"));
    auto [sync_status, sync_message] = _sync_with_remote(env_config.force_update());
    if (!is_sync_success(sync_status)) return {sync_status, sync_message};

    // Moving to another branch changes the files even when that branch already sits at the remote
    // tip. Without this the user would read "already up to date" after a real change: switched
    // with UP_TO_DATE becomes SUCCESS.
    if (switched && sync_status == GitSyncStatus::UP_TO_DATE) {
        sync_status = GitSyncStatus::SUCCESS;
        sync_message = gt("更新完成");
    }
    report(progress_callback, 1.0, sync_message);
    return {sync_status, sync_message};
}

// ---------------------------------------------------------------------------
// fetch over all sources

std::string GitService::_format_source_error(const std::exception& error) {
    std::string text = error.what();
    // Trims white space at both ends. A message of blanks alone gives npos and becomes empty, and
    // the kind of the exception is then returned in its place.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (text.empty()) return error_kind_name(error);
    // Credentials are masked before the cut (a cut URL would no longer show where they end),
    // control characters escaped after it.
    text = log_safety::mask_url_credentials(text);
    // Keeps the text to 120 characters before escaping: 120 stay as they are, while 121 become 117
    // plus three dots, again 120. Counting characters and not bytes keeps Chinese messages whole.
    if (utf8_length(text) > 120) text = utf8_prefix(text, 117) + "...";
    return log_safety::escape_control(text);
}

GitSyncResult GitService::_fetch_remote(const GitProgressCallback& progress_callback, double stage_start,
                                        double stage_end, const std::optional<std::string>& tag_name) {
    KR_LOG_INFO("{}", gt("拉取远程代码..."));
    std::vector<std::string> source_errors;
    // Stays null until a source has delivered, which is how the code after the loop tells success
    // from failure of all sources. The pointer leads into repo_config, so it outlives the
    // candidate list.
    const RepositoryItem* used = nullptr;
    std::string used_name;
    bool damaged = false;
    bool busy = false;
    bool restored = true;
    {
        // The remote goes back to the primary repository however the attempts end; with
        // damaged metadata the repository is about to be rebuilt and is left alone.
        struct OriginRestorer {
            // Holds references, so the destructor sees the final value of damaged. The surrounding
            // braces make it run before restored is read below, and it also runs when an exception
            // leaves the block.
            GitService& service;
            const bool& damaged;
            bool& restored;
            ~OriginRestorer() {
                if (!damaged) restored = service._restore_origin();
            }
        } restorer{*this, damaged, restored};

        // Order matters: the first source that delivers ends the loop. Errors of a source lead on
        // to the next one, while damage or a busy working copy end the loop, since another source
        // would not change them.
        for (const auto& [item, url] : _get_repository_candidates()) {
            const std::string repository_name = _get_repository_item(*item).ui_text();
            const std::string attempt_message = fmt::format("{}: {}", gt("尝试代码源"), repository_name);
            KR_LOG_INFO("尝试代码源: {}", repository_name);
            report(progress_callback, stage_start, attempt_message);
            try {
                _fetch_remote_once(url, progress_callback, stage_start, stage_end, tag_name);
                used = item;
                used_name = repository_name;
                break;
            } catch (const LocalGitMetadataError& ex) {
                KR_LOG_EXCEPTION(ex, "本地 Git 元数据损坏，停止代码源回退");
                damaged = true;
                break;
            } catch (const GitWorkingCopyBusyError& ex) {
                // Another process keeps the working copy; every further source would wait as long.
                KR_LOG_EXCEPTION(ex, "本地仓库正被其他进程使用，停止代码源回退");
                busy = true;
                break;
            } catch (const std::exception& ex) {
                // Objects missing locally can surface as an ordinary exception during the import.
                // They are treated as damage, not as a fault of the source.
                if (_is_missing_object_error(ex)) {
                    KR_LOG_EXCEPTION(ex, "导入远程对象时发现本地 Git 对象缺失，停止代码源回退");
                    damaged = true;
                    break;
                }
                // The user's message gets the short, masked form, the log the full description.
                source_errors.push_back(fmt::format("{}: {}", repository_name, _format_source_error(ex)));
                KR_LOG_WARNING("代码源 {} 拉取失败，尝试下一个代码源\n{}", repository_name,
                               log_utils::describe_exception(ex));
            } catch (...) {
                source_errors.push_back(fmt::format("{}: {}", repository_name, "未知错误"));
                KR_LOG_WARNING("代码源 {} 拉取失败，尝试下一个代码源", repository_name);
            }
        }
    }

    if (damaged) {
        // The damage was found while a rebuild was already cloning. Starting another would set
        // aside the directory just created, so the failure goes back to the running rebuild.
        if (_rebuilding_repository) return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("本地代码更新失败")};
        KR_LOG_WARNING("检测到本地 Git 仓库损坏，开始自动备份并重建本地 Git 仓库");
        // The tag is passed on so that the rebuilt repository fetches the same version. The result
        // stands in for that of the fetch, and the calling flow carries on from it.
        return _rebuild_repository(progress_callback, tag_name);
    }
    // Tested before the outcome of the fetch: even fetched code counts as a failed update while
    // the remote may still point at a fallback source.
    if (!restored) {
        KR_LOG_ERROR("拉取结束后无法恢复主仓库远程地址");
        return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("本地代码更新失败")};
    }
    if (busy) return {GitSyncStatus::LOCAL_UPDATE_FAILED, gt("本地代码更新失败")};
    if (!used) {
        KR_LOG_ERROR("所有代码源均拉取失败");
        std::string message = gt("暂时无法获取更新");
        // Lists the sources in the order tried, as in "暂时无法获取更新：A: timeout；B: refused". With no
        // candidates there are no errors and the bare sentence remains.
        if (!source_errors.empty()) {
            message += "：";
            for (std::size_t i = 0; i < source_errors.size(); ++i) {
                if (i) message += "；";
                message += source_errors[i];
            }
        }
        return {GitSyncStatus::REMOTE_UNAVAILABLE, message};
    }
    // The code has already arrived, so failing to remember its source is logged and does not spoil
    // the result.
    try {
        env_config.set_last_repository_url(used->url);
    } catch (const std::exception& ex) {
        KR_LOG_WARNING("记录上次成功代码源失败\n{}", log_utils::describe_exception(ex));
    }
    KR_LOG_INFO("远程代码拉取成功，实际代码源: {}", used_name);
    report(progress_callback, stage_end, gt("拉取远程代码成功"));
    return {GitSyncStatus::SUCCESS, gt("拉取远程代码成功")};
}

// ---------------------------------------------------------------------------
// rebuild

GitSyncResult GitService::_rebuild_repository(const GitProgressCallback& progress_callback,
                                              const std::optional<std::string>& initial_tag) {
    // One result for every refusal; the reason goes to the log. The clone flow relies on
    // LOCAL_UPDATE_FAILED to know that it must not delete the git directory.
    const GitSyncResult refused{GitSyncStatus::LOCAL_UPDATE_FAILED, gt("本地代码更新失败")};
    if (_rebuilding_repository) {
        KR_LOG_ERROR("本地 Git 仓库重建期间再次检测到损坏，停止重复重建");
        return refused;
    }
    git_repository* old_repo = nullptr;
    // Resets the pointer after freeing, so that a second call, for instance from the handler at
    // the end after an earlier release, does nothing.
    const auto release_old = [&old_repo] {
        if (old_repo) git_repository_free(old_repo);
        old_repo = nullptr;
    };
    try {
        const auto discovered = _discover_git_dir();
        if (!discovered) {
            KR_LOG_ERROR("目录 {} 不是有效的 Git 仓库，无法备份", repo_dir);
            return refused;
        }
        std::error_code ec;
        // Links are resolved first, so the checks that follow look at the real git directory.
        const fs::path git_dir = fs::weakly_canonical(*discovered, ec);
        if (ec || !fs::is_directory(git_dir, ec)) {
            KR_LOG_ERROR("本地 Git 目录不存在，无法备份: {}", log_safety::path_text(*discovered));
            return refused;
        }
        // Git keeps a "commondir" file in the directory of a linked worktree and a "worktrees"
        // folder in a repository that has linked ones. Renaming either would cut the links between
        // them.
        if (fs::exists(git_dir / "commondir", ec) || fs::is_directory(git_dir / "worktrees", ec)) {
            KR_LOG_ERROR("检测到关联 worktree，暂不自动重建本地 Git 仓库");
            return refused;
        }

        std::optional<std::vector<std::string>> remotes;
        if (git_repository_open(&old_repo, platform::path_to_utf8(git_dir).c_str()) < 0) {
            old_repo = nullptr;
            KR_LOG_WARNING("旧 Git 仓库无法打开，跳过 remote 检查并直接备份重建");
            // Damaged metadata (an invalid shallow file) is exactly what keeps libgit2 from
            // opening; the remotes are still read from the configuration file itself, so that
            // a working copy with a foreign remote is never rebuilt.
            remotes = remote_names_from_config_file(git_dir / "config");
        } else {
            remotes = remote_names(old_repo);
        }
        if (remotes) {
            std::vector<std::string> extra;
            for (const auto& remote : *remotes) {
                // The position 0 makes rfind test the beginning of the name alone. Remotes with
                // this prefix are leftovers of an import, so "korvane-fetch-1" passes, while
                // "upstream" counts as the user's and stops the rebuild.
                if (remote != "origin" && remote.rfind("korvane-fetch-", 0) != 0) extra.push_back(remote);
            }
            // One remote can have several url entries in the configuration file. Sorting brings
            // equal names together, which std::unique needs to drop the repeats.
            std::sort(extra.begin(), extra.end());
            extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
            if (!extra.empty()) {
                release_old();
                KR_LOG_ERROR("检测到 origin 以外的远程仓库，暂不自动重建本地 Git 仓库: {}",
                             log_safety::outside_text(fmt::format("{}", fmt::join(extra, ", "))));
                return refused;
            }
        }

        // The entry ".git" itself is set aside, never a directory it points to elsewhere.
        const auto entry = _git_entry_to_set_aside();
        if (!entry) {
            release_old();
            return refused;
        }
        // Kept for the exclude rule written after the clone, when this name belongs to the new git
        // directory.
        const std::string name = platform::path_to_utf8(entry->filename());
        // Both handles to the old repository are released before the rename, which files still
        // open can block on Windows.
        _drop_cached_repo();
        release_old();
        _clear_operation_marks();  // through a link they lie outside the work directory
        const fs::path backup = _set_aside_git_entry(*entry);

        // Tells _fetch_remote, called through the clone flow, not to start another rebuild. It is
        // reset on an exception as well; left set, it would refuse every later rebuild by this
        // service.
        _rebuilding_repository = true;
        GitSyncResult result;
        try {
            result = _clone_repository(progress_callback, initial_tag);
        } catch (...) {
            _rebuilding_repository = false;
            throw;
        }
        _rebuilding_repository = false;
        // Any other outcome, an incompatible runtime included, becomes the common refusal. The old
        // directory stays under its new name, so nothing of it is lost.
        if (result.first != GitSyncStatus::SUCCESS) {
            KR_LOG_ERROR("本地 Git 仓库重建失败，旧目录已保留: {}", result.second);
            return refused;
        }
        // The backup lies inside the working tree; unexcluded it would count as a local
        // change at every later update and block them all while force update is off.
        try {
            const fs::path exclude = platform::path_from_utf8(repo_dir) / name / "info" / "exclude";
            fs::create_directories(exclude.parent_path());
            std::ofstream out(exclude, std::ios::binary | std::ios::app);
            // For ".git" the rule reads "/.git.corrupted.*": the slash ties it to the top of the
            // working tree, the star covers the timestamp and a random suffix. The newline in
            // front keeps it apart from a last line without an ending.
            out << "\n/" << name << ".corrupted.*\n";
        } catch (const std::exception& ex) {
            KR_LOG_WARNING("无法在忽略规则中排除旧 Git 目录备份\n{}", log_utils::describe_exception(ex));
        }
        KR_LOG_INFO("本地 Git 仓库重建完成，旧目录备份于: {}", log_safety::path_text(backup));
        return {GitSyncStatus::SUCCESS, gt("本地代码更新完成")};
    } catch (const std::exception& ex) {
        release_old();
        KR_LOG_EXCEPTION(ex, "备份或重建本地 Git 仓库失败，保留现场");
        return refused;
    }
}

}  // namespace korvane::envs
