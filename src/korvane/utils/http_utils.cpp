#include "korvane/utils/http_utils.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// How the time bounds map onto libcurl
// ------------------------------------
// The connection (name resolution, TCP, proxy tunnel and TLS handshakes) is
// bounded by CURLOPT_CONNECTTIMEOUT_MS. Every read after that is bounded by our
// own stall watch in the transfer-info callback (CURLOPT_XFERINFOFUNCTION), which
// libcurl calls at least about once a second even while nothing arrives: when
// neither a header line nor a body byte has come for read_timeout since the
// connection stood, the transfer is ended. (libcurl's low-speed check is not
// used: it judges a speed averaged over the last five seconds, so after a burst a
// stall would only be noticed several seconds late.) There is no bound on the
// total duration: a slow but steady transfer is judged by the minimum-speed rule.
//
// The chunk loop maps onto the write callback: libcurl hands over at most
// CURLOPT_BUFFERSIZE (64 KiB) bytes per call, as they come off the socket. The
// cancellation request is checked when the response headers are complete (before
// the first chunk), before every chunk, and in the transfer-info callback, so a
// cancel raised during a stalled read ends the transfer without waiting for the
// read bound.

namespace korvane::http_utils {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

DownloadCancelledError::DownloadCancelledError() : std::runtime_error("下载已取消") {}

DownloadIncompleteError::DownloadIncompleteError(std::int64_t downloaded_bytes, std::int64_t total_size)
    : std::runtime_error(fmt::format("下载不完整：{}/{} bytes", downloaded_bytes, total_size)) {}

DownloadTooSlowError::DownloadTooSlowError(double recent_speed)
    : std::runtime_error(fmt::format("下载速度持续过低：{:.0f} KB/s", recent_speed / 1024)) {}

DownloadTooLargeError::DownloadTooLargeError(std::int64_t max_bytes)
    : std::runtime_error(fmt::format("下载内容超过上限：{} bytes", max_bytes)) {}

DownloadHashMismatchError::DownloadHashMismatchError(const std::string& expected, const std::string& actual)
    : std::runtime_error(fmt::format("SHA-256 不匹配：应为 {}，实际为 {}", expected, actual)) {}

namespace {

void set_tls_trust(CURL* curl);

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string path_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// The stall watch ended the read: the connection is dead, the bytes so far are good.
class ReadTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection ended before the body did; `cause` is the error to report when the
// transfer is not resumed.
struct CutError {
    std::exception_ptr cause;
};

// The server answered a resume with something that does not continue the partial
// file (a range starting elsewhere, 416): read the whole file again.
class RestartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SHA-256 through OpenSSL's EVP (hardware-accelerated where the CPU offers it).
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
    void reset() {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("无法初始化 SHA-256");
        }
    }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &len);
        std::string out;
        out.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The SHA-256 of a download, taken on a thread of its own. The receiving thread copies
// each written chunk into a block and hands full blocks over through a small bounded
// queue, then goes on receiving: the hash costs the transfer only that copy as long as
// the hasher keeps up. When it does not, the receiver waits for a free block instead of
// holding more of the file in memory (at most MAX_BLOCKS blocks exist).
//
// update, reset and hex belong to one thread (the transfer's); the hasher thread only
// takes blocks from the queue. hex waits until every byte handed over is hashed.
class BackgroundSha256 {
public:
    static constexpr std::size_t BLOCK_SIZE = 256 * 1024;
    static constexpr std::size_t MAX_BLOCKS = 8;

    BackgroundSha256() : thread_([this] { run(); }) {}
    ~BackgroundSha256() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        thread_.join();
    }
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(const void* data, std::size_t n) {
        const char* bytes = static_cast<const char*>(data);
        while (n > 0) {
            if (filling_.capacity() == 0) take_free_block();
            const std::size_t take = std::min(n, BLOCK_SIZE - filling_.size());
            filling_.insert(filling_.end(), bytes, bytes + take);
            bytes += take;
            n -= take;
            if (filling_.size() == BLOCK_SIZE) hand_over();
        }
    }

    // Drops what was handed over and not hashed yet, and starts a new hash.
    void reset() {
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            recycle(std::move(queue_.front()));
            queue_.pop_front();
        }
        filling_.clear();
        room_.wait(lock, [&] { return !busy_; });
        hash_.reset();
    }

    // Lower-case hex digest of everything since the last reset.
    std::string hex() {
        if (!filling_.empty()) hand_over();
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.empty() && !busy_; });
        return hash_.hex();
    }

private:
    void take_free_block() {
        std::unique_lock lock(mutex_);
        if (free_.empty() && allocated_ < MAX_BLOCKS) {
            ++allocated_;
            lock.unlock();
            filling_.reserve(BLOCK_SIZE);
            return;
        }
        room_.wait(lock, [&] { return !free_.empty(); });
        filling_ = std::move(free_.back());
        free_.pop_back();
    }

    void hand_over() {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(filling_));
        }
        filling_ = std::vector<char>();  // a moved-from vector holds no block
        work_.notify_one();
    }

    // Under the lock.
    void recycle(std::vector<char> block) {
        block.clear();
        free_.push_back(std::move(block));
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::vector<char> block = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            hash_.update(block.data(), block.size());
            lock.lock();
            busy_ = false;
            recycle(std::move(block));
            room_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // the hasher waits for a block (or the end)
    std::condition_variable room_;  // the transfer waits for a free block, or for the hasher to be idle
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> free_;
    std::size_t allocated_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::vector<char> filling_;  // the transfer's thread only
    Sha256 hash_;                // the hasher's while busy_, else under mutex_
    std::thread thread_;         // last: started once everything above exists
};

// Feeds the first `length` bytes of a file to the hash; false when they cannot be read.
template <class Hash>
bool hash_file_prefix(const fs::path& path, std::int64_t length, Hash& hash) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::open_file(path, "rb"), &std::fclose);
    if (!f) return false;
    std::vector<char> buffer(1 << 20);
    std::int64_t left = length;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
        const std::size_t got = std::fread(buffer.data(), 1, want, f.get());
        if (got == 0) return false;
        hash.update(buffer.data(), got);
        left -= static_cast<std::int64_t>(got);
    }
    return true;
}

std::string lower_text(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim_text(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

CurlHandle new_curl_handle() {
    ensure_curl_initialised();
    CurlHandle curl(curl_easy_init());
    if (!curl) throw std::runtime_error("无法初始化 HTTP 客户端");
    return curl;
}

// The options every GET of ours shares: http/https only (redirects included),
// redirects followed, HTTP errors as failures, and errors described in errbuf.
void set_common_get_options(CURL* curl, const std::string& url, char* errbuf) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool has_supported_scheme(const std::string& url);

// A blank or control character anywhere in a URL (a CR/LF pasted with it, a
// space in a path) makes it no URL at all; the message says so instead of
// calling a well-formed http(s) scheme unsupported.
bool has_blank_or_control(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

bool starts_with_http_scheme(std::string_view url) {
    auto lower_starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        }
        return true;
    };
    return lower_starts("http://") || lower_starts("https://");
}

// Outside text (the URL, the proxy, an error message that quotes them) as it may
// be logged, shown or put into an error message: credentials of the URL and the
// proxy masked wherever they appear, control characters escaped.
std::string safe_text(std::string_view text, std::string_view url, const std::optional<std::string>& proxy) {
    std::string out = log_safety::mask_credentials_of(text, url);
    if (proxy) out = log_safety::mask_credentials_of(out, *proxy);
    return log_safety::outside_text(out);
}

// Refuses a URL that is not an absolute http(s) URL, naming the actual problem.
void check_url(const std::string& url, const std::optional<std::string>& proxy) {
    if (has_blank_or_control(url) && starts_with_http_scheme(url)) {
        throw std::runtime_error(
            fmt::format("下载地址含有空格或控制字符（如换行）：{}", safe_text(url, url, proxy)));
    }
    if (!has_supported_scheme(url)) {
        throw std::runtime_error(fmt::format("不支持的下载协议：{}", safe_text(url, url, proxy)));
    }
}

// Only a 2xx final status is a success: a 3xx the client did not follow (no
// Location) carries no file, whatever its body.
void check_final_status(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        throw std::runtime_error(fmt::format("服务器返回 HTTP {}，不是成功的响应", code));
    }
}

bool has_supported_scheme(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) return false;
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
    std::string s = scheme;
    curl_free(scheme);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "http" || s == "https";
}

std::FILE* open_exclusive(const fs::path& p) {
    return platform::open_file(p, "wbx");
}

// A new, uniquely named file beside the destination: "<name>.<random>.part".
std::pair<std::FILE*, fs::path> open_temp_file(const fs::path& destination) {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path candidate = destination;
        candidate += fmt::format(".{:016x}.part", gen());
        if (std::FILE* f = open_exclusive(candidate)) {
            std::setvbuf(f, nullptr, _IONBF, 0);  // chunks go straight to the file
            return {f, candidate};
        }
        if (errno != EEXIST) break;
    }
    throw std::runtime_error(
        fmt::format("无法创建临时文件 {}: {}", path_text(destination.parent_path()), std::strerror(errno)));
}

class Transfer {
public:
    Transfer(const std::string& url, const fs::path& destination, std::optional<double> min_bytes_per_second,
             const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
             const StatusCallback& status_callback, const DownloadTimings& timings, const DownloadOptions& options)
        : url_(url),
          destination_(destination),
          min_bytes_per_second_(min_bytes_per_second),
          signal_(progress_signal),
          progress_callback_(progress_callback),
          status_callback_(status_callback),
          timings_(timings),
          options_(options) {
        start_ = Clock::now();
        last_report_ = start_;
        last_log_ = start_;
        if (hashing()) hasher_ = std::make_unique<BackgroundSha256>();
    }

    ~Transfer() { discard_temp(); }

    bool run(const std::optional<std::string>& proxy);

private:
    static size_t header_cb(char* data, size_t size, size_t nitems, void* self);
    static size_t write_cb(char* data, size_t size, size_t nmemb, void* self);
    static int xferinfo_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    void on_headers_complete();
    void on_chunk(const char* data, size_t n);
    void report_chunk();
    void check_cancel() const {
        if (signal_ && signal_->is_cancel()) throw DownloadCancelledError();
    }
    void send_status(HttpDownloadProgress p) const {
        if (status_callback_) status_callback_(p);
    }
    void send_progress(double fraction, const std::string& message) const {
        if (progress_callback_) progress_callback_(fraction, message);
    }
    void configure(CURL* curl, const std::optional<std::string>& proxy, char* errbuf);
    void perform_piece(const std::optional<std::string>& proxy);
    void pick_up_kept_partial();
    void restart_from_zero();
    void write_meta() const;
    // The hash costs a pass over every byte: taken only when someone wants it.
    bool hashing() const { return !options_.expected_sha256.empty() || options_.sha256_out != nullptr; }
    void hash_reset() {
        if (hasher_) hasher_->reset();
    }
    fs::path partial_path() const {
        fs::path p = destination_;
        p += PARTIAL_SUFFIX;
        return p;
    }
    fs::path meta_path() const {
        fs::path p = destination_;
        p += PARTIAL_META_SUFFIX;
        return p;
    }
    // A failed transfer removes its file, except a resumable partial one: with a
    // validator to resume against, it stays (with its validator) for the next call.
    void discard_temp() {
        if (temp_) {
            std::fclose(temp_);
            temp_ = nullptr;
        }
        if (!temp_path_.empty()) {
            std::error_code ec;
            const bool keep = options_.resume && keep_partial_ && !validator_.empty() && count_ > 0;
            if (!keep) {
                fs::remove(temp_path_, ec);
                if (options_.resume) fs::remove(meta_path(), ec);
            }
            temp_path_.clear();
        }
    }

    const std::string& url_;
    fs::path destination_;
    std::optional<double> min_bytes_per_second_;
    const ProgressSignal* signal_;
    const ProgressCallback& progress_callback_;
    const StatusCallback& status_callback_;
    DownloadTimings timings_;
    const DownloadOptions& options_;

    // resume state
    std::int64_t offset_ = 0;       // bytes of the file held before the current piece
    std::string validator_;         // the server's strong ETag, else its Last-Modified
    bool keep_partial_ = true;      // false once the bytes are known to be wrong
    std::string resp_etag_;         // headers of the current response
    std::string resp_last_modified_;
    std::string resp_content_range_;
    // Hashes every byte of the file as it is written (resumed pieces and a kept partial
    // file included); null when nobody wants the hash.
    std::unique_ptr<BackgroundSha256> hasher_;

    CURL* curl_ = nullptr;
    Clock::time_point start_;
    Clock::time_point last_report_;
    Clock::time_point last_log_;
    std::optional<Clock::time_point> transfer_start_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
    std::int64_t bytes_at_last_report_ = 0;
    std::int64_t count_ = 0;
    std::int64_t total_ = 0;
    bool headers_done_ = false;
    bool saw_location_ = false;
    Clock::time_point last_activity_ = Clock::now();
    std::FILE* temp_ = nullptr;
    fs::path temp_path_;
    std::exception_ptr error_;
};

size_t Transfer::header_cb(char* data, size_t size, size_t nitems, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * nitems;
    self->last_activity_ = Clock::now();
    try {
        const std::string_view line(data, n);
        auto starts_with_nocase = [&](std::string_view prefix) {
            if (line.size() < prefix.size()) return false;
            for (size_t i = 0; i < prefix.size(); ++i) {
                if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
            }
            return true;
        };
        if (starts_with_nocase("http/")) {  // a new response begins
            self->saw_location_ = false;
            self->resp_etag_.clear();
            self->resp_last_modified_.clear();
            self->resp_content_range_.clear();
        }
        if (starts_with_nocase("location:")) self->saw_location_ = true;
        if (starts_with_nocase("etag:")) self->resp_etag_ = trim_text(line.substr(5));
        if (starts_with_nocase("last-modified:")) self->resp_last_modified_ = trim_text(line.substr(14));
        if (starts_with_nocase("content-range:")) self->resp_content_range_ = trim_text(line.substr(14));
        const bool blank = line == "\r\n" || line == "\n";
        if (blank && !self->headers_done_) {
            long code = 0;
            curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
            const bool interim = code < 200;
            const bool redirect = code >= 300 && code < 400;
            if (redirect && !self->saw_location_) {
                // libcurl would hand over this response's body as the file
                throw std::runtime_error(
                    fmt::format("服务器返回 HTTP {}，但没有给出重定向地址（Location）", code));
            }
            // An error status is turned into a failure by libcurl itself.
            if (!interim && !redirect && code < 400) self->on_headers_complete();
        }
        return n;
    } catch (...) {
        self->error_ = std::current_exception();
        return 0;
    }
}

size_t Transfer::write_cb(char* data, size_t size, size_t nmemb, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * nmemb;
    self->last_activity_ = Clock::now();
    try {
        if (!self->headers_done_) self->on_headers_complete();
        self->on_chunk(data, n);
        return n;
    } catch (...) {
        self->error_ = std::current_exception();
        return n == 0 ? 1 : 0;  // any count other than n aborts the transfer
    }
}

int Transfer::xferinfo_cb(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->signal_ && self->signal_->is_cancel()) {
        self->error_ = std::make_exception_ptr(DownloadCancelledError());
        return 1;
    }
    const auto now = Clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(self->curl_, CURLINFO_APPCONNECT_TIME_T, &connected);  // TLS done (0 for plain http)
    if (connected == 0) curl_easy_getinfo(self->curl_, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
        self->last_activity_ = now;  // still connecting: the connect bound applies
        return 0;
    }
    if (now - self->last_activity_ > self->timings_.read_timeout) {
        const double seconds = std::chrono::duration<double>(self->timings_.read_timeout).count();
        self->error_ = std::make_exception_ptr(
            ReadTimeoutError(fmt::format("读取超时：{:g} 秒内没有收到数据", seconds)));
        return 1;
    }
    return 0;
}

void Transfer::on_headers_complete() {
    headers_done_ = true;
    if (!transfer_start_) transfer_start_ = Clock::now();
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) {
        // Only a range that starts exactly where the partial file ends continues it.
        unsigned long long first = 0, last = 0, full = 0;
        if (offset_ == 0 ||
            std::sscanf(resp_content_range_.c_str(), "bytes %llu-%llu/%llu", &first, &last, &full) != 3 ||
            static_cast<std::int64_t>(first) != offset_ || last + 1 != full) {
            throw RestartError(fmt::format("服务器返回的范围与已下载部分不符：{}", log_safety::outside_text(resp_content_range_)));
        }
        total_ = static_cast<std::int64_t>(full);
        KR_LOG_INFO("从第 {} 字节继续下载", offset_);
    } else {
        if (offset_ > 0) {
            // The server ignored the range, or the file changed (If-Range did not match):
            // the whole file comes again.
            KR_LOG_INFO("服务器发送了完整文件，重新下载");
            restart_from_zero();
        }
        total_ = length > 0 ? static_cast<std::int64_t>(length) : 0;
    }
    if (options_.max_bytes && total_ > *options_.max_bytes) {
        keep_partial_ = false;
        throw DownloadTooLargeError(*options_.max_bytes);
    }

    if (options_.resume) {
        // Only a strong ETag identifies the bytes; a weak one may not be used with If-Range.
        std::string validator;
        if (!resp_etag_.empty() && resp_etag_.rfind("W/", 0) != 0) validator = resp_etag_;
        else if (!resp_last_modified_.empty()) validator = resp_last_modified_;
        validator_ = validator;
    }
    if (!temp_) {
        if (options_.resume) {
            temp_path_ = partial_path();
            temp_ = platform::open_file(temp_path_, "ab");
            if (!temp_) {
                throw std::runtime_error(
                    fmt::format("无法创建临时文件 {}: {}", path_text(temp_path_), std::strerror(errno)));
            }
            std::setvbuf(temp_, nullptr, _IONBF, 0);
        } else {
            auto [file, path] = open_temp_file(destination_);
            temp_ = file;
            temp_path_ = path;
        }
    }
    if (options_.resume) write_meta();
    check_cancel();
}

void Transfer::on_chunk(const char* data, size_t n) {
    check_cancel();
    if (n == 0) return;
    if (options_.max_bytes && count_ + static_cast<std::int64_t>(n) > *options_.max_bytes) {
        keep_partial_ = false;
        throw DownloadTooLargeError(*options_.max_bytes);
    }
    if (std::fwrite(data, 1, n, temp_) != n) {
        throw std::runtime_error(fmt::format("写入文件失败 {}: {}", path_text(temp_path_), std::strerror(errno)));
    }
    if (hasher_) hasher_->update(data, n);
    count_ += static_cast<std::int64_t>(n);
    report_chunk();
}

// The validator file: the URL the partial file came from and the validator it was
// sent with; a later call resumes only the same URL with the same validator.
void Transfer::write_meta() const {
    std::ofstream out(meta_path(), std::ios::binary | std::ios::trunc);
    out << url_ << "\n" << validator_ << "\n";
}

void Transfer::pick_up_kept_partial() {
    std::error_code ec;
    const fs::path part = partial_path();
    const fs::path meta = meta_path();
    std::ifstream in(meta, std::ios::binary);
    std::string url;
    std::string validator;
    const bool have_meta = in && std::getline(in, url) && std::getline(in, validator);
    in.close();
    const auto size = fs::file_size(part, ec);
    if (!ec && have_meta && url == url_ && !validator.empty() && size > 0 &&
        (!hasher_ || hash_file_prefix(part, static_cast<std::int64_t>(size), *hasher_))) {
        offset_ = count_ = static_cast<std::int64_t>(size);
        validator_ = validator;
        KR_LOG_INFO("发现未完成的下载 {} bytes，尝试继续", size);
        return;
    }
    hash_reset();
    fs::remove(part, ec);
    fs::remove(meta, ec);
}

void Transfer::restart_from_zero() {
    // The file is opened for appending, so cutting it to nothing is all a restart needs.
    if (temp_) std::fflush(temp_);
    const fs::path file = temp_ ? temp_path_ : partial_path();
    std::error_code ec;
    if (temp_ || (options_.resume && fs::exists(file, ec))) {
        fs::resize_file(file, 0, ec);
        if (ec) throw std::runtime_error(fmt::format("写入文件失败 {}: {}", path_text(file), ec.message()));
    }
    hash_reset();
    offset_ = 0;
    count_ = 0;
    bytes_at_last_report_ = 0;
    samples_.clear();
}

void Transfer::report_chunk() {
    const auto now = Clock::now();
    const double elapsed = seconds_between(last_report_, now);
    if (elapsed < timings_.report_interval_s && count_ != total_) return;

    constexpr double MIB = 1024.0 * 1024.0;
    double fraction = 0;
    std::string message;
    if (total_ > 0) {
        fraction = static_cast<double>(count_) / static_cast<double>(total_);
        message = fmt::format("{} {:.2f}/{:.2f} MB ({:.2f}%)", gt("正在下载"), count_ / MIB, total_ / MIB,
                              fraction * 100);
    } else {
        message = fmt::format("{} {:.2f} MB", gt("正在下载"), count_ / MIB);
    }

    const double speed = elapsed > 0 ? static_cast<double>(count_ - bytes_at_last_report_) / elapsed : 0.0;
    last_report_ = now;
    bytes_at_last_report_ = count_;

    samples_.emplace_back(now, count_);
    const auto horizon = now - std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(timings_.sample_window_s));
    while (!samples_.empty() && samples_.front().first < horizon) samples_.pop_front();

    if (min_bytes_per_second_ && transfer_start_ &&
        seconds_between(*transfer_start_, now) >= timings_.min_speed_grace_s && samples_.size() >= 2) {
        const auto [t0, b0] = samples_.front();
        const double span = seconds_between(t0, now);
        if (span >= timings_.min_sample_span_s) {
            const double recent_speed = static_cast<double>(count_ - b0) / span;
            if (recent_speed < *min_bytes_per_second_) throw DownloadTooSlowError(recent_speed);
        }
    }

    if (seconds_between(last_log_, now) >= timings_.log_interval_s) {
        KR_LOG_INFO("{}", message);
        last_log_ = now;
    }

    send_progress(fraction, message);
    send_status({"downloading", count_, total_, speed, fraction, message});
}

void Transfer::configure(CURL* curl, const std::optional<std::string>& proxy, char* errbuf) {
    set_common_get_options(curl, url_, errbuf);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK_SIZE));

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings_.connect_timeout.count()));

    // An empty proxy text makes libcurl ignore http_proxy/https_proxy/all_proxy of
    // the environment; an empty no-proxy list makes a given proxy apply to every host.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // TLS is always verified; KR_EXTRA_CA_FILE adds one trusted CA to the system store.
    set_tls_trust(curl);

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::xferinfo_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

void Transfer::perform_piece(const std::optional<std::string>& proxy) {
    error_ = nullptr;
    headers_done_ = false;
    saw_location_ = false;
    last_activity_ = Clock::now();
    if (count_ > 0 && validator_.empty()) restart_from_zero();  // nothing to resume against
    offset_ = count_;

    CurlHandle curl = new_curl_handle();
    curl_ = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(curl_, proxy, errbuf);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
    if (offset_ > 0) {
        // If-Range: the rest when the file is still the one we have the start of,
        // else the whole (new) file.
        headers.reset(curl_slist_append(headers.release(), fmt::format("Range: bytes={}-", offset_).c_str()));
        headers.reset(curl_slist_append(headers.release(), fmt::format("If-Range: {}", validator_).c_str()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
    }

    const std::int64_t before = count_;
    const CURLcode rc = curl_easy_perform(curl_);
    const auto cut = [&](std::exception_ptr cause) { return CutError{std::move(cause)}; };
    if (error_) {
        try {
            std::rethrow_exception(error_);
        } catch (const ReadTimeoutError&) {
            throw cut(std::current_exception());
        }
    }
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_HTTP_RETURNED_ERROR && code == 416 && offset_ > 0) {
        throw RestartError("服务器不接受续传范围（HTTP 416）");
    }
    if (rc == CURLE_PARTIAL_FILE && total_ > 0) {
        throw cut(std::make_exception_ptr(DownloadIncompleteError(count_, total_)));
    }
    if (rc != CURLE_OK) {
        auto error = std::make_exception_ptr(std::runtime_error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
        const bool connection_lost = rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_GOT_NOTHING ||
                                     rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_SSL_CONNECT_ERROR;
        if (connection_lost && count_ > before) throw cut(error);
        std::rethrow_exception(error);
    }
    check_final_status(curl_);
    if (!headers_done_) on_headers_complete();  // a response without body
    if (total_ > 0 && count_ < total_) throw cut(std::make_exception_ptr(DownloadIncompleteError(count_, total_)));
}

bool Transfer::run(const std::optional<std::string>& proxy) {
    try {
        // A bare file name has no parent to create: it lands in the current directory.
        std::error_code ec;
        if (!destination_.parent_path().empty()) fs::create_directories(destination_.parent_path(), ec);
        if (ec) throw std::runtime_error(fmt::format("无法创建目录 {}: {}", path_text(destination_.parent_path()), ec.message()));

        const std::string start_message = fmt::format("{} {}", gt("开始下载"), safe_text(url_, url_, proxy));
        KR_LOG_INFO("{}", start_message);
        send_progress(0, start_message);
        send_status({"connecting", 0, 0, 0, 0, gt("正在连接")});

        check_url(url_, proxy);
        if (options_.resume) pick_up_kept_partial();

        // A cut connection (the bytes so far are good) is resumed on the same URL a few
        // times before the caller moves on to its next mirror.
        int pieces_left = options_.resume ? options_.resume_attempts : 0;
        for (;;) {
            try {
                perform_piece(proxy);
                break;
            } catch (const RestartError& e) {
                if (pieces_left-- <= 0) throw std::runtime_error(e.what());
                KR_LOG_WARNING("{}，重新下载整个文件", e.what());
                restart_from_zero();
                validator_.clear();
            } catch (const CutError& e) {
                if (pieces_left-- <= 0 || validator_.empty() || count_ == 0) std::rethrow_exception(e.cause);
                try {
                    std::rethrow_exception(e.cause);
                } catch (const std::exception& cause) {
                    KR_LOG_WARNING("下载中断（{}），从第 {} 字节继续", safe_text(cause.what(), url_, proxy), count_);
                }
            }
        }

        std::FILE* f = temp_;
        temp_ = nullptr;
        if (std::fclose(f) != 0) {
            throw std::runtime_error(fmt::format("写入文件失败 {}: {}", path_text(temp_path_), std::strerror(errno)));
        }
        if (total_ > 0 && count_ != total_) throw DownloadIncompleteError(count_, total_);

        const std::string digest = hasher_ ? hasher_->hex() : std::string();
        if (!options_.expected_sha256.empty() && lower_text(options_.expected_sha256) != digest) {
            keep_partial_ = false;  // a wrong file must not be resumed either
            throw DownloadHashMismatchError(lower_text(options_.expected_sha256), digest);
        }
        if (options_.sha256_out) *options_.sha256_out = digest;

        fs::rename(temp_path_, destination_);
        temp_path_.clear();
        if (options_.resume) fs::remove(meta_path(), ec);
    } catch (const DownloadCancelledError&) {
        discard_temp();
        try {
            const std::string message = gt("下载已取消");
            KR_LOG_INFO("{}", message);
            send_progress(0, message);
            send_status({"cancelled", 0, 0, 0, 0, message});
        } catch (...) {
        }
        return false;
    } catch (const std::exception& ex) {
        discard_temp();
        try {
            // The client's own texts may quote the URL or the proxy, credentials included.
            const std::runtime_error safe(safe_text(ex.what(), url_, proxy));
            const std::string message = fmt::format("{} {}", gt("下载失败"), safe.what());
            send_progress(0, message);
            KR_LOG_EXCEPTION(safe, message);
            send_status({"failed", 0, 0, 0, 0, message});
        } catch (...) {
        }
        return false;
    } catch (...) {
        discard_temp();
        return false;
    }

    try {
        const double seconds = std::max(seconds_between(start_, Clock::now()), 0.001);
        const std::string message = fmt::format("{} {}", gt("下载完成"), path_text(destination_));
        KR_LOG_INFO("{}", message);
        send_progress(1, message);
        send_status({"downloaded", count_, total_, static_cast<double>(count_) / seconds, 1, gt("下载完成")});
    } catch (...) {
        // The file is in place; a failing receiver does not undo that.
    }
    return true;
}

}  // namespace

bool download_file(const std::string& download_url, const std::string& save_file_path,
                   const std::optional<std::string>& proxy, std::optional<double> min_bytes_per_second,
                   const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
                   const StatusCallback& status_callback, const DownloadTimings& timings) {
    return download_file(download_url, save_file_path, proxy, min_bytes_per_second, progress_signal,
                         progress_callback, status_callback, timings, DownloadOptions{});
}

bool download_file(const std::string& download_url, const std::string& save_file_path,
                   const std::optional<std::string>& proxy, std::optional<double> min_bytes_per_second,
                   const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
                   const StatusCallback& status_callback, const DownloadTimings& timings,
                   const DownloadOptions& options) {
    try {
        Transfer transfer(download_url, fs::u8path(save_file_path), min_bytes_per_second, progress_signal,
                          progress_callback, status_callback, timings, options);
        return transfer.run(proxy);
    } catch (...) {
        return false;
    }
}

std::string sha256_of_file(const std::string& path) {
    Sha256 hash;
    std::error_code ec;
    const fs::path p = fs::u8path(path);
    const auto size = fs::file_size(p, ec);
    if (ec || !hash_file_prefix(p, static_cast<std::int64_t>(size), hash)) {
        throw std::runtime_error(fmt::format("无法读取文件 {}", log_safety::outside_text(path)));
    }
    return hash.hex();
}

namespace {

std::optional<std::string> non_empty_env(const char* name) {
    auto v = os_utils::get_env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

struct TextBody {
    std::string text;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

// Counts the decoded bytes: a small compressed body cannot inflate past the cap.
size_t append_text(char* data, size_t size, size_t nmemb, void* out) {
    auto* body = static_cast<TextBody*>(out);
    const size_t n = size * nmemb;
    if (body->text.size() + n > body->max_bytes) {
        body->too_large = true;
        return n == 0 ? 1 : 0;  // any count other than n aborts the transfer
    }
    body->text.append(data, n);
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void set_tls_trust(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if constexpr (platform::kHostOs == platform::OsKind::Windows) {
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    if (auto extra_ca = os_utils::get_env("KR_EXTRA_CA_FILE"); extra_ca && !extra_ca->empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca->c_str());
        if (const auto ca_dir = platform::system_ca_directory()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir->c_str());
    }
}

}  // namespace

std::optional<std::string> proxy_from_environment(const std::string& url) {
    std::string scheme = url.substr(0, url.find("://"));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string upper = scheme;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto v = non_empty_env((scheme + "_proxy").c_str())) return v;
    if (auto v = non_empty_env((upper + "_PROXY").c_str())) return v;
    if (auto v = non_empty_env("all_proxy")) return v;
    if (auto v = non_empty_env("ALL_PROXY")) return v;
    return std::nullopt;
}

std::string http_get_text(const std::string& url, const std::vector<std::string>& headers,
                          std::chrono::milliseconds timeout, std::size_t max_bytes) {
    const auto proxy = proxy_from_environment(url);
    check_url(url, proxy);
    CurlHandle curl = new_curl_handle();
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& h : headers) header_list.reset(curl_slist_append(header_list.release(), h.c_str()));

    TextBody body;
    body.max_bytes = max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    set_common_get_options(c, url, errbuf);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (auto no_proxy = non_empty_env("no_proxy")) {
        curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());
    } else if (auto no_proxy_upper = non_empty_env("NO_PROXY")) {
        curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_upper->c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    }
    set_tls_trust(c);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_text);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

    const CURLcode rc = curl_easy_perform(c);
    if (body.too_large) {
        throw std::runtime_error(fmt::format("响应内容超过 {} 字节的上限：{}", max_bytes, safe_text(url, url, proxy)));
    }
    if (rc != CURLE_OK) {
        throw std::runtime_error(safe_text(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc), url, proxy));
    }
    check_final_status(c);
    return std::move(body.text);
}

}  // namespace korvane::http_utils
