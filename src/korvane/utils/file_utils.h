#pragma once
// Zip extraction, the search for a `src` directory, and the test that keeps writes
// and removals inside a folder when links lie on the way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::file_utils {

namespace fs = std::filesystem;

// Free space an extraction leaves on the target's volume: settings and logs must
// still be writable after the largest archive.
inline constexpr std::uint64_t UNZIP_FREE_SPACE_RESERVE = 256ull * 1024 * 1024;

// Extracts every entry of the archive into unzip_dir_path (created when missing),
// overwriting files that exist. Entry names are made safe first: backslashes count
// as separators, a drive letter or leading separator is dropped (absolute names
// become relative), "." and ".." components are dropped, and the final path must
// stay inside the directory (also through links that already exist there);
// entries that would not are skipped. Symbolic-link entries are skipped; recorded
// Unix modes are applied without group and other write permission.
// Size limits: the sizes the archive declares must add up to no more than
// max_total_bytes (by default the free space of the target's volume less
// UNZIP_FREE_SPACE_RESERVE), checked before anything is written; an entry whose
// data runs past its declared size is stopped there (its file removed) and the
// extraction fails. True on success, false on any error; never throws and logs
// nothing.
// A file appears under its name only once it is whole: each entry is written to a
// temporary file beside it and renamed into place. Entries that land on one of
// `written_last` (full paths, e.g. the files whose presence later proves the
// archive was unpacked) are extracted after every other entry, so a run stopped
// part way never leaves them behind without the rest.
bool unzip_file(const fs::path& zip_file_path, const fs::path& unzip_dir_path,
                std::optional<std::uint64_t> max_total_bytes = std::nullopt,
                const std::vector<fs::path>& written_last = {});

// The entry name made safe as described above; nullopt when nothing is left.
std::optional<fs::path> safe_entry_path(const std::string& entry_name);

// Absolute, with every link resolved (a missing tail is kept as written) and no
// trailing separator; nullopt when that fails.
std::optional<fs::path> resolve_path(const fs::path& path);

// Component-wise: child equals parent or lies below it (no resolving).
bool is_path_within(const fs::path& child, const fs::path& parent);

// Whether writing to `path` stays inside `base`, with both resolved. Gives the first
// link on the way from base to path that leads out of base (or `path` itself when it
// lies outside base without a link, or cannot be resolved); nullopt when nothing leads
// out. With follow_last false the last component may itself be a link leading out:
// for callers that remove or rename it, which acts on the link and never on where it
// leads, before they create it afresh.
std::optional<fs::path> link_leading_out(const fs::path& path, const fs::path& base, bool follow_last = true);

// The path made of all components up to and including the last one that is
// exactly "src" (case-sensitive); nullopt when there is none.
std::optional<fs::path> find_src_dir(const fs::path& file_path);

}  // namespace korvane::file_utils
