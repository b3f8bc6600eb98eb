#pragma once
// The project's Python runtime: the uv tool, a standalone CPython build, the
// project's virtual environment and its dependencies, and the choice of a package
// index by latency.
//
// Every public operation reports through the progress callback (fraction in [0, 1]
// or exactly -1) and returns its result; none throws. Child programs run through
// cmd_utils in the work directory. UV_PYTHON_INSTALL_DIR and VIRTUAL_ENV are given
// to each uv child in its own environment and never set in the installer's, so the
// display checks of several cards can run uv at the same time without sharing
// anything. The service keeps no state of its own: each call reads the settings.
//
// A step succeeds on evidence: the uv and the standalone Python it unpacked must answer
// "--version". Nothing is removed, downloaded or unpacked through a link that leads out
// of the work directory (such a step fails with a message naming the link); a link in
// the place of a folder the step replaces (.venv) is removed as a link.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/utils/http_utils.h"

namespace korvane::envs {

class ProjectConfig;
class EnvConfig;
class DownloadService;

using http_utils::ProgressCallback;

// Settings list of the repository file and setting of env.yml that the pip latency
// test reads and writes.
inline constexpr const char* PIP_SOURCE_LIST_NAME = "pip_source";
inline constexpr const char* PIP_SOURCE_SETTING_NAME = "pip_source";

// A latency measured for one source by the ping test, in whole milliseconds.
// A probe that gives no time counts its elapsed time, or PING_NO_REPLY_MS once it
// took PING_NO_REPLY_AFTER or longer.
inline constexpr int PING_NO_REPLY_MS = 9999;
inline constexpr std::chrono::milliseconds PING_NO_REPLY_AFTER{3000};

// The first "<digits>ms" (optionally with a fraction, a space before "ms", or
// "<" / "=" before the digits) of a ping reply, in whole milliseconds; below one
// millisecond counts as 1. Reads the Windows forms ("time=12ms", "time<1ms",
// localised "Zeit=12ms", "时间=12ms") and the Linux form ("time=0.045 ms").
// nullopt when the text holds no time.
std::optional<int> parse_ping_latency_ms(const std::string& output);

// The latency of one probe: the parsed time of a successful probe, else the elapsed
// time (PING_NO_REPLY_MS when it reached PING_NO_REPLY_AFTER).
int probe_latency_ms(const std::optional<std::string>& output, std::chrono::milliseconds elapsed);

class PythonService {
public:
    // The environment of a uv child on top of the inherited one.
    using UvEnvironment = std::map<std::string, std::string>;
    // Runs one latency probe (a ping command line) and gives its output, null when it
    // failed. Tests replace it to simulate slow or silent hosts.
    using PingRunner = std::function<std::optional<std::string>(const std::vector<std::string>& command)>;

    // All three must outlive the service.
    PythonService(const ProjectConfig& project_config, EnvConfig& env_config, DownloadService& download_service);

    // ---- installation steps ----
    // A configured uv that answers is kept ("已经安装了 UV"); otherwise uv is unpacked into
    // .install/uv and, once it answers, stored as uv_path.
    std::pair<bool, std::string> install_default_uv(const ProgressCallback& progress_callback = nullptr);
    // failure_cause (optional) receives the cause a failed download names (see
    // DownloadService::download_and_extract_env_file); the final report names it too.
    bool install_standalone_python(const ProgressCallback& progress_callback = nullptr,
                                   std::string* failure_cause = nullptr);
    bool uv_create_venv(const ProgressCallback& progress_callback = nullptr);
    std::pair<bool, std::string> uv_sync(const ProgressCallback& progress_callback = nullptr,
                                         const std::optional<std::vector<std::string>>& groups = std::nullopt);
    bool uv_check_sync_status(const ProgressCallback& progress_callback = nullptr,
                              const std::optional<std::vector<std::string>>& groups = std::nullopt);
    // Brings the runtime dependencies in line with uv.lock; uv.lock keeps its exact bytes.
    std::pair<bool, std::string> uv_sync_runtime_dependencies();
    // The whole Python card: old venv removed, standalone Python, venv, python_path stored.
    std::pair<bool, std::string> uv_install_python_venv(const ProgressCallback& progress_callback = nullptr);

    // ---- queries ----
    // The uv executable(s) on the system path ("where uv" / "which -a uv"), one per line.
    std::optional<std::string> get_os_uv_path();
    // Null without running anything when the configured path is empty or names no file.
    std::optional<std::string> get_uv_version();
    std::optional<std::string> get_python_version();

    // ---- package index ----
    // (label, milliseconds) of the fastest pip source, stored as pip_source.
    std::optional<std::pair<std::string, int>> choose_best_pip_source(const ProgressCallback& progress_callback = nullptr);

    // ---- internal steps (public for tests) ----
    // The two variables for uv: UV_PYTHON_INSTALL_DIR always, VIRTUAL_ENV with with_venv.
    UvEnvironment _configure_uv_environment(bool with_venv = true) const;
    // uv sync --frozen --inexact --check: the environment satisfies the lock file.
    bool _uv_runtime_environment_synced();
    // log_prefix is given untranslated ("pip源"): the whole-message texts are looked up
    // with it filled in. A source whose URL gives no pingable host counts PING_NO_REPLY_MS.
    std::optional<std::pair<std::string, int>> _choose_best_source_by_ping(const std::string& source_list_name,
                                                                          const std::string& log_prefix,
                                                                          const std::string& setting_name,
                                                                          const ProgressCallback& progress_callback);

    // Replaces the runner of the latency probes (null: the real ping through cmd_utils).
    void set_ping_runner(PingRunner runner) { ping_runner_ = std::move(runner); }

private:
    const ProjectConfig& project_config_;
    EnvConfig& env_config_;
    DownloadService& download_service_;
    PingRunner ping_runner_;
};

}  // namespace korvane::envs
