#include "korvane/envs/python_service.h"

#include "korvane/base/config/yaml_operator.h"
#include "korvane/envs/download_service.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/platform/uv_commands.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/file_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/yaml_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane::envs {

namespace fs = std::filesystem;


namespace {

// A step's failure message with the cause the download named, when it named one: the
// user learns from the final line why, not only from a progress line that scrolled by.
std::string with_cause(const std::string& failure, const std::string& cause) {
    return cause.empty() ? failure : failure + ": " + cause;
}

void report(const ProgressCallback& cb, double fraction, const std::string& message) {
    if (cb) cb(fraction, message);
}

std::string path_text(const fs::path& path) { return platform::path_to_utf8(path); }

// The host name of a URL: no scheme, user information, port or path. The result is
// what the latency probe pings; a source URL with a port or credentials would
// otherwise give ping an address it cannot resolve (and log the credentials).
std::string url_host(const std::string& url) {
    std::string rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string::npos) rest = rest.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
        const auto close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A program the step itself put in place answers "--version" with "<name> ...": a
// regular file, not a link (a link in an archive leads wherever its author chose).
bool answers_version(const fs::path& program, const std::string& name) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(program, ec))) return false;
    const auto output = cmd_utils::run_command(platform::version_command(path_text(program)));
    return output && output->rfind(name + " ", 0) == 0;
}

// The interpreter inside one folder of uv's managed layout ("cpython-<version>-<platform>").
fs::path managed_interpreter(const fs::path& folder) {
    return platform::kHostOs == platform::OsKind::Windows ? folder / "python.exe" : folder / "bin" / "python3";
}

// Whether the standalone Python just unpacked holds an interpreter that runs.
bool standalone_python_answers(const fs::path& python_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(python_dir, ec)) {
        if (!entry.is_directory(ec) || path_text(entry.path().filename()).rfind("cpython-", 0) != 0) continue;
        if (answers_version(managed_interpreter(entry.path()), "Python")) return true;
    }
    return false;
}

std::string read_bytes(const fs::path& path) {
    std::FILE* file = platform::open_file(path, "rb");
    if (!file) throw std::system_error(errno, std::generic_category(), "open " + path_text(path));
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) throw std::runtime_error("read " + path_text(path));
    return bytes;
}

}  // namespace

// --------------------------------------------------------------- latency ---

std::optional<int> parse_ping_latency_ms(const std::string& output) {
    // The first number that is followed by "ms" (a blank between them allowed); the
    // number may carry a fraction ("0.045 ms", or a decimal comma in some locales).
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(output[i]))) continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(output[i - 1])) || output[i - 1] == '.' ||
                      output[i - 1] == ',')) {
            continue;  // not the start of a number
        }
        std::size_t j = i;
        while (j < output.size() && std::isdigit(static_cast<unsigned char>(output[j]))) ++j;
        std::size_t int_end = j;
        if (j + 1 < output.size() && (output[j] == '.' || output[j] == ',') &&
            std::isdigit(static_cast<unsigned char>(output[j + 1]))) {
            ++j;
            while (j < output.size() && std::isdigit(static_cast<unsigned char>(output[j]))) ++j;
        }
        std::size_t k = j;
        if (k < output.size() && output[k] == ' ') ++k;
        if (output.compare(k, 2, "ms") != 0) {
            i = j;  // skip the rest of this number
            continue;
        }
        std::string number = output.substr(i, j - i);
        std::replace(number.begin(), number.end(), ',', '.');
        double value = 0;
        try {
            value = std::stod(number);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        (void)int_end;
        const double whole = std::floor(value);
        if (whole < 1) return 1;
        if (whole > 1e9) return PING_NO_REPLY_MS;
        return static_cast<int>(whole);
    }
    return std::nullopt;
}

int probe_latency_ms(const std::optional<std::string>& output, std::chrono::milliseconds elapsed) {
    if (output) {
        if (auto parsed = parse_ping_latency_ms(*output)) return *parsed;
    }
    if (elapsed >= PING_NO_REPLY_AFTER) return PING_NO_REPLY_MS;
    return static_cast<int>(std::max<std::int64_t>(0, elapsed.count()));
}

// --------------------------------------------------------------- service ---

PythonService::PythonService(const ProjectConfig& project_config, EnvConfig& env_config,
                             DownloadService& download_service)
    : project_config_(project_config), env_config_(env_config), download_service_(download_service) {}

PythonService::UvEnvironment PythonService::_configure_uv_environment(bool with_venv) const {
    UvEnvironment env{{"UV_PYTHON_INSTALL_DIR", path_text(DEFAULT_PYTHON_DIR_PATH())}};
    if (with_venv) env["VIRTUAL_ENV"] = path_text(DEFAULT_VENV_DIR_PATH());
    return env;
}

std::pair<bool, std::string> PythonService::install_default_uv(const ProgressCallback& progress_callback) {
    try {
        if (get_uv_version()) {
            std::string message = gt("已经安装了 UV");
            KR_LOG_INFO("{}", message);
            return {true, message};
        }
        const std::string message = gt("正在安装 UV...");
        report(progress_callback, -1, message);
        KR_LOG_INFO("{}", message);
        if (auto refused = outside_link_refusal(DEFAULT_ENV_PATH())) return {false, *refused};
        if (auto refused = outside_link_refusal(DEFAULT_UV_DIR_PATH(), false)) return {false, *refused};
        std::string cause;
        if (!download_service_.download_and_extract_env_file(platform::uv_archive_name(),
                                                             path_text(DEFAULT_ENV_PATH()),
                                                             path_text(DEFAULT_UV_DIR_PATH()), progress_callback,
                                                             true, 2, &cause)) {
            return {false, with_cause(gt("安装 UV 失败"), cause)};
        }
        // Unpacked is not installed: the archive must have held a uv that runs.
        if (!answers_version(DEFAULT_UV_PATH(), "uv")) {
            const std::string failed = gt("安装 UV 失败") + ": " + gt("压缩包中没有可运行的 uv");
            KR_LOG_ERROR("{} {}", failed, log_safety::escape_control(path_text(DEFAULT_UV_PATH())));
            return {false, failed};
        }
        // Only a uv this step put in place becomes the configured one; a uv the user
        // chose (answered above: "已经安装了 UV") stays.
        env_config_.set_uv_path(path_text(DEFAULT_UV_PATH()));
        return {true, gt("安装 UV 成功")};
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("安装 UV 失败"));
        return {false, gt("安装 UV 失败")};
    }
}

bool PythonService::install_standalone_python(const ProgressCallback& progress_callback,
                                              std::string* failure_cause) {
    bool ok = false;
    std::string cause;
    try {
        const std::string archive = platform::python_archive_name(project_config_.python_version.value_or(""));
        ok = download_service_.download_and_extract_env_file(archive, path_text(DEFAULT_ENV_PATH()),
                                                             path_text(DEFAULT_PYTHON_DIR_PATH()), progress_callback,
                                                             true, 2, &cause);
        if (ok && !standalone_python_answers(DEFAULT_PYTHON_DIR_PATH())) {
            KR_LOG_ERROR("压缩包中没有可运行的 Python: {}", log_safety::escape_control(path_text(DEFAULT_PYTHON_DIR_PATH())));
            ok = false;
        }
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("Python 安装失败"));
        ok = false;
    }
    if (ok) cause.clear();
    const std::string message = ok ? gt("Python 安装成功") : with_cause(gt("Python 安装失败"), cause);
    KR_LOG_INFO("{}", message);
    report(progress_callback, ok ? 1 : 0, message);
    if (failure_cause) *failure_cause = cause;
    return ok;
}

bool PythonService::uv_create_venv(const ProgressCallback& progress_callback) {
    const std::string start = gt("正在使用 UV 创建虚拟环境...");
    report(progress_callback, -1, start);
    KR_LOG_INFO("{}", start);
    bool ok = false;
    try {
        const auto command = platform::uv_venv_command(env_config_.uv_path(), DEFAULT_VENV_DIR_PATH(),
                                                       project_config_.python_version.value_or(""));
        ok = cmd_utils::run_command(command, std::nullopt, nullptr, cmd_utils::RUN_COMMAND_TIMEOUT,
                                    _configure_uv_environment(false))
                 .has_value();
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("创建虚拟环境失败"));
    }
    const std::string message = ok ? gt("创建虚拟环境成功") : gt("创建虚拟环境失败");
    KR_LOG_INFO("{}", message);
    report(progress_callback, ok ? 1 : 0, message);
    return ok;
}

std::pair<bool, std::string> PythonService::uv_sync(const ProgressCallback& progress_callback,
                                                    const std::optional<std::vector<std::string>>& groups) {
    const std::string start = gt("正在使用 UV 安装依赖...");
    report(progress_callback, -1, start);
    KR_LOG_INFO("{}", start);
    bool ok = false;
    try {
        const fs::path wheels_dir = DEFAULT_WHEELS_DIR_PATH();
        if (auto refused = outside_link_refusal(wheels_dir)) {
            report(progress_callback, 1, *refused);
            return {false, *refused};
        }
        const fs::path env_archive = DEFAULT_ENV_PATH() / platform::path_from_utf8(project_config_.env_archive_name());
        if (is_file(env_archive)) {
            KR_LOG_INFO("{}", gt("检测到已存在的环境压缩包，正在解压..."));
            // A damaged archive is left alone: the index can still serve every package.
            if (file_utils::unzip_file(path_text(env_archive), path_text(wheels_dir))) {
                KR_LOG_INFO("{}", gt("解压环境包成功，正在安装运行依赖..."));
            }
        }
        fs::create_directories(wheels_dir);
        const auto command = platform::uv_sync_command(env_config_.uv_path(), wheels_dir, env_config_.pip_source(),
                                                       groups.value_or(std::vector<std::string>{}));
        ok = cmd_utils::run_command(command, std::nullopt, nullptr, cmd_utils::RUN_COMMAND_TIMEOUT,
                                    _configure_uv_environment())
                 .has_value();
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("运行依赖安装失败"));
        ok = false;
    }
    const std::string message = ok ? gt("运行依赖安装成功") : gt("运行依赖安装失败");
    KR_LOG_INFO("{}", message);
    report(progress_callback, 1, message);
    return {ok, message};
}

bool PythonService::uv_check_sync_status(const ProgressCallback& progress_callback,
                                         const std::optional<std::vector<std::string>>& groups) {
    const std::string start = gt("正在检查环境同步状态...");
    report(progress_callback, -1, start);
    KR_LOG_INFO("{}", start);
    // Without a uv there is nothing to ask: out of sync, and no failed command in the log.
    std::error_code ec;
    const std::string uv_path = env_config_.uv_path();
    if (uv_path.empty() || !fs::is_regular_file(platform::path_from_utf8(uv_path), ec)) return false;
    try {
        const auto command =
            platform::uv_sync_check_command(uv_path, groups.value_or(std::vector<std::string>{}));
        return cmd_utils::run_command(command, std::nullopt, nullptr, cmd_utils::RUN_COMMAND_TIMEOUT,
                                      _configure_uv_environment())
            .has_value();
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("正在检查环境同步状态..."));
        return false;
    }
}

bool PythonService::_uv_runtime_environment_synced() {
    try {
        const auto code = cmd_utils::run_command_with_code(platform::uv_lock_check_command(env_config_.uv_path()),
                                                           std::nullopt, true, true, _configure_uv_environment());
        return code == 0;
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, "uv sync --check");
        return false;
    }
}

std::pair<bool, std::string> PythonService::uv_sync_runtime_dependencies() {
    try {
        if (_uv_runtime_environment_synced()) return {true, gt("运行环境已同步")};

        const fs::path lock_file = os_utils::get_work_dir() / "uv.lock";
        if (!is_file(lock_file)) return {false, gt("找不到 uv.lock，无法同步运行环境")};

        std::string saved;
        try {
            saved = read_bytes(lock_file);
        } catch (const std::exception& e) {
            KR_LOG_EXCEPTION(e, "读取 uv.lock 失败");
            return {false, gt("读取 uv.lock 失败")};
        }

        // The project's lock file belongs to its repository: a sync that relocks must
        // not leave the working copy modified, whatever the sync did or how it ended.
        struct RestoreLock {
            const fs::path& path;
            const std::string& bytes;
            ~RestoreLock() {
                try {
                    // Atomic: a crash while restoring must not leave half a lock file.
                    config::write_text_file_atomic(path, bytes);
                } catch (const std::exception& e) {
                    KR_LOG_EXCEPTION(e, "恢复 uv.lock 失败");
                }
            }
        };
        {
            RestoreLock restore{lock_file, saved};
            cmd_utils::run_command_with_code(
                platform::uv_sync_runtime_command(env_config_.uv_path(), env_config_.pip_source()), std::nullopt,
                false, true, _configure_uv_environment());
        }

        if (!_uv_runtime_environment_synced()) return {false, gt("运行环境同步失败")};
        return {true, gt("运行环境同步完成")};
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("运行环境同步失败"));
        return {false, gt("运行环境同步失败")};
    }
}

std::optional<std::string> PythonService::get_os_uv_path() {
    KR_LOG_DEBUG("{}", gt("获取系统环境变量中的 UV"));
    const std::string program = "uv";
    const auto output = cmd_utils::run_command(platform::find_on_path_command(program));
    if (output && platform::find_on_path_output_matches(*output, program)) return output;
    return std::nullopt;
}

namespace {

// "<prefix><version>" of a program's --version, or null without running anything when
// the configured path names no file.
std::optional<std::string> query_version(const std::string& program_path, std::size_t prefix_length) {
    if (program_path.empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(platform::path_from_utf8(program_path), ec)) return std::nullopt;
    const auto output = cmd_utils::run_command(platform::version_command(program_path));
    if (!output) return std::nullopt;
    return output->size() > prefix_length ? output->substr(prefix_length) : std::string();
}

}  // namespace

std::optional<std::string> PythonService::get_uv_version() {
    KR_LOG_DEBUG("{}", gt("检测当前 UV 版本"));
    return query_version(env_config_.uv_path(), 3);
}

std::optional<std::string> PythonService::get_python_version() {
    KR_LOG_DEBUG("{}", gt("检测当前 Python 版本"));
    return query_version(env_config_.python_path(), 7);
}

std::pair<bool, std::string> PythonService::uv_install_python_venv(const ProgressCallback& progress_callback) {
    try {
        report(progress_callback, -1, gt("正在清理旧文件"));
        const fs::path venv = os_utils::get_work_dir() / ".venv";
        // The step writes the interpreter under .install and replaces .venv (a link there
        // is removed as a link, below).
        for (const auto& [path, follow_last] : {std::pair{DEFAULT_ENV_PATH(), true},
                                                std::pair{DEFAULT_PYTHON_DIR_PATH(), false},
                                                std::pair{venv, false}}) {
            if (auto refused = outside_link_refusal(path, follow_last)) return {false, *refused};
        }
        env_config_.set_python_path("");
        std::error_code ec;
        if (fs::exists(fs::symlink_status(venv, ec))) fs::remove_all(venv);

        std::string cause;
        if (!install_standalone_python(progress_callback, &cause)) {
            // A named cause (not verified, no room on the disk) says more than the advice
            // to try another source, which only fits a mirror that failed.
            if (!cause.empty()) return {false, with_cause(gt("Python 安装失败"), cause)};
            return {false, gt("安装 Python 失败 请尝试到「设置」更改 Python 下载源")};
        }
        if (!uv_create_venv(progress_callback)) return {false, gt("创建环境失败")};
        env_config_.set_python_path(path_text(DEFAULT_VENV_PYTHON_PATH()));
        return {true, ""};
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt("创建环境失败"));
        return {false, gt("创建环境失败")};
    }
}

// ---------------------------------------------------------- package index ---

std::optional<std::pair<std::string, int>> PythonService::choose_best_pip_source(
    const ProgressCallback& progress_callback) {
    // The prefix goes in untranslated: the whole-message texts are looked up with the
    // Chinese prefix filled in, the fragments translate it on their own.
    return _choose_best_source_by_ping(PIP_SOURCE_LIST_NAME, "pip源", PIP_SOURCE_SETTING_NAME, progress_callback);
}

std::optional<std::pair<std::string, int>> PythonService::_choose_best_source_by_ping(
    const std::string& source_list_name, const std::string& log_prefix, const std::string& setting_name,
    const ProgressCallback& progress_callback) {
    try {
        const std::string start = gt(fmt::format("正在进行{}测速...", log_prefix));
        report(progress_callback, -1, start);
        KR_LOG_INFO("{}", start);

        const auto sources = env_config_.repo_config().get_source_values(source_list_name);
        if (sources.empty()) {
            const std::string message = gt("找不到") + gt(log_prefix) + gt("进行测速");
            KR_LOG_WARNING("{}", message);
            report(progress_callback, -1, message);
            return std::nullopt;
        }

        std::vector<std::pair<std::string, int>> results;  // (label, ms) in list order
        std::vector<std::string> values;
        for (const auto& source : sources) {
            const std::string host = url_host(source.value);
            const auto started = std::chrono::steady_clock::now();
            std::optional<std::string> output;
            bool probed = true;
            try {
                const auto command = platform::ping_command(host);
                output = ping_runner_ ? ping_runner_(command) : cmd_utils::run_command(command);
            } catch (const std::exception& e) {
                // No host to ping (or one that would read as an option): nothing was measured,
                // and such a source must not win by the time it took to find that out.
                KR_LOG_WARNING("{}: {}", log_safety::outside_text(source.value), e.what());
                probed = false;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const int ms = probed ? probe_latency_ms(output, elapsed) : PING_NO_REPLY_MS;
            const std::string message = gt(fmt::format("{} 耗时 {}ms", source.label, ms));
            KR_LOG_INFO("{}", message);
            report(progress_callback, -1, message);
            results.emplace_back(source.label, ms);
            values.push_back(source.value);
        }

        std::vector<std::size_t> order(results.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return results[a].second < results[b].second; });
        const std::size_t best = order.front();

        const std::string chosen = gt("选择最优" + log_prefix + " " + results[best].first);
        KR_LOG_INFO("{}", chosen);
        report(progress_callback, -1, chosen);

        env_config_.update(setting_name, yaml_utils::YamlNode(values[best]));
        return results[best];
    } catch (const std::exception& e) {
        KR_LOG_EXCEPTION(e, gt(fmt::format("正在进行{}测速...", log_prefix)));
        return std::nullopt;
    }
}

}  // namespace korvane::envs
