#include "korvane/envs/update_service.h"

#include "korvane/envs/download_service.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/release_verifier.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

#include <fmt/format.h>

#include <system_error>

namespace korvane::envs {

namespace {

bool is_runtime(const LauncherType& type) { return type == LAUNCHER_TYPE_RUNTIME; }

fs::path work_path(const std::string& name) { return os_utils::get_work_dir() / platform::path_from_utf8(name); }

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_valid_executable(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::string LAUNCHER_EXE() { return platform::launcher_exe_name(); }
std::string RUNTIME_LAUNCHER_EXE() { return platform::runtime_launcher_exe_name(); }
std::string LAUNCHER_BACKUP() { return "Korvane-Launcher" + platform::backup_exe_suffix(); }
std::string RUNTIME_LAUNCHER_BACKUP() { return "Korvane-RuntimeLauncher" + platform::backup_exe_suffix(); }

UpdateService::UpdateService(const ProjectConfig& project_config, EnvConfig& env_config,
                             LatestTagLookup get_latest_tag)
    : project_config_(project_config), env_config_(env_config), get_latest_tag_(std::move(get_latest_tag)) {}

void UpdateService::hit(const std::string& step) const {
    if (fault_hook_) fault_hook_(step);
}

// ------------------------------------------------------------------ names ---

std::string UpdateService::get_launcher_exe_name(const LauncherType& type) {
    return is_runtime(type) ? RUNTIME_LAUNCHER_EXE() : LAUNCHER_EXE();
}

std::string UpdateService::_get_launcher_backup_name(const LauncherType& type) {
    return is_runtime(type) ? RUNTIME_LAUNCHER_BACKUP() : LAUNCHER_BACKUP();
}

std::string UpdateService::_get_launcher_zip_suffix(const LauncherType& type) {
    return is_runtime(type) ? RUNTIME_LAUNCHER_ZIP_SUFFIX : LAUNCHER_ZIP_SUFFIX;
}

fs::path UpdateService::get_launcher_staging_dir(const LauncherType& type, const std::string& target_version) {
    // A tag is outside text: its separators must not reach out of the staging folder.
    std::string safe = target_version;
    for (char& c : safe) {
        if (c == '/' || c == '\\') c = '_';
    }
    return DEFAULT_ENV_PATH() / "launcher_update" / platform::path_from_utf8(type) / platform::path_from_utf8(safe);
}

// --------------------------------------------------------------- versions ---

LauncherVersionInfo UpdateService::get_launcher_version_info(const LauncherType& type) {
    if (auto it = version_cache_.find(type); it != version_cache_.end()) return it->second;

    std::string current;
    const fs::path exe = work_path(get_launcher_exe_name(type));
    if (path_exists(exe)) current = app_utils::get_exe_version(exe);

    std::string stable;
    std::string beta;
    try {
        if (!get_latest_tag_) throw std::runtime_error("no tag lookup configured");
        std::tie(stable, beta) = get_latest_tag_();
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, "获取最新启动器版本失败");
        stable.clear();
        beta.clear();
    }
    LauncherVersionInfo info{current, stable, beta};
    version_cache_[type] = info;
    return info;
}

std::string UpdateService::get_launcher_target_version(const std::string& current, const std::string& latest_stable,
                                                       const std::string& latest_beta) {
    const auto first_non_empty = [](std::initializer_list<const std::string*> items) {
        for (const auto* item : items) {
            if (!item->empty()) return *item;
        }
        return std::string();
    };
    if (!current.empty() && current.find("-beta") != std::string::npos) {
        return first_non_empty({&latest_beta, &latest_stable, &current});
    }
    return first_non_empty({&latest_stable, &current});
}

bool UpdateService::is_launcher_update_available() {
    const LauncherType type = detect_running_launcher_type().value_or(LAUNCHER_TYPE_LAUNCHER);
    const auto [current, stable, beta] = get_launcher_version_info(type);
    return current != get_launcher_target_version(current, stable, beta);
}

// --------------------------------------------------------- installed state ---

std::optional<LauncherType> UpdateService::detect_running_launcher_type() {
    if (!os_utils::run_in_exe()) return LauncherType(LAUNCHER_TYPE_LAUNCHER);
    const std::string name = platform::path_to_utf8(platform::current_executable_path().filename());
    if (name == RUNTIME_LAUNCHER_EXE()) return LauncherType(LAUNCHER_TYPE_RUNTIME);
    if (name == LAUNCHER_EXE()) return LauncherType(LAUNCHER_TYPE_LAUNCHER);
    return std::nullopt;
}

std::optional<LauncherType> UpdateService::detect_installed_launcher_type() {
    if (path_exists(work_path(RUNTIME_LAUNCHER_EXE()))) return LauncherType(LAUNCHER_TYPE_RUNTIME);
    if (path_exists(work_path(LAUNCHER_EXE()))) return LauncherType(LAUNCHER_TYPE_LAUNCHER);
    return std::nullopt;
}

bool UpdateService::launcher_answers(const fs::path& exe, std::chrono::milliseconds timeout) {
    return is_valid_executable(exe) && !app_utils::get_exe_version(exe, timeout).empty();
}

bool UpdateService::is_launcher_installed(const LauncherType& type, std::chrono::milliseconds timeout) {
    return launcher_answers(work_path(get_launcher_exe_name(type)), timeout);
}

std::optional<std::string> UpdateService::prepare_launcher_install(const LauncherType& type,
                                                                   const web::CommonDownloaderParam& param,
                                                                   std::chrono::milliseconds timeout) {
    // The archive is saved into one folder and unpacked into another.
    if (auto refused = outside_link_refusal(platform::path_from_utf8(param.save_file_path))) return refused;
    if (param.unzip_dir_path) {
        if (auto refused = outside_link_refusal(platform::path_from_utf8(*param.unzip_dir_path))) return refused;
    }
    const fs::path exe = work_path(get_launcher_exe_name(type));
    if (path_exists(exe) && !launcher_answers(exe, timeout)) {
        KR_LOG_WARNING("启动器无法获取版本 将重新下载: {}", get_launcher_exe_name(type));
        std::error_code ec;
        // a link in its place is removed as a link
        fs::remove(exe, ec);
        if (ec) KR_LOG_ERROR("删除无法运行的启动器失败 {}: {}", get_launcher_exe_name(type), ec.message());
    }
    return std::nullopt;
}

// --------------------------------------------------------------- download ---

web::CommonDownloaderParam UpdateService::get_launcher_download_param(const LauncherType& type,
                                                                      const std::string& target_version,
                                                                      bool staging) {
    const std::string archive_name = project_config_.project_name + "-" + _get_launcher_zip_suffix(type);
    const fs::path target_dir =
        staging ? get_launcher_staging_dir(type, target_version) : os_utils::get_work_dir();
    if (staging) {
        if (auto refused = outside_link_refusal(target_dir, false)) throw LauncherUpdateError(*refused);
        // What an earlier run left here may be an archive unpacked part way (the program was
        // closed while it unpacked): the downloader would take its executable for a finished
        // download, and the update would install a runtime directory missing files. A staged
        // download always starts from an empty directory.
        std::error_code ignored;
        fs::remove_all(target_dir, ignored);
    }
    fs::create_directories(target_dir);

    const bool latest = target_version == "latest";
    const std::string tag = latest ? std::string() : target_version;

    auto urls = env_config_.repo_config().get_resource_asset_urls("main", tag, archive_name);
    if (urls.empty()) {
        const std::string release_path = latest ? std::string("latest/download") : "download/" + tag;
        urls.emplace_back(web::GITHUB_SOURCE_ID, fmt::format("{}/releases/{}/{}",
                                                             project_config_.github_homepage.value_or(""),
                                                             release_path, archive_name));
    }

    web::CommonDownloaderParam param;
    param.save_file_path = platform::path_to_utf8(staging ? target_dir : DEFAULT_ENV_PATH());
    param.save_file_name = archive_name;
    param.download_urls.assign(urls.begin(), urls.end());
    param.check_existed_list = {platform::path_to_utf8(target_dir / platform::path_from_utf8(get_launcher_exe_name(type)))};
    param.unzip_dir_path = platform::path_to_utf8(target_dir);
    _attach_download_verification(param, type, tag);
    return param;
}

// ---------------------------------------------------- download verification ---
// Hook: every mirror's copy of the archive is checked (signed sums, release version)
// before the archive is unpacked; a copy that fails goes, the next mirror is tried.
void UpdateService::_attach_download_verification(web::CommonDownloaderParam& param, const LauncherType& type,
                                                  const std::string& tag) const {
    const fs::path installed = work_path(get_launcher_exe_name(type));
    attach_release_verification(param, env_config_.repo_config().release_public_key(), tag, [installed] {
        return path_exists(installed) ? app_utils::get_exe_version(installed) : std::string();
    });
}

// ----------------------------------------------------------------- update ---

void UpdateService::apply_staged_launcher_update(const LauncherType& type, const fs::path& staging_dir) {
    const std::string exe_name = get_launcher_exe_name(type);
    const fs::path staged_exe = staging_dir / platform::path_from_utf8(exe_name);
    if (!is_valid_executable(staged_exe)) throw LauncherUpdateError("启动器更新包校验失败");
    const fs::path staged_runtime = staging_dir / RUNTIME_DIR;
    if (is_runtime(type) && !is_dir(staged_runtime)) throw LauncherUpdateError("启动器运行环境缺失");
    // The staging directory is emptied at the end: never through a link leading out.
    if (auto refused = outside_link_refusal(staging_dir)) throw LauncherUpdateError(*refused);

    prepare_launcher_update(type);

    try {
        hit("move_exe");
        fs::rename(staged_exe, work_path(exe_name));
        if (is_runtime(type)) {
            hit("move_runtime");
            fs::rename(staged_runtime, work_path(RUNTIME_DIR));
        }
        // In place, beside its runtime directory: only a launcher that answers completes
        // the update; otherwise the backup comes back.
        hit("verify_new");
        if (!launcher_answers(work_path(exe_name), version_timeout_)) {
            KR_LOG_ERROR("新启动器无法获取版本 回滚到备份: {}", exe_name);
            throw LauncherUpdateError("新启动器无法运行");
        }
        finish_launcher_update(type, true);
    } catch (...) {
        finish_launcher_update(type, false);
        throw;
    }
    // The update is complete: a staging directory that will not go away is only clutter.
    try {
        hit("remove_staging");
        std::error_code ignored;
        fs::remove_all(staging_dir, ignored);
    } catch (...) {
    }
}

void UpdateService::prepare_launcher_update(const LauncherType& type) {
    _swap_launcher_backup(type, true);
    _delete_legacy_launcher_files();
}

void UpdateService::finish_launcher_update(const LauncherType& type, bool success) {
    if (!success) {
        _swap_launcher_backup(type, false);
    } else if (is_runtime(type)) {
        KR_LOG_INFO("集成启动器更新完成 备份将在下次启动时清理");
    } else {
        _cleanup_launcher_backup(type);
    }
}

void UpdateService::_swap_launcher_backup(const LauncherType& type, bool backup) {
    const std::string exe_name = get_launcher_exe_name(type);
    const std::string backup_name = _get_launcher_backup_name(type);
    const fs::path exe = work_path(exe_name);
    const fs::path exe_backup = work_path(backup_name);
    const fs::path runtime = work_path(RUNTIME_DIR);
    const fs::path runtime_backup = work_path(RUNTIME_DIR_BACKUP);

    if (backup) {
        try {
            if (path_exists(exe_backup)) {
                hit("remove_old_backup");
                fs::remove(exe_backup);
            }
            if (is_runtime(type) && path_exists(runtime_backup)) {
                hit("remove_old_runtime_backup");
                fs::remove_all(runtime_backup);
            }
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, "清理旧启动器备份失败");
            throw;
        }

        bool exe_moved = false;
        try {
            if (path_exists(exe)) {
                hit("backup_exe");
                fs::rename(exe, exe_backup);
                exe_moved = true;
                KR_LOG_INFO("备份文件: {} -> {}", exe_name, backup_name);
            }
            if (is_runtime(type) && path_exists(runtime)) {
                hit("backup_runtime");
                fs::rename(runtime, runtime_backup);
                KR_LOG_INFO("备份目录: {} -> {}", RUNTIME_DIR, RUNTIME_DIR_BACKUP);
            }
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, "备份启动器失败");
            if (exe_moved && path_exists(exe_backup)) {
                try {
                    hit("undo_backup_exe");
                    fs::rename(exe_backup, exe);
                } catch (const std::exception& restore_error) {
                    KR_LOG_EXCEPTION(restore_error, "恢复已备份的启动器文件失败");
                }
            }
            throw;
        }
        return;
    }

    // Restore order for a runtime launcher: the current executable is moved aside first,
    // then the directory comes back, then the executable. Until the very last rename the
    // work directory has no executable, so a start that follows a crash anywhere in between
    // sees an interrupted update and restores again; it can never take an old executable
    // beside a new ".runtime" (or the reverse) for a finished update and delete the backups.
    const fs::path exe_discard = work_path(exe_name + EXE_DISCARD_SUFFIX);
    if (is_runtime(type) && path_exists(runtime_backup) && path_exists(exe_backup) && path_exists(exe)) {
        try {
            if (path_exists(exe_discard)) fs::remove(exe_discard);
            hit("discard_exe");
            fs::rename(exe, exe_discard);
        } catch (const std::exception& e) {
            // The executable stays as it is (a running one may refuse): leave the directory
            // alone as well, and let the next start try again.
            KR_LOG_EXCEPTION(e, "回滚文件失败 " + backup_name);
            return;
        }
    }
    bool runtime_restored = true;
    if (is_runtime(type) && path_exists(runtime_backup)) {
        runtime_restored = false;
        try {
            // The half-updated directory is renamed away and deleted only after the backup
            // is back in place: a crash while deleting it in place would leave a partial
            // ".runtime" behind.
            const fs::path discard = work_path(RUNTIME_DIR_DISCARD);
            if (path_exists(runtime)) {
                if (path_exists(discard)) fs::remove_all(discard);
                hit("discard_runtime");
                fs::rename(runtime, discard);
            }
            hit("restore_runtime");
            fs::rename(runtime_backup, runtime);
            KR_LOG_INFO("回滚目录: {} -> {}", RUNTIME_DIR_BACKUP, RUNTIME_DIR);
            runtime_restored = true;
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, std::string("回滚目录失败 ") + RUNTIME_DIR_BACKUP);
        }
    }
    // An old executable beside a directory that did not come back would look like a
    // finished update; without an executable the next start tries the restore again.
    if (runtime_restored && path_exists(exe_backup)) {
        try {
            hit("restore_exe");
            fs::rename(exe_backup, exe);
            KR_LOG_INFO("回滚文件: {} -> {}", backup_name, exe_name);
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, "回滚文件失败 " + backup_name);
        }
    }
    // With the old files back, what this restore (or an earlier one that was stopped before
    // it could delete them) parked is only clutter; the next start deletes what is left.
    if (is_runtime(type) && !path_exists(exe_backup) && !path_exists(runtime_backup)) {
        for (const auto& [step, parked] : {std::pair{"remove_runtime_discard", work_path(RUNTIME_DIR_DISCARD)},
                                           std::pair{"remove_exe_discard", exe_discard}}) {
            if (!path_exists(parked)) continue;
            try {
                hit(step);
                std::error_code ignored;
                fs::remove_all(parked, ignored);
            } catch (const std::exception& e) {
                KR_LOG_EXCEPTION(e, "删除回滚遗留失败");
            }
        }
    }
}

void UpdateService::_cleanup_launcher_backup(const LauncherType& type) {
    const std::string backup_name = _get_launcher_backup_name(type);
    const fs::path exe_backup = work_path(backup_name);
    if (path_exists(exe_backup)) {
        try {
            hit("cleanup_exe");
            fs::remove(exe_backup);
            KR_LOG_INFO("删除备份文件: {}", backup_name);
        } catch (const std::exception& e) {
            KR_LOG_ERROR("删除备份文件失败 {}: {}", backup_name, e.what());
        }
    }
    if (is_runtime(type)) {
        const fs::path runtime_backup = work_path(RUNTIME_DIR_BACKUP);
        if (path_exists(runtime_backup)) {
            try {
                hit("cleanup_runtime");
                fs::remove_all(runtime_backup);
                KR_LOG_INFO("删除备份目录: {}", RUNTIME_DIR_BACKUP);
            } catch (const std::exception& e) {
                KR_LOG_ERROR("删除备份目录失败 {}: {}", RUNTIME_DIR_BACKUP, e.what());
            }
        }
    }
}

void UpdateService::_delete_legacy_launcher_files() {
    for (const char* legacy_file : LEGACY_LAUNCHER_FILES) {
        const fs::path path = work_path(legacy_file);
        if (!path_exists(path)) continue;
        try {
            fs::remove(path);
            KR_LOG_INFO("删除旧版本遗留文件: {}", legacy_file);
        } catch (const std::exception& e) {
            KR_LOG_ERROR("删除旧版本遗留文件失败 {}: {}", legacy_file, e.what());
        }
    }
}

void UpdateService::restore_interrupted_launcher_update() {
    for (const char* type : {LAUNCHER_TYPE_LAUNCHER, LAUNCHER_TYPE_RUNTIME}) {
        try {
            const fs::path exe = work_path(get_launcher_exe_name(type));
            bool whole = is_valid_executable(exe);
            bool has_backup = path_exists(work_path(_get_launcher_backup_name(type)));
            if (is_runtime(type)) {
                whole = whole && is_dir(work_path(RUNTIME_DIR));
                has_backup = has_backup || path_exists(work_path(RUNTIME_DIR_BACKUP));
                // What a restore parked and had no time to delete.
                if (whole) {
                    std::error_code ignored;
                    fs::remove_all(work_path(RUNTIME_DIR_DISCARD), ignored);
                    fs::remove(work_path(std::string(RUNTIME_LAUNCHER_EXE()) + EXE_DISCARD_SUFFIX), ignored);
                }
            }
            if (!has_backup) continue;
            // The update completed only when the new launcher answers; one stopped between
            // moving it in and asking it is asked now.
            if (whole && launcher_answers(exe, version_timeout_)) {
                _cleanup_launcher_backup(type);
            } else {
                _swap_launcher_backup(type, false);
            }
        } catch (const std::exception& e) {
            // The start of the program must go on whatever this finds.
            KR_LOG_EXCEPTION(e, "恢复启动器更新失败");
        }
    }
}

}  // namespace korvane::envs
