#include "korvane/utils/log_utils.h"

#include "korvane/utils/log_safety.h"

#include "korvane/utils/log_sinks.h"
#include "korvane/utils/os_utils.h"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#endif

namespace korvane::log_utils {

namespace {

constexpr const char* kLinePattern = "[%H:%M:%S.%e] [%s %#] [%*]: %v";

// Serialises configuration changes; also guards the record of owned handlers.
std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

// Handlers created by configure_logger, by logger name.
std::map<std::string, std::vector<spdlog::sink_ptr>>& owned_registry() {
    static std::map<std::string, std::vector<spdlog::sink_ptr>> registry;
    return registry;
}

class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

fs::path path_from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

std::shared_ptr<spdlog::logger> find_or_register(const std::string& name) {
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<LogHubSink>(name));
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // registered meanwhile by someone else
        if (auto existing = spdlog::get(name)) {
            return existing;
        }
    }
    return logger;
}

// Owned handlers of the named logger that are still on its hub. Caller holds config_mutex().
std::vector<spdlog::sink_ptr> owned_on_hub(const std::string& name, const LogHubSink& hub) {
    std::vector<spdlog::sink_ptr> result;
    auto it = owned_registry().find(name);
    if (it == owned_registry().end()) {
        return result;
    }
    for (const auto& sink : hub.sinks()) {
        if (std::find(it->second.begin(), it->second.end(), sink) != it->second.end()) {
            result.push_back(sink);
        }
    }
    return result;
}

void close_quietly(const spdlog::sink_ptr& sink) {
    try {
        sink->flush();
        if (auto file = std::dynamic_pointer_cast<MidnightRotatingFileSink>(sink)) {
            file->close();
        }
    } catch (...) {
    }
}

}  // namespace

spdlog::level::level_enum to_spdlog_level(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warning: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

LogLevel from_spdlog_level(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return LogLevel::Debug;
        case spdlog::level::info: return LogLevel::Info;
        case spdlog::level::warn: return LogLevel::Warning;
        case spdlog::level::err: return LogLevel::Error;
        default: return LogLevel::Critical;
    }
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "OFF";
    }
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<UpperLevelFlag>('*').set_pattern(pattern);
    return formatter;
}

std::unique_ptr<spdlog::formatter> get_log_formatter() {
    return make_formatter(kLinePattern);
}

std::string get_log_file_path(const std::optional<std::string>& log_file_path, const std::string& default_name) {
    std::string path = trim(log_file_path.value_or(std::string()));
    if (path.empty()) {
        path = default_name;
    }
    const fs::path p = path_from_utf8(path);
    if (p.is_absolute()) {
        return path;
    }
    const fs::path dir = os_utils::get_path_under_work_dir({std::string(".log")});
    return path_to_utf8((dir / p).lexically_normal());
}

std::shared_ptr<spdlog::logger> configure_logger(const std::shared_ptr<spdlog::logger>& logger,
                                                 const LoggerConfig& config) {
    if (!logger) {
        return logger;
    }
    // resolved before taking the lock: the path helpers may log themselves
    std::optional<std::string> file;
    try {
        file = get_log_file_path(config.log_file_path, config.default_name);
    } catch (const std::exception& ex) {
        // no folder for the file (e.g. a read-only work directory): log without it
        std::cerr << "无法准备日志文件: " << ex.what() << '\n';
    }

    std::lock_guard lock(config_mutex());
    auto hub = ensure_hub(*logger);
    const std::string& name = logger->name();

    // 1. the handlers this logger owns go, whoever else is attached stays
    auto& owned = owned_registry()[name];
    for (const auto& sink : hub->remove_sinks(owned)) {
        close_quietly(sink);
    }
    owned.clear();

    // 2. level and propagation
    const auto level = to_spdlog_level(config.level);
    logger->set_level(level);
    hub->set_propagate(config.propagate);

    // 3. the daily file
    std::vector<spdlog::sink_ptr> created;
    if (file) {
        created.push_back(std::make_shared<MidnightRotatingFileSink>(path_from_utf8(*file)));
    }
    // 4. the console
    if (config.add_console_handler) {
        created.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    // 5. owned, levelled, formatted
    for (const auto& sink : created) {
        sink->set_level(level);
        sink->set_formatter(get_log_formatter());
        owned.push_back(sink);
        hub->add_sink(sink);
    }
    return logger;
}

std::shared_ptr<spdlog::logger> get_or_create_logger(const std::string& name,
                                                     const std::optional<LoggerConfig>& config) {
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(config_mutex());
        logger = find_or_register(name);
        auto hub = ensure_hub(*logger);
        if (!owned_on_hub(name, *hub).empty()) {
            return logger;
        }
    }
    return configure_logger(logger, config.value_or(LoggerConfig{}));
}

std::shared_ptr<spdlog::logger> get_logger() {
    return get_or_create_logger(LOGGER_NAME);
}

ProjectRuntimeLoggingContext configure_project_runtime_logging(const std::string& project_logger_name,
                                                               const std::string& project_log_file_path,
                                                               const std::string& framework_log_file_path,
                                                               const ProjectRuntimeLoggingOptions& options) {
    if (project_logger_name == options.framework_logger_name) {
        throw std::invalid_argument(
            "configure_project_runtime_logging 需要不同的 project_logger_name 和 framework_logger_name；"
            "否则 _configure_runtime_logger 会对同一个 logger 调用两次 _close_managed_handlers，"
            "导致 ProjectRuntimeLoggingContext 静默丢失其中一套 handler 配置。");
    }
    ProjectRuntimeLoggingContext ctx;
    std::shared_ptr<spdlog::logger> framework;
    std::shared_ptr<spdlog::logger> project;
    {
        std::lock_guard lock(config_mutex());
        framework = find_or_register(options.framework_logger_name);
        project = find_or_register(project_logger_name);
    }

    LoggerConfig fw_config;
    fw_config.level = options.level;
    fw_config.log_file_path = framework_log_file_path;
    fw_config.add_console_handler = options.framework_add_console_handler;
    fw_config.propagate = false;
    ctx.framework_logger = configure_logger(framework, fw_config);

    LoggerConfig pj_config;
    pj_config.level = options.level;
    pj_config.log_file_path = project_log_file_path;
    pj_config.add_console_handler = options.project_add_console_handler;
    pj_config.propagate = false;
    ctx.project_logger = configure_logger(project, pj_config);

    ctx.framework_log_file_path = get_log_file_path(framework_log_file_path);
    ctx.project_log_file_path = get_log_file_path(project_log_file_path);
    return ctx;
}

void set_log_level(LogLevel level, const std::shared_ptr<spdlog::logger>& logger) {
    auto target = logger ? logger : get_logger();
    const auto lvl = to_spdlog_level(level);
    std::lock_guard lock(config_mutex());
    target->set_level(lvl);
    if (auto hub = find_hub(*target)) {
        for (const auto& sink : owned_on_hub(target->name(), *hub)) {
            sink->set_level(lvl);
        }
    }
}

std::string mask_text(const std::string& text) {
    // Split into code points: a new one starts at every byte that isn't a
    // UTF-8 continuation byte (a stray byte counts as one character).
    std::vector<std::string_view> chars;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i + 1;
        while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) {
            ++j;
        }
        chars.emplace_back(text.data() + i, j - i);
        i = j;
    }
    const std::size_t n = chars.size();
    if (n == 0) {
        return {};  // nothing to hide
    }
    const std::size_t keep_head = n < 5 ? 1 : 2;
    const std::size_t keep_tail = n < 5 ? 0 : 2;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i < keep_head || i >= n - keep_tail) {
            out.append(chars[i]);
        } else {
            out.push_back('*');
        }
    }
    return out;
}

ReceiverHandle attach_receiver(const std::shared_ptr<spdlog::logger>& logger, LogRecordCallback callback) {
    if (!logger || !callback) {
        return nullptr;
    }
    auto sink = std::make_shared<ReceiverSink>(
        [cb = std::move(callback)](spdlog::level::level_enum level, const std::string& message) {
            cb(from_spdlog_level(level), message);
        });
    std::lock_guard lock(config_mutex());
    ensure_hub(*logger)->add_sink(sink);
    return sink;
}

void detach_receiver(const std::shared_ptr<spdlog::logger>& logger, const ReceiverHandle& receiver) {
    if (!logger || !receiver) {
        return;
    }
    std::lock_guard lock(config_mutex());
    if (auto hub = find_hub(*logger)) {
        hub->remove_sinks({receiver});
    }
}

namespace {

// Console-only logger for records issued while the default logger is being built
// (for instance by the path helpers it calls).
spdlog::logger& bootstrap_logger() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>(LOGGER_NAME, std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_formatter(get_log_formatter());
        return l;
    }();
    return *logger;
}

}  // namespace

spdlog::logger& log() {
    static std::atomic<spdlog::logger*> cached{nullptr};
    static std::mutex keep_mutex;
    static std::shared_ptr<spdlog::logger> keep;
    thread_local bool initialising = false;

    if (auto* p = cached.load(std::memory_order_acquire)) {
        return *p;
    }
    if (initialising) {
        return bootstrap_logger();
    }
    initialising = true;
    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = get_logger();
    } catch (const std::exception& ex) {
        std::cerr << "无法创建日志记录器: " << ex.what() << '\n';
    }
    initialising = false;
    if (!logger) {
        return bootstrap_logger();
    }
    std::lock_guard lock(keep_mutex);
    if (!keep) {
        keep = logger;
        cached.store(keep.get(), std::memory_order_release);
    }
    return *keep;
}

std::string describe_exception(const std::exception& ex) {
    std::string type = typeid(ex).name();
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        type = demangled;
    }
    std::free(demangled);
#endif
    // The failure's text often quotes outside input (a URL, a server message).
    std::string text = type + ": " + log_safety::outside_text(ex.what());
    try {
        std::rethrow_if_nested(ex);
    } catch (const std::exception& inner) {
        text += "\n原因: " + describe_exception(inner);
    } catch (...) {
        text += "\n原因: 未知异常";
    }
    return text;
}

}  // namespace korvane::log_utils
