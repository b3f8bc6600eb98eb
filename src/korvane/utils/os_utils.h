#pragma once
// Work directory and path helpers, environment reads, date texts, debug-file sweep.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::os_utils {

namespace fs = std::filesystem;

// A path component that may be absent (absent components are skipped).
using PathPart = std::optional<std::string>;

void set_work_dir(const std::optional<fs::path>& dir);
fs::path get_work_dir();

// Appends the parts one at a time, creating each missing directory on the way.
// Throws std::runtime_error naming the directory when one cannot be created.
fs::path join_dir_path_with_mk(const fs::path& base, const std::vector<PathPart>& parts);
fs::path get_path_under_work_dir(const std::vector<PathPart>& parts);

fs::path get_resource_path(const std::vector<std::string>& parts, bool prefer_bundled = false);
bool run_in_exe();
// The packaged resource directory (the folder that holds `resources/`), when run_in_exe().
std::optional<fs::path> packaged_resource_dir();
// Tests only: act as if the program were packaged with its `resources/` folder inside `dir`
// (run_in_exe() true, packaged_resource_dir() == dir). nullopt returns to the detected state.
void override_packaged_resource_dir(const std::optional<fs::path>& dir);

std::optional<std::string> get_env(const std::string& key);
std::string get_env_def(const std::string& key, const std::string& default_value);

// Date texts: "YYYYMMDD"; timestamp texts: "YYYYMMDDHHMMSS". Invalid texts throw std::invalid_argument.
std::string now_timestamp_str();
std::string get_dt(std::optional<int> utc_offset = std::nullopt);
std::string add_dt_offset(const std::string& dt, int day_offset = 0);
std::string get_sunday_dt(const std::string& dt);
std::string get_monday_dt(const std::string& dt);
bool is_monday(const std::string& dt);
int get_current_day_of_week(std::optional<int> utc_offset = std::nullopt);
int dt_day_diff(const std::string& dt1, const std::string& dt2);

void clear_outdated_debug_files(int days = 1);

}  // namespace korvane::os_utils
