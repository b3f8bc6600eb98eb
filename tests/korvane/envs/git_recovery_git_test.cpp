// Recognising damage and rebuilding the working copy's repository, against the loopback
// HTTPS git server with the git CLI as judge: metadata libgit2 cannot read (HEAD, the
// configuration, the index) is damage that the rebuild repairs; a ".git" that is a link or a
// "gitdir:" file is set aside itself, and what it points to outside the work directory stays
// untouched; every rebuild gets a backup of its own; a first installation refused for its
// runtime leaves the folder as it was found.

#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/os_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::GitServiceFixture;
using korvane::test::head_ref;
using korvane::test::porcelain;
using korvane::test::read_text_file;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::sync_fixture;
using korvane::test::TempDir;
using korvane::test::write_text_file;

std::string name_of(GitSyncStatus s) { return korvane::envs::git_sync_status_name(s); }

#define EXPECT_STATUS(result, expected)                                                            \
    EXPECT_EQ(name_of((result).first), name_of(expected)) << "message: " << (result).second

bool is_success(GitSyncStatus s) { return s == GitSyncStatus::SUCCESS || s == GitSyncStatus::UP_TO_DATE; }

std::vector<fs::path> backups_of(const fs::path& repo) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(repo)) {
        if (e.path().filename().string().rfind(".git.corrupted.", 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every file under dir with its content, for a before/after comparison.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_text_file(e.path());
    }
    return out;
}

// The working copy is at the published tip and sound by the git CLI's judgement.
void expect_at_tip(const fs::path& repo, const std::string& tip) {
    EXPECT_EQ(rev_of(repo, "HEAD"), tip);
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

class GitRecoveryTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }

    std::unique_ptr<GitServiceFixture> installed(const ServedProject& project) {
        auto f = sync_fixture(project.url());
        const auto result = f->service->fetch_latest_code();
        EXPECT_STATUS(result, GitSyncStatus::SUCCESS);
        return f;
    }
};

// ---------------------------------------------------------------------------
// damage libgit2 cannot read

struct DamageCase {
    const char* name;
    const char* file;     // under .git
    const char* content;  // written over it
};

class GitUnreadableMetadataTest : public GitRecoveryTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(GitUnreadableMetadataTest, IsTakenForDamageAndRebuiltWithABackup) {
    const DamageCase& c = GetParam();
    ServedProject project(std::string("recovery_damage_") + c.name);
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    write_text_file(repo / ".git" / c.file, c.content);
    const std::string new_tip = project.src->linear(1, "after-damage");
    project.publish();
    CapturedLog log;

    const auto result = f->service->fetch_latest_code();
    EXPECT_TRUE(is_success(result.first)) << name_of(result.first) << " " << result.second;
    expect_at_tip(repo, new_tip);
    const auto backups = backups_of(repo);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text_file(backups[0] / c.file), c.content);  // kept as found
    EXPECT_TRUE(log.contains("本地 Git 元数据损坏")) << "the log names the damage";
    // and the next run is an ordinary update
    EXPECT_STATUS(f->service->fetch_latest_code(), GitSyncStatus::UP_TO_DATE);
}

INSTANTIATE_TEST_SUITE_P(Cases, GitUnreadableMetadataTest,
                         ::testing::Values(DamageCase{"head_garbage", "HEAD", "garbage, no reference\n"},
                                           DamageCase{"head_empty", "HEAD", ""},
                                           DamageCase{"config_unparsable", "config", "[core\nbare = = false\n"},
                                           DamageCase{"index_corrupt", "index", "DIRC\x01\x02 not an index"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// a ".git" that points elsewhere

struct LinkedGitCase {
    const char* name;
    bool symlink;  // else a "gitdir:" file
};

class GitLinkedEntryTest : public GitRecoveryTest, public ::testing::WithParamInterface<LinkedGitCase> {};

// A submodule's layout: the working copy's ".git" names a directory under the parent's
// ".git/modules". Only that entry is set aside; the directory it named stays where it was.
TEST_P(GitLinkedEntryTest, RebuildSetsAsideTheEntryAndNothingOutsideTheWorkDirectory) {
    const LinkedGitCase& c = GetParam();
    ServedProject project(std::string("recovery_linked_") + c.name);
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    TempDir parent("kr_parent_");
    const fs::path modules = parent.path() / ".git" / "modules" / "repo";
    fs::create_directories(modules.parent_path());
    fs::rename(repo / ".git", modules);
    if (c.symlink) {
        fs::create_directory_symlink(modules, repo / ".git");
    } else {
        write_text_file(repo / ".git", "gitdir: " + modules.string() + "\n");
    }
    ASSERT_EQ(rev_of(repo, "HEAD"), project.tip());  // the git CLI follows the entry
    write_text_file(modules / "shallow", "broken\n");
    const auto outside_before = tree_of(parent.path());
    const std::string entry_before = c.symlink ? fs::read_symlink(repo / ".git").string() : read_text_file(repo / ".git");
    const std::string new_tip = project.src->linear(1, "after-damage");
    project.publish();

    const auto result = f->service->fetch_latest_code();
    EXPECT_TRUE(is_success(result.first)) << name_of(result.first) << " " << result.second;
    EXPECT_EQ(tree_of(parent.path()), outside_before) << "something outside the work directory changed";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo / ".git"))) << "a fresh git directory of its own";
    const auto backups = backups_of(repo);
    ASSERT_EQ(backups.size(), 1u);
    if (c.symlink) {
        ASSERT_TRUE(fs::is_symlink(backups[0]));
        EXPECT_EQ(fs::read_symlink(backups[0]).string(), entry_before);
    } else {
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(backups[0])));
        EXPECT_EQ(read_text_file(backups[0]), entry_before);
    }
    expect_at_tip(repo, new_tip);
}

INSTANTIATE_TEST_SUITE_P(Cases, GitLinkedEntryTest,
                         ::testing::Values(LinkedGitCase{"gitdir_file", false}, LinkedGitCase{"symlink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// backups

std::string local_stamp(std::time_t t) {
    const std::tm tm = korvane::platform::local_time(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// Two rebuilds within one second: the second must not meet the first one's backup. The
// backups of earlier rebuilds (here one for every second of the next two minutes, each
// holding a file) are in the way of whatever name the clock gives.
TEST_F(GitRecoveryTest, EveryRebuildGetsABackupOfItsOwn) {
    ServedProject project("recovery_backup_names");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::time_t now = std::time(nullptr);
    std::map<std::string, std::string> earlier;
    for (std::time_t t = now - 1; t <= now + 120; ++t) {
        const std::string name = ".git.corrupted." + local_stamp(t);
        write_text_file(repo / name / "shallow", "earlier " + name + "\n");
        earlier[name] = "earlier " + name + "\n";
    }

    for (const int round : {1, 2}) {
        write_text_file(repo / ".git" / "shallow", "broken " + std::to_string(round) + "\n");
        const auto result = f->service->fetch_latest_code();
        EXPECT_TRUE(is_success(result.first)) << "round " << round << ": " << name_of(result.first);
    }
    std::vector<std::string> damaged;
    for (const auto& backup : backups_of(repo)) {
        const std::string name = backup.filename().string();
        const std::string shallow = read_text_file(backup / "shallow");
        if (earlier.count(name)) {
            EXPECT_EQ(shallow, earlier[name]) << name << " was overwritten";
        } else {
            damaged.push_back(shallow);
        }
    }
    std::sort(damaged.begin(), damaged.end());
    EXPECT_EQ(damaged, (std::vector<std::string>{"broken 1\n", "broken 2\n"}));
    expect_at_tip(repo, project.tip());
}

// ---------------------------------------------------------------------------
// a refused first installation

class GitRefusedFirstInstallTest : public GitRecoveryTest {
protected:
    void SetUp() override {
        write_text_file(package_.path() / "module_manifest.txt", "libgit2 1.8\n");
        korvane::os_utils::override_packaged_resource_dir(package_.path());
    }
    void TearDown() override {
        korvane::os_utils::override_packaged_resource_dir(std::nullopt);
        GitRecoveryTest::TearDown();
    }
    TempDir package_;
};

TEST_F(GitRefusedFirstInstallTest, RuntimeIncompatibleFirstInstallLeavesNoGitDirectory) {
    ServedProject project("recovery_refused_first");
    project.src->commit("new runtime", {{"config/project.yml", "manifest_path: runtime/module_manifest.txt\n"},
                                        {"runtime/module_manifest.txt", "libgit2 9.9\n"}});
    project.publish();
    auto f = sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    write_text_file(repo / "notes.txt", "the user's\n");

    const auto result = f->service->fetch_latest_code();
    EXPECT_STATUS(result, GitSyncStatus::RUNTIME_INCOMPATIBLE);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / ".git"))) << "the refused installation left its .git";
    EXPECT_EQ(tree_of(repo), (std::map<std::string, std::string>{{"notes.txt", "the user's\n"}}));
}

}  // namespace
