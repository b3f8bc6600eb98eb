#pragma once
// The project's launcher programs in the work directory: their names, versions,
// download parameters, and the staged self-update that swaps the installed files
// with backups and repairs an interrupted swap at the next start.
//
// Crash consistency: at every instant of apply_staged_launcher_update the work
// directory holds either the old launcher, the new one, or a backup from which
// restore_interrupted_launcher_update (run at start-up) brings the old one back.
// Every replacement is a rename within the work directory, never a copy. The start-up
// recovery tells an interrupted update from a finished one only by whether the current
// files are there, so a restore first moves the current executable aside and puts it
// back last: a crash or error in the middle never leaves an old executable beside a new
// runtime directory (or the reverse) that the next start would take for finished.
//
// A launcher counts as installed, and an update as completed, only when the launcher
// answers its version query ("--version" gives a version): a leftover or broken file
// named like it is not a launcher, and the backup of an update stays until the new one
// answers (restored when it never does).
//
// Nothing here locks: the operations run on the calling thread and assume that no
// other process changes the launcher files meanwhile.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "korvane/base/web/common_downloader.h"
#include "korvane/utils/app_utils.h"

namespace korvane::envs {

namespace fs = std::filesystem;

class ProjectConfig;
class EnvConfig;

// "launcher" or "runtime"; every other value is treated as "launcher".
using LauncherType = std::string;
inline constexpr const char* LAUNCHER_TYPE_LAUNCHER = "launcher";
inline constexpr const char* LAUNCHER_TYPE_RUNTIME = "runtime";

// Names in the work directory. The executables carry the platform's executable
// suffix (".exe" on Windows, none on POSIX).
std::string LAUNCHER_EXE();
std::string RUNTIME_LAUNCHER_EXE();
std::string LAUNCHER_BACKUP();
std::string RUNTIME_LAUNCHER_BACKUP();
inline constexpr const char* LAUNCHER_ZIP_SUFFIX = "Launcher.zip";
inline constexpr const char* RUNTIME_LAUNCHER_ZIP_SUFFIX = "RuntimeLauncher.zip";
inline constexpr const char* RUNTIME_DIR = ".runtime";
inline constexpr const char* RUNTIME_DIR_BACKUP = ".runtime.bak";
// The name under which a restore parks a half-updated runtime directory before the
// backup takes its place; removed by the restore itself or by the next start.
inline constexpr const char* RUNTIME_DIR_DISCARD = ".runtime.discard";
// The same for the executable a restore moves aside ("<executable>.discard").
inline constexpr const char* EXE_DISCARD_SUFFIX = ".discard";
// Files of older versions, deleted whenever an update is prepared (in this order).
inline const char* const LEGACY_LAUNCHER_FILES[] = {"Korvane Installer.exe", "Korvane Launcher.exe",
                                                     "Korvane Scheduler.exe"};

// A failed update step; what() is the user's message.
class LauncherUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// (current, latest stable, latest beta); empty texts when not available.
using LauncherVersionInfo = std::tuple<std::string, std::string, std::string>;

class UpdateService {
public:
    // (latest stable tag, latest beta tag) of the code repository; throws on failure.
    // The environment context passes GitService::get_latest_tag.
    using LatestTagLookup = std::function<std::pair<std::string, std::string>()>;

    // Both settings objects must outlive the service.
    UpdateService(const ProjectConfig& project_config, EnvConfig& env_config, LatestTagLookup get_latest_tag);

    // ---- names ----
    static std::string get_launcher_exe_name(const LauncherType& type);
    static std::string _get_launcher_backup_name(const LauncherType& type);
    static std::string _get_launcher_zip_suffix(const LauncherType& type);
    // DEFAULT_ENV_PATH/launcher_update/<type>/<target version, "/" and "\" as "_">.
    static fs::path get_launcher_staging_dir(const LauncherType& type, const std::string& target_version);

    // ---- versions ----
    // Cached per type for the life of the service; a failed tag lookup is cached too.
    LauncherVersionInfo get_launcher_version_info(const LauncherType& type);
    bool is_launcher_update_available();
    static std::string get_launcher_target_version(const std::string& current, const std::string& latest_stable,
                                                   const std::string& latest_beta);

    // ---- installed state ----
    static std::optional<LauncherType> detect_running_launcher_type();
    static std::optional<LauncherType> detect_installed_launcher_type();
    // The type's executable in the work directory answers its version query.
    static bool is_launcher_installed(const LauncherType& type,
                                      std::chrono::milliseconds timeout = app_utils::GET_EXE_VERSION_TIMEOUT);
    // The executable answers "--version" with a version within the time limit.
    static bool launcher_answers(const fs::path& exe,
                                 std::chrono::milliseconds timeout = app_utils::GET_EXE_VERSION_TIMEOUT);

    // ---- download ----
    // Creates the target directory (staging or the work directory). A staging directory
    // that a link leads out of the work directory is refused with LauncherUpdateError.
    web::CommonDownloaderParam get_launcher_download_param(const LauncherType& type,
                                                          const std::string& target_version = "latest",
                                                          bool staging = false);

    // The installer's launcher step, before its download: the user's message when the
    // download's folders lead out of the work directory through a link; otherwise a file
    // of the type's executable name that does not answer its version query is removed,
    // so that the download replaces it (an existing file would pass for the download).
    static std::optional<std::string> prepare_launcher_install(
        const LauncherType& type, const web::CommonDownloaderParam& param,
        std::chrono::milliseconds timeout = app_utils::GET_EXE_VERSION_TIMEOUT);

    // ---- update ----
    // Throws LauncherUpdateError (or the failing file operation's error) when the update
    // did not happen; the installed files are then the old ones. The update is completed
    // only once the new launcher answers its version query in place.
    void apply_staged_launcher_update(const LauncherType& type, const fs::path& staging_dir);
    // Start-up recovery for both types; never throws.
    void restore_interrupted_launcher_update();
    // Backup of the installed files, then the legacy files deleted. Throws on failure.
    void prepare_launcher_update(const LauncherType& type);
    void finish_launcher_update(const LauncherType& type, bool success);
    // backup: installed files to their backup names (throws on failure, its own partial
    // work undone); restore: backups back to the installed names (never throws).
    void _swap_launcher_backup(const LauncherType& type, bool backup);
    void _cleanup_launcher_backup(const LauncherType& type);
    static void _delete_legacy_launcher_files();

    // Tests only: called with a step name before each file operation of an update
    // ("remove_old_backup", "backup_exe", "backup_runtime", "move_exe", "move_runtime",
    // "verify_new", "cleanup_exe", "cleanup_runtime", "remove_staging", ...); throwing from
    // it makes that operation fail. Null in the product.
    using FaultHook = std::function<void(const std::string& step)>;
    void set_fault_hook(FaultHook hook) { fault_hook_ = std::move(hook); }
    // How long an update and the start-up recovery wait for a launcher's version answer
    // (the product's limit by default; tests pass a shorter one).
    void set_version_query_timeout(std::chrono::milliseconds timeout) { version_timeout_ = timeout; }

private:
    void hit(const std::string& step) const;
    // Verification of the downloaded archive (release signature and version, size cap).
    void _attach_download_verification(web::CommonDownloaderParam& param, const LauncherType& type,
                                       const std::string& tag) const;

    const ProjectConfig& project_config_;
    EnvConfig& env_config_;
    LatestTagLookup get_latest_tag_;
    std::map<std::string, LauncherVersionInfo> version_cache_;
    FaultHook fault_hook_;
    std::chrono::milliseconds version_timeout_ = app_utils::GET_EXE_VERSION_TIMEOUT;
};

}  // namespace korvane::envs
