// What belongs to the user in the working copy, against the loopback HTTPS git server with
// the git command line as judge: a forced update keeps a copy of every file of the user's it
// overwrites (one log line each, whatever the file's name holds), the installer's own files
// never count as local changes, git's lock files stop a branch switch before it writes
// anything, a server that rewrote its history is named as such, and the failures of a
// checkout and of restoring the remote leave nothing half-done.

#include <gtest/gtest.h>

#include <git2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "fixtures/test_mount.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/update_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_safety.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::files_below;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::GitServiceFixture;
using korvane::test::head_ref;
using korvane::test::porcelain;
using korvane::test::read_text_file;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::write_text_file;

// The backup folders of the updates so far, oldest first.
std::vector<fs::path> backup_folders(const fs::path& repo) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repo / korvane::envs::LOCAL_BACKUP_DIR_NAME, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

class GitSyncUserFilesTest : public korvane::test::GitSyncTestBase {};

// ---------------------------------------------------------------------------
// a forced update keeps the user's work

TEST_F(GitSyncUserFilesTest, ForcedUpdateBacksUpEveryFileOfTheUsersItOverwrites) {
    ServedProject project("user_files_backup");
    project.src->commit("more files", {{"lib/util.txt", "util v1\n"}, {"gone.txt", "gone\n"}});
    project.publish();
    auto f = installed(project);
    const fs::path repo = f->repo_path();

    // the server changes app.txt, adds two files (one its .gitignore names) and a folder
    project.src->commit("server", {{"app.txt", "app v2\n"}, {"added.txt", "server added\n"},
                                   {"newdir/inside.txt", "server inside\n"}});
    write_text_file(project.src->dir() / "ignored.txt", "server ignored\n");
    project.src->git({"add", "-f", "ignored.txt"});
    project.src->git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "forced"});
    project.publish();

    // what the user wrote: an edit the update overwrites, an edit of a file the update does
    // not touch (reverted all the same), a staged edit, files in the way of added ones
    // (untracked, ignored, and a file where the server puts a folder), a deleted file
    // (restored, nothing to keep) and a file nowhere in the way (left in place)
    const std::map<std::string, std::string> overwritten = {
        {"app.txt", "my app edit\n"},
        {"lib/util.txt", "my util edit\n"},
        {"file.txt", "my staged edit\n"},
        {"added.txt", "my own added\n"},
        {"ignored.txt", "my ignored notes\n"},
        {"newdir", "my file named like the new folder\n"},
    };
    for (const auto& [path, content] : overwritten) write_text_file(repo / path, content);
    git_cli(repo, {"add", "file.txt"});
    fs::remove(repo / "gone.txt");
    write_text_file(repo / "notes" / "mine.txt", "not in the way\n");

    CapturedLog log;
    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v2\n");
    EXPECT_EQ(read_text_file(repo / "newdir" / "inside.txt"), "server inside\n");
    EXPECT_EQ(read_text_file(repo / "gone.txt"), "gone\n");
    EXPECT_EQ(read_text_file(repo / "notes" / "mine.txt"), "not in the way\n");
    EXPECT_EQ(porcelain(repo), "?? notes/mine.txt");  // the backup folder is not a change
    EXPECT_TRUE(fsck_clean(repo));

    const auto folders = backup_folders(repo);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(files_below(folders[0]), overwritten) << "every byte the user wrote is in the backup, nothing else";
    EXPECT_NE(result.second.find("更新完成"), std::string::npos) << result.second;
    EXPECT_NE(result.second.find(folders[0].string()), std::string::npos) << result.second;
    EXPECT_TRUE(log.contains("被覆盖的本地文件已备份到: " + folders[0].string()));

    // nothing of the user's left to overwrite: no new backup
    const auto again = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(again, GitSyncStatus::UP_TO_DATE);
    EXPECT_EQ(again.second, "当前已是最新版本");
    EXPECT_EQ(backup_folders(repo).size(), 1u);
}

// With nothing new on the server a forced update still returns the program files to the
// published state, and keeps the user's edit first.
TEST_F(GitSyncUserFilesTest, RestoringThePublishedStateBacksUpTheEditToo) {
    ServedProject project("user_files_restore");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    write_text_file(repo / "app.txt", "edited without any update\n");

    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::UP_TO_DATE);
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n");
    const auto folders = backup_folders(repo);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(files_below(folders[0]), (std::map<std::string, std::string>{{"app.txt", "edited without any update\n"}}));
    EXPECT_EQ(porcelain(repo), "");
}

// Two forced updates within one second keep a backup folder each. The folders of earlier
// updates (here one for every second of the next two minutes, each holding a copy of the
// same file) are in the way of whatever name the clock gives.
TEST_F(GitSyncUserFilesTest, EveryForcedUpdateGetsABackupFolderOfItsOwn) {
    ServedProject project("user_files_backup_names");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const korvane::test::OccupiedBackupNames occupied(
        [&](const std::string& stamp) { return repo / korvane::envs::LOCAL_BACKUP_DIR_NAME / stamp; }, "app.txt");

    for (const int round : {1, 2}) {
        write_text_file(repo / "app.txt", "my edit " + std::to_string(round) + "\n");
        const auto result = f->service->fetch_latest_code();
        EXPECT_SYNC_STATUS(result, GitSyncStatus::UP_TO_DATE);
        EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n") << "round " << round;
    }
    EXPECT_EQ(occupied.new_contents(backup_folders(repo)), (std::vector<std::string>{"my edit 1\n", "my edit 2\n"}));
    EXPECT_EQ(porcelain(repo), "");
}

// A repository's file name may hold a line break and terminal escapes. Backing up the
// user's edit of such a file writes one log line for it, its name escaped: nothing in the
// log file reads as a record the installer did not write.
TEST_F(GitSyncUserFilesTest, BackedUpFileWithALineBreakInItsNameIsOneEscapedLogLine) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
    const std::string odd = "odd\n[00:00:00.000] [Korvane 1] [INFO]: forged\x1b[2J.txt";
    const std::string odd_escaped = "odd\\n[00:00:00.000] [Korvane 1] [INFO]: forged\\x1b[2J.txt";
    ServedProject project("user_files_odd_name");
    project.src->commit("odd name", {{odd, "odd v1\n"}});
    project.publish();
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    ASSERT_EQ(read_text_file(repo / odd), "odd v1\n");

    project.src->commit("server", {{"app.txt", "app v2\n"}});
    project.publish();
    const std::map<std::string, std::string> overwritten = {{odd, "my odd edit\n"}, {"app.txt", "my app edit\n"}};
    for (const auto& [path, content] : overwritten) write_text_file(repo / path, content);

    std::string text;
    {
        korvane::test::LogFileCapture log((f->work_dir() / "odd-name.log").string());
        EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
        text = log.text();
    }
    EXPECT_EQ(read_text_file(repo / odd), "odd v1\n");
    const auto folders = backup_folders(repo);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(files_below(folders[0]), overwritten);

    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    std::vector<std::string> backup_lines, forged_lines;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("备份将被覆盖的本地文件") != std::string::npos) backup_lines.push_back(line);
        if (line.find("forged") != std::string::npos) forged_lines.push_back(line);
    }
    ASSERT_EQ(backup_lines.size(), overwritten.size()) << text;  // one line per backed-up file
    ASSERT_EQ(forged_lines.size(), 1u) << text;                  // and the odd name on that line only
    const std::string& line = forged_lines[0];
    EXPECT_NE(line.find("备份将被覆盖的本地文件: " + odd_escaped + " -> "), std::string::npos) << line;
    const std::u8string copy = (folders[0] / odd).u8string();
    EXPECT_NE(line.find(korvane::log_safety::escape_control(std::string(copy.begin(), copy.end()))), std::string::npos)
        << line;
}

// ---------------------------------------------------------------------------
// the installer's own files

TEST_F(GitSyncUserFilesTest, InstallersOwnFilesNeverCountAsLocalChanges) {
    ServedProject project("user_files_own");
    // the project tracks the settings files the installer reads from config/
    const std::vector<korvane::test::RepoSourceSpec> sources{{"primary", "Primary", project.url(), false}};
    project.src->commit("config", {{"config/repository.yml", korvane::test::repository_yml(sources)}});
    project.publish();
    // the working copy is the work directory itself, as in the product
    auto f = std::make_unique<GitServiceFixture>(sources, "main", std::nullopt);
    const fs::path work = f->work_dir();
    ASSERT_EQ(f->repo_path(), work);

    namespace kp = korvane::platform;
    namespace ke = korvane::envs;
    // what an installation puts beside the project: tools, environment, logs, settings,
    // interpreter script, launcher with backups and runtime, the payload with its manifest
    const std::vector<std::string> own = {
        ".install/uv/" + kp::uv_exe_name(),
        ".install/python/bin/python3",
        ".venv/" + kp::venv_python_rel_path().lexically_relative(".venv").generic_string(),
        ".venv/lib/site-packages/pkg/__init__.py",
        ".log/log.txt.20261216",
        kp::env_script_name(),
        ke::LAUNCHER_EXE(),
        ke::RUNTIME_LAUNCHER_EXE(),
        ke::LAUNCHER_BACKUP(),
        std::string(ke::RUNTIME_DIR) + "/module_manifest.txt",
        std::string(ke::RUNTIME_DIR_BACKUP) + "/module_manifest.txt",
        "OsselInstaller.exe",
        "installer_resources/assets/ui/logo.ico",
    };
    for (const auto& path : own) write_text_file(work / path, "installer's own\n");
    write_text_file(work / "install_manifest.json",
                    R"({"files": [{"path": "OsselInstaller.exe", "sha256": "0"},)"
                    R"( {"path": "installer_resources\\assets\\ui\\logo.ico", "sha256": "0"}]})");
    f->env_config->set_force_update(false);  // writes config/env.yml
    ASSERT_TRUE(fs::exists(work / "config" / "env.yml"));

    const auto first = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(first, GitSyncStatus::SUCCESS);
    EXPECT_EQ(porcelain(work), "") << "a fresh install is clean for git";

    // the user's own exclude lines stay; a damaged block of ours is written again
    const fs::path exclude = work / ".git" / "info" / "exclude";
    std::string text = read_text_file(exclude);
    const auto venv_line = text.find("/.venv/\n");
    ASSERT_NE(venv_line, std::string::npos) << text;
    text.erase(venv_line, 8);
    write_text_file(exclude, "my-notes/\n" + text);
    EXPECT_NE(porcelain(work).find(".venv/"), std::string::npos);

    // force update off: a later update is not refused for files that are not the user's
    const std::string tip = project.src->linear(1, "later");
    project.publish();
    const auto later = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(later, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(work, "HEAD"), tip);
    EXPECT_EQ(porcelain(work), "");
    const std::string rewritten = read_text_file(exclude);
    EXPECT_EQ(rewritten.rfind("my-notes/\n", 0), 0u) << rewritten;
    EXPECT_NE(rewritten.find("/.venv/\n"), std::string::npos) << rewritten;
    for (const auto& path : own) EXPECT_EQ(read_text_file(work / path), "installer's own\n") << path;
    EXPECT_TRUE(fsck_clean(work));

    // a file of the user's is still a change
    write_text_file(work / "my_script.py", "print()\n");
    const std::string next = project.src->linear(1, "next");
    project.publish();
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::LOCAL_CHANGES);
    EXPECT_EQ(rev_of(work, "HEAD"), tip);
}

// ---------------------------------------------------------------------------
// git's own locks

TEST_F(GitSyncUserFilesTest, BranchSwitchStopsAtAFreshIndexLockAndRemovesAStaleOne) {
    ServedProject project("user_files_lock");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string main_tip = project.tip();
    const fs::path lock = repo / ".git" / "index.lock";
    f->env_config->set_git_branch("dev");

    write_text_file(lock, "held by someone\n");
    const auto blocked = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(blocked, GitSyncStatus::LOCAL_UPDATE_FAILED);
    EXPECT_NE(blocked.second.find(lock.string()), std::string::npos) << blocked.second;
    // nothing written: HEAD, index and files are main's
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(rev_of(repo, "HEAD"), main_tip);
    EXPECT_EQ(read_text_file(repo / "app.txt"), "app v1\n");
    EXPECT_FALSE(fs::exists(repo / "dev_only.txt"));
    EXPECT_EQ(read_text_file(lock), "held by someone\n");
    fs::remove(lock);
    EXPECT_EQ(porcelain(repo), "");
    write_text_file(lock, "held by someone\n");

    // the same lock, left by a process long gone
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
    CapturedLog log;
    const auto switched = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(switched, GitSyncStatus::SUCCESS);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(log.contains("删除遗留的 Git 锁文件: " + lock.string()));
    EXPECT_EQ(head_ref(repo), "refs/heads/dev");
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip("dev"));
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

// ---------------------------------------------------------------------------
// a server that rewrote its history

TEST_F(GitSyncUserFilesTest, ForcePushWithForceUpdateOffIsNamedAsSuch) {
    ServedProject project("user_files_force_push");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string old_tip = project.tip();
    f->env_config->set_force_update(false);

    project.src->git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--amend", "-m",
                      "rewritten tip"});
    project.publish();
    const std::string rewritten = project.tip();
    ASSERT_NE(rewritten, old_tip);

    for (int round = 0; round < 2; ++round) {  // and again, once the rewritten tip is known
        SCOPED_TRACE(round);
        const auto result = f->service->fetch_latest_code();
        EXPECT_SYNC_STATUS(result, GitSyncStatus::LOCAL_CHANGES);
        EXPECT_EQ(result.second, "服务器上的代码历史已被改写，未开启强制更新，未自动更新");
        EXPECT_EQ(rev_of(repo, "HEAD"), old_tip);
        EXPECT_EQ(rev_of(repo, "refs/remotes/origin/main"), rewritten);
        EXPECT_EQ(porcelain(repo), "");
    }

    // commits of the user's own on top are still local changes
    git_cli(repo, {"-c", "user.name=L", "-c", "user.email=l@example.invalid", "commit", "-q", "--allow-empty", "-m",
                   "local work"});
    const auto local = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(local, GitSyncStatus::LOCAL_CHANGES);
    EXPECT_EQ(local.second, "检测到程序文件有改动，未自动更新");

    f->env_config->set_force_update(true);
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), rewritten);
    EXPECT_TRUE(fsck_clean(repo));
}

// ---------------------------------------------------------------------------
// failures that must not pass as success

// A checkout that fails part way leaves HEAD on the old branch (the files it wrote are
// finished by the next run), never on a branch whose files are not there.
TEST_F(GitSyncUserFilesTest, FailedBranchCheckoutLeavesHeadOnTheOldBranch) {
    ServedProject project("user_files_readonly");
    project.src->commit("sub on main", {{"sub/keep.txt", "main keep\n"}});
    project.src->checkout("dev");
    project.src->merge("main", "main into dev");
    project.src->commit("sub on dev", {{"sub/keep.txt", "dev keep\n"}});
    project.src->checkout("main");
    project.publish();
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string main_tip = project.tip();

    f->env_config->set_git_branch("dev");
    {
        auto read_only = korvane::test::TestMount::bind_read_only(repo / "sub", repo / "sub");
        if (!read_only) GTEST_SKIP() << "cannot make a folder read-only here";
        ASSERT_FALSE(std::ofstream(repo / "sub" / "probe.txt")) << "the folder is still writable";
        const auto failed = f->service->fetch_latest_code();
        EXPECT_SYNC_STATUS(failed, GitSyncStatus::LOCAL_UPDATE_FAILED);
        EXPECT_EQ(head_ref(repo), "refs/heads/main");
        EXPECT_EQ(rev_of(repo, "HEAD"), main_tip);
        EXPECT_EQ(read_text_file(repo / "sub" / "keep.txt"), "main keep\n");
    }
    f->env_config->set_force_update(false);  // what the failed checkout left is not the user's
    const auto next = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(next, GitSyncStatus::SUCCESS);
    EXPECT_EQ(head_ref(repo), "refs/heads/dev");
    EXPECT_EQ(read_text_file(repo / "sub" / "keep.txt"), "dev keep\n");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(backup_folders(repo).empty());
}

// The remote cannot be pointed back at the primary repository (a second url of origin,
// written by hand, makes the change ambiguous): the update does not report success.
TEST_F(GitSyncUserFilesTest, FailureToRestoreTheRemoteFailsTheUpdate) {
    ServedProject project("user_files_origin");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string old_tip = project.tip();
    git_cli(repo, {"config", "--add", "remote.origin.url", "https://mirror.invalid/project.git"});
    project.src->linear(1, "new");
    project.publish();

    CapturedLog log;
    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::LOCAL_UPDATE_FAILED);
    EXPECT_TRUE(log.level_containing("拉取结束后无法恢复主仓库远程地址").has_value());
    EXPECT_EQ(rev_of(repo, "HEAD"), old_tip);
}

// Objects are read without hashing only while a checkout runs: afterwards an object whose
// content does not match its name is refused again.
TEST_F(GitSyncUserFilesTest, StrictObjectVerificationIsBackOnAfterTheCheckout) {
    ServedProject project("user_files_strict");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    project.src->commit("more", {{"app.txt", "app v2\n"}});
    project.publish();
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);

    // a loose object stored under a name that is not its content's
    write_text_file(f->work_dir() / "loose.txt", "loose content\n");
    const std::string real = git_cli(repo, {"hash-object", "-w", (f->work_dir() / "loose.txt").string()});
    std::string forged = real;
    forged[39] = forged[39] == '0' ? '1' : '0';
    const fs::path objects = repo / ".git" / "objects";
    fs::create_directories(objects / forged.substr(0, 2));
    fs::copy_file(objects / real.substr(0, 2) / real.substr(2), objects / forged.substr(0, 2) / forged.substr(2));

    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    korvane::envs::GitRepositoryPtr fresh(raw);
    git_oid id;
    ASSERT_EQ(git_oid_fromstr(&id, forged.c_str()), 0);
    git_blob* blob = nullptr;
    const int rc = git_blob_lookup(&blob, fresh.get(), &id);
    if (rc == 0) git_blob_free(blob);
    EXPECT_EQ(rc, GIT_EMISMATCH) << "an object under a false name was read";
}

}  // namespace
