// A launcher self-update killed with SIGKILL at random moments: while it downloads and
// unpacks the archive into the staging directory, while it swaps the installed files with
// their backups, while it deletes the old backups. The next start's recovery must leave a
// whole launcher (the old or the new one, executable and runtime directory of the same
// version, no backup left), and the update run again must install the new one whole.
//
// The update is a child process: this test binary itself, running the disabled test
// LauncherUpdateFaultsChild.DISABLED_Run with its instructions in the environment.
// The kill delays are seeded: KR_FAULTS_SEED=<n> replays a run.

#include "korvane/envs/update_service.h"

#include "fixtures/faults_seed.h"
#include "fixtures/http_test_server.h"
#include "fixtures/process_helpers.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/text_file.h"
#include "fixtures/zip_builder.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/project_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/os_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::test::faults_seed_once;
using korvane::test::HttpTestServer;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;
using korvane::test::read_text_file;
using korvane::test::write_text_file;
using Clock = std::chrono::steady_clock;

constexpr const char* ENV_WORK_DIR = "KR_LAUNCHER_FAULTS_WORK_DIR";
constexpr const char* ENV_TYPE = "KR_LAUNCHER_FAULTS_TYPE";
constexpr const char* ENV_READY = "KR_LAUNCHER_FAULTS_READY";  // written when the child is ready
// The child starts the update once this file exists: the parent's clock then starts with the
// update, not one file poll later (the update takes a few tens of milliseconds).
constexpr const char* ENV_GO = "KR_LAUNCHER_FAULTS_GO";
constexpr const char* OLD = "v1.0.0";
constexpr const char* NEW = "v2.0.0";
constexpr int RUNTIME_FILES = 600;  // enough for a kill to land inside a tree being written or deleted
constexpr int RUNS_PER_TYPE = 16;

// The executable of a version: the stand-in launcher with its version, padded so that
// writing it takes a while.
std::string exe_bytes(const std::string& version) {
    return read_text_file(korvane::test::fake_launcher_path()) + "\nKR_FAKE_LAUNCHER_VERSION=" + version + "\n" +
           std::string(512 * 1024, '#');
}

std::string runtime_file(int i) { return "lib/" + std::to_string(i % 20) + "/m" + std::to_string(i) + ".txt"; }

std::string runtime_content(const std::string& version, int i) { return version + " module " + std::to_string(i) + "\n"; }

// The one update a launcher program runs: what an earlier run left is repaired, the archive
// of the target version goes into its staging directory, the installed files are swapped.
void run_update(const std::string& type) {
    ProjectConfig project;
    RepoConfig repo;
    EnvConfig env(repo);
    UpdateService service(project, env, [] { return std::pair<std::string, std::string>{NEW, ""}; });
    service.restore_interrupted_launcher_update();
    const auto [current, stable, beta] = service.get_launcher_version_info(type);
    const std::string target = UpdateService::get_launcher_target_version(current, stable, beta);
    if (target == current) return;
    korvane::web::ZipDownloader downloader(service.get_launcher_download_param(type, target, true));
    if (!downloader.download()) throw std::runtime_error("download failed");
    service.apply_staged_launcher_update(type, UpdateService::get_launcher_staging_dir(type, target));
}

TEST(LauncherUpdateFaultsChild, DISABLED_Run) {
    const auto work_dir = korvane::platform::get_env_var(ENV_WORK_DIR);
    ASSERT_TRUE(work_dir.has_value());
    korvane::os_utils::set_work_dir(fs::path(*work_dir));
    write_text_file(korvane::platform::get_env_var(ENV_READY).value_or(""), "ready");
    const fs::path go = korvane::platform::get_env_var(ENV_GO).value_or("");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (!fs::exists(go, ec) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    run_update(korvane::platform::get_env_var(ENV_TYPE).value_or("launcher"));
}

class LauncherUpdateFaults : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        seed_ = faults_seed_once();
        server_.start();
        PythonEnvSettingsOptions o;
        o.release_sources = {{"mirror", server_.url("/rel")}};
        settings_ = std::make_unique<PythonEnvSettings>(o);
        const bool runtime = GetParam() == "runtime";
        std::vector<korvane::test::ZipEntry> entries{{UpdateService::get_launcher_exe_name(GetParam()), exe_bytes(NEW), 0755}};
        if (runtime) {
            for (int i = 0; i < RUNTIME_FILES; ++i) entries.push_back({".runtime/" + runtime_file(i), runtime_content(NEW, i), {}});
        }
        const fs::path zip = settings_->work_dir().parent_path() / (settings_->work_dir().filename().string() + ".zip");
        korvane::test::write_zip(zip, entries);
        server_.serve_bytes("/rel/download/" + std::string(NEW) + "/KrDemo-" +
                                UpdateService::_get_launcher_zip_suffix(GetParam()),
                            read_text_file(zip));
        fs::remove(zip);
    }

    fs::path work(const std::string& name) const { return settings_->work_dir() / name; }
    bool runtime() const { return GetParam() == "runtime"; }

    // The old launcher installed, with the backups of an update before it and a legacy file.
    void prepare() {
        for (const auto& entry : fs::directory_iterator(settings_->work_dir())) {
            if (entry.path().filename() != "config") fs::remove_all(entry.path());
        }
        // Runnable, as launchers are: the update and the recovery ask them for their version.
        for (const auto& [name, version] :
             {std::pair{UpdateService::get_launcher_exe_name(GetParam()), std::string(OLD)},
              std::pair{UpdateService::_get_launcher_backup_name(GetParam()), std::string("v0.9.0")}}) {
            write_text_file(work(name), exe_bytes(version));
            fs::permissions(work(name), fs::perms::owner_all);
        }
        if (runtime()) {
            for (int i = 0; i < RUNTIME_FILES; ++i) {
                write_text_file(work(".runtime") / runtime_file(i), runtime_content(OLD, i));
                write_text_file(work(".runtime.bak") / runtime_file(i), runtime_content("v0.9.0", i));
            }
        }
        write_text_file(work("Korvane Scheduler.exe"), "legacy");
    }

    // The installed launcher's version when it is whole, else what is wrong with it.
    std::string installed() const {
        const std::string exe = read_text_file(work(UpdateService::get_launcher_exe_name(GetParam())));
        std::string version;
        for (const char* v : {OLD, NEW}) {
            if (exe == exe_bytes(v)) version = v;
        }
        if (version.empty()) return "<executable of " + std::to_string(exe.size()) + " bytes, not a whole launcher>";
        if (!runtime()) return version;
        std::size_t files = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(work(".runtime"), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file()) ++files;
        }
        if (files != static_cast<std::size_t>(RUNTIME_FILES)) {
            return "<" + version + " executable with " + std::to_string(files) + " runtime files>";
        }
        for (int i = 0; i < RUNTIME_FILES; ++i) {
            if (read_text_file(work(".runtime") / runtime_file(i)) != runtime_content(version, i)) {
                return "<" + version + " executable with runtime file " + runtime_file(i) + " of another version>";
            }
        }
        return version;
    }

    std::string leftovers() const {
        std::string out;
        for (const std::string& name :
             {UpdateService::_get_launcher_backup_name(GetParam()), std::string(".runtime.bak"), std::string(".runtime.discard"),
              UpdateService::get_launcher_exe_name(GetParam()) + ".discard"}) {
            if (fs::exists(work(name))) out += name + " ";
        }
        return out;
    }

    struct ChildRun {
        int exit_code = -1;
        std::chrono::microseconds update_time{0};  // from the start of the update to the child's end
    };

    // Runs the update in a child; kills it `delay` after the update has started (none: lets
    // it end).
    ChildRun run_child(std::optional<std::chrono::microseconds> delay) {
        const fs::path ready = settings_->work_dir().parent_path() / (settings_->work_dir().filename().string() + ".ready");
        const fs::path go = settings_->work_dir().parent_path() / (settings_->work_dir().filename().string() + ".go");
        std::error_code ignored;
        fs::remove(ready, ignored);
        fs::remove(go, ignored);
        auto env = korvane::platform::environment_copy();
        env[ENV_WORK_DIR] = settings_->work_dir().string();
        env[ENV_TYPE] = GetParam();
        env[ENV_READY] = ready.string();
        env[ENV_GO] = go.string();
        korvane::platform::ChildOptions options;
        options.argv = {korvane::platform::current_executable_path().string(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=LauncherUpdateFaultsChild.DISABLED_Run"};
        options.env = env;
        options.output = korvane::platform::ChildOptions::Output::Null;
        auto child = korvane::platform::ChildProcess::start(options);
        EXPECT_TRUE(korvane::test::wait_for_file(ready, std::chrono::seconds(30)));
        write_text_file(go, "go");
        const auto started = Clock::now();
        if (delay) {
            std::this_thread::sleep_for(*delay);
            child.kill();
        }
        ChildRun run;
        run.exit_code = child.wait(std::chrono::seconds(60)).value_or(-1);
        run.update_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        fs::remove(ready, ignored);
        fs::remove(go, ignored);
        return run;
    }

    std::uint64_t seed_ = 0;
    korvane::test::TestCertificate cert_ = korvane::test::TestCertificate::generate();
    korvane::test::ScopedEnv ca_{"KR_EXTRA_CA_FILE", cert_.cert_file.string()};
    HttpTestServer server_{cert_};
    std::unique_ptr<PythonEnvSettings> settings_;
};

TEST_P(LauncherUpdateFaults, KilledAtRandomMomentsTheNextStartLeavesAWholeLauncher) {
    // How long an undisturbed update takes (the shortest of three, so that one slowed by the
    // machine does not spread the kills past the end); the kills land within that time.
    std::chrono::microseconds whole = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        prepare();
        const ChildRun undisturbed = run_child(std::nullopt);
        ASSERT_EQ(undisturbed.exit_code, 0);
        ASSERT_EQ(installed(), NEW);
        whole = std::min(whole, undisturbed.update_time);
    }
    std::cout << GetParam() << ": an undisturbed update takes " << whole.count() / 1000 << " ms" << std::endl;

    std::mt19937_64 rng(seed_ ^ std::hash<std::string>{}(GetParam()));
    int killed = 0;
    for (int run = 0; run < RUNS_PER_TYPE; ++run) {
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<long long>(0, whole.count())(rng));
        const std::string what = GetParam() + " run " + std::to_string(run) + " killed after " +
                                 std::to_string(delay.count()) + " us";
        prepare();
        const int code = run_child(delay).exit_code;
        if (code == 128 + SIGKILL) ++killed;
        EXPECT_TRUE(code == 128 + SIGKILL || code == 0) << what << ": exit " << code;

        // the next start
        UpdateService service(settings_->project(), settings_->env(),
                              [] { return std::pair<std::string, std::string>{NEW, ""}; });
        service.restore_interrupted_launcher_update();
        const std::string after_recovery = installed();
        EXPECT_TRUE(after_recovery == OLD || after_recovery == NEW) << what << ": " << after_recovery;
        EXPECT_EQ(leftovers(), "") << what;

        // the update run again installs the new launcher whole
        EXPECT_NO_THROW(run_update(GetParam())) << what;
        service.restore_interrupted_launcher_update();
        EXPECT_EQ(installed(), NEW) << what << " (after recovery: " << after_recovery << ")";
        EXPECT_EQ(leftovers(), "") << what;
    }
    std::cout << GetParam() << ": " << killed << " of " << RUNS_PER_TYPE << " runs killed before their end"
              << std::endl;
    EXPECT_GT(killed, 0);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, LauncherUpdateFaults, ::testing::Values("launcher", "runtime"));

}  // namespace
