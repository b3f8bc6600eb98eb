#include "korvane/envs/git_progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include <git2/sys/errors.h>

#include "korvane/envs/git_errors.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"

namespace korvane::envs {

std::string format_seconds(double seconds) {
    // fmt prints the shortest text that reads back as the same number and drops a ".0".
    return fmt::format("{}", seconds);
}

namespace {

int transfer_progress_cb(const git_indexer_progress* stats, void* payload) {
    return static_cast<FetchProgressRemoteCallbacks*>(payload)->transfer_progress(stats);
}

int sideband_progress_cb(const char* str, int len, void* payload) {
    return static_cast<FetchProgressRemoteCallbacks*>(payload)->sideband_progress(
        std::string_view(str ? str : "", str && len > 0 ? static_cast<std::size_t>(len) : 0));
}

int certificate_check_cb(git_cert*, int valid, const char* host, void* payload) {
    return static_cast<FetchProgressRemoteCallbacks*>(payload)->certificate_check(valid, host);
}

int update_tips_cb(const char* refname, const git_oid* a, const git_oid* b, void* payload) {
    return static_cast<FetchProgressRemoteCallbacks*>(payload)->update_tips(refname, a, b);
}

// Half to even, whatever rounding mode the thread runs in.
long round_half_even(double value) {
    const double floor_value = std::floor(value);
    const double diff = value - floor_value;
    if (diff > 0.5) return static_cast<long>(floor_value) + 1;
    if (diff < 0.5) return static_cast<long>(floor_value);
    const long lower = static_cast<long>(floor_value);
    return (lower % 2 == 0) ? lower : lower + 1;
}

}  // namespace

FetchProgressRemoteCallbacks::FetchProgressRemoteCallbacks(GitProgressCallback progress_callback,
                                                           std::optional<double> timeout)
    : progress_callback_(std::move(progress_callback)), timeout_(timeout), started_at_(Clock::now()) {}

git_remote_callbacks FetchProgressRemoteCallbacks::callbacks() {
    git_remote_callbacks cbs;
    git_remote_init_callbacks(&cbs, GIT_REMOTE_CALLBACKS_VERSION);
    install(cbs);
    return cbs;
}

void FetchProgressRemoteCallbacks::install(git_remote_callbacks& cbs) {
    cbs.transfer_progress = transfer_progress_cb;
    cbs.sideband_progress = sideband_progress_cb;
    cbs.update_tips = update_tips_cb;
    cbs.certificate_check = certificate_check_cb;
    cbs.payload = this;
}

int FetchProgressRemoteCallbacks::certificate_check(int valid, const char* host) {
    if (!valid && on_certificate_refused) {
        try {
            on_certificate_refused(host ? host : "");
        } catch (...) {
        }
    }
    // GIT_PASSTHROUGH keeps libgit2's decision: a certificate it refused stays refused.
    return GIT_PASSTHROUGH;
}

int FetchProgressRemoteCallbacks::check_budget() {
    if (!timeout_) return 0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_at_).count();
    if (elapsed < *timeout_) return 0;
    budget_error_ = fmt::format("Git 远程拉取超过 {} 秒", format_seconds(*timeout_));
    git_error_set_str(GIT_ERROR_CALLBACK, budget_error_->c_str());
    return GIT_EUSER;
}

void FetchProgressRemoteCallbacks::raise_if_budget_exceeded() const {
    if (budget_error_) throw GitError(GIT_EUSER, GIT_ERROR_CALLBACK, *budget_error_);
}

void FetchProgressRemoteCallbacks::report(const std::string& message, std::optional<double> fraction) {
    if (progress_callback_) {
        progress_callback_(fraction.value_or(last_fraction_), message);
    } else {
        KR_LOG_INFO("{}", message);
    }
}

bool FetchProgressRemoteCallbacks::throttled(const std::string& stage, const std::string& message,
                                             bool final_message) {
    auto last = last_message_.find(stage);
    if (last != last_message_.end() && last->second == message) return true;
    const auto now = Clock::now();
    if (!final_message) {
        auto when = last_emit_.find(stage);
        if (when != last_emit_.end() &&
            std::chrono::duration<double>(now - when->second).count() < THROTTLE_SECONDS) {
            return true;
        }
    }
    last_emit_[stage] = now;
    last_message_[stage] = message;
    return false;
}

void FetchProgressRemoteCallbacks::report_stage(const std::string& stage, const std::string& label,
                                                std::uint64_t current, std::uint64_t total) {
    double fraction = total > 0 ? static_cast<double>(current) / static_cast<double>(total) : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const bool final_message = current >= total;
    std::string message =
        fmt::format("{} {}/{} ({}%)", label, current, total, round_half_even(fraction * 100.0));
    if (final_message) message += ", done.";
    last_fraction_ = fraction;
    if (throttled(stage, message, final_message)) return;
    report(message, fraction);
}

void FetchProgressRemoteCallbacks::report_bytes(std::uint64_t received_bytes) {
    const std::string message =
        fmt::format("{} {:.2f} MB", gt("拉取对象"), static_cast<double>(received_bytes) / 1024.0 / 1024.0);
    last_fraction_ = 0.0;
    if (throttled("objects", message, false)) return;
    report(message, 0.0);
}

int FetchProgressRemoteCallbacks::transfer_progress(const git_indexer_progress* stats) {
    if (int rc = check_budget()) return rc;
    const std::uint64_t total_objects = stats ? stats->total_objects : 0;
    const std::uint64_t received_objects = stats ? stats->received_objects : 0;
    const std::uint64_t total_deltas = stats ? stats->total_deltas : 0;
    const std::uint64_t indexed_deltas = stats ? stats->indexed_deltas : 0;
    const std::uint64_t received_bytes = stats ? stats->received_bytes : 0;
    if (total_objects > 0) {
        report_stage("objects", gt("拉取对象"), received_objects, total_objects);
    } else {
        report_bytes(received_bytes);
    }
    if (total_objects > 0 && received_objects >= total_objects && total_deltas > 0) {
        report_stage("deltas", gt("处理增量"), indexed_deltas, total_deltas);
    }
    return 0;
}

int FetchProgressRemoteCallbacks::sideband_progress(std::string_view text) {
    if (int rc = check_budget()) return rc;
    server_buffer_.append(text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = server_buffer_.find_first_of("\r\n", start);
        if (sep == std::string::npos) break;
        handle_server_message(server_buffer_.substr(start, sep - start));
        start = sep + 1;
    }
    server_buffer_.erase(0, start);
    return 0;
}

void FetchProgressRemoteCallbacks::handle_server_message(std::string line) {
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return;
    static const std::array<std::pair<const char*, const char*>, 3> prefixes{{
        {"Enumerating objects:", "枚举对象:"},
        {"Counting objects:", "统计对象:"},
        {"Compressing objects:", "压缩对象:"},
    }};
    for (const auto& [english, chinese] : prefixes) {
        const std::string_view prefix(english);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            line = gt(chinese) + line.substr(prefix.size());
            break;
        }
    }
    if (last_server_message_ && *last_server_message_ == line) return;
    last_server_message_ = line;
    report("远程消息: " + line);
}

void FetchProgressRemoteCallbacks::flush_sideband_progress() {
    std::string rest;
    rest.swap(server_buffer_);
    handle_server_message(std::move(rest));
}

int FetchProgressRemoteCallbacks::update_tips(const char* refname, const git_oid*, const git_oid*) {
    if (int rc = check_budget()) return rc;
    flush_sideband_progress();
    report(fmt::format("更新引用: {}", refname ? refname : ""));
    return 0;
}

}  // namespace korvane::envs
