/*
 * Builds the detector's console logger on first use and hands out that one instance afterwards.
 * The environment value becomes a verbose flag, which sets the same level on the logger and on its
 * single stderr sink. yolo_log() keeps its own static pointer, so the log macros get a plain
 * reference without copying a shared_ptr on each call.
 */
#include "korvane/yolo/yolo_logger.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/log_sinks.h"
#include "korvane/utils/log_utils.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace korvane::yolo {

bool yolo_verbose_from_env(const std::optional<std::string>& value) {
    if (!value) {
        return true;
    }
    std::string lower = *value;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // non-ASCII bytes can give as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

std::unique_ptr<spdlog::formatter> get_yolo_formatter() {
    return log_utils::make_formatter("[%H:%M:%S] [%s %#] [%*]: %v");
}

void configure_yolo_logger(spdlog::logger& logger, bool verbose) {
    const auto level = verbose ? spdlog::level::info : spdlog::level::err;
    auto hub = log_utils::ensure_hub(logger);
    hub->clear();
    hub->set_propagate(false);
    // handlers put straight on the logger by others go too
    auto& direct = logger.sinks();
    // The hub has to survive this sweep: the console sink is added to it below, not to the logger.
    direct.erase(std::remove_if(direct.begin(), direct.end(), [&](const spdlog::sink_ptr& s) { return s != hub; }),
                 direct.end());
    logger.set_level(level);
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(level);
    console->set_formatter(get_yolo_formatter());
    hub->add_sink(console);
}

std::shared_ptr<spdlog::logger> get_yolo_logger() {
    static std::once_flag once;
    static std::shared_ptr<spdlog::logger> logger;
    std::call_once(once, [] {
        const bool verbose = yolo_verbose_from_env(platform::get_env_var(YOLO_VERBOSE_ENV));
        logger = spdlog::get(YOLO_LOGGER_NAME);
        if (!logger) {
            logger = std::make_shared<spdlog::logger>(YOLO_LOGGER_NAME);
            try {
                // Throws when the name is already registered, possible if another thread does so
                // after the look-up above; that logger is then adopted and configured instead.
                spdlog::register_logger(logger);
            } catch (const spdlog::spdlog_ex&) {
                if (auto existing = spdlog::get(YOLO_LOGGER_NAME)) {
                    logger = existing;
                }
            }
        }
        configure_yolo_logger(*logger, verbose);
    });
    return logger;
}

spdlog::logger& yolo_log() {
    static const std::shared_ptr<spdlog::logger> logger = get_yolo_logger();
    return *logger;
}

}  // namespace korvane::yolo
