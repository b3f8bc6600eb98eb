/*
 * Fetches one file by trying its sources in turn until one delivers a copy that the optional
 * verifier accepts. download() takes the ids from candidate_sources(), turns each into a URL with
 * source_url() and lets every attempt write to the same destination(). Failures come back as
 * false, with details going to the callbacks and the log. failure_message_ belongs to the latest
 * call and is not locked, so one object should run one download at a time.
 */
#include "korvane/base/web/common_downloader.h"

#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"

#include <algorithm>
#include <filesystem>

namespace korvane::web {

namespace fs = std::filesystem;

CommonDownloader::CommonDownloader(CommonDownloaderParam p) : param(std::move(p)) {}

// An empty list must give false: all_of over nothing is true, and download() would then skip a
// resource that nothing proves present.
bool CommonDownloader::check_existed_list_present() const {
    if (param.check_existed_list.empty()) return false;
    std::error_code ec;
    return std::all_of(param.check_existed_list.begin(), param.check_existed_list.end(),
                       [&](const std::string& p) { return fs::exists(fs::u8path(p), ec); });
}

bool CommonDownloader::is_file_existed() const { return check_existed_list_present(); }

// The path is built from and returned as UTF-8. Copying it unit by unit works whether u8string()
// yields std::string or, from C++20, std::u8string.
std::string CommonDownloader::destination() const {
    const auto path = fs::u8path(param.save_file_path) / fs::u8path(param.save_file_name);
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Unknown ids and repeats are dropped. With sources A and B, the order {B, X, B} gives {B}; A is
// not appended. An order that leaves nothing, such as {X}, counts as no order and gives {A, B}.
// The result is empty only when there are no download URLs.
std::vector<std::string> CommonDownloader::candidate_sources(
    const std::optional<std::vector<std::string>>& source_order) const {
    auto known = [&](const std::string& id) {
        return std::any_of(param.download_urls.begin(), param.download_urls.end(),
                           [&](const auto& entry) { return entry.first == id; });
    };
    std::vector<std::string> candidates;
    if (source_order) {
        for (const auto& id : *source_order) {
            if (known(id) && std::find(candidates.begin(), candidates.end(), id) == candidates.end()) {
                candidates.push_back(id);
            }
        }
    }
    if (candidates.empty()) {
        for (const auto& [id, url] : param.download_urls) {
            if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
        }
    }
    return candidates;
}

// The first entry with a matching id wins. Trailing slashes are cut from the proxy prefix so that
// exactly one joins the parts: prefix "P//" and URL "U" give "P/U". A prefix that is empty or only
// slashes leaves the URL direct.
std::string CommonDownloader::source_url(const std::string& source_id,
                                         const std::optional<std::string>& ghproxy_url) const {
    std::string url;
    for (const auto& [id, u] : param.download_urls) {
        if (id == source_id) {
            url = u;
            break;
        }
    }
    if (source_id == GITHUB_SOURCE_ID && ghproxy_url) {
        std::string prefix = *ghproxy_url;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!prefix.empty()) url = prefix + "/" + url;
    }
    return url;
}

bool CommonDownloader::download(const std::optional<std::vector<std::string>>& source_order,
                                const std::optional<std::string>& proxy_url,
                                const std::optional<std::string>& ghproxy_url, bool skip_if_existed,
                                const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
                                const ResourceStatusCallback& status_callback,
                                const SourceCallback& on_source_success, const SourceCallback& on_source_failure,
                                bool fallback_on_slow) {
    try {
        // Cleared before any early return, so a message from an earlier call cannot be taken for
        // this one's.
        failure_message_.clear();
        // The check is virtual, so a derived class may decide what counts as present. A hit
        // returns true without any callback being called.
        if (skip_if_existed && is_file_existed()) return true;

        const auto candidates = candidate_sources(source_order);
        if (candidates.empty()) {
            const std::string message = "没有可用的下载源";
            KR_LOG_ERROR("{}", message);
            if (status_callback) status_callback(ResourceDownloadProgress{"", "failed", 0, 0, 0, 0, message});
            return false;
        }

        const std::string save_path = destination();
        bool refused_copies = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const std::string& source_id = candidates[i];
            const std::string url = source_url(source_id, ghproxy_url);
            KR_LOG_INFO("尝试从 {} 下载 {}", log_safety::outside_text(source_id),
                        log_safety::outside_text(param.save_file_name));
            if (status_callback) {
                status_callback(ResourceDownloadProgress{source_id, "connecting", 0, 0, 0, 0, "正在连接"});
            }

            http_utils::StatusCallback relay;
            if (status_callback) {
                // Adds the source id to the transfer's own reports. It captures locals by
                // reference and is valid only within this pass of the loop.
                relay = [&](const http_utils::HttpDownloadProgress& p) {
                    status_callback(ResourceDownloadProgress{source_id, p.phase, p.downloaded_bytes, p.total_bytes,
                                                             p.bytes_per_second, p.progress, p.message});
                };
            }
            std::optional<double> min_speed;
            // The last candidate gets no minimum speed, as nothing is left to fall back to: of
            // three sources, the first two must keep up 102400 bytes per second and the third may
            // be slow. A lone source is never dropped for slowness.
            if (fallback_on_slow && i + 1 < candidates.size()) min_speed = AUTO_FALLBACK_MIN_BYTES_PER_SECOND;

            std::string digest;
            http_utils::DownloadOptions options;
            options.max_bytes = param.max_bytes;
            options.resume = param.resume;
            if (param.verify) options.sha256_out = &digest;  // the hash costs a pass: only when checked
            if (http_utils::download_file(url, save_path, proxy_url, min_speed, progress_signal, progress_callback,
                                          relay, timings, options)) {
                // Without a verifier, a finished transfer is accepted as it is.
                const auto refused =
                    param.verify ? param.verify(DownloadedCopy{source_id, url, save_path, digest, proxy_url})
                                 : std::nullopt;
                if (!refused) {
                    if (on_source_success) on_source_success(source_id);
                    return true;
                }
                // A copy that does not verify is never kept, let alone unpacked.
                std::error_code ec;
                // The error_code form keeps a failed removal from throwing, which would land in
                // the catch below and skip the remaining sources.
                fs::remove(fs::u8path(save_path), ec);
                refused_copies = true;
                KR_LOG_WARNING("从 {} 下载的 {} 未通过校验：{}", log_safety::outside_text(source_id),
                               log_safety::outside_text(param.save_file_name), *refused);
                if (status_callback) {
                    status_callback(ResourceDownloadProgress{source_id, "failed", 0, 0, 0, 0, *refused});
                }
            }
            // Tested before the failure callback, so a cancelled transfer is not counted against
            // its source and no further source is tried. A copy already accepted above still
            // returns true.
            if (progress_signal && progress_signal->is_cancel()) return false;
            if (on_source_failure) on_source_failure(source_id);
            KR_LOG_WARNING("从 {} 下载失败 尝试下一个源", log_safety::outside_text(source_id));
        }
        // One refused copy is enough to get here, even if the other sources failed in transfer: a
        // timeout on the first and a refusal on the second give this message. When every transfer
        // simply failed, failure_message_ stays empty.
        if (refused_copies) {
            const std::string message = gt(NOT_VERIFIED_MESSAGE);
            failure_message_ = message;
            KR_LOG_ERROR("{}", message);
            if (progress_callback) progress_callback(0, message);
            if (status_callback) status_callback(ResourceDownloadProgress{"", "failed", 0, 0, 0, 0, message});
        }
        return false;
    } catch (const std::exception& ex) {
        // The try block spans the whole loop, so an exception from a callback or the verifier ends
        // the download as failed instead of moving on to the next source.
        KR_LOG_EXCEPTION(ex, "下载失败");
        return false;
    }
}

}  // namespace korvane::web
