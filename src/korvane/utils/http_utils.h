#pragma once
// Streaming HTTP(S) download of one resource into one file.
//
// download_file streams the body in 64 KiB chunks into a uniquely named temporary
// file beside the destination and renames it into place only when the transfer is
// complete. It reports through a plain progress callback (fraction, message) and a
// structured HttpDownloadProgress record, honours a cancellation request raised
// from another thread (ProgressSignal), an optional personal proxy and an optional
// minimum-speed rule. It never throws: the outcome is the boolean result plus one
// final report.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::http_utils {

// Shared by every long operation: fraction in [0, 1], or exactly -1 when unknown.
using ProgressCallback = std::function<void(double fraction, const std::string& message)>;

// One structured report; built once, never changed afterwards.
struct HttpDownloadProgress {
    std::string phase;  // "connecting", "downloading", "downloaded", "cancelled", "failed"
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;  // Content-Length; 0 when the server sent none
    double bytes_per_second = 0;
    double progress = 0;
    std::string message;
};

using StatusCallback = std::function<void(const HttpDownloadProgress&)>;

// Cancellation request shared between whoever starts a download and the download.
// Its one field, `signal`, is empty or "cancel"; only "cancel" has a meaning.
// Written from any thread, read by the download between chunks.
class ProgressSignal {
public:
    inline static const std::string CANCEL = "cancel";

    std::optional<std::string> signal() const {
        std::lock_guard lock(mutex_);
        return signal_;
    }
    void set_signal(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        cancel_.store(value.has_value() && *value == CANCEL, std::memory_order_release);
        signal_ = std::move(value);
    }
    void cancel() { set_signal(CANCEL); }
    void reset() { set_signal(std::nullopt); }
    bool is_cancel() const { return cancel_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> signal_;
    std::atomic<bool> cancel_{false};
};

// Errors that unwind a transfer from inside the copy loop; caught in download_file.
class DownloadCancelledError : public std::runtime_error {
public:
    DownloadCancelledError();
};
class DownloadIncompleteError : public std::runtime_error {
public:
    DownloadIncompleteError(std::int64_t downloaded_bytes, std::int64_t total_size);
};
class DownloadTooSlowError : public std::runtime_error {
public:
    explicit DownloadTooSlowError(double recent_speed);
};
// The body is larger than the caller's cap (announced or while it arrives).
class DownloadTooLargeError : public std::runtime_error {
public:
    explicit DownloadTooLargeError(std::int64_t max_bytes);
};
// The whole file does not have the SHA-256 the caller expects.
class DownloadHashMismatchError : public std::runtime_error {
public:
    DownloadHashMismatchError(const std::string& expected, const std::string& actual);
};

// Time limits and windows of a download. The defaults are the product's values;
// tests pass shorter ones.
struct DownloadTimings {
    // Bound on establishing the connection (libcurl CURLOPT_CONNECTTIMEOUT_MS).
    std::chrono::milliseconds connect_timeout{5000};
    // Bound on any single read once connected: when nothing at all (header line or
    // body byte) arrives for this long, the transfer is ended. Watched in libcurl's
    // transfer-info callback, which runs about once a second while idle.
    std::chrono::milliseconds read_timeout{5000};
    double report_interval_s = 0.25;   // at most four reports a second
    double log_interval_s = 1.0;       // at most one progress log line a second
    double sample_window_s = 4.0;      // samples older than this are dropped
    double min_sample_span_s = 3.0;    // the rule judges only spans at least this long
    double min_speed_grace_s = 10.0;   // no judgement in the first seconds after the headers
};

inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 65536;

// What a caller knows about the file beforehand, and how a cut transfer goes on.
struct DownloadOptions {
    // Largest body accepted: a larger Content-Length is refused before anything is
    // written, and a body that grows past it (no length, or a lying one) is stopped.
    std::optional<std::int64_t> max_bytes;
    // Lower-case hex SHA-256 the whole file must have. The bytes are hashed as they are
    // written (however many pieces they come in), on a thread of their own, so that the
    // receiving goes on while a block is hashed; a mismatch fails the download and
    // removes the file, partial file included.
    std::string expected_sha256;
    // Receives the SHA-256 of the whole file on success (for checks made afterwards).
    std::string* sha256_out = nullptr;
    // Resume: the body goes to "<destination>.part" with the server's validator beside
    // it ("<destination>.part.meta"). A transfer cut after some bytes asks the same URL
    // for the rest (Range, with If-Range on the validator) up to resume_attempts times;
    // a server that answers with the whole file is read from the start again. A failed
    // call keeps the partial file when the server gave a validator, so a later call
    // (the next run) resumes from it while the validator still matches.
    bool resume = false;
    int resume_attempts = 3;
};

// Suffixes of a kept partial download and of its validator file.
inline constexpr const char* PARTIAL_SUFFIX = ".part";
inline constexpr const char* PARTIAL_META_SUFFIX = ".part.meta";

// Result: true when save_file_path now holds the complete body.
// proxy: used for both http and https; nullopt means a direct connection, and the
// environment's proxy variables are ignored.
bool download_file(const std::string& download_url, const std::string& save_file_path,
                   const std::optional<std::string>& proxy = std::nullopt,
                   std::optional<double> min_bytes_per_second = std::nullopt,
                   const ProgressSignal* progress_signal = nullptr,
                   const ProgressCallback& progress_callback = nullptr,
                   const StatusCallback& status_callback = nullptr,
                   const DownloadTimings& timings = {});
bool download_file(const std::string& download_url, const std::string& save_file_path,
                   const std::optional<std::string>& proxy, std::optional<double> min_bytes_per_second,
                   const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
                   const StatusCallback& status_callback, const DownloadTimings& timings,
                   const DownloadOptions& options);

// Lower-case hex SHA-256 of a file (OpenSSL EVP); throws std::runtime_error when unreadable.
std::string sha256_of_file(const std::string& path);

// ---- small text requests --------------------------------------------------

// The proxy the process's environment names for a URL, as HTTP clients that honour
// the proxy variables use it: <scheme>_proxy (lower case first, then upper case),
// else all_proxy / ALL_PROXY; empty values count as unset. nullopt: direct.
std::optional<std::string> proxy_from_environment(const std::string& url);

// Largest body http_get_text reads by default, counted after content decoding:
// a listing page is a few kilobytes; a small compressed body must not inflate
// into gigabytes of memory.
inline constexpr std::size_t MAX_TEXT_BODY_BYTES = 1024 * 1024;

// GET of a small text resource with the given extra header lines ("Name: value"),
// honouring the environment's proxy variables (and NO_PROXY). The timeout bounds
// the connection and the whole request. Throws std::runtime_error with the HTTP
// client's description on any failure, a non-2xx final status and a body past
// max_bytes included; credentials of the URL and of the proxy are masked in it.
std::string http_get_text(const std::string& url, const std::vector<std::string>& headers,
                          std::chrono::milliseconds timeout, std::size_t max_bytes = MAX_TEXT_BODY_BYTES);

}  // namespace korvane::http_utils
