#pragma once
// Multi-source download of a zip archive, extracted after the download and
// downloaded once more when the archive proves damaged.

#include "korvane/base/web/common_downloader.h"

namespace korvane::web {

class ZipDownloader : public CommonDownloader {
public:
    using CommonDownloader::CommonDownloader;

    bool download(const std::optional<std::vector<std::string>>& source_order = std::nullopt,
                  const std::optional<std::string>& proxy_url = std::nullopt,
                  const std::optional<std::string>& ghproxy_url = std::nullopt, bool skip_if_existed = true,
                  const ProgressSignal* progress_signal = nullptr, const ProgressCallback& progress_callback = nullptr,
                  const ResourceStatusCallback& status_callback = nullptr,
                  const SourceCallback& on_source_success = nullptr,
                  const SourceCallback& on_source_failure = nullptr, bool fallback_on_slow = false) override;

    // The listed files are present, or else the archive itself is on disk.
    bool is_file_existed() const override;

    // Extracts the archive when needed; tells whether the resource is now present.
    // An archive that does not fit on the disk is not extracted (space_shortage says why).
    bool unzip();
    // Set when the last unzip() refused the archive for want of disk space.
    const std::optional<std::string>& space_shortage() const { return space_shortage_; }

private:
    std::optional<std::string> space_shortage_;
};

}  // namespace korvane::web
