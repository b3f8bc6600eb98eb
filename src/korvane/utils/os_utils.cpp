/*
 * Resolves where the program keeps its files, reads the environment, does calendar arithmetic on
 * date texts and sweeps old debug files. The work directory comes from an explicit setting, else
 * the packaged folder, else the source root; resource lookups and the sweep build on it. The
 * setting and the packaging override share one mutex, while the detected packaging state is
 * computed once and then only read. Date functions parse the text into a calendar date, shift it
 * in whole days and format it back.
 */
#include "korvane/utils/os_utils.h"

#include "korvane/platform/platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#ifndef KR_SOURCE_ROOT
#error "KR_SOURCE_ROOT must name the source tree's root (set by the build)"
#endif

namespace korvane::os_utils {

namespace {

using platform::path_from_utf8;
using platform::path_to_utf8;

// Guards both work_dir_setting and packaged_override. It isn't recursive, so no function may call
// another that locks it while holding it.
std::mutex& work_dir_mutex() {
    static std::mutex m;
    return m;
}

// Empty means that no directory was set. Access it only with work_dir_mutex held.
std::optional<fs::path>& work_dir_setting() {
    static std::optional<fs::path> dir;
    return dir;
}

// Folder of the running executable with links resolved; nullopt when it cannot be found.
std::optional<fs::path> executable_dir() {
    // The path lookup may throw; catching it here makes an unknown location count as not packaged.
    try {
        fs::path exe = platform::current_executable_path();
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(exe, ec);
        return (ec ? exe : resolved).parent_path();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct PackagedInfo {
    bool packaged = false;
    std::optional<fs::path> dir;
};

// The program is packaged when a `resources` folder lies beside its executable.
const PackagedInfo& packaged_info() {
    // Detection runs once, on first use, and initialisation of the static is thread-safe. A
    // `resources` folder added or removed later isn't noticed by this process.
    static const PackagedInfo info = [] {
        PackagedInfo result;
        if (auto dir = executable_dir()) {
            std::error_code ec;
            if (fs::is_directory(*dir / "resources", ec)) {
                result.packaged = true;
                result.dir = *dir;
            }
        }
        return result;
    }();
    return info;
}

// When set, it takes precedence over detection. Access it only with work_dir_mutex held.
std::optional<fs::path>& packaged_override() {
    static std::optional<fs::path> dir;
    return dir;
}

// Returns a copy, so the caller can use the result after the lock is released even if the override
// changes meanwhile.
PackagedInfo current_packaged_info() {
    {
        std::lock_guard lock(work_dir_mutex());
        if (packaged_override()) return PackagedInfo{true, packaged_override()};
    }
    return packaged_info();
}

// Only builds the path and creates nothing, unlike join_dir_path_with_mk.
fs::path join_parts(fs::path base, const std::vector<std::string>& parts) {
    for (const auto& part : parts) base /= path_from_utf8(part);
    return base;
}

bool exists_no_throw(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// ---- date texts ----------------------------------------------------------------

using namespace std::chrono;

// Length and digits are checked first, so signs and spaces are refused and std::stoi sees only
// digits. The ok() test then refuses impossible dates: "20230229" throws, "20240229" passes.
year_month_day parse_dt(const std::string& dt) {
    if (dt.size() != 8) throw std::invalid_argument("not a date text (YYYYMMDD): '" + dt + "'");
    for (char c : dt) {
        if (c < '0' || c > '9') throw std::invalid_argument("not a date text (YYYYMMDD): '" + dt + "'");
    }
    const year_month_day ymd{year{std::stoi(dt.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(dt.substr(4, 2)))},
                             day{static_cast<unsigned>(std::stoi(dt.substr(6, 2)))}};
    if (!ymd.ok()) throw std::invalid_argument("not a valid date: '" + dt + "'");
    return ymd;
}

std::string format_dt(const year_month_day& ymd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::tm local_tm(std::time_t t) { return platform::local_time(t); }

// With an offset, the hours are added to UTC before cutting to whole days: 20:00 UTC with offset 8
// is 04:00 on the next day. Without one, the system's local time decides.
year_month_day today(std::optional<int> utc_offset) {
    const auto now = system_clock::now();
    if (utc_offset) return year_month_day{floor<days>(now + hours{*utc_offset})};
    const std::tm tm = local_tm(system_clock::to_time_t(now));
    return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                          day{static_cast<unsigned>(tm.tm_mday)}};
}

// Monday 0 ... Sunday 6.
int weekday_from_monday(const year_month_day& ymd) {
    return static_cast<int>(weekday{sys_days{ymd}}.iso_encoding()) - 1;
}

// Going through sys_days makes month and year ends come out right: 20231231 plus 1 gives 20240101.
std::string shift(const year_month_day& ymd, int day_offset) {
    return format_dt(year_month_day{sys_days{ymd} + days{day_offset}});
}

}  // namespace

// ---- work directory --------------------------------------------------------------

void set_work_dir(const std::optional<fs::path>& dir) {
    std::optional<fs::path> value;
    if (dir) {
        // A relative path is bound to the current directory at this moment, so later directory
        // changes don't move it. The path is resolved before the lock is taken; nullopt clears the
        // setting.
        fs::path abs = fs::absolute(*dir);
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(abs, ec);
        value = ec ? abs.lexically_normal() : resolved;
    }
    std::lock_guard lock(work_dir_mutex());
    work_dir_setting() = std::move(value);
}

fs::path get_work_dir() {
    {
        std::lock_guard lock(work_dir_mutex());
        if (work_dir_setting()) return *work_dir_setting();
    }
    // The block above has released the mutex by now, which is needed because current_packaged_info
    // locks it again.
    if (const auto info = current_packaged_info(); info.packaged) return *info.dir;
    return path_from_utf8(KR_SOURCE_ROOT);
}

fs::path join_dir_path_with_mk(const fs::path& base, const std::vector<PathPart>& parts) {
    std::error_code ec;
    if (!fs::is_directory(base, ec)) {
        throw std::runtime_error("base directory does not exist: " + path_to_utf8(base));
    }
    fs::path path = base;
    for (const auto& part : parts) {
        if (!part) continue;
        path /= path_from_utf8(*part);
        if (!fs::exists(path, ec)) {
            // create_directory returns false without an error when the directory already exists,
            // so one created by someone else since the exists check is accepted.
            if (!fs::create_directory(path, ec) && ec) {
                throw std::runtime_error("cannot create directory " + path_to_utf8(path) + ": " + ec.message());
            }
        }
    }
    return path;
}

fs::path get_path_under_work_dir(const std::vector<PathPart>& parts) {
    return join_dir_path_with_mk(get_work_dir(), parts);
}

// Tries the bundled copy first only if preferred, then the work directory, then the bundled copy.
// If neither exists, the work directory path is returned, so callers must still handle a missing
// file.
fs::path get_resource_path(const std::vector<std::string>& parts, bool prefer_bundled) {
    const fs::path work_candidate = join_parts(get_work_dir(), parts);
    std::optional<fs::path> packaged_candidate;
    if (auto dir = packaged_resource_dir()) packaged_candidate = join_parts(*dir / "resources", parts);

    if (prefer_bundled && packaged_candidate && exists_no_throw(*packaged_candidate)) return *packaged_candidate;
    if (exists_no_throw(work_candidate)) return work_candidate;
    if (packaged_candidate && exists_no_throw(*packaged_candidate)) return *packaged_candidate;
    return work_candidate;
}

bool run_in_exe() { return current_packaged_info().packaged; }

std::optional<fs::path> packaged_resource_dir() { return current_packaged_info().dir; }

void override_packaged_resource_dir(const std::optional<fs::path>& dir) {
    std::lock_guard lock(work_dir_mutex());
    packaged_override() = dir ? std::optional<fs::path>(fs::absolute(*dir)) : std::nullopt;
}

// ---- environment -------------------------------------------------------------------

std::optional<std::string> get_env(const std::string& key) { return platform::get_env_var(key); }

std::string get_env_def(const std::string& key, const std::string& default_value) {
    return get_env(key).value_or(default_value);
}

// ---- date texts ----------------------------------------------------------------------

std::string now_timestamp_str() {
    const std::tm tm = local_tm(system_clock::to_time_t(system_clock::now()));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

std::string get_dt(std::optional<int> utc_offset) { return format_dt(today(utc_offset)); }

std::string add_dt_offset(const std::string& dt, int day_offset) { return shift(parse_dt(dt), day_offset); }

// Weeks run from Monday to Sunday. 20240103 is a Wednesday (2), so 6 - 2 = 4 days are added,
// giving 20240107; a Sunday returns itself.
std::string get_sunday_dt(const std::string& dt) {
    const auto ymd = parse_dt(dt);
    return shift(ymd, 6 - weekday_from_monday(ymd));
}

// 20240103 goes back 2 days to 20240101; a Monday returns itself.
std::string get_monday_dt(const std::string& dt) {
    const auto ymd = parse_dt(dt);
    return shift(ymd, -weekday_from_monday(ymd));
}

bool is_monday(const std::string& dt) { return weekday_from_monday(parse_dt(dt)) == 0; }

// Counts from 1 for Monday to 7 for Sunday, one more than the internal weekday number.
int get_current_day_of_week(std::optional<int> utc_offset) {
    return weekday_from_monday(parse_dt(get_dt(utc_offset))) + 1;
}

// Positive when dt1 is the later date: 20240301 against 20240228 gives 2, because of the leap day.
int dt_day_diff(const std::string& dt1, const std::string& dt2) {
    return static_cast<int>((sys_days{parse_dt(dt1)} - sys_days{parse_dt(dt2)}).count());
}

// ---- debug sweep ----------------------------------------------------------------------

void clear_outdated_debug_files(int days_to_keep) {
    // This call creates the folder if it is missing, so the iteration below has a directory to
    // open.
    const fs::path debug_dir = get_path_under_work_dir({".debug"});
    const auto cutoff = fs::file_time_type::clock::now() - hours{24} * days_to_keep;
    // Any failure (unreadable entry, file that cannot be removed) ends the sweep and
    // reaches the caller as std::filesystem::filesystem_error.
    for (const auto& entry : fs::recursive_directory_iterator(debug_dir)) {
        // Directories are left in place, even when the sweep empties them.
        if (entry.is_directory()) continue;
        if (entry.last_write_time() < cutoff) fs::remove(entry.path());
    }
}

}  // namespace korvane::os_utils
