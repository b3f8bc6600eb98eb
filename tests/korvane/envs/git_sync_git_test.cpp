// Code synchronisation end to end against the loopback HTTPS git server: first
// installation, updates, branch switch, local changes, source fallback, rewritten history,
// rebuild of damaged metadata, and the runtime-compatibility check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/envs/env_config.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitService;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::corrupted_backups;
using korvane::test::dead_source_url;
using korvane::test::read_text_file;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::git_cli_result;
using korvane::test::GitServiceFixture;
using korvane::test::head_ref;
using korvane::test::porcelain;
using korvane::test::ProgressLog;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::status_name;
using korvane::test::sync_fixture;
using korvane::test::write_text_file;

class GitSyncTest : public korvane::test::GitSyncTestBase {};

TEST_F(GitSyncTest, FirstInstallationReportsTheSixthsAndEndsAtTheTip) {
    ServedProject project("sync_first");
    auto f = sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    ProgressLog progress;
    const auto result = f->service->fetch_latest_code(progress.cb());

    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(result.second, "更新完成");
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n");
    EXPECT_TRUE(fsck_clean(repo));
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), project.url());
    EXPECT_EQ(f->env_config->last_repository_url(), project.url());

    // The labelled steps in order with their exact fractions; transfer messages in between
    // stay inside the fetch's stage.
    const std::vector<std::pair<double, std::string>> steps = {
        {1.0 / 6, "初始化本地 Git 仓库"}, {1.0 / 3, "拉取远程代码"},       {1.0 / 3, "尝试代码源: Primary"},
        {1.0 / 2, "拉取远程代码成功"},    {1.0 / 2, "检查运行环境兼容性"}, {2.0 / 3, "切换到目标分支"},
        {5.0 / 6, "同步本地代码"},        {1.0, "克隆仓库成功"}};
    std::size_t next = 0;
    bool in_transfer = false;
    for (const auto& [fraction, message] : progress.items) {
        if (next < steps.size() && message == steps[next].second) {
            EXPECT_DOUBLE_EQ(fraction, steps[next].first) << message;
            in_transfer = next == 2;
            ++next;
            continue;
        }
        EXPECT_TRUE(in_transfer) << "unexpected progress call: " << fraction << " " << message;
        EXPECT_GE(fraction, 1.0 / 3) << message;
        EXPECT_LE(fraction, 1.0 / 2) << message;
    }
    EXPECT_EQ(next, steps.size()) << "missing step: " << (next < steps.size() ? steps[next].second : "");
    EXPECT_EQ(progress.items.back().second, "克隆仓库成功");
}

TEST_F(GitSyncTest, UpdatesWithNothingNewAndWithNewCommits) {
    ServedProject project("sync_update");
    auto f = installed(project);
    const fs::path repo = f->repo_path();

    ProgressLog progress;
    const auto same = f->service->fetch_latest_code(progress.cb());
    EXPECT_SYNC_STATUS(same, GitSyncStatus::UP_TO_DATE);
    EXPECT_EQ(same.second, "当前已是最新版本");
    ASSERT_FALSE(progress.items.empty());
    EXPECT_EQ(progress.items.back(), (std::pair<double, std::string>{1.0, "当前已是最新版本"}));

    const std::string new_tip = project.src->linear(10, "more");
    project.publish();
    const auto updated = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(updated, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

TEST_F(GitSyncTest, BranchSwitchCreatesTheBranchFromTheRemoteAndChecksItOut) {
    ServedProject project("sync_branch");
    auto f = installed(project);
    const fs::path repo = f->repo_path();

    f->env_config->set_git_branch("dev");
    const auto switched = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(switched, GitSyncStatus::SUCCESS);
    EXPECT_EQ(head_ref(repo), "refs/heads/dev");
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip("dev"));
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app dev\n");
    EXPECT_EQ(porcelain(repo), "");
    // no upstream setting on the created branch
    EXPECT_EQ(git_cli_result(repo, {"config", "branch.dev.remote"}).exit_code, 1);
    EXPECT_TRUE(fsck_clean(repo));

    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::UP_TO_DATE);

    // back to main: the local branch exists and is at the remote tip, so only the switch
    // happens, which still counts as an update
    f->env_config->set_git_branch("main");
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_FALSE(fs::exists(repo / "dev_only.txt"));
}

struct LocalChangeCase {
    const char* name;
    const char* file;       // relative path written in the working copy
    bool tracked;           // the file exists in the project
    bool force_update;
    GitSyncStatus expected;
    bool change_survives;   // the local content is still there afterwards
    bool staged = false;    // the edit is added to the index (git add)
};

class GitSyncLocalChangeTest : public GitSyncTest, public ::testing::WithParamInterface<LocalChangeCase> {};

TEST_P(GitSyncLocalChangeTest, LocalChangesFollowForceUpdate) {
    const LocalChangeCase& c = GetParam();
    ServedProject project(std::string("sync_change_") + c.name);
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string old_tip = project.tip();
    const std::string new_tip = project.src->commit("server change", {{"other.txt", "new\n"}});
    project.publish();

    write_text_file(repo / c.file, "local edit\n");
    if (c.staged) git_cli(repo, {"add", c.file});
    f->env_config->set_force_update(c.force_update);
    const auto result = f->service->fetch_latest_code();

    EXPECT_SYNC_STATUS(result, c.expected);
    EXPECT_EQ(read_text_file(repo / c.file) == "local edit\n", c.change_survives);
    if (c.expected == GitSyncStatus::LOCAL_CHANGES) {
        EXPECT_EQ(result.second, "检测到程序文件有改动，未自动更新");
        EXPECT_EQ(rev_of(repo, "HEAD"), old_tip);  // nothing touched
        EXPECT_FALSE(fs::exists(repo / "other.txt"));
    } else {
        EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
        EXPECT_EQ(read_text_file(repo / "other.txt"), "new\n");
    }
    if (c.tracked && c.force_update) {
        EXPECT_EQ(read_text_file(repo / c.file), "app v1\n");
    }
    EXPECT_TRUE(fsck_clean(repo));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitSyncLocalChangeTest,
    ::testing::Values(
        LocalChangeCase{"tracked_forced", "app.txt", true, true, GitSyncStatus::SUCCESS, false},
        LocalChangeCase{"tracked_kept", "app.txt", true, false, GitSyncStatus::LOCAL_CHANGES, true},
        LocalChangeCase{"staged_kept", "app.txt", true, false, GitSyncStatus::LOCAL_CHANGES, true, true},
        LocalChangeCase{"staged_new_kept", "notes/mine.txt", false, false, GitSyncStatus::LOCAL_CHANGES, true, true},
        LocalChangeCase{"untracked_forced", "notes/mine.txt", false, true, GitSyncStatus::SUCCESS, true},
        LocalChangeCase{"untracked_kept", "notes/mine.txt", false, false, GitSyncStatus::LOCAL_CHANGES, true},
        LocalChangeCase{"ignored", "ignored.txt", false, false, GitSyncStatus::SUCCESS, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GitSyncTest, LocalCommitsFollowForceUpdate) {
    ServedProject project("sync_local_commits");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    git_cli(repo, {"-c", "user.name=Local", "-c", "user.email=l@example.invalid", "commit", "-q", "--allow-empty",
                   "-m", "local work"});
    const std::string local_commit = rev_of(repo, "HEAD");
    const std::string new_tip = project.src->linear(1, "server");
    project.publish();

    f->env_config->set_force_update(false);
    const auto kept = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(kept, GitSyncStatus::LOCAL_CHANGES);
    EXPECT_EQ(rev_of(repo, "HEAD"), local_commit);

    f->env_config->set_force_update(true);
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
    EXPECT_NE(git_cli_result(repo, {"merge-base", "--is-ancestor", local_commit, "HEAD"}).exit_code, 0);
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

// Line ends and ident expansion follow the attributes wherever they come from: the tree
// being checked out (in any folder), the working tree (an untracked file counts too, at the
// top as in a folder) or the repository's own info/attributes.
TEST_F(GitSyncTest, CheckoutAppliesTheAttributesOfTheTreeOrOfTheWorkingTree) {
    struct Case {
        const char* name;
        const char* rules_at;  // where the rules lie: in the tree, or written before the install
        bool in_tree;
        bool reaches_top;      // the rules cover files in the top folder too
    };
    const Case cases[] = {
        {"tree_sub", "sub/.gitattributes", true, false},
        {"worktree_sub", "sub/.gitattributes", false, false},
        {"worktree_top", ".gitattributes", false, true},
        {"info_attributes", ".git/info/attributes", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedProject project(std::string("sync_attributes_") + c.name);
        std::map<std::string, std::string> files{
            {"sub/a.txt", "one\ntwo\n"}, {"sub/id.c", "$Id$\n"}, {"raw.txt", "keep\r\nmixed\n"}};
        const std::string rules = "*.txt eol=crlf\n*.c ident\n";
        if (c.in_tree) files[c.rules_at] = rules;
        project.src->commit("attributes", files);
        project.publish();
        auto f = sync_fixture(project.url());
        const fs::path repo = f->repo_path();
        if (std::string(c.rules_at).rfind(".git/", 0) == 0) git_cli(f->work_dir(), {"init", "-q", "repo"});
        if (!c.in_tree) write_text_file(repo / c.rules_at, rules);

        EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
        EXPECT_EQ(read_text_file(repo / "sub" / "a.txt"), "one\r\ntwo\r\n");
        EXPECT_EQ(read_text_file(repo / "sub" / "id.c").rfind("$Id: ", 0), 0u) << read_text_file(repo / "sub" / "id.c");
        EXPECT_EQ(read_text_file(repo / "app.txt"), c.reaches_top ? "app v1\r\n" : "app v1\n");
        if (!c.reaches_top) EXPECT_EQ(read_text_file(repo / "raw.txt"), "keep\r\nmixed\n");
    }
}

// Without attributes every file is written as stored; core.autocrlf of the working copy
// still converts what a later update writes.
TEST_F(GitSyncTest, CheckoutWithoutAttributesWritesTheStoredBytesAndHonoursAutocrlf) {
    ServedProject project("sync_no_attributes");
    project.src->commit("raw", {{"raw.txt", "keep\r\nmixed\n"}, {"id.c", "$Id$\n"}});
    project.publish();
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    EXPECT_EQ(read_text_file(repo / "raw.txt"), "keep\r\nmixed\n");
    EXPECT_EQ(read_text_file(repo / "id.c"), "$Id$\n");
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n");

    git_cli(repo, {"config", "core.autocrlf", "true"});
    project.src->commit("app v2", {{"app.txt", "app v2\n"}});
    project.publish();
    f->env_config->set_force_update(true);
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v2\r\n");
}

TEST_F(GitSyncTest, DeadFirstSourceFallsBackToTheSecond) {
    ServedProject project("sync_fallback");
    const std::string dead = dead_source_url("sync_fallback");
    auto f = sync_fixture({{"dead", "DeadSource", dead, false}, {"live", "LiveSource", project.url(), false}});
    const fs::path repo = f->repo_path();
    CapturedLog log;
    ProgressLog progress;

    const auto result = f->service->fetch_latest_code(progress.cb());
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    EXPECT_EQ(f->env_config->last_repository_url(), project.url());
    EXPECT_TRUE(log.level_containing("代码源 DeadSource 拉取失败，尝试下一个代码源").has_value());
    EXPECT_TRUE(log.level_containing("远程代码拉取成功，实际代码源: LiveSource").has_value());
    // both attempts were announced, in order
    std::vector<std::string> attempts;
    for (const auto& [fraction, message] : progress.items) {
        if (message.rfind("尝试代码源: ", 0) == 0) attempts.push_back(message);
    }
    EXPECT_EQ(attempts, (std::vector<std::string>{"尝试代码源: DeadSource", "尝试代码源: LiveSource"}));
    // the remote names the primary repository again
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), dead);

    // in automatic mode the source that served last leads next time
    CapturedLog second_log;
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::UP_TO_DATE);
    EXPECT_FALSE(second_log.level_containing("代码源 DeadSource 拉取失败").has_value());
}

TEST_F(GitSyncTest, EverySourceDeadIsRemoteUnavailableWithTheJoinedErrors) {
    ServedProject project("sync_all_dead");
    auto f = sync_fixture({{"one", "One", dead_source_url("a"), false}, {"two", "Two", dead_source_url("b"), false}});
    const fs::path repo = f->repo_path();

    // first installation: the folder is left as it was found
    const auto first = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(first, GitSyncStatus::REMOTE_UNAVAILABLE);
    EXPECT_EQ(first.second, "暂时无法获取更新");
    EXPECT_FALSE(fs::exists(repo / ".git"));

    // an established working copy: the flow's message lists every source's failure
    git_cli(f->work_dir(), {"clone", "-q", project.src->dir().string(), repo.string()});
    const std::string before = rev_of(repo, "HEAD");
    const auto [status, message] = f->service->_fetch_remote(nullptr);
    EXPECT_SYNC_STATUS(std::make_pair(status, message), GitSyncStatus::REMOTE_UNAVAILABLE);
    EXPECT_EQ(message.rfind("暂时无法获取更新：One: ", 0), 0u) << message;
    EXPECT_NE(message.find("；Two: "), std::string::npos) << message;
    EXPECT_EQ(rev_of(repo, "HEAD"), before);
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::REMOTE_UNAVAILABLE);
}

TEST_F(GitSyncTest, BranchRewrittenToAnUnrelatedHistoryIsTakenOver) {
    ServedProject project("sync_rewritten");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::UP_TO_DATE);

    project.src->git({"checkout", "-q", "--orphan", "rewritten"});
    project.src->git({"rm", "-q", "-r", "-f", "."});
    project.src->commit("new root", {{"fresh.txt", "fresh\n"}, {".gitignore", "ignored.txt\n"}});
    const std::string new_tip = project.src->linear(2, "fresh");
    project.src->git({"branch", "-f", "main", "rewritten"});
    project.src->git({"checkout", "-q", "main"});
    project.src->git({"branch", "-D", "rewritten"});
    project.publish();

    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
    EXPECT_EQ(read_text_file(repo / "fresh.txt"), "fresh\n");
    EXPECT_FALSE(fs::exists(repo / "app.txt"));
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

TEST_F(GitSyncTest, CorruptedShallowFileIsBackedUpAndRebuilt) {
    ServedProject project("sync_rebuild");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    write_text_file(repo / ".git" / "shallow", "not an object id\r\n");
    const std::string new_tip = project.src->linear(1, "after-damage");
    project.publish();

    const auto result = f->service->fetch_latest_code();
    EXPECT_TRUE(result.first == GitSyncStatus::SUCCESS || result.first == GitSyncStatus::UP_TO_DATE)
        << status_name(result.first);
    EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
    const auto backups = corrupted_backups(repo);
    ASSERT_EQ(backups.size(), 1u);
    // the damaged directory is kept as it was
    EXPECT_EQ(read_text_file(backups[0] / "shallow"), "not an object id\r\n");
    EXPECT_FALSE(f->service->_rebuilding_repository);
}

TEST_F(GitSyncTest, SecondDamageDuringTheRebuildStopsWithoutAnotherRebuild) {
    ServedProject project("sync_rebuild_twice");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    write_text_file(repo / ".git" / "shallow", "broken\n");

    // The rebuild's clone announces its fetch; damage its fresh repository right then.
    int fetch_announcements = 0;
    const auto damage_again = [&](double, const std::string& message) {
        if (message == "拉取远程代码" && ++fetch_announcements == 2) write_text_file(repo / ".git" / "shallow", "broken\n");
    };
    CapturedLog log;
    const auto result = f->service->fetch_latest_code(damage_again);
    EXPECT_SYNC_STATUS(result, GitSyncStatus::LOCAL_UPDATE_FAILED);
    EXPECT_EQ(result.second, "更新没有完成");
    EXPECT_EQ(corrupted_backups(repo).size(), 1u);
    EXPECT_TRUE(log.level_containing("本地 Git 仓库重建失败，旧目录已保留").has_value());
    EXPECT_FALSE(f->service->_rebuilding_repository);
}

struct NoRebuildCase {
    const char* name;
    void (*prepare)(const fs::path& repo);
    const char* log_line;
};

class GitSyncNoRebuildTest : public GitSyncTest, public ::testing::WithParamInterface<NoRebuildCase> {};

TEST_P(GitSyncNoRebuildTest, DamagedWorkingCopyIsNeverRebuilt) {
    const NoRebuildCase& c = GetParam();
    ServedProject project(std::string("sync_norebuild_") + c.name);
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    c.prepare(repo);
    write_text_file(repo / ".git" / "shallow", "broken\n");
    CapturedLog log;

    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::LOCAL_UPDATE_FAILED);
    EXPECT_TRUE(corrupted_backups(repo).empty());
    EXPECT_EQ(read_text_file(repo / ".git" / "shallow"), "broken\n");
    EXPECT_TRUE(log.level_containing(c.log_line).has_value()) << c.log_line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitSyncNoRebuildTest,
    ::testing::Values(
        NoRebuildCase{"foreign_remote",
                      [](const fs::path& repo) {
                          git_cli(repo, {"remote", "add", "upstream", "https://127.0.0.1:9/x.git"});
                          git_cli(repo, {"remote", "add", "korvane-fetch-0123", "/tmp/leftover"});
                      },
                      "检测到 origin 以外的远程仓库，暂不自动重建本地 Git 仓库: upstream"},
        NoRebuildCase{"linked_worktree",
                      [](const fs::path& repo) {
                          git_cli(repo, {"worktree", "add", "-q", "--detach", (repo.parent_path() / "wt").string()});
                      },
                      "检测到关联 worktree，暂不自动重建本地 Git 仓库"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// runtime compatibility

struct ManifestCase {
    const char* name;
    const char* remote_manifest;  // null: the commit carries no manifest at all
    const char* manifest_path;    // value of manifest_path; null: no config/project.yml
    bool compatible;
};

class GitSyncManifestTest : public GitSyncTest, public ::testing::WithParamInterface<ManifestCase> {
protected:
    korvane::test::PackagedManifest manifest_{"libgit2 1.8\nqt 6.4\n"};
};

TEST_P(GitSyncManifestTest, ManifestDecidesWhetherTheUpdateRuns) {
    const ManifestCase& c = GetParam();
    ServedProject project(std::string("sync_manifest_") + c.name);
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string old_tip = project.tip();

    std::map<std::string, std::string> files{{"app.txt", "app v2\n"}};
    if (c.manifest_path) files["config/project.yml"] = std::string("manifest_path: ") + c.manifest_path + "\n";
    if (c.remote_manifest) files["runtime/module_manifest.txt"] = c.remote_manifest;
    const std::string new_tip = project.src->commit("runtime change", files);
    project.publish();

    const auto result = f->service->fetch_latest_code();
    if (c.compatible) {
        EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
        EXPECT_EQ(rev_of(repo, "HEAD"), new_tip);
    } else {
        EXPECT_SYNC_STATUS(result, GitSyncStatus::RUNTIME_INCOMPATIBLE);
        EXPECT_EQ(result.second, "新版本需要更新启动器才能使用");
        EXPECT_EQ(rev_of(repo, "HEAD"), old_tip);
        EXPECT_EQ(porcelain(repo), "");  // working tree untouched
        EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n");
        EXPECT_EQ(rev_of(repo, "refs/remotes/origin/main"), new_tip);  // the fetched tip stays
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GitSyncManifestTest,
    ::testing::Values(ManifestCase{"differs", "libgit2 1.9\nqt 6.4\n", "runtime/module_manifest.txt", false},
                      ManifestCase{"equal", "libgit2 1.8\nqt 6.4\n", "runtime/module_manifest.txt", true},
                      ManifestCase{"crlf_only", "libgit2 1.8\r\nqt 6.4\r\n", "runtime/module_manifest.txt", true},
                      ManifestCase{"no_project_yml", "libgit2 0\n", nullptr, true},
                      ManifestCase{"path_missing_in_commit", nullptr, "runtime/module_manifest.txt", true},
                      ManifestCase{"path_empty", "libgit2 0\n", "''", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
