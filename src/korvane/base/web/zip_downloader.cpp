#include "korvane/base/web/zip_downloader.h"

#include "korvane/utils/file_utils.h"
#include "korvane/utils/log_utils.h"

#include <filesystem>
#include <vector>

namespace korvane::web {

namespace fs = std::filesystem;

bool ZipDownloader::is_file_existed() const {
    if (check_existed_list_present()) return true;
    std::error_code ec;
    return fs::exists(fs::u8path(destination()), ec);
}

bool ZipDownloader::unzip() {
    if (check_existed_list_present()) return true;
    const fs::path archive = fs::u8path(destination());
    std::error_code ec;
    if (!fs::exists(archive, ec)) return false;
    const fs::path unzip_dir = fs::u8path(param.unzip_dir_path.value_or(param.save_file_path));
    fs::create_directories(unzip_dir, ec);
    // The listed files tell whether it worked, so they are written last: an unpack
    // cut short never leaves them behind to pass for a finished one.
    std::vector<fs::path> proof;
    for (const auto& p : param.check_existed_list) proof.push_back(fs::u8path(p));
    file_utils::unzip_file(archive, unzip_dir, std::nullopt, proof);
    KR_LOG_INFO("解压完成 {} 到 {}", destination(), param.unzip_dir_path.value_or(param.save_file_path));
    return check_existed_list_present();
}

bool ZipDownloader::download(const std::optional<std::vector<std::string>>& source_order,
                             const std::optional<std::string>& proxy_url,
                             const std::optional<std::string>& ghproxy_url, bool skip_if_existed,
                             const ProgressSignal* progress_signal, const ProgressCallback& progress_callback,
                             const ResourceStatusCallback& status_callback, const SourceCallback& on_source_success,
                             const SourceCallback& on_source_failure, bool fallback_on_slow) {
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool skip = attempt == 0 ? skip_if_existed : false;
            if (!CommonDownloader::download(source_order, proxy_url, ghproxy_url, skip, progress_signal,
                                            progress_callback, status_callback, on_source_success, on_source_failure,
                                            fallback_on_slow)) {
                return false;
            }
            if (status_callback) status_callback(ResourceDownloadProgress{"", "extracting", 0, 0, 0, 1, "正在解压"});
            if (unzip()) break;
            KR_LOG_WARNING("疑似压缩包损毁 重新下载");
        }
        const bool result = check_existed_list_present();
        if (!result) {
            std::error_code ec;
            fs::remove(fs::u8path(destination()), ec);
        }
        return result;
    } catch (const std::exception& ex) {
        KR_LOG_EXCEPTION(ex, "下载失败");
        return false;
    }
}

}  // namespace korvane::web
