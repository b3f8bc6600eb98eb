#pragma once
// The detector subsystem's console logger "Korvane-YOLO".
//
// Its verbosity comes from KR_YOLO_VERBOSE, read once when the logger is first
// created: unset or "true" in any case means INFO, anything else ERROR.
//   KR_YOLO_LOG_INFO("检测到 {} 个目标", n);

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>

namespace korvane::yolo {

inline constexpr const char* YOLO_LOGGER_NAME = "Korvane-YOLO";
inline constexpr const char* YOLO_VERBOSE_ENV = "KR_YOLO_VERBOSE";

// Verbosity for a value of KR_YOLO_VERBOSE (nullopt: the variable is unset).
bool yolo_verbose_from_env(const std::optional<std::string>& value);

// The line format of the default logger without milliseconds.
std::unique_ptr<spdlog::formatter> get_yolo_formatter();

// Removes every handler of the logger, whoever attached it, then gives it one
// standard-error handler; level INFO when verbose, ERROR otherwise.
void configure_yolo_logger(spdlog::logger& logger, bool verbose);

// The process-wide detector logger, created and configured on first use.
std::shared_ptr<spdlog::logger> get_yolo_logger();
spdlog::logger& yolo_log();

}  // namespace korvane::yolo

#define KR_YOLO_LOG_AT(level, ...) SPDLOG_LOGGER_CALL((&::korvane::yolo::yolo_log()), level, __VA_ARGS__)
#define KR_YOLO_LOG_DEBUG(...) KR_YOLO_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define KR_YOLO_LOG_INFO(...) KR_YOLO_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define KR_YOLO_LOG_WARNING(...) KR_YOLO_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define KR_YOLO_LOG_ERROR(...) KR_YOLO_LOG_AT(spdlog::level::err, __VA_ARGS__)
#define KR_YOLO_LOG_CRITICAL(...) KR_YOLO_LOG_AT(spdlog::level::critical, __VA_ARGS__)
