/*
 * Drives launcher self-updates on real files in a temporary work directory, using fake launchers
 * that answer a version query. An update checks the staged files, moves the installed ones to
 * backups, moves the new ones in and asks the new executable for its version; backups go at once
 * or in the recovery at the next start. A fault hook receives a step name at the file operations,
 * so a test can throw or kill the process there. The crash tests record the steps of an
 * undisturbed run and repeat it with a fault at each one. A new service object over the same files
 * stands for the next start.
 */
#include "korvane/envs/update_service.h"

#include "fixtures/captured_log.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/text_file.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/os_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;
using korvane::test::read_text_file;
using korvane::test::write_text_file;
using ::testing::HasSubstr;

// A type of its own, so that a test can tell the fault it injected from a LauncherUpdateError
// raised by the service.
struct InjectedFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives each test its own settings with a work directory and the helpers to install, stage and
// inspect launchers there. A derived fixture can pass other settings options through the
// constructor.
class UpdateServiceTest : public ::testing::Test {
protected:
    explicit UpdateServiceTest(PythonEnvSettingsOptions options = {}) : settings(options) {}

    UpdateService make_service(UpdateService::LatestTagLookup lookup = nullptr) {
        // The pair holds the stable tag first and the beta tag second. The default answers v2.0.0
        // and no beta, which keeps tests that don't care about tags off the network.
        if (!lookup) lookup = [] { return std::pair<std::string, std::string>{"v2.0.0", ""}; };
        return UpdateService(settings.project(), settings.env(), std::move(lookup));
    }

    fs::path work(const std::string& name) const { return settings.work_dir() / name; }

    // An installed launcher of `version` (and its runtime directory for "runtime").
    void install(const std::string& type, const std::string& version) {
        korvane::test::make_fake_launcher(work(UpdateService::get_launcher_exe_name(type)), version);
        if (type == "runtime") write_text_file(work(".runtime") / "version.txt", version);
    }

    // Builds what a finished download leaves in the staging directory. The version is written into
    // the executable and, for a runtime launcher, into its directory too, so a mix of two versions
    // can be noticed afterwards.
    fs::path stage(const std::string& type, const std::string& version) {
        const fs::path dir = UpdateService::get_launcher_staging_dir(type, version);
        fs::create_directories(dir);
        korvane::test::make_fake_launcher(dir / UpdateService::get_launcher_exe_name(type), version);
        if (type == "runtime") write_text_file(dir / ".runtime" / "version.txt", version);
        return dir;
    }

    // The version of the launcher in the work directory, or a text saying why there is no
    // usable one: the executable must answer, and a runtime launcher's directory must be
    // of the same version.
    std::string installed_version(const std::string& type) {
        const fs::path exe = work(UpdateService::get_launcher_exe_name(type));
        std::error_code ec;
        // An absent or empty file is sorted out before it is run, so the result names the reason.
        // The error code overloads keep a missing file from throwing.
        if (!fs::is_regular_file(exe, ec) || fs::file_size(exe, ec) == 0) return "<no executable>";
        const std::string version = korvane::app_utils::get_exe_version(exe);
        if (type == "runtime") {
            const std::string runtime = read_text_file(work(".runtime") / "version.txt");
            // A new executable beside an old directory is reported as "<executable v2.0.0 with
            // runtime 'v1.0.0'>", which equals no plain version and so fails the comparison in the
            // caller.
            if (runtime != version) return "<executable " + version + " with runtime '" + runtime + "'>";
        }
        return version;
    }

    // Looks for the executable backup of the given type, but for the runtime directory and discard
    // leftovers with either type. A plain launcher test therefore also fails if runtime files were
    // left behind.
    bool has_backup(const std::string& type) {
        return fs::exists(work(UpdateService::get_launcher_exe_name(type) == LAUNCHER_EXE() ? LAUNCHER_BACKUP()
                                                                                              : RUNTIME_LAUNCHER_BACKUP())) ||
               fs::exists(work(".runtime.bak")) || fs::exists(work(".runtime.discard")) ||
               fs::exists(work(RUNTIME_LAUNCHER_EXE() + ".discard"));
    }

    PythonEnvSettings settings;
};

// ------------------------------------------------------------------ names ---

TEST_F(UpdateServiceTest, NamesFollowTheTypeAndThePlatformSuffix) {
    // The suffix is asked of the platform, so the same expectations hold with and without an
    // executable extension.
    const std::string x = korvane::platform::exe_suffix();
    EXPECT_EQ(UpdateService::get_launcher_exe_name("launcher"), "Korvane-Launcher" + x);
    EXPECT_EQ(UpdateService::get_launcher_exe_name("runtime"), "Korvane-RuntimeLauncher" + x);
    // Any type other than "runtime" is treated as the plain launcher instead of being refused.
    EXPECT_EQ(UpdateService::get_launcher_exe_name("anything"), "Korvane-Launcher" + x);
    EXPECT_EQ(UpdateService::_get_launcher_backup_name("launcher"), "Korvane-Launcher" + korvane::platform::backup_exe_suffix());
    EXPECT_EQ(UpdateService::_get_launcher_backup_name("runtime"),
              "Korvane-RuntimeLauncher" + korvane::platform::backup_exe_suffix());
    EXPECT_EQ(UpdateService::_get_launcher_zip_suffix("launcher"), "Launcher.zip");
    EXPECT_EQ(UpdateService::_get_launcher_zip_suffix("runtime"), "RuntimeLauncher.zip");
    // The system can be passed in, so the Windows form is checked on other systems as well.
    EXPECT_EQ(korvane::platform::backup_exe_suffix(korvane::platform::OsKind::Windows), ".bak.exe");
}

TEST_F(UpdateServiceTest, StagingDirectoryKeepsSeparatorsOfTheVersionOut) {
    const fs::path base = settings.work_dir() / ".install" / "launcher_update";
    EXPECT_EQ(UpdateService::get_launcher_staging_dir("runtime", "v2.0.0"), base / "runtime" / "v2.0.0");
    EXPECT_EQ(UpdateService::get_launcher_staging_dir("launcher", "latest"), base / "launcher" / "latest");
    // Each slash and backslash becomes an underscore, so "../../x\y/z" turns into the single
    // folder name ".._.._x_y_z". If separators were kept, the version text could lead out of the
    // staging directory.
    EXPECT_EQ(UpdateService::get_launcher_staging_dir("launcher", "../../x\\y/z"), base / "launcher" / ".._.._x_y_z");
}

// --------------------------------------------------------------- versions ---

TEST_F(UpdateServiceTest, TargetVersionByChannel) {
    struct Case {
        const char* current;
        const char* stable;
        const char* beta;
        const char* target;
    };
    // The channel follows from the installed version: a stable one moves only to the stable tag, a
    // beta to the newer of both tags. Without an installed launcher the stable tag is taken, and
    // with no tags at all the current version stays, so nothing changes.
    const Case cases[] = {
        {"v1.0.0", "v1.1.0", "v1.2.0-beta.1", "v1.1.0"},         // stable never moves to a beta
        {"v1.1.0-beta.2", "v1.1.0", "", "v1.1.0"},               // beta user moves to the release
        {"v1.1.0-beta.1", "v1.0.0", "v1.1.0-beta.2", "v1.1.0-beta.2"},
        {"v1.1.0-beta.1", "", "", "v1.1.0-beta.1"},
        {"", "v1.0.0", "v1.1.0-beta.1", "v1.0.0"},
        {"", "", "", ""},
        {"v1.0.0", "", "", "v1.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateService::get_launcher_target_version(c.current, c.stable, c.beta), c.target)
            << c.current << " / " << c.stable << " / " << c.beta;
    }
}

TEST_F(UpdateServiceTest, VersionInfoReadsTheInstalledExecutableAndCachesTheLookup) {
    install("launcher", "v1.0.0");
    int lookups = 0;
    // The lambda counts through a reference, so the counter is declared before the service and
    // outlives it.
    auto service = make_service([&] {
        ++lookups;
        return std::pair<std::string, std::string>{"v1.2.0", "v1.3.0-beta.1"};
    });
    EXPECT_EQ(service.get_launcher_version_info("launcher"), LauncherVersionInfo("v1.0.0", "v1.2.0", "v1.3.0-beta.1"));
    EXPECT_EQ(service.get_launcher_version_info("launcher"), LauncherVersionInfo("v1.0.0", "v1.2.0", "v1.3.0-beta.1"));
    EXPECT_EQ(lookups, 1);
    // The lookup result is cached per type: the repeated question for "launcher" leaves the
    // counter at 1, the first one for "runtime" raises it to 2. An uninstalled type has an empty
    // current version but still gets the tags.
    EXPECT_EQ(service.get_launcher_version_info("runtime"), LauncherVersionInfo("", "v1.2.0", "v1.3.0-beta.1"));
    EXPECT_EQ(lookups, 2);
    EXPECT_TRUE(service.is_launcher_update_available());
}

TEST_F(UpdateServiceTest, FailedTagLookupIsLoggedCachedAndNotRetried) {
    korvane::test::CapturedLog log;
    int lookups = 0;
    // The return type has to be written out, since a body that only throws would be deduced as
    // void and not fit the lookup type.
    auto service = make_service([&]() -> std::pair<std::string, std::string> {
        ++lookups;
        throw std::runtime_error("no network");
    });
    EXPECT_EQ(service.get_launcher_version_info("launcher"), LauncherVersionInfo("", "", ""));
    EXPECT_EQ(service.get_launcher_version_info("launcher"), LauncherVersionInfo("", "", ""));
    // The failure is stored like a result, as empty tags, so asking again does not repeat a lookup
    // that has just failed.
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(log.contains("获取最新启动器版本失败"));
    // nothing installed, no tag known: no update
    EXPECT_FALSE(service.is_launcher_update_available());
}

TEST_F(UpdateServiceTest, NothingInstalledWithAStableTagIsAnUpdate) {
    auto service = make_service();
    // Nothing is installed and the default lookup reports v2.0.0. This is the counterpart of the
    // case above, where no tag was known either.
    EXPECT_TRUE(service.is_launcher_update_available());
}

TEST_F(UpdateServiceTest, InstalledAndRunningTypes) {
    EXPECT_EQ(UpdateService::detect_installed_launcher_type(), std::nullopt);
    EXPECT_FALSE(UpdateService::is_launcher_installed("launcher"));
    // a leftover named like the launcher is no launcher: it does not answer its version query
    write_text_file(work(LAUNCHER_EXE()), "left over by someone\n");
    EXPECT_FALSE(UpdateService::is_launcher_installed("launcher"));
    // The silent fake runs but prints no version. Being executable is not enough; a launcher
    // counts as installed only when it answers.
    korvane::test::make_fake_launcher(work(LAUNCHER_EXE()), "v1.0.0", "silent");
    EXPECT_FALSE(UpdateService::is_launcher_installed("launcher"));
    install("launcher", "v1.0.0");
    EXPECT_EQ(UpdateService::detect_installed_launcher_type(), "launcher");
    EXPECT_TRUE(UpdateService::is_launcher_installed("launcher"));
    EXPECT_FALSE(UpdateService::is_launcher_installed("runtime"));
    install("runtime", "v1.0.0");
    // Both types are installed by now, and the runtime launcher takes precedence.
    EXPECT_EQ(UpdateService::detect_installed_launcher_type(), "runtime");

    // An unpackaged run counts as the plain launcher; the packaged test binary has
    // neither launcher name and so is no launcher at all.
    korvane::os_utils::override_packaged_resource_dir(std::nullopt);
    // Checked only when the test binary does not itself count as packaged, since the result
    // depends on that.
    if (!korvane::os_utils::run_in_exe()) {
        EXPECT_EQ(UpdateService::detect_running_launcher_type(), "launcher");
    }
    korvane::os_utils::override_packaged_resource_dir(settings.work_dir());
    EXPECT_EQ(UpdateService::detect_running_launcher_type(), std::nullopt);
    // The override outlives the service objects, so it is cleared here to keep it from leaking
    // into later tests of the same process.
    korvane::os_utils::override_packaged_resource_dir(std::nullopt);
}

// --------------------------------------------------------------- download ---

TEST_F(UpdateServiceTest, DownloadParamsFallBackToGitHubWhenNoReleaseSourceIsConfigured) {
    auto service = make_service();
    // Without a version the URL asks for the latest release. The archive is stored in .install but
    // unpacked into the work directory itself.
    const auto latest = service.get_launcher_download_param("launcher");
    EXPECT_EQ(latest.save_file_name, "KrDemo-Launcher.zip");
    EXPECT_EQ(latest.save_file_path, (settings.work_dir() / ".install").string());
    ASSERT_EQ(latest.download_urls.size(), 1u);
    EXPECT_EQ(latest.download_urls[0].first, "github");
    EXPECT_EQ(latest.download_urls[0].second,
              "https://github.com/KrOrg/KrDemo/releases/latest/download/KrDemo-Launcher.zip");
    // The file to look for is the executable at the place where the archive unpacks it, so it
    // changes together with the unpack directory.
    EXPECT_EQ(latest.check_existed_list, std::vector<std::string>{(settings.work_dir() / LAUNCHER_EXE()).string()});
    EXPECT_EQ(latest.unzip_dir_path, settings.work_dir().string());

    // With the staging flag, the archive and its content both go into the directory for this type
    // and version, which the call creates itself.
    const auto staged = service.get_launcher_download_param("runtime", "v2.0.0", true);
    const fs::path dir = UpdateService::get_launcher_staging_dir("runtime", "v2.0.0");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(staged.save_file_path, dir.string());
    EXPECT_EQ(staged.unzip_dir_path, dir.string());
    EXPECT_EQ(staged.save_file_name, "KrDemo-RuntimeLauncher.zip");
    ASSERT_EQ(staged.download_urls.size(), 1u);
    EXPECT_EQ(staged.download_urls[0].second,
              "https://github.com/KrOrg/KrDemo/releases/download/v2.0.0/KrDemo-RuntimeLauncher.zip");
    EXPECT_EQ(staged.check_existed_list, std::vector<std::string>{(dir / RUNTIME_LAUNCHER_EXE()).string()});
}

// An earlier run closed while it unpacked into the staging directory: its executable is
// there, its runtime directory only in part. Nothing of it may pass for a finished download.
TEST_F(UpdateServiceTest, StagedDownloadStartsFromAnEmptyDirectory) {
    auto service = make_service();
    const fs::path dir = stage("runtime", "v2.0.0");
    write_text_file(dir / "KrDemo-RuntimeLauncher.zip", "part of an archive");
    const auto staged = service.get_launcher_download_param("runtime", "v2.0.0", true);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // The leftover executable would otherwise satisfy the check for existing files, and the
    // incomplete runtime directory beside it would go unnoticed.
    EXPECT_FALSE(fs::exists(staged.check_existed_list.at(0)));
    // the work directory itself is never emptied (the installer's card unpacks there)
    install("launcher", "v1.0.0");
    // The same call without the staging flag must leave an installed launcher untouched.
    service.get_launcher_download_param("launcher");
    EXPECT_EQ(installed_version("launcher"), "v1.0.0");
}

// Configures two release sources. The options come from a lambda called on the spot, because they
// have to be complete before the base class builds the settings.
class UpdateServiceReleaseSourcesTest : public UpdateServiceTest {
protected:
    UpdateServiceReleaseSourcesTest()
        : UpdateServiceTest([] {
              PythonEnvSettingsOptions o;
              o.release_sources = {{"mirror", "https://release.example/KrDemo"},
                                   {"github", "https://github.com/KrOrg/KrDemo/releases"}};
              return o;
          }()) {}
};

TEST_F(UpdateServiceReleaseSourcesTest, DownloadParamsListEveryReleaseSourceInOrder) {
    auto service = make_service();
    const auto p = service.get_launcher_download_param("launcher", "v2.0.0", false);
    // The configured sources replace the built-in GitHub fallback and keep their order. Each gets
    // the same tag and file name appended to its own root.
    ASSERT_EQ(p.download_urls.size(), 2u);
    EXPECT_EQ(p.download_urls[0], std::make_pair(std::string("mirror"),
                                                 std::string("https://release.example/KrDemo/download/v2.0.0/KrDemo-Launcher.zip")));
    EXPECT_EQ(p.download_urls[1].first, "github");
    EXPECT_EQ(p.download_urls[1].second, "https://github.com/KrOrg/KrDemo/releases/download/v2.0.0/KrDemo-Launcher.zip");
}

// A `.install` that is a link to a folder of the user's: the staging directory below it is
// never emptied or written through it.
TEST_F(UpdateServiceTest, StagingBehindALinkLeadingOutIsRefused) {
    // Lies beside the work directory and carries its name, which keeps it apart from the folder of
    // another test run.
    const fs::path outside = settings.work_dir().parent_path() / (settings.work_dir().filename().string() + "_outside");
    const fs::path precious = outside / "launcher_update" / "runtime" / "v2.0.0" / "precious.txt";
    write_text_file(precious, "mine");
    // A link cannot be created under a name that is still taken, so an existing .install has to go
    // first.
    fs::remove_all(work(".install"));
    fs::create_directory_symlink(outside, work(".install"));
    install("runtime", "v1.0.0");
    auto service = make_service();
    try {
        service.get_launcher_download_param("runtime", "v2.0.0", true);
        ADD_FAILURE() << "no refusal";
    } catch (const LauncherUpdateError& e) {
        // The message passes through the translation, so the expectation is translated the same
        // way. It also has to name the link, so that the user can find it.
        EXPECT_THAT(e.what(), HasSubstr(korvane::gt("路径经链接指向工作目录之外，已拒绝写入")));
        EXPECT_THAT(e.what(), HasSubstr(work(".install").string()));
    }
    EXPECT_EQ(read_text_file(precious), "mine");

    // staged there by some other way: not applied, and the staging folder is left alone
    korvane::test::make_fake_launcher(precious.parent_path() / RUNTIME_LAUNCHER_EXE(), "v2.0.0");
    write_text_file(precious.parent_path() / ".runtime" / "version.txt", "v2.0.0");
    EXPECT_THROW(service.apply_staged_launcher_update("runtime", UpdateService::get_launcher_staging_dir("runtime", "v2.0.0")),
                 LauncherUpdateError);
    EXPECT_EQ(read_text_file(precious), "mine");
    EXPECT_EQ(installed_version("runtime"), "v1.0.0");
    EXPECT_FALSE(has_backup("runtime"));
    // Removes just the link. The folder behind it is outside the work directory and is deleted
    // separately in the next step.
    fs::remove(work(".install"));
    fs::remove_all(outside);
}

// ----------------------------------------------------------------- update ---

TEST_F(UpdateServiceTest, AppliesAStagedUpdateOfEachType) {
    for (const std::string type : {"launcher", "runtime"}) {
        SCOPED_TRACE(type);
        install(type, "v1.0.0");
        // Files under earlier launcher names are part of the update: they have to be gone once it
        // succeeds.
        for (const char* legacy : LEGACY_LAUNCHER_FILES) write_text_file(work(legacy), "old");
        const fs::path staging = stage(type, "v2.0.0");
        auto service = make_service();
        service.apply_staged_launcher_update(type, staging);
        EXPECT_EQ(installed_version(type), "v2.0.0");
        // A successful update uses up its staging directory, so nothing of it can be taken for a
        // later download.
        EXPECT_FALSE(fs::exists(staging));
        for (const char* legacy : LEGACY_LAUNCHER_FILES) EXPECT_FALSE(fs::exists(work(legacy))) << legacy;
        if (type == "launcher") {
            EXPECT_FALSE(has_backup(type));  // cleaned at once
        } else {
            EXPECT_TRUE(fs::exists(work(RUNTIME_LAUNCHER_BACKUP())));  // kept until the next start
            EXPECT_EQ(read_text_file(work(".runtime.bak") / "version.txt"), "v1.0.0");
            // The recovery meets a working new launcher with backups beside it, so it has to drop
            // the backups and not roll back.
            service.restore_interrupted_launcher_update();
            EXPECT_FALSE(has_backup(type));
            EXPECT_EQ(installed_version(type), "v2.0.0");
        }
    }
}

TEST_F(UpdateServiceTest, FreshInstallThroughTheUpdatePath) {
    const fs::path staging = stage("runtime", "v2.0.0");
    // With no launcher in place there is nothing to back up, and the missing files must not count
    // as an error.
    make_service().apply_staged_launcher_update("runtime", staging);
    EXPECT_EQ(installed_version("runtime"), "v2.0.0");
}

// The package is checked before the installed launcher is touched. Each row breaks one condition
// and names the message it has to cause.
TEST_F(UpdateServiceTest, RejectsABadStagingAndChangesNothing) {
    install("runtime", "v1.0.0");
    auto service = make_service();
    struct Case {
        const char* what;
        // Builds the bad directory inside the loop and returns its path.
        std::function<fs::path()> make;
        const char* message;
    };
    const Case cases[] = {
        {"missing executable", [&] { return fs::create_directories(work("s1")), work("s1"); }, "启动器更新包校验失败"},
        {"empty executable",
         [&] {
             write_text_file(work("s2") / RUNTIME_LAUNCHER_EXE(), "");
             fs::create_directories(work("s2") / ".runtime");
             return work("s2");
         },
         "启动器更新包校验失败"},
        {"executable is a directory",
         [&] {
             // A directory under the right name exists, so a plain existence check would let it
             // pass; it has to be a regular file.
             fs::create_directories(work("s3") / RUNTIME_LAUNCHER_EXE());
             return work("s3");
         },
         "启动器更新包校验失败"},
        {"no runtime directory",
         [&] {
             // The executable is good here, so the check gets as far as the runtime directory and
             // reports that one as missing.
             korvane::test::make_fake_launcher(work("s4") / RUNTIME_LAUNCHER_EXE(), "v2.0.0");
             return work("s4");
         },
         "启动器运行环境缺失"},
    };
    fs::create_directories(work("s4"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Serves as a marker: preparing an update deletes such a file, so finding it afterwards
        // shows that the preparation was not reached.
        write_text_file(work("Korvane Launcher.exe"), "legacy");
        const fs::path staging = c.make();
        try {
            service.apply_staged_launcher_update("runtime", staging);
            ADD_FAILURE() << "no failure";
        } catch (const LauncherUpdateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(installed_version("runtime"), "v1.0.0");
        EXPECT_FALSE(has_backup("runtime"));
        EXPECT_TRUE(fs::exists(work("Korvane Launcher.exe")));  // prepare never ran
    }
}

// A new launcher that does not answer its version query in place is no update: the backup
// comes back at once, for both types.
TEST_F(UpdateServiceTest, ANewLauncherThatDoesNotAnswerIsRolledBack) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& exe)> make;
    };
    // Three ways to give no version: the program ends without output, it does not end, or the file
    // cannot be run at all. The check of the package lets all three through, so they show only
    // after the files have been moved in.
    const Case cases[] = {
        {"prints nothing", [](const fs::path& exe) { korvane::test::make_fake_launcher(exe, "v2.0.0", "silent"); }},
        {"never ends", [](const fs::path& exe) { korvane::test::make_fake_launcher(exe, "v2.0.0", "hang"); }},
        {"not a program", [](const fs::path& exe) { write_text_file(exe, "a text file\n"); }},
    };
    for (const std::string type : {"launcher", "runtime"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(type + ": " + c.what);
            install(type, "v1.0.0");
            const fs::path staging = stage(type, "v2.0.0");
            // Replaces the good executable written by stage and leaves the rest of the package
            // intact.
            c.make(staging / UpdateService::get_launcher_exe_name(type));
            auto service = make_service();
            // Limits how long the service waits for an answer. Without a short limit the fake that
            // hangs would hold up the test for the service's own, unchanged waiting time.
            service.set_version_query_timeout(std::chrono::milliseconds(500));
            try {
                service.apply_staged_launcher_update(type, staging);
                ADD_FAILURE() << "the update counted as done";
            } catch (const LauncherUpdateError& e) {
                EXPECT_STREQ(e.what(), "新启动器无法运行");
            }
            // For a runtime launcher this also proves that the old directory came back together
            // with the old executable.
            EXPECT_EQ(installed_version(type), "v1.0.0");
            EXPECT_FALSE(has_backup(type));
            // The next round stages the same type and version again and has to start without files
            // of this one.
            fs::remove_all(staging);
        }
    }
}

// Stopped after the new launcher was moved in and before it was asked (or found broken at
// the next start): the next start asks it, and restores the backup when it does not answer.
TEST_F(UpdateServiceTest, RecoveryRestoresTheBackupOfALauncherThatDoesNotAnswer) {
    for (const std::string type : {"launcher", "runtime"}) {
        SCOPED_TRACE(type);
        install(type, "v1.0.0");
        const fs::path staging = stage(type, "v2.0.0");
        const std::string exe = UpdateService::get_launcher_exe_name(type);
        korvane::test::make_fake_launcher(staging / exe, "v2.0.0", "silent");
        auto service = make_service();
        // The next steps carry out the middle of an update by hand: the old files go to their
        // backups, then the new executable and, for a runtime launcher, its directory move in. The
        // version query that would follow is left out, as after a stop at that point.
        service.prepare_launcher_update(type);
        fs::rename(staging / exe, work(exe));
        if (type == "runtime") fs::rename(staging / ".runtime", work(".runtime"));
        // The new executable is present and not empty, so looking at the files would not reveal
        // the fault; the recovery has to run it.
        service.restore_interrupted_launcher_update();
        EXPECT_EQ(installed_version(type), "v1.0.0");
        EXPECT_FALSE(has_backup(type));
        fs::remove_all(staging);
    }
}

TEST_F(UpdateServiceTest, BackupFailureUndoesItsOwnWorkAndLogs) {
    install("runtime", "v1.0.0");
    const fs::path staging = stage("runtime", "v2.0.0");
    korvane::test::CapturedLog log;
    auto service = make_service();
    service.set_fault_hook([](const std::string& step) {
        // The executable is backed up separately from the runtime directory, so a fault at the
        // directory must not leave the install half moved away.
        if (step == "backup_runtime") throw InjectedFault("runtime directory locked");
    });
    // The original exception reaches the caller unchanged, after the service has undone its work
    // and written the log entry.
    EXPECT_THROW(service.apply_staged_launcher_update("runtime", staging), InjectedFault);
    EXPECT_TRUE(log.contains("备份启动器失败"));
    EXPECT_EQ(installed_version("runtime"), "v1.0.0");
    EXPECT_FALSE(has_backup("runtime"));
    // The package survives a failed backup, so the update can be tried again without a new
    // download.
    EXPECT_TRUE(fs::exists(staging / RUNTIME_LAUNCHER_EXE()));
}

TEST_F(UpdateServiceTest, OldBackupThatCannotBeRemovedStopsBeforeTouchingTheInstall) {
    install("launcher", "v1.0.0");
    // A backup from an earlier update occupies the name the current launcher would be moved to.
    korvane::test::make_fake_launcher(work(LAUNCHER_BACKUP()), "v0.9.0");
    const fs::path staging = stage("launcher", "v2.0.0");
    korvane::test::CapturedLog log;
    auto service = make_service();
    service.set_fault_hook([](const std::string& step) {
        // Fails the removal of that old backup, which comes before the installed launcher is
        // moved; the install therefore has to be exactly as before.
        if (step == "remove_old_backup") throw InjectedFault("locked");
    });
    EXPECT_THROW(service.apply_staged_launcher_update("launcher", staging), InjectedFault);
    EXPECT_TRUE(log.contains("清理旧启动器备份失败"));
    EXPECT_EQ(installed_version("launcher"), "v1.0.0");
}

TEST_F(UpdateServiceTest, RecoveryActsOnEachOnDiskState) {
    // Both types are put into different interrupted states in one directory, so a single recovery
    // has to judge each on its own: the runtime launcher has only backups and is rolled back, the
    // plain one works and loses its backup.
    auto service = make_service();
    // interrupted right after the backup of a runtime update: nothing current at all
    korvane::test::make_fake_launcher(work(RUNTIME_LAUNCHER_BACKUP()), "v1.0.0");
    write_text_file(work(".runtime.bak") / "version.txt", "v1.0.0");
    // plain launcher replaced, stopped before the cleanup
    install("launcher", "v2.0.0");
    korvane::test::make_fake_launcher(work(LAUNCHER_BACKUP()), "v1.0.0");
    korvane::test::CapturedLog log;
    service.restore_interrupted_launcher_update();
    EXPECT_EQ(installed_version("runtime"), "v1.0.0");
    EXPECT_EQ(installed_version("launcher"), "v2.0.0");
    EXPECT_FALSE(has_backup("runtime"));
    EXPECT_FALSE(has_backup("launcher"));
    EXPECT_TRUE(log.contains("回滚目录: .runtime.bak -> .runtime"));
    EXPECT_TRUE(log.contains("删除备份文件: " + LAUNCHER_BACKUP()));
}

// ------------------------------------------------------ crash consistency ---

class UpdateCrashTest : public UpdateServiceTest, public ::testing::WithParamInterface<std::string> {
protected:
    // Uses three versions to make the origin of a file visible: v1.0.0 is installed, v2.0.0 is
    // staged and v0.9.0 is an old backup. If v0.9.0 turns up as the installed launcher, a stale
    // backup was restored.
    void prepare() {
        install(GetParam(), "v1.0.0");
        korvane::test::make_fake_launcher(work(UpdateService::_get_launcher_backup_name(GetParam())), "v0.9.0");
        if (GetParam() == "runtime") write_text_file(work(".runtime.bak") / "version.txt", "v0.9.0");
        write_text_file(work("Korvane Scheduler.exe"), "legacy");
        staging = stage(GetParam(), "v2.0.0");
    }

    // Runs one undisturbed update and recovery and returns the step names in order. The callers
    // use the position in this list to place a fault, which works because prepare creates the same
    // files before each run.
    std::vector<std::string> record_steps() {
        prepare();
        std::vector<std::string> steps;
        auto service = make_service();
        service.set_fault_hook([&](const std::string& step) { steps.push_back(step); });
        service.apply_staged_launcher_update(GetParam(), staging);
        // the next start's recovery belongs to the update of a runtime launcher
        service.restore_interrupted_launcher_update();
        // Leaves the directory ready for the caller's own prepare.
        reset();
        return steps;
    }

    void reset() {
        for (const auto& entry : fs::directory_iterator(settings.work_dir())) {
            // The config folder stays, as it belongs to the settings shared by all rounds of a
            // test.
            if (entry.path().filename() != "config") fs::remove_all(entry.path());
        }
    }

    // After the next start's recovery: a working launcher of the old or the new version,
    // and no backup left.
    void expect_recovered(const std::string& what) {
        // A new service without a fault hook, like a restarted program, has just the files on disk
        // to go by.
        make_service().restore_interrupted_launcher_update();
        const std::string version = installed_version(GetParam());
        // Either version will do, depending on how far the update got. An old backup, a missing
        // executable or a mix of two versions will not.
        EXPECT_TRUE(version == "v1.0.0" || version == "v2.0.0") << what << ": " << version;
        EXPECT_FALSE(has_backup(GetParam())) << what;
    }

    // Set by prepare, so it is valid only after that call.
    fs::path staging;
};

TEST_P(UpdateCrashTest, FailureAtEachFileOperationLeavesAWorkingLauncher) {
    const auto steps = record_steps();
    // Guards against a hook that is no longer called, which would leave the loop below with
    // nothing to test.
    ASSERT_GE(steps.size(), 3u);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string what = "fault at step " + std::to_string(k) + " (" + steps[k] + ")";
        prepare();
        auto service = make_service();
        std::size_t seen = 0;
        service.set_fault_hook([&](const std::string&) {
            // Throws exactly once. With k = 2 the first two operations pass, the third fails and
            // later ones pass again, so the rollback itself runs undisturbed.
            if (seen++ == k) throw InjectedFault("injected");
        });
        try {
            // A fault need not come out of these calls, for example when it hits the recovery,
            // which does not pass it on. In that case expect_recovered alone decides.
            service.apply_staged_launcher_update(GetParam(), staging);
            service.restore_interrupted_launcher_update();
        } catch (const InjectedFault&) {
            // the update failed: the old launcher must be in place right now already
            EXPECT_EQ(installed_version(GetParam()), "v1.0.0") << what;
        }
        expect_recovered(what);
        reset();
    }
}

#ifndef _WIN32
TEST_P(UpdateCrashTest, ProcessKilledAtEachFileOperationLeavesAWorkingLauncher) {
    const auto steps = record_steps();
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::string what = "killed at step " + std::to_string(k) + " (" + steps[k] + ")";
        prepare();
        // Empties the output buffers before the fork, so the child holds no copy of pending text
        // that could be printed twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto service = make_service();
            std::size_t seen = 0;
            service.set_fault_hook([&](const std::string&) {
                // SIGKILL cannot be caught, so no handler, destructor or rollback runs. What
                // remains is the state of the files at that operation.
                if (seen++ == k) ::kill(::getpid(), SIGKILL);
            });
            try {
                service.apply_staged_launcher_update(GetParam(), staging);
                service.restore_interrupted_launcher_update();
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that gets through without reaching step k leaves with status 0 and fails here,
        // so a step that was not hit cannot pass unnoticed.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
        // The parent takes over as the next start, working on the directory the child left.
        expect_recovered(what);
        reset();
    }
}

TEST_P(UpdateCrashTest, RecoveryInterruptedAtEachStepIsRepairedByTheNextStart) {
    // Interrupted updates: (0) the old files moved to their backups, nothing new in place;
    // (1) the new executable moved in as well (for a runtime launcher, its directory not yet);
    // (2) a runtime update finished with its backups kept, then its new executable found
    //     empty: the new ".runtime" has to give way to the backup.
    const fs::path snapshot = settings.work_dir().parent_path() / (settings.work_dir().filename().string() + "_snap");
    // Stores the interrupted state once, so that each recovery step can be tried from the same
    // starting point. Like reset, it leaves out the config folder.
    const auto save = [&] {
        fs::remove_all(snapshot);
        fs::create_directories(snapshot);
        for (const auto& entry : fs::directory_iterator(settings.work_dir())) {
            if (entry.path().filename() != "config") {
                fs::copy(entry.path(), snapshot / entry.path().filename(), fs::copy_options::recursive);
            }
        }
    };
    // Clears the work directory before copying the snapshot back; otherwise files from the
    // previous recovery would mix with the restored state.
    const auto load = [&] {
        reset();
        for (const auto& entry : fs::directory_iterator(snapshot)) {
            fs::copy(entry.path(), work(entry.path().filename().string()), fs::copy_options::recursive);
        }
    };
    const std::string exe_name = UpdateService::get_launcher_exe_name(GetParam());
    for (int variant = 0; variant < 3; ++variant) {
        prepare();
        if (variant == 2) {
            // A plain launcher drops its backup as soon as the update is done, so there is no
            // finished update with a backup to break.
            if (GetParam() == "launcher") {
                reset();
                continue;
            }
            make_service().apply_staged_launcher_update(GetParam(), staging);
            // Opening with trunc cuts the file to zero bytes. The executable is now unusable while
            // the new runtime directory and both backups are still there.
            std::ofstream(work(exe_name), std::ios::trunc).close();
        } else {
            make_service().prepare_launcher_update(GetParam());
        }
        // Moves in only the executable. For a runtime launcher this is the gap between its two
        // moves, with the old directory already in the backup.
        if (variant == 1) fs::rename(staging / exe_name, work(exe_name));
        if (variant == 1 && GetParam() == "launcher") {
            reset();  // a launcher update is complete once its executable is in
            continue;
        }
        // Has to come before the probe below, whose recovery repairs the directory and so uses up
        // the interrupted state.
        save();

        std::vector<std::string> recovery_steps;
        auto probe = make_service();
        probe.set_fault_hook([&](const std::string& step) { recovery_steps.push_back(step); });
        probe.restore_interrupted_launcher_update();
        // Each variant has to give the recovery something to do, or the loop over its steps would
        // be empty.
        EXPECT_FALSE(recovery_steps.empty());
        if (variant == 2) {
            // Shows that this variant really takes the path where a new runtime directory is set
            // aside before the old one can return.
            EXPECT_THAT(recovery_steps, ::testing::Contains("discard_runtime"));
        }

        for (std::size_t k = 0; k < recovery_steps.size(); ++k) {
            // the recovery fails at this step (an error, the process goes on) ...
            {
                const std::string what = "variant " + std::to_string(variant) + ", recovery failed at " + recovery_steps[k];
                load();
                auto recovery = make_service();
                std::size_t seen = 0;
                recovery.set_fault_hook([&](const std::string&) {
                    if (seen++ == k) throw InjectedFault("injected");
                });
                // Called without a try block: the recovery has to keep the failure to itself,
                // since an exception here would end the test.
                recovery.restore_interrupted_launcher_update();
                expect_recovered(what);
                // Stricter than expect_recovered, which also accepts v2.0.0. In these variants the
                // new launcher is incomplete or broken, so only the old version can be right.
                EXPECT_EQ(installed_version(GetParam()), "v1.0.0") << what;
            }
            // ... or the process is killed there
            const std::string what = "variant " + std::to_string(variant) + ", recovery killed at " + recovery_steps[k];
            load();
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto recovery = make_service();
                std::size_t seen = 0;
                recovery.set_fault_hook([&](const std::string&) {
                    // The kill lands inside the recovery itself, so the files may be half
                    // restored; the following recovery has to finish from there.
                    if (seen++ == k) ::kill(::getpid(), SIGKILL);
                });
                recovery.restore_interrupted_launcher_update();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // A child whose recovery finished would leave through _exit, which is not a signal and
            // fails this check.
            EXPECT_TRUE(WIFSIGNALED(status)) << what;
            expect_recovered(what);
            EXPECT_EQ(installed_version(GetParam()), "v1.0.0") << what;
        }
        reset();
    }
    // The snapshot lies outside the work directory, so it has to be deleted explicitly.
    fs::remove_all(snapshot);
}
#endif

// Runs each crash test once per launcher type. GetParam returns the type name, which is passed on
// to the service as it is.
INSTANTIATE_TEST_SUITE_P(BothTypes, UpdateCrashTest, ::testing::Values("launcher", "runtime"));

}  // namespace
