/*
 * Checks the helpers for the work directory, resource lookup, environment variables, dates written
 * as eight digits and the clean-up of old debug files, with real folders and files. The work
 * directory and the packaged resource folder are process-wide settings, so scoped objects set them
 * for each test. Where both are used, FakePackage must be made before the test's TempWorkDir,
 * because it contains one itself and the one made last decides the work directory.
 */
#include "korvane/utils/os_utils.h"

#include "fixtures/temp_work_dir.h"
#include "korvane/platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
namespace ou = korvane::os_utils;
using korvane::test::TempWorkDir;

namespace {

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// when the function returns.
void write_file(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Makes the packaged resource folder a temporary one for the lifetime of the object.
class FakePackage {
public:
    // dir_ is read from twd_, so twd_ must stay declared first. While the override is set,
    // run_in_exe reports a packaged run.
    FakePackage() : dir_(twd_.path()) { ou::override_packaged_resource_dir(dir_); }
    ~FakePackage() { ou::override_packaged_resource_dir(std::nullopt); }
    fs::path resources() const { return dir_ / "resources"; }

private:
    TempWorkDir twd_;  // only used for its folder; the test sets its own work directory afterwards
    fs::path dir_;
};

}  // namespace

TEST(OsUtilsWorkDir, PathUnderWorkDirCreatesEachFolderAndSkipsAbsentParts) {
    TempWorkDir twd;
    // The absent part is left out of the path without leaving an empty component, giving
    // .install/git_fetch_tmp.
    const fs::path p = ou::get_path_under_work_dir({".install", std::nullopt, "git_fetch_tmp"});
    EXPECT_EQ(p, twd.path() / ".install" / "git_fetch_tmp");
    EXPECT_TRUE(fs::is_directory(twd.path() / ".install"));
    EXPECT_TRUE(fs::is_directory(p));
    // Second call finds them in place.
    EXPECT_EQ(ou::get_path_under_work_dir({".install", "git_fetch_tmp"}), p);
    EXPECT_EQ(ou::get_path_under_work_dir({}), twd.path());
}

TEST(OsUtilsWorkDir, JoinWithMkReportsFoldersItCannotCreate) {
    TempWorkDir twd;
    // The base folder must already exist; only the parts below it are created, so a mistyped base
    // is reported instead of made.
    EXPECT_THROW(ou::join_dir_path_with_mk(twd.path() / "missing", {"a"}), std::runtime_error);
    EXPECT_FALSE(fs::exists(twd.path() / "missing"));

    write_file(twd.path() / "file");
    try {
        ou::join_dir_path_with_mk(twd.path(), {"file", "sub"});
        FAIL() << "a folder below a plain file cannot be created";
    } catch (const std::runtime_error& e) {
        // The message has to name the part that could not be created, not just the base.
        EXPECT_NE(std::string(e.what()).find("sub"), std::string::npos) << e.what();
    }
}

TEST(OsUtilsWorkDir, SetWorkDirStoresAbsoluteResolvedPathAndNullRestoresDefault) {
    TempWorkDir twd;
    fs::create_directories(twd.path() / "real" / "inner");
    fs::create_directory_symlink(twd.path() / "real", twd.path() / "link");

    const fs::path old_cwd = fs::current_path();
    // A relative path is resolved against the current directory at the time of the call. Changing
    // back before the result is read shows that an absolute path was stored, with the link
    // replaced by its target.
    fs::current_path(twd.path());
    ou::set_work_dir(fs::path("link") / "inner");
    fs::current_path(old_cwd);
    EXPECT_EQ(ou::get_work_dir(), twd.path() / "real" / "inner");

    ou::set_work_dir(std::nullopt);
    // The default depends on how the test program itself runs: the package folder in a packaged
    // run, the source root otherwise.
    if (ou::run_in_exe()) {
        EXPECT_EQ(ou::get_work_dir(), *ou::packaged_resource_dir());
    } else {
        EXPECT_EQ(ou::get_work_dir(), fs::path(KR_SOURCE_ROOT));
    }
}

TEST(OsUtilsWorkDir, PackagedRunFallsBackToPackageFolder) {
    FakePackage package;
    // Needed although no work directory is set in this test: the one inside FakePackage has set
    // the same folder, and the check below would hold without any fallback.
    ou::set_work_dir(std::nullopt);
    EXPECT_TRUE(ou::run_in_exe());
    EXPECT_EQ(ou::get_work_dir(), package.resources().parent_path());
}

TEST(OsUtilsResources, LookupOrderBetweenWorkDirAndPackage) {
    FakePackage package;
    // Made after the package so that work files and packaged files lie in different folders; in
    // the other order both lookups would start from the same one.
    TempWorkDir twd;
    const fs::path work_file = twd.path() / "config" / "project.yml";
    const fs::path packaged_file = package.resources() / "config" / "project.yml";

    // Only in the package.
    write_file(packaged_file);
    EXPECT_EQ(ou::get_resource_path({"config", "project.yml"}), packaged_file);
    EXPECT_EQ(ou::get_resource_path({"config", "project.yml"}, true), packaged_file);

    // In both: the work copy wins unless the packaged one is preferred.
    write_file(work_file);
    EXPECT_EQ(ou::get_resource_path({"config", "project.yml"}), work_file);
    EXPECT_EQ(ou::get_resource_path({"config", "project.yml"}, true), packaged_file);

    // Only in the work directory, even when the package is preferred.
    fs::remove(packaged_file);
    EXPECT_EQ(ou::get_resource_path({"config", "project.yml"}, true), work_file);
}

TEST(OsUtilsResources, MissingResourceGivesWorkPathAndCreatesNothing) {
    FakePackage package;
    TempWorkDir twd;
    // With no copy in either place the work path is returned even though the package is preferred.
    // Looking up must not create folders, unlike get_path_under_work_dir.
    EXPECT_EQ(ou::get_resource_path({"assets", "ui", "nothing.png"}, true), twd.path() / "assets" / "ui" / "nothing.png");
    EXPECT_FALSE(fs::exists(twd.path() / "assets"));
    EXPECT_FALSE(fs::exists(package.resources() / "assets"));
}

TEST(OsUtilsEnv, ReadsSetEmptyAndUnsetVariables) {
    ::setenv("KR_OS_UTILS_TEST_SET", "值", 1);
    ::setenv("KR_OS_UTILS_TEST_EMPTY", "", 1);
    ::unsetenv("KR_OS_UTILS_TEST_UNSET");
    EXPECT_EQ(ou::get_env("KR_OS_UTILS_TEST_SET"), "值");
    EXPECT_EQ(ou::get_env("KR_OS_UTILS_TEST_UNSET"), std::nullopt);
    // A variable that is set but empty counts as set, so the default is not used.
    EXPECT_EQ(ou::get_env_def("KR_OS_UTILS_TEST_EMPTY", "default"), "");
    EXPECT_EQ(ou::get_env_def("KR_OS_UTILS_TEST_UNSET", "default"), "default");
    ::unsetenv("KR_OS_UTILS_TEST_SET");
    ::unsetenv("KR_OS_UTILS_TEST_EMPTY");
}

// Weeks run from Monday to Sunday. 20250101 is a Wednesday, so its Monday is two days back in the
// old year, 20241230, and its Sunday is 20250105.
TEST(OsUtilsDates, WeekAndOffsetArithmetic) {
    struct Case {
        const char* dt;
        const char* monday;
        const char* sunday;
        bool is_monday;
    };
    const Case cases[] = {
        {"20230915", "20230911", "20230917", false},  // Friday
        {"20230917", "20230911", "20230917", false},  // Sunday is the week's last day
        {"20230911", "20230911", "20230917", true},   // Monday
        {"20240229", "20240226", "20240303", false},  // leap day, week runs into March
        {"20231231", "20231225", "20231231", false},  // Sunday at a year end
        {"20250101", "20241230", "20250105", false},  // week across a year start
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dt);
        EXPECT_EQ(ou::get_monday_dt(c.dt), c.monday);
        EXPECT_EQ(ou::get_sunday_dt(c.dt), c.sunday);
        EXPECT_EQ(ou::is_monday(c.dt), c.is_monday);
    }

    EXPECT_EQ(ou::add_dt_offset("20240228", 1), "20240229");
    EXPECT_EQ(ou::add_dt_offset("20230228", 1), "20230301");
    EXPECT_EQ(ou::add_dt_offset("20240101", -1), "20231231");
    EXPECT_EQ(ou::add_dt_offset("20240101"), "20240101");
    // 2024 has 366 days, so this lands exactly on the next New Year's Day.
    EXPECT_EQ(ou::add_dt_offset("20240101", 366), "20250101");

    // The result is the first date minus the second: from 28 February to 1 March is 2 days in
    // 2024, with the leap day between, but 1 day in 2023.
    EXPECT_EQ(ou::dt_day_diff("20240301", "20240228"), 2);
    EXPECT_EQ(ou::dt_day_diff("20230301", "20230228"), 1);
    EXPECT_EQ(ou::dt_day_diff("20240228", "20240301"), -2);
    EXPECT_EQ(ou::dt_day_diff("20250101", "20240101"), 366);
}

TEST(OsUtilsDates, InvalidDateTextsAreRejected) {
    // Besides wrong lengths and characters, the list has dates that do not exist. 20230231 must be
    // refused, not carried over into March as lenient date functions do.
    for (const char* bad : {"", "2023091", "202309150", "2023-9-15", "20230231", "20231301", "20230900", "2023091a",
                            " 20230915", "20230229"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ou::add_dt_offset(bad, 1), std::invalid_argument);
        EXPECT_THROW(ou::get_sunday_dt(bad), std::invalid_argument);
        EXPECT_THROW(ou::dt_day_diff(bad, "20230915"), std::invalid_argument);
    }
}

TEST(OsUtilsDates, CurrentDateTexts) {
    const std::string plus8 = ou::get_dt(8);
    const std::string minus5 = ou::get_dt(-5);
    // Thirteen hours apart: at most one day, and +8 is never behind -5.
    EXPECT_GE(ou::dt_day_diff(plus8, minus5), 0);
    EXPECT_LE(ou::dt_day_diff(plus8, minus5), 1);

    const std::string local = ou::get_dt();
    // An offset of zero parses the text and writes it again, so equality confirms the format as
    // well.
    EXPECT_EQ(ou::add_dt_offset(local), local);
    const int dow = ou::get_current_day_of_week();
    EXPECT_GE(dow, 1);
    EXPECT_LE(dow, 7);
    // The day of week agrees with the week arithmetic of the same date (Sunday gives 7).
    const std::string today = ou::get_dt(0);
    const int dow0 = ou::get_current_day_of_week(0);
    // The date is read again because midnight may pass between the two calls above; the comparison
    // is skipped in that case.
    if (ou::get_dt(0) == today) {
        EXPECT_EQ(ou::dt_day_diff(today, ou::get_monday_dt(today)) + 1, dow0);
    }

    const std::string ts = ou::now_timestamp_str();
    // Fourteen digits: the first eight must form a valid date, and the two after them are the
    // hour.
    ASSERT_EQ(ts.size(), 14u);
    EXPECT_NO_THROW(ou::add_dt_offset(ts.substr(0, 8)));
    EXPECT_LE(std::stoi(ts.substr(8, 2)), 23);
}

TEST(OsUtilsDebugSweep, DeletesOnlyFilesOlderThanTheCutoff) {
    TempWorkDir twd;
    const fs::path debug = twd.path() / ".debug";
    const auto now = fs::file_time_type::clock::now();
    // Ages are in hours, chosen to fall on either side of the cutoffs below.
    const std::pair<fs::path, int> files[] = {
        {debug / "old.png", 30},
        {debug / "sub" / "deeper" / "old.txt", 30},
        {debug / "sub" / "recent.txt", 2},
        {debug / "four_days.txt", 100},
    };
    for (const auto& [path, age_hours] : files) {
        write_file(path);
        // Set after writing, since writing renews the time.
        fs::last_write_time(path, now - std::chrono::hours(age_hours));
    }

    // The sweeps go from the loosest cutoff to the strictest, as deleted files do not come back.
    // Taken as days, 3 means 72 hours: the 100-hour file goes and the 30-hour ones stay.
    ou::clear_outdated_debug_files(3);
    EXPECT_FALSE(fs::exists(debug / "four_days.txt"));
    EXPECT_TRUE(fs::exists(debug / "old.png"));

    // The default cutoff lies between 2 and 30 hours, and files in nested folders are found too.
    ou::clear_outdated_debug_files();
    EXPECT_FALSE(fs::exists(debug / "old.png"));
    EXPECT_FALSE(fs::exists(debug / "sub" / "deeper" / "old.txt"));
    EXPECT_TRUE(fs::is_directory(debug / "sub" / "deeper"));  // folders stay
    EXPECT_TRUE(fs::exists(debug / "sub" / "recent.txt"));

    // With 0 the cutoff is the present moment, so even the two-hour-old file goes.
    ou::clear_outdated_debug_files(0);
    EXPECT_FALSE(fs::exists(debug / "sub" / "recent.txt"));
    EXPECT_TRUE(fs::is_directory(debug / "sub"));
}

TEST(OsUtilsDebugSweep, CreatesMissingFolderAndReportsFailures) {
    TempWorkDir twd;
    // A missing debug folder is no error; the sweep creates it and finds nothing to delete.
    ou::clear_outdated_debug_files();
    EXPECT_TRUE(fs::is_directory(twd.path() / ".debug"));

    // An entry whose time cannot be read (a dangling link) stops the sweep with an error.
    fs::create_symlink(twd.path() / "gone", twd.path() / ".debug" / "dangling");
    EXPECT_THROW(ou::clear_outdated_debug_files(), fs::filesystem_error);
}
