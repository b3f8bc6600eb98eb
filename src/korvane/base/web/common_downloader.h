#pragma once
// Download of one resource offered by several sources, tried one after the other.

#include "korvane/utils/http_utils.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::web {

using http_utils::ProgressCallback;
using http_utils::ProgressSignal;

// The source id whose URLs are GitHub URLs and may be prefixed with the GitHub download proxy.
inline constexpr const char* GITHUB_SOURCE_ID = "github";
// Minimum speed below which a source is abandoned when slow-source fallback is on (100 KiB/s).
inline constexpr double AUTO_FALLBACK_MIN_BYTES_PER_SECOND = 102400;

// Structured progress of a multi-source download; one immutable record per report.
struct ResourceDownloadProgress {
    std::string source_id;  // empty when the report concerns no single source
    std::string phase = "waiting";
    std::int64_t downloaded_bytes = 0;
    std::int64_t total_bytes = 0;
    double bytes_per_second = 0;
    double progress = 0;
    std::string message;
};

using ResourceStatusCallback = std::function<void(const ResourceDownloadProgress&)>;
using SourceCallback = std::function<void(const std::string& source_id)>;
// Source id -> download URL; the order is the fallback order when no source order applies.
using DownloadUrls = std::vector<std::pair<std::string, std::string>>;

// What a verification of one source's copy is given: the copy is on disk at
// file_path and was hashed while it was written.
struct DownloadedCopy {
    std::string source_id;
    std::string url;        // as requested (GitHub proxy prefix included)
    std::string file_path;
    std::string sha256;     // lower-case hex of the whole file
    std::optional<std::string> proxy_url;
};
// nullopt when the copy is good; else why it is refused (for the log).
using CopyVerifier = std::function<std::optional<std::string>(const DownloadedCopy&)>;

struct CommonDownloaderParam {
    std::string save_file_path;                   // directory in which the file is stored
    std::string save_file_name;                   // file name of the downloaded file
    DownloadUrls download_urls;
    std::vector<std::string> check_existed_list;  // full paths proving the resource is present
    std::optional<std::string> unzip_dir_path;    // archives: extraction directory (null: save_file_path)
    // Largest size the owner expects: a body growing past it is stopped.
    std::optional<std::int64_t> max_bytes;
    // A cut transfer resumes on the same source, and a partial file is kept for the next run.
    bool resume = false;
    // Checks each source's copy before it is accepted (and, for an archive, unpacked):
    // a refused copy is removed and the next source is tried, as for a failed download.
    CopyVerifier verify;
};

// The failure message when sources delivered copies but none passed verification.
inline constexpr const char* NOT_VERIFIED_MESSAGE = "下载的文件无法验证，未做任何更改";

class CommonDownloader {
public:
    explicit CommonDownloader(CommonDownloaderParam param);
    virtual ~CommonDownloader() = default;

    virtual bool download(const std::optional<std::vector<std::string>>& source_order = std::nullopt,
                          const std::optional<std::string>& proxy_url = std::nullopt,
                          const std::optional<std::string>& ghproxy_url = std::nullopt,
                          bool skip_if_existed = true, const ProgressSignal* progress_signal = nullptr,
                          const ProgressCallback& progress_callback = nullptr,
                          const ResourceStatusCallback& status_callback = nullptr,
                          const SourceCallback& on_source_success = nullptr,
                          const SourceCallback& on_source_failure = nullptr, bool fallback_on_slow = false);

    // True only when check_existed_list is non-empty and every path in it exists.
    virtual bool is_file_existed() const;

    // The ids to try, in order (source_order filtered by the known ids, else all ids).
    std::vector<std::string> candidate_sources(const std::optional<std::vector<std::string>>& source_order) const;
    // The URL of a source, with the GitHub proxy prefix applied to the github source.
    std::string source_url(const std::string& source_id, const std::optional<std::string>& ghproxy_url) const;

    CommonDownloaderParam param;
    // Time limits of each single download (the product's by default).
    http_utils::DownloadTimings timings;

    // Why the last download failed when the cause is the user's business beyond "it
    // failed" (no copy verified, no room on the disk); empty otherwise.
    const std::string& failure_message() const { return failure_message_; }

protected:
    std::string failure_message_;

    // The base check, without the variant of a derived class.
    bool check_existed_list_present() const;
    std::string destination() const;
};

}  // namespace korvane::web
