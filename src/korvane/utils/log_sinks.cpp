#include "korvane/utils/log_sinks.h"

#include "korvane/platform/platform.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <regex>
#include <system_error>

namespace korvane::log_utils {

using SysClock = std::chrono::system_clock;

// ---- LogHubSink --------------------------------------------------------------

LogHubSink::LogHubSink(std::string logger_name)
    : logger_name_(std::move(logger_name)), sinks_(std::make_shared<const std::vector<spdlog::sink_ptr>>()) {}

void LogHubSink::log(const spdlog::details::log_msg& msg) {
    std::shared_ptr<const std::vector<spdlog::sink_ptr>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = sinks_;
    }
    for (const auto& sink : *snapshot) {
        if (!sink->should_log(msg.level)) {
            continue;
        }
        try {
            sink->log(msg);
        } catch (...) {
            // a handler that fails drops this record; the others still get it
        }
    }
    if (propagate()) {
        propagate_to_parent(msg);
    }
}

void LogHubSink::propagate_to_parent(const spdlog::details::log_msg& msg) {
    std::string name = logger_name_;
    while (true) {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) {
            return;
        }
        name.resize(dot);
        auto parent = spdlog::get(name);
        if (!parent) {
            continue;
        }
        if (auto hub = find_hub(*parent); hub && hub.get() != this) {
            hub->log(msg);  // the parent's handlers filter by their own levels
        }
        return;
    }
}

void LogHubSink::flush() {
    for (const auto& sink : sinks()) {
        try {
            sink->flush();
        } catch (...) {
        }
    }
}

void LogHubSink::set_pattern(const std::string&) {}
void LogHubSink::set_formatter(std::unique_ptr<spdlog::formatter>) {}

void LogHubSink::add_sink(spdlog::sink_ptr sink) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<spdlog::sink_ptr>>(*sinks_);
    next->push_back(std::move(sink));
    sinks_ = std::move(next);
}

std::vector<spdlog::sink_ptr> LogHubSink::remove_sinks(const std::vector<spdlog::sink_ptr>& sinks) {
    std::lock_guard lock(mutex_);
    std::vector<spdlog::sink_ptr> removed;
    auto next = std::make_shared<std::vector<spdlog::sink_ptr>>();
    for (const auto& s : *sinks_) {
        if (std::find(sinks.begin(), sinks.end(), s) != sinks.end()) {
            removed.push_back(s);
        } else {
            next->push_back(s);
        }
    }
    sinks_ = std::move(next);
    return removed;
}

std::vector<spdlog::sink_ptr> LogHubSink::clear() {
    std::lock_guard lock(mutex_);
    std::vector<spdlog::sink_ptr> removed(*sinks_);
    sinks_ = std::make_shared<const std::vector<spdlog::sink_ptr>>();
    return removed;
}

std::vector<spdlog::sink_ptr> LogHubSink::sinks() const {
    std::lock_guard lock(mutex_);
    return *sinks_;
}

std::shared_ptr<LogHubSink> find_hub(const spdlog::logger& logger) {
    for (const auto& sink : logger.sinks()) {
        if (auto hub = std::dynamic_pointer_cast<LogHubSink>(sink)) {
            return hub;
        }
    }
    return nullptr;
}

std::shared_ptr<LogHubSink> ensure_hub(spdlog::logger& logger) {
    if (auto hub = find_hub(logger)) {
        return hub;
    }
    auto hub = std::make_shared<LogHubSink>(logger.name());
    logger.sinks().push_back(hub);
    return hub;
}

// ---- MidnightRotatingFileSink -----------------------------------------------

namespace {

std::tm to_local_tm(std::time_t t) { return platform::local_time(t); }

std::FILE* open_append(const fs::path& path) {
    return platform::open_file(path, "ab");
}

}  // namespace

SysClock::time_point MidnightRotatingFileSink::next_local_midnight(SysClock::time_point t) {
    std::tm tm = to_local_tm(SysClock::to_time_t(t));
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday += 1;
    tm.tm_isdst = -1;  // let mktime work out daylight saving for that day
    return SysClock::from_time_t(std::mktime(&tm));
}

std::string MidnightRotatingFileSink::local_date_text(SysClock::time_point t) {
    std::tm tm = to_local_tm(SysClock::to_time_t(t));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

MidnightRotatingFileSink::MidnightRotatingFileSink(fs::path path, int backup_count, Clock clock)
    : path_(std::move(path)), backup_count_(backup_count), clock_(std::move(clock)) {
    std::error_code ec;
    auto base = now_();
    if (fs::exists(path_, ec)) {
        auto mtime = fs::last_write_time(path_, ec);
        if (!ec) {
            base = std::chrono::time_point_cast<SysClock::duration>(std::chrono::file_clock::to_sys(mtime));
        }
    }
    rollover_at_ = next_local_midnight(base);
}

MidnightRotatingFileSink::~MidnightRotatingFileSink() {
    close_();
}

SysClock::time_point MidnightRotatingFileSink::now_() const {
    return clock_ ? clock_() : SysClock::now();
}

void MidnightRotatingFileSink::close() {
    std::lock_guard lock(mutex_);
    close_();
}

SysClock::time_point MidnightRotatingFileSink::next_rollover() const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex_));
    return rollover_at_;
}

void MidnightRotatingFileSink::close_() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool MidnightRotatingFileSink::open_() {
    if (file_ != nullptr) {
        return true;
    }
    file_ = open_append(path_);
    if (file_ == nullptr && !open_failure_reported_) {
        // Said once on the error stream; the logger can't log about itself.
        open_failure_reported_ = true;
        std::error_code ec(errno, std::generic_category());
        std::cerr << "无法打开日志文件 " << path_.string() << ": " << ec.message() << '\n';
    }
    return file_ != nullptr;
}

void MidnightRotatingFileSink::roll_over_(SysClock::time_point now) {
    close_();
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        // the backup carries the day the finished file belongs to
        auto day = rollover_at_ - std::chrono::hours(12);
        fs::path target = path_;
        target += "." + local_date_text(day);
        fs::remove(target, ec);
        fs::rename(path_, target, ec);
        if (!ec) {
            prune_backups_();
        }
    }
    // On a failed move (a locked file) the current file goes on growing and the
    // next attempt comes at the next midnight.
    rollover_at_ = next_local_midnight(now);
}

void MidnightRotatingFileSink::prune_backups_() {
    std::error_code ec;
    const std::string prefix = path_.filename().string() + ".";
    static const std::regex date_re(R"(\d{4}-\d{2}-\d{2})");
    std::vector<fs::path> backups;
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
            std::regex_match(name.substr(prefix.size()), date_re)) {
            backups.push_back(it->path());
        }
    }
    if (backup_count_ <= 0 || static_cast<int>(backups.size()) <= backup_count_) {
        return;
    }
    std::sort(backups.begin(), backups.end());  // dates sort as text
    for (std::size_t i = 0; i + backup_count_ < backups.size(); ++i) {
        fs::remove(backups[i], ec);
    }
}

void MidnightRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto now = now_();
    if (now >= rollover_at_) {
        roll_over_(now);
    }
    if (!open_()) {
        return;  // dropped for this handler only
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size()) {
        close_();  // try a fresh open at the next record
        return;
    }
    std::fflush(file_);
}

void MidnightRotatingFileSink::flush_() {
    if (file_ != nullptr) {
        std::fflush(file_);
    }
}

// ---- ReceiverSink ---------------------------------------------------------------

void ReceiverSink::log(const spdlog::details::log_msg& msg) {
    thread_local const ReceiverSink* active = nullptr;
    if (active == this) {
        return;  // logged from inside this receiver's own callback
    }
    std::lock_guard lock(mutex_);
    const ReceiverSink* previous = active;
    active = this;
    try {
        callback_(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    } catch (...) {
        // a receiver's failure never reaches the logging caller
    }
    active = previous;
}

}  // namespace korvane::log_utils
