// A sync killed mid-way (the user closes the installer, the power goes): a child process runs
// fetch_latest_code and is killed with SIGKILL during the clone's checkout or an update's
// reset. The next sync must bring the working copy to the tip without manual repair.
//
// The child is this test binary itself, running the disabled test GitCrashChild.DISABLED_Run
// with its instructions in the environment.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "fixtures/process_helpers.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/os_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitService;
using korvane::envs::GitSyncStatus;
using korvane::test::read_text_file;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::GitServiceFixture;
using korvane::test::head_ref;
using korvane::test::porcelain;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::sync_fixture;
using korvane::test::write_text_file;

constexpr const char* ENV_WORK_DIR = "KR_GIT_CRASH_WORK_DIR";
constexpr const char* ENV_STAGE = "KR_GIT_CRASH_STAGE";  // progress message at which to act
constexpr const char* ENV_MODE = "KR_GIT_CRASH_MODE";    // "locks" or "signal"
constexpr const char* ENV_READY = "KR_GIT_CRASH_READY";  // file written when the stage is reached

// Child side. "locks": at the stage, leave index.lock and HEAD.lock as a run dying inside a
// libgit2 write would, and die at once. "signal": at the stage, tell the parent (which kills
// this process after a delay of its choosing) and carry on.
TEST(GitCrashChild, DISABLED_Run) {
    const auto work_dir = korvane::platform::get_env_var(ENV_WORK_DIR);
    ASSERT_TRUE(work_dir.has_value());
    const std::string stage = korvane::platform::get_env_var(ENV_STAGE).value_or("");
    const std::string mode = korvane::platform::get_env_var(ENV_MODE).value_or("");
    const std::string ready = korvane::platform::get_env_var(ENV_READY).value_or("");
    korvane::os_utils::set_work_dir(fs::path(*work_dir));
    korvane::envs::RepoConfig repo_config;
    korvane::envs::EnvConfig env_config(repo_config);
    GitService service(env_config, repo_config, std::string("repo"));
    const fs::path git_dir = fs::path(service.repo_dir) / ".git";
    service.fetch_latest_code([&](double, const std::string& message) {
        if (message != stage) return;
        if (mode == "locks") {
            write_text_file(git_dir / "index.lock", "partial index");
            write_text_file(git_dir / "HEAD.lock", "ref: refs/heads/ma");
            std::raise(SIGKILL);
        }
        write_text_file(fs::path(ready), "ready");
    });
}

struct CrashCase {
    const char* name;
    bool first_install;  // kill during the clone; otherwise during an update
    const char* mode;
    int delay_ms;        // "signal": delay between the stage and the kill
    bool force_update = true;  // off: the files the killed run wrote must not pass for the user's
};

class GitCrashTest : public ::testing::TestWithParam<CrashCase> {
protected:
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }
};

// Many files per commit, so that a checkout or reset takes long enough to be cut short.
void commit_many_files(korvane::test::GitRepoBuilder& src, const std::string& label) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 1500; ++i) {
        files["bulk/" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt"] =
            label + " " + std::to_string(i) + "\n" + std::string(2000, static_cast<char>('a' + i % 26)) + "\n";
    }
    src.commit("bulk " + label, files);
}

void run_child_until_killed(const fs::path& work_dir, const CrashCase& c, const char* stage) {
    const fs::path ready = work_dir / "child-ready";
    auto env = korvane::platform::environment_copy();
    env[ENV_WORK_DIR] = work_dir.string();
    env[ENV_STAGE] = stage;
    env[ENV_MODE] = c.mode;
    env[ENV_READY] = ready.string();
    korvane::platform::ChildOptions options;
    options.argv = {korvane::platform::current_executable_path().string(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=GitCrashChild.DISABLED_Run"};
    options.env = env;
    options.output = korvane::platform::ChildOptions::Output::Null;
    auto child = korvane::platform::ChildProcess::start(options);
    if (std::string(c.mode) == "signal") {
        ASSERT_TRUE(korvane::test::wait_for_file(ready, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        child.kill();
    }
    const auto code = child.wait(std::chrono::seconds(120));
    ASSERT_TRUE(code.has_value());
    // killed, or (signal mode, long delay) finished before the kill landed
    EXPECT_TRUE(*code == 128 + SIGKILL || (std::string(c.mode) == "signal" && *code == 0)) << *code;
}

TEST_P(GitCrashTest, NextSyncRecoversFromAKilledRun) {
    const CrashCase& c = GetParam();
    ServedProject project(std::string("crash_") + c.name);
    commit_many_files(*project.src, "one");
    project.publish();
    auto f = sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    f->env_config->set_force_update(c.force_update);  // the child reads it from the settings file

    if (!c.first_install) {
        ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
        commit_many_files(*project.src, "two");
        project.publish();
    }
    f->service->_drop_cached_repo();
    run_child_until_killed(f->work_dir(), c, c.first_install ? "切换到目标分支" : "同步本地代码");

    // a fresh service, as after a restart of the program
    GitService next(*f->env_config, *f->repo_config, std::string("repo"));
    const auto result = next.fetch_latest_code();
    EXPECT_TRUE(result.first == GitSyncStatus::SUCCESS || result.first == GitSyncStatus::UP_TO_DATE)
        << korvane::envs::git_sync_status_name(result.first) << " " << result.second;
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
    EXPECT_FALSE(fs::exists(repo / ".git" / "HEAD.lock"));
    EXPECT_FALSE(fs::exists(repo / ".git" / korvane::envs::OPERATION_MARK_FILE_NAME));
    EXPECT_FALSE(fs::exists(repo / ".git" / korvane::envs::CHECKOUT_MARK_FILE_NAME));
    EXPECT_FALSE(fs::exists(repo / korvane::envs::LOCAL_BACKUP_DIR_NAME)) << "files of ours were taken for the user's";
    EXPECT_TRUE(fsck_clean(repo));
    EXPECT_EQ(read_text_file(repo / "bulk/0/f0.txt").substr(0, 5), c.first_install ? "one 0" : "two 0");
}

INSTANTIATE_TEST_SUITE_P(Cases, GitCrashTest,
                         ::testing::Values(CrashCase{"clone_locks", true, "locks", 0},
                                           CrashCase{"clone_checkout_early", true, "signal", 5},
                                           CrashCase{"clone_checkout_late", true, "signal", 60},
                                           CrashCase{"update_locks", false, "locks", 0},
                                           CrashCase{"update_reset_early", false, "signal", 5},
                                           CrashCase{"update_reset_late", false, "signal", 60},
                                           CrashCase{"clone_checkout_early_kept", true, "signal", 5, false},
                                           CrashCase{"clone_checkout_late_kept", true, "signal", 60, false},
                                           CrashCase{"update_reset_early_kept", false, "signal", 5, false},
                                           CrashCase{"update_reset_late_kept", false, "signal", 60, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lock files without the mark of a dead run belong to someone else (a git command the user
// runs): they are left alone, and the update reports that it could not finish.
TEST(GitCrashForeignLockTest, LockWithoutOurMarkIsLeftAlone) {
    ServedProject project("crash_foreign_lock");
    auto f = sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
    write_text_file(repo / ".git" / "index.lock", "someone else");

    const auto result = f->service->fetch_latest_code();
    EXPECT_EQ(result.first, GitSyncStatus::LOCAL_UPDATE_FAILED) << korvane::envs::git_sync_status_name(result.first);
    EXPECT_EQ(read_text_file(repo / ".git" / "index.lock"), "someone else");
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60));
}

}  // namespace
