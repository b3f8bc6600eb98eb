#pragma once
// The framework logger "Korvane" and its helpers.
//
// Log through the macros so that the source file's base name and line number
// reach the line format:  KR_LOG_INFO("开始下载 {}", url);
// A caught failure goes on the following lines: KR_LOG_EXCEPTION(ex, "执行命令失败");

#include <spdlog/spdlog.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane::log_utils {

inline constexpr const char* LOGGER_NAME = "Korvane";

// DEBUG, INFO, WARNING, ERROR, CRITICAL (CamelCase: the capitals collide with platform macros)
enum class LogLevel { Debug, Info, Warning, Error, Critical };

struct LoggerConfig {
    LogLevel level = LogLevel::Info;
    std::optional<std::string> log_file_path;
    std::string default_name = "log.txt";
    bool add_console_handler = true;
    bool propagate = false;
};

struct ProjectRuntimeLoggingContext {
    std::shared_ptr<spdlog::logger> project_logger;
    std::shared_ptr<spdlog::logger> framework_logger;
    std::string project_log_file_path;
    std::string framework_log_file_path;
};

std::unique_ptr<spdlog::formatter> get_log_formatter();
std::string get_log_file_path(const std::optional<std::string>& log_file_path,
                              const std::string& default_name = "log.txt");
std::shared_ptr<spdlog::logger> configure_logger(const std::shared_ptr<spdlog::logger>& logger,
                                                 const LoggerConfig& config);
std::shared_ptr<spdlog::logger> get_or_create_logger(const std::string& name,
                                                     const std::optional<LoggerConfig>& config = std::nullopt);
std::shared_ptr<spdlog::logger> get_logger();

struct ProjectRuntimeLoggingOptions {
    LogLevel level = LogLevel::Info;
    bool project_add_console_handler = false;
    bool framework_add_console_handler = false;
    std::string framework_logger_name = LOGGER_NAME;
};
// Throws std::invalid_argument with the documented message when both names are equal.
ProjectRuntimeLoggingContext configure_project_runtime_logging(const std::string& project_logger_name,
                                                               const std::string& project_log_file_path,
                                                               const std::string& framework_log_file_path,
                                                               const ProjectRuntimeLoggingOptions& options = {});
void set_log_level(LogLevel level, const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Hides the middle of a value, counting Unicode code points: fewer than 5 keep the
// first one ("abcd" -> "a***"), longer texts their first and last two ("abcdef" -> "ab**ef").
// An empty text stays empty.
std::string mask_text(const std::string& text);

// A receiver attached by another part (the log view): it sees each record that
// passes the logger's level, as the formatted message text only (no prefix).
// Receivers are foreign handlers: configure_logger and set_log_level never touch them.
using LogRecordCallback = std::function<void(LogLevel level, const std::string& message)>;
using ReceiverHandle = std::shared_ptr<spdlog::sinks::sink>;
ReceiverHandle attach_receiver(const std::shared_ptr<spdlog::logger>& logger, LogRecordCallback callback);
void detach_receiver(const std::shared_ptr<spdlog::logger>& logger, const ReceiverHandle& receiver);

// The shared default logger (get_logger()).
spdlog::logger& log();

// Text of an exception for the lines that follow a record about a caught failure.
std::string describe_exception(const std::exception& ex);

}  // namespace korvane::log_utils

#define KR_LOG_AT(level, ...) \
    SPDLOG_LOGGER_CALL((&::korvane::log_utils::log()), level, __VA_ARGS__)
#define KR_LOG_DEBUG(...) KR_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define KR_LOG_INFO(...) KR_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define KR_LOG_WARNING(...) KR_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define KR_LOG_ERROR(...) KR_LOG_AT(spdlog::level::err, __VA_ARGS__)
#define KR_LOG_CRITICAL(...) KR_LOG_AT(spdlog::level::critical, __VA_ARGS__)
// Error record with the caught failure's description on the following lines.
#define KR_LOG_EXCEPTION(ex, msg) \
    KR_LOG_AT(spdlog::level::err, "{}\n{}", msg, ::korvane::log_utils::describe_exception(ex))
