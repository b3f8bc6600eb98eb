#pragma once
// Download of the installer's environment files (the zipped uv tool and the zipped
// standalone Python) from the chosen environment download source, with extraction
// and one fresh download when the archive will not extract.

#include "korvane/utils/http_utils.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::envs {

class ProjectConfig;
class EnvConfig;

using http_utils::ProgressCallback;

// Largest environment archive accepted (a standalone Python is well below it): a body
// growing past it is stopped instead of filling the disk.
inline constexpr std::int64_t ENV_ARCHIVE_MAX_BYTES = 1024LL * 1024 * 1024;

// The host name that marks a GitHub URL (the GitHub proxy rule applies to it).
inline constexpr const char* GITHUB_HOST = "github.com";

// What one environment download fetches and through which proxy.
struct EnvDownloadRequest {
    std::string url;
    std::optional<std::string> proxy;
};

// The environment steps write and delete only inside the work directory. A folder they
// write into (follow_last true) or remove and create afresh (follow_last false: the
// folder itself may be a link, which is removed as a link) that a link on the way leads
// out of the work directory is refused: the result is the user's message naming the
// link, logged as an error; nullopt when the path stays inside.
std::optional<std::string> outside_link_refusal(const std::filesystem::path& path, bool follow_last = true);

class DownloadService {
public:
    // Both settings objects must outlive the service.
    DownloadService(const ProjectConfig& project_config, const EnvConfig& env_config);

    // "{env_source}/{project_name}/{file_name}" into save_file_path (full path).
    bool download_env_file(const std::string& file_name, const std::string& save_file_path,
                           const ProgressCallback& progress_callback = nullptr);
    bool download_file_from_url(const std::string& download_url, const std::string& save_file_path,
                                const ProgressCallback& progress_callback = nullptr);
    // Downloads the archive into temp_dir unless it is there already, replaces
    // extract_dir by its contents, and retries with a fresh download when it will not extract.
    // Refused (false, nothing touched) when either leads out of the work directory.
    // With a SHA-256 pinned in the settings the archive is hashed while it is written; a
    // copy that does not match is removed and the other mirrors of the env_source group
    // are tried. An interrupted transfer resumes (also on the next run, from the kept
    // partial file). An archive that does not fit on the disk fails with "not enough disk
    // space" and is not downloaded again.
    // failure_cause (optional) receives, on a failure whose cause the user must be told
    // beyond "it failed" (no copy matched the pin, no room on the disk, a link leading
    // out), that cause's message, so that the step's final message can name it.
    bool download_and_extract_env_file(const std::string& file_name, const std::string& temp_dir,
                                       const std::string& extract_dir,
                                       const ProgressCallback& progress_callback = nullptr, bool clean_temp = true,
                                       int retry_count = 2, std::string* failure_cause = nullptr);

    // The URL and proxy a download of download_url uses: only URLs on GitHub's host
    // go through the GitHub proxy (prefix) or the personal proxy; others are direct.
    EnvDownloadRequest _prepare_request(const std::string& download_url) const;

    // The archive's URLs: the chosen mirror first, then (for a pinned archive) the other
    // mirrors of the env_source group.
    std::vector<std::string> _env_file_urls(const std::string& file_name, bool with_fallback) const;

    // The cap on an archive's size (the product's figure by default; tests pass less).
    std::int64_t archive_max_bytes = ENV_ARCHIVE_MAX_BYTES;
    // Time limits of each single download (the product's by default).
    http_utils::DownloadTimings timings;

private:
    enum class ArchiveDownload { Ok, Failed, Refused };  // Refused: copies came, none matched the pin
    ArchiveDownload _download_env_archive(const std::string& file_name, const std::string& save_file_path,
                                          const std::optional<std::string>& pin,
                                          const ProgressCallback& progress_callback);

    const ProjectConfig& project_config_;
    const EnvConfig& env_config_;
};

}  // namespace korvane::envs
