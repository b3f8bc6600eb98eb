#pragma once
// Sinks behind the loggers of log_utils.
//
// Every logger configured by log_utils carries exactly one LogHubSink. The hub
// holds the logger's real handlers (file, console, receivers) in a list that can
// be changed while other threads log: a record is handed to a snapshot of the
// list, each handler under its own lock, and a failing handler never stops the
// others or reaches the caller.

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace korvane::log_utils {

namespace fs = std::filesystem;

enum class LogLevel;

// ---- levels and formats shared by the loggers -------------------------------
spdlog::level::level_enum to_spdlog_level(LogLevel level);
LogLevel from_spdlog_level(spdlog::level::level_enum level);
// DEBUG, INFO, WARNING, ERROR, CRITICAL
std::string_view level_name(spdlog::level::level_enum level);
// A local-time pattern formatter that also knows %* (the level name above).
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

// ---- the hub ---------------------------------------------------------------
class LogHubSink final : public spdlog::sinks::sink {
public:
    explicit LogHubSink(std::string logger_name);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    // Handlers keep their own formats: the hub ignores these.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    void add_sink(spdlog::sink_ptr sink);
    // Removes the given handlers; returns those that were present.
    std::vector<spdlog::sink_ptr> remove_sinks(const std::vector<spdlog::sink_ptr>& sinks);
    // Removes every handler; returns them.
    std::vector<spdlog::sink_ptr> clear();
    std::vector<spdlog::sink_ptr> sinks() const;

    // Pass records on to the handlers of the parent logger (the logger whose
    // name is the longest dotted prefix of this one, e.g. "a.b" -> "a").
    void set_propagate(bool propagate) { propagate_.store(propagate); }
    bool propagate() const { return propagate_.load(); }
    const std::string& logger_name() const { return logger_name_; }

private:
    void propagate_to_parent(const spdlog::details::log_msg& msg);

    std::string logger_name_;
    std::atomic<bool> propagate_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<spdlog::sink_ptr>> sinks_;
};

// The hub of a logger, or null when it has none.
std::shared_ptr<LogHubSink> find_hub(const spdlog::logger& logger);
// The hub of a logger, added on first use. A logger built elsewhere gets its hub
// appended to its own sink list (only this first time touches that list).
std::shared_ptr<LogHubSink> ensure_hub(spdlog::logger& logger);

// ---- the daily file handler -----------------------------------------------
// Appends UTF-8 records to a file that it opens at the first record, and moves
// the file aside at local midnight as "<name>.YYYY-MM-DD" keeping the newest
// `backup_count` of those. The first rollover is due at the first midnight after
// the file's last modification (after the sink's creation when there's no file),
// so a log left from an earlier day is rolled at the first record of a later day.
// A file that can't be opened or written drops the record for this sink only.
class MidnightRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit MidnightRotatingFileSink(fs::path path, int backup_count = 3, Clock clock = {});
    ~MidnightRotatingFileSink() override;

    const fs::path& path() const { return path_; }
    // Closes the file; the next record opens it again.
    void close();
    // When the next rollover is due (for tests and diagnostics).
    std::chrono::system_clock::time_point next_rollover() const;

    // The first local midnight strictly after t.
    static std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point t);
    // "YYYY-MM-DD" of t on the local calendar.
    static std::string local_date_text(std::chrono::system_clock::time_point t);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open_();
    void close_();
    void roll_over_(std::chrono::system_clock::time_point now);
    void prune_backups_();
    std::chrono::system_clock::time_point now_() const;

    fs::path path_;
    int backup_count_;
    Clock clock_;
    std::FILE* file_ = nullptr;
    std::chrono::system_clock::time_point rollover_at_;
    bool open_failure_reported_ = false;
};

// ---- receivers -----------------------------------------------------------------
// Hands each record's level and message text (no prefix) to a callback, one
// record at a time. The callback runs on the logging thread.
class ReceiverSink final : public spdlog::sinks::sink {
public:
    using Callback = std::function<void(spdlog::level::level_enum, const std::string&)>;
    explicit ReceiverSink(Callback callback) : callback_(std::move(callback)) {}

    // A record logged from inside the callback (same thread) is dropped for this
    // receiver instead of dead-locking on it.
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    Callback callback_;
    std::mutex mutex_;
};

}  // namespace korvane::log_utils
