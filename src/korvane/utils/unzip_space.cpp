/*
 * Sums the uncompressed sizes that a zip's entries declare and compares the total with the free
 * space of the target volume less a reserve, reading only the archive's directory. A nullopt also
 * covers an archive or volume that could not be measured, so it does not prove that the archive
 * fits.
 */
#include "korvane/utils/unzip_space.h"

#include "korvane/platform/platform.h"
#include "korvane/utils/file_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_safety.h"

#include <fmt/format.h>
#include <zip.h>

#include <memory>

namespace korvane::file_utils {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
    // zip_discard closes without writing anything back and has no failure to report, which suits a
    // deleter.
    void operator()(zip_t* z) const { zip_discard(z); }
};

// The directory itself, or its nearest existing parent (where the space is asked).
fs::path existing_ancestor(fs::path dir) {
    std::error_code ec;
    // Made absolute first: the parent of a missing relative "out" is the empty path, where no
    // space can be asked.
    dir = fs::absolute(dir, ec);
    while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
    return dir;
}

std::string megabytes(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

std::optional<SpaceShortage> unzip_space_shortage(const fs::path& archive, const fs::path& unzip_dir) {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open(platform::path_to_utf8(archive).c_str(), ZIP_RDONLY, &error));
    if (!zip) return std::nullopt;
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return std::nullopt;
    std::uint64_t needed = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // One entry without a declared size leaves the total unknown, so no verdict is given.
        if (zip_stat_index(zip.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
        // Tested before adding, since a wrapped sum would look small and pass.
        if (needed > UINT64_MAX - st.size) return SpaceShortage{UINT64_MAX, 0, existing_ancestor(unzip_dir)};
        needed += st.size;
    }
    const fs::path where = existing_ancestor(unzip_dir);
    std::error_code ec;
    const auto info = fs::space(where, ec);
    if (ec) return std::nullopt;
    // The subtraction is unsigned, so free space at or below the reserve must become 0 instead of
    // wrapping to a huge figure.
    const std::uint64_t usable = info.available > UNZIP_FREE_SPACE_RESERVE ? info.available - UNZIP_FREE_SPACE_RESERVE : 0;
    if (needed <= usable) return std::nullopt;
    return SpaceShortage{needed, info.available, where};
}

std::string space_shortage_message(const SpaceShortage& shortage) {
    return fmt::format(fmt::runtime(gt("磁盘空间不足：需要 {needed}，可用 {free}，位置 {where}")),
                       fmt::arg("needed", megabytes(shortage.needed + UNZIP_FREE_SPACE_RESERVE)),
                       fmt::arg("free", megabytes(shortage.free)),
                       fmt::arg("where", log_safety::outside_text(platform::path_to_utf8(shortage.where))));
}

}  // namespace korvane::file_utils
