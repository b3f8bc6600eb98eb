#pragma once
// Zip extraction and the search for a `src` directory.

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::file_utils {

namespace fs = std::filesystem;

// Extracts every entry of the archive into unzip_dir_path (created when missing),
// overwriting files that exist. Entry names are made safe first: backslashes count
// as separators, a drive letter or leading separator is dropped (absolute names
// become relative), "." and ".." components are dropped, and the final path must
// stay inside the directory (also through links that already exist there);
// entries that would not are skipped. True on success, false on any error; never
// throws and logs nothing.
bool unzip_file(const fs::path& zip_file_path, const fs::path& unzip_dir_path);

// The entry name made safe as described above; nullopt when nothing is left.
std::optional<fs::path> safe_entry_path(const std::string& entry_name);

// The path made of all components up to and including the last one that is
// exactly "src" (case-sensitive); nullopt when there is none.
std::optional<fs::path> find_src_dir(const fs::path& file_path);

}  // namespace korvane::file_utils
