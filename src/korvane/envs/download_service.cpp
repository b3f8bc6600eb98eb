#include "korvane/envs/download_service.h"

#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/utils/file_utils.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

#include <fmt/format.h>

#include <filesystem>

namespace korvane::envs {

namespace fs = std::filesystem;

namespace {

void report(const ProgressCallback& cb, double fraction, const std::string& message) {
    if (cb) cb(fraction, message);
}

}  // namespace

std::optional<std::string> outside_link_refusal(const fs::path& path, bool follow_last) {
    const auto link = file_utils::link_leading_out(path, os_utils::get_work_dir(), follow_last);
    if (!link) return std::nullopt;
    const std::string link_text = platform::path_to_utf8(*link);
    std::error_code ec;
    const fs::path target = fs::read_symlink(*link, ec);
    KR_LOG_ERROR("拒绝经链接写入工作目录之外: {} -> {}", log_safety::outside_text(link_text),
                 ec ? std::string("?") : log_safety::outside_text(platform::path_to_utf8(target)));
    return gt("路径经链接指向工作目录之外，已拒绝写入") + ": " + link_text;
}

DownloadService::DownloadService(const ProjectConfig& project_config, const EnvConfig& env_config)
    : project_config_(project_config), env_config_(env_config) {}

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

bool DownloadService::download_env_file(const std::string& file_name, const std::string& save_file_path,
                                        const ProgressCallback& progress_callback) {
    const std::string url = fmt::format("{}/{}/{}", env_config_.env_source(), project_config_.project_name, file_name);
    return download_file_from_url(url, save_file_path, progress_callback);
}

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

bool DownloadService::download_and_extract_env_file(const std::string& file_name, const std::string& temp_dir,
                                                    const std::string& extract_dir,
                                                    const ProgressCallback& progress_callback, bool clean_temp,
                                                    int retry_count) {
    try {
        const fs::path temp = fs::u8path(temp_dir);
        const fs::path extract = fs::u8path(extract_dir);
        // The archive is written into temp; extract is removed and made afresh.
        if (outside_link_refusal(temp, true) || outside_link_refusal(extract, false)) return false;
        fs::create_directories(temp);
        for (int attempt = 0; attempt < retry_count; ++attempt) {
            const fs::path archive = temp / fs::u8path(file_name);
            const auto u8 = archive.u8string();
            const std::string archive_text(u8.begin(), u8.end());
            std::error_code ec;
            if (!fs::exists(archive, ec)) {
                const std::string message = fmt::format("{} {}...", gt("正在下载"), file_name);
                report(progress_callback, -1, message);
                KR_LOG_INFO("{}", message);
                if (!download_env_file(file_name, archive_text, progress_callback)) {
                    KR_LOG_ERROR("{}", gt("下载失败 请尝试更改网络代理"));
                    return false;
                }
            }

            const std::string unzip_message = fmt::format("{} {}...", gt("正在解压"), file_name);
            KR_LOG_INFO("{}", unzip_message);
            report(progress_callback, -1, unzip_message);
            // symlink_status: a link in extract's place is removed itself, never followed
            if (fs::exists(fs::symlink_status(extract, ec))) fs::remove_all(extract);

            if (file_utils::unzip_file(archive, extract)) {
                const std::string done = gt("解压成功");
                KR_LOG_INFO("{}", done);
                report(progress_callback, 1, done);
                if (clean_temp && fs::exists(archive, ec)) fs::remove(archive, ec);
                return true;
            }
            const std::string failed = attempt + 1 < retry_count ? gt("解压失败 准备重试") : gt("解压失败");
            KR_LOG_WARNING("{}", failed);
            report(progress_callback, 0, failed);
            if (fs::exists(archive, ec)) fs::remove(archive, ec);
        }
        return false;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, gt("解压失败"));
        return false;
    }
}

}  // namespace korvane::envs
