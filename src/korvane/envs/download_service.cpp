/*
 * Fetches single files and zipped environment archives over HTTP and unpacks the archives into a
 * fresh folder. URL and proxy come from the settings: _env_file_urls lists the mirrors and
 * _prepare_request applies the GitHub rule to each URL. download_and_extract_env_file drives the
 * archive path: it checks both folders for links, looks up the SHA-256 pin, reuses or downloads
 * the archive, then replaces the target folder. The archive file on disk is the state shared
 * between attempts: whether it exists decides if a round downloads, so each failure branch must
 * choose between keeping and deleting it.
 */
#include "korvane/envs/download_service.h"

#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/release_verifier.h"
#include "korvane/envs/repo_config.h"
#include "korvane/base/web/common_downloader.h"
#include "korvane/utils/unzip_space.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/file_utils.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace korvane::envs {

namespace fs = std::filesystem;

namespace {

// The callback may be empty. Calls below pass -1 when a step starts without a known share, 0 with
// a failure message and 1 once extraction is done.
void report(const ProgressCallback& cb, double fraction, const std::string& message) {
    if (cb) cb(fraction, message);
}

}  // namespace

std::optional<std::string> outside_link_refusal(const fs::path& path, bool follow_last) {
    const auto link = file_utils::link_leading_out(path, os_utils::get_work_dir(), follow_last);
    if (!link) return std::nullopt;
    const std::string link_text = platform::path_to_utf8(*link);
    std::error_code ec;
    // The target is read just for the log. If that fails, the log shows "?" and the refusal still
    // stands.
    const fs::path target = fs::read_symlink(*link, ec);
    KR_LOG_ERROR("拒绝经链接写入工作目录之外: {} -> {}", log_safety::outside_text(link_text),
                 ec ? std::string("?") : log_safety::outside_text(platform::path_to_utf8(target)));
    // The user's message names the link but not where it points; the target goes to the log.
    return gt("路径经链接指向工作目录之外，已拒绝写入") + ": " + link_text;
}

DownloadService::DownloadService(const ProjectConfig& project_config, const EnvConfig& env_config)
    : project_config_(project_config), env_config_(env_config) {}

// At most one of the two proxy ways is applied: the GitHub proxy rewrites the URL, so that base P
// and address U become P/U with no proxy set, while the personal proxy leaves the URL alone and
// fills in proxy.
EnvDownloadRequest DownloadService::_prepare_request(const std::string& download_url) const {
    EnvDownloadRequest request{download_url, std::nullopt};
    if (download_url.find(GITHUB_HOST) != std::string::npos) {
        if (env_config_.is_gh_proxy()) {
            request.url = env_config_.gh_proxy_url() + "/" + download_url;  // joined as they are
        } else if (env_config_.is_personal_proxy()) {
            request.proxy = env_config_.personal_proxy();
        }
    }
    return request;
}

// Asks the chosen mirror alone, with no pin lookup and none of the options set for archives;
// _download_env_archive handles those.
bool DownloadService::download_env_file(const std::string& file_name, const std::string& save_file_path,
                                        const ProgressCallback& progress_callback) {
    const std::string url = fmt::format("{}/{}/{}", env_config_.env_source(), project_config_.project_name, file_name);
    return download_file_from_url(url, save_file_path, progress_callback);
}

// Exceptions from preparing or downloading end here as a logged false, so callers have one kind of
// failure to handle.
bool DownloadService::download_file_from_url(const std::string& download_url, const std::string& save_file_path,
                                             const ProgressCallback& progress_callback) {
    try {
        const auto request = _prepare_request(download_url);
        return http_utils::download_file(request.url, save_file_path, request.proxy, std::nullopt, nullptr,
                                         progress_callback, nullptr);
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, gt("下载失败"));
        return false;
    }
}

std::vector<std::string> DownloadService::_env_file_urls(const std::string& file_name, bool with_fallback) const {
    auto url_of = [&](const std::string& base) {
        return fmt::format("{}/{}/{}", base, project_config_.project_name, file_name);
    };
    std::vector<std::string> urls{url_of(env_config_.env_source())};
    if (!with_fallback) return urls;
    for (const auto& option : env_config_.repo_config().get_source_values("env_source")) {
        // The chosen mirror normally belongs to the group too, so it is skipped when met again.
        // With B chosen from A, B, C the order is B, A, C.
        const std::string url = url_of(option.value);
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    }
    return urls;
}

// Tries the mirrors in turn, all writing to the same save path. With mirrors B, A, C: if B cannot
// be fetched the result is Failed and A and C are not asked; if B delivers a wrong copy, A fails
// and C is wrong too, the result is Refused. The caller retries Refused but gives up on Failed.
DownloadService::ArchiveDownload DownloadService::_download_env_archive(const std::string& file_name,
                                                                       const std::string& save_file_path,
                                                                       const std::optional<std::string>& pin,
                                                                       const ProgressCallback& progress_callback) {
    const auto urls = _env_file_urls(file_name, pin.has_value());
    bool refused = false;
    for (const auto& url : urls) {
        const auto request = _prepare_request(url);
        std::string digest;
        http_utils::DownloadOptions options;
        options.max_bytes = archive_max_bytes;
        options.resume = true;
        // The digest is requested just for a pinned file; without a pin it stays empty and is not
        // compared.
        if (pin) options.sha256_out = &digest;
        if (!http_utils::download_file(request.url, save_file_path, request.proxy, std::nullopt, nullptr,
                                       progress_callback, nullptr, timings, options)) {
            // A mirror that fails outright ends the step as it always has; only a copy
            // that arrived and proved wrong sends us on to the next mirror.
            if (!refused) return ArchiveDownload::Failed;
            continue;
        }
        if (!pin || digest == *pin) {
            if (pin) KR_LOG_INFO("{} 已通过 SHA-256 校验", log_safety::outside_text(file_name));
            return ArchiveDownload::Ok;
        }
        // The wrong copy goes before the next mirror is asked, as the caller takes a file under
        // this name for a finished download.
        std::error_code ec;
        fs::remove(fs::u8path(save_file_path), ec);
        refused = true;
        KR_LOG_WARNING("{} 提供的 {} 与固定的 SHA-256 不符（应为 {}，实际为 {}），尝试下一个镜像",
                       log_safety::outside_text(url), log_safety::outside_text(file_name), *pin, digest);
    }
    return refused ? ArchiveDownload::Refused : ArchiveDownload::Failed;
}

// Each round ends in success, a final failure, or a deleted archive that makes the next round
// download again. retry_count is the total number of rounds, not the extra ones: 2 means one try
// and one repeat, and 0 returns false without a download.
bool DownloadService::download_and_extract_env_file(const std::string& file_name, const std::string& temp_dir,
                                                    const std::string& extract_dir,
                                                    const ProgressCallback& progress_callback, bool clean_temp,
                                                    int retry_count, std::string* failure_cause) {
    // Plain download failures, failed extraction and exceptions do not set a cause, so the
    // caller's string then keeps whatever it held before the call.
    const auto tell_cause = [failure_cause](const std::string& cause) {
        if (failure_cause) *failure_cause = cause;
    };
    try {
        const fs::path temp = fs::u8path(temp_dir);
        const fs::path extract = fs::u8path(extract_dir);
        // The archive is written into temp; extract is removed and made afresh.
        for (const auto& [path, follow_last] : {std::pair{temp, true}, std::pair{extract, false}}) {
            if (const auto refused = outside_link_refusal(path, follow_last)) {
                tell_cause(*refused);
                return false;
            }
        }
        // Comes after both link checks, so that a refused path does not get folders created along
        // it.
        fs::create_directories(temp);
        const auto pin = env_config_.repo_config().get_env_archive_pin(file_name);
        if (!pin) warn_not_verified(file_name);
        for (int attempt = 0; attempt < retry_count; ++attempt) {
            const fs::path archive = temp / fs::u8path(file_name);
            const auto u8 = archive.u8string();
            const std::string archive_text(u8.begin(), u8.end());
            std::error_code ec;
            // Without a pin, an archive left by an earlier run is used as it is. With one it is
            // hashed first, and deleting a mismatch is what lets the existence test below start a
            // download.
            if (pin && fs::exists(archive, ec) && http_utils::sha256_of_file(archive_text) != *pin) {
                KR_LOG_WARNING("已有的 {} 与固定的 SHA-256 不符，重新下载", log_safety::outside_text(file_name));
                fs::remove(archive, ec);
            }
            if (!fs::exists(archive, ec)) {
                const std::string message = fmt::format("{} {}...", gt("正在下载"), file_name);
                report(progress_callback, -1, message);
                KR_LOG_INFO("{}", message);
                const ArchiveDownload got = _download_env_archive(file_name, archive_text, pin, progress_callback);
                if (got == ArchiveDownload::Refused) {
                    // A copy may have been damaged on the way: one fresh round, as for a
                    // damaged archive; after that the step fails as not verified.
                    const bool again = attempt + 1 < retry_count;
                    // With retry_count 2, round 0 gives 1 < 2 and goes round again; round 1 gives
                    // 2 < 2, which is false, so the not-verified message becomes the final cause.
                    const std::string message = again ? gt("校验失败 准备重试") : gt(web::NOT_VERIFIED_MESSAGE);
                    if (again) KR_LOG_WARNING("{}", message);
                    else KR_LOG_ERROR("{}", message);
                    report(progress_callback, 0, message);
                    if (again) continue;
                    tell_cause(message);
                    return false;
                }
                // Not repeated here: the mirror could not deliver, and the user is told to change
                // the proxy instead.
                if (got == ArchiveDownload::Failed) {
                    KR_LOG_ERROR("{}", gt("下载失败 请尝试更改网络代理"));
                    return false;
                }
            }

            // The old extract_dir is deleted before the space check and the extraction, so a
            // failure in either leaves the former contents gone. For the same reason temp_dir must
            // not lie inside extract_dir: the archive would be deleted with it.
            const std::string unzip_message = fmt::format("{} {}...", gt("正在解压"), file_name);
            KR_LOG_INFO("{}", unzip_message);
            report(progress_callback, -1, unzip_message);
            // symlink_status: a link in extract's place is removed itself, never followed
            if (fs::exists(fs::symlink_status(extract, ec))) fs::remove_all(extract);

            // An archive that does not fit is not damaged: downloading it again would
            // only fill the disk further. It stays for a retry once there is room.
            if (const auto shortage = file_utils::unzip_space_shortage(archive, extract)) {
                const std::string message = file_utils::space_shortage_message(*shortage);
                KR_LOG_ERROR("{}", message);
                report(progress_callback, 0, message);
                tell_cause(message);
                return false;
            }

            if (file_utils::unzip_file(archive, extract)) {
                const std::string done = gt("解压成功");
                KR_LOG_INFO("{}", done);
                report(progress_callback, 1, done);
                // An error while deleting the archive is ignored, since the extraction has already
                // succeeded.
                if (clean_temp && fs::exists(archive, ec)) fs::remove(archive, ec);
                return true;
            }
            const std::string failed = attempt + 1 < retry_count ? gt("解压失败 准备重试") : gt("解压失败");
            KR_LOG_WARNING("{}", failed);
            report(progress_callback, 0, failed);
            // The archive counts as damaged. Left in place, it would pass the existence test and
            // the next round would unpack the same file again.
            if (fs::exists(archive, ec)) fs::remove(archive, ec);
        }
        return false;
    } catch (const std::exception& ex) {
        // Reached for instance when a folder cannot be created or the old extract_dir cannot be
        // removed, as those calls throw. Neither the progress callback nor failure_cause hears of
        // it.
        KR_LOG_EXCEPTION(ex, gt("解压失败"));
        return false;
    }
}

}  // namespace korvane::envs
