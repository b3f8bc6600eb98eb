#include "korvane/base/web/zip_downloader.h"

#include "korvane/utils/file_utils.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/unzip_space.h"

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
    space_shortage_.reset();
    if (check_existed_list_present()) return true;
    const fs::path archive = fs::u8path(destination());
    std::error_code ec;
    if (!fs::exists(archive, ec)) return false;
    const fs::path unzip_dir = fs::u8path(param.unzip_dir_path.value_or(param.save_file_path));
    fs::create_directories(unzip_dir, ec);
    // Refused for want of space is not damaged: say so, and do not download again.
    if (const auto shortage = file_utils::unzip_space_shortage(archive, unzip_dir)) {
        space_shortage_ = file_utils::space_shortage_message(*shortage);
        return false;
    }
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
        space_shortage_.reset();
        // An archive left on disk by an earlier run is checked like a fresh copy (with no
        // source to ask): one that does not pass is removed and downloaded anew.
        std::error_code ec;
        if (param.verify && !check_existed_list_present() && fs::exists(fs::u8path(destination()), ec)) {
            const DownloadedCopy leftover{"", "", destination(), http_utils::sha256_of_file(destination()),
                                          std::nullopt};
            if (param.verify(leftover)) fs::remove(fs::u8path(destination()), ec);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool skip = attempt == 0 ? skip_if_existed : false;
            if (!CommonDownloader::download(source_order, proxy_url, ghproxy_url, skip, progress_signal,
                                            progress_callback, status_callback, on_source_success, on_source_failure,
                                            fallback_on_slow)) {
                return false;
            }
            if (status_callback) status_callback(ResourceDownloadProgress{"", "extracting", 0, 0, 0, 1, "正在解压"});
            if (unzip()) break;
            if (space_shortage_) {
                failure_message_ = *space_shortage_;
                KR_LOG_ERROR("{}", *space_shortage_);
                if (progress_callback) progress_callback(0, *space_shortage_);
                if (status_callback) {
                    status_callback(ResourceDownloadProgress{"", "failed", 0, 0, 0, 0, *space_shortage_});
                }
                return false;  // the archive stays for a retry once there is room
            }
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
