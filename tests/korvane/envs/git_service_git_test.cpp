// One GitService called from several threads, as the installer does: the code card's status
// check (current branch, then freshness, a full fetch) on its checker thread, the code sync on
// its runner thread, the source page's remote update on the GUI thread. Operations take
// turns; the GUI thread never waits for a fetch. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/envs/env_config.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitService;
using korvane::envs::GitSyncResult;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::GitHttpsServer;
using korvane::test::porcelain;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::status_name;
using korvane::test::sync_fixture;

// Waits (polling) until the flag is set; false after `seconds`: a bound against a hang, not a
// measure of speed.
bool wait_for(const std::atomic<bool>& flag, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class GitServiceThreadsTest : public korvane::test::GitSyncTestBase {};

// Each round publishes a commit, then starts the card's check and the sync at the same moment
// while the GUI thread asks for a remote update. Sharing the handle, they freed it under each
// other and reported each other as another process.
TEST_F(GitServiceThreadsTest, CardCheckAndSyncSideBySideTakeTurns) {
    ServedProject project("threads_side_by_side");
    auto f = sync_fixture(project.url());
    GitService& service = *f->service;
    ASSERT_EQ(status_name(service.fetch_latest_code().first), status_name(GitSyncStatus::SUCCESS));
    const fs::path repo = f->repo_path();
    CapturedLog log;

    for (int round = 0; round < 16; ++round) {
        const std::string tip = project.src->linear(1, "round" + std::to_string(round));
        project.publish();
        std::latch start(3);
        std::optional<std::string> branch;
        std::pair<bool, std::string> latest;
        GitSyncResult synced{GitSyncStatus::FAILED, ""};
        std::thread checker([&] {
            start.arrive_and_wait();
            branch = service.get_current_branch();
            if (branch == f->env_config->git_branch()) latest = service.is_current_branch_latest();
        });
        std::thread runner([&] {
            start.arrive_and_wait();
            synced = service.fetch_latest_code();
        });
        start.arrive_and_wait();
        service.update_remote();
        checker.join();
        runner.join();

        EXPECT_EQ(status_name(synced.first), status_name(GitSyncStatus::SUCCESS)) << "round " << round << ": " << synced.second;
        EXPECT_EQ(branch.value_or("(none)"), "main") << "round " << round;
        // before the sync the fetched tip is ahead of HEAD, after it they agree
        EXPECT_TRUE(latest.first || latest.second == "与远程分支不一致") << "round " << round << ": " << latest.second;
        EXPECT_EQ(rev_of(repo, "HEAD"), tip) << "round " << round;
    }
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), project.url());
    EXPECT_FALSE(log.contains("另一个进程正在更新")) << "one process reported as another";
    EXPECT_TRUE(log.contains("本服务的另一项 Git 操作正在进行")) << "the check and the sync never met";
}

// The source page changes the code source while a sync runs: update_remote returns at once,
// and the new remote is applied when the sync has ended (after its own restore of origin).
TEST_F(GitServiceThreadsTest, RemoteUpdateDuringAnOperationIsAppliedWhenItEnds) {
    ServedProject project("threads_remote_update");
    GitHttpsServer::shared().publish("threads_remote_update_mirror", project.src->dir());
    const std::string mirror_url = GitHttpsServer::shared().url("threads_remote_update_mirror");
    auto f = sync_fixture({{"primary", "Primary", project.url()}, {"mirror", "Mirror", mirror_url}});
    GitService& service = *f->service;
    ASSERT_EQ(status_name(service.fetch_latest_code().first), status_name(GitSyncStatus::SUCCESS));
    const fs::path repo = f->repo_path();
    f->env_config->set_repository_url("mirror");  // what the source page stores first
    CapturedLog log;

    std::atomic<bool> sync_running{false};
    std::atomic<bool> update_returned{false};
    bool waited_out = false;
    GitSyncResult synced{GitSyncStatus::FAILED, ""};
    std::thread runner([&] {
        synced = service.fetch_latest_code([&](double, const std::string&) {
            if (sync_running.exchange(true)) return;
            waited_out = !wait_for(update_returned, 60);
        });
    });
    ASSERT_TRUE(wait_for(sync_running, 60));
    service.update_remote();
    update_returned = true;
    runner.join();

    EXPECT_FALSE(waited_out) << "update_remote waited for the sync";
    EXPECT_EQ(status_name(synced.first), status_name(GitSyncStatus::UP_TO_DATE)) << synced.second;
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), mirror_url);
    EXPECT_TRUE(log.contains("远程仓库地址在其结束后更新"));
}

// Two services over one working copy in one process (the fetch's file lock is what meets):
// the wait names this process, not another one.
TEST_F(GitServiceThreadsTest, SecondServiceOfThisProcessIsNotCalledAnotherProcess) {
    ServedProject project("threads_two_services");
    auto f = sync_fixture(project.url());
    ASSERT_EQ(status_name(f->service->fetch_latest_code().first), status_name(GitSyncStatus::SUCCESS));
    GitService second(*f->env_config, *f->repo_config, f->service->repo_dir);
    second.fetch_limits.lock_timeout = 0.3;
    project.src->linear(1);
    project.publish();

    std::atomic<bool> fetching{false};
    std::atomic<bool> release{false};
    std::thread first([&] {
        f->service->_fetch_remote_once(project.url(), [&](double, const std::string&) {
            if (fetching.exchange(true)) return;
            wait_for(release, 60);
        }, 0, 1);
    });
    ASSERT_TRUE(wait_for(fetching, 60));
    std::string busy;
    try {
        second._fetch_remote_once(project.url(), nullptr, 0, 1);
    } catch (const korvane::envs::GitWorkingCopyBusyError& ex) {
        busy = ex.what();
    }
    release = true;
    first.join();
    EXPECT_NE(busy.find("本进程的另一个 Git 服务正在更新 Git 仓库，等待 0.3 秒后仍未结束"), std::string::npos) << busy;
    EXPECT_EQ(rev_of(f->repo_path(), "refs/remotes/origin/main"), project.tip());
}

}  // namespace
