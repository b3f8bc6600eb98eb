// Recognising damage and rebuilding the working copy's repository, against the loopback
// HTTPS git server with the git CLI as judge: metadata libgit2 cannot read (HEAD, the
// configuration, the index) is damage that the rebuild repairs; a ".git" that is a link or a
// "gitdir:" file is set aside itself, and what it points to outside the work directory stays
// untouched; objects found missing while a fetch result is imported are damage too, not a
// failure of the source; every rebuild gets a backup of its own; a first installation
// refused for its runtime leaves the folder as it was found.

#include <gtest/gtest.h>

#include <map>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/utils/log_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncResult;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::corrupted_backups;
using korvane::test::files_below;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::head_ref;
using korvane::test::porcelain;
using korvane::test::read_text_file;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::status_name;
using korvane::test::sync_fixture;
using korvane::test::TempDir;
using korvane::test::write_text_file;

bool is_success(GitSyncStatus s) { return s == GitSyncStatus::SUCCESS || s == GitSyncStatus::UP_TO_DATE; }

// The working copy is at the published tip and sound by the git CLI's judgement.
void expect_at_tip(const fs::path& repo, const std::string& tip) {
    EXPECT_EQ(rev_of(repo, "HEAD"), tip);
    EXPECT_EQ(head_ref(repo), "refs/heads/main");
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
}

class GitRecoveryTest : public korvane::test::GitSyncTestBase {};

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
    EXPECT_TRUE(is_success(result.first)) << status_name(result.first) << " " << result.second;
    expect_at_tip(repo, new_tip);
    const auto backups = corrupted_backups(repo);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_text_file(backups[0] / c.file), c.content);  // kept as found
    EXPECT_TRUE(log.contains("本地 Git 元数据损坏")) << "the log names the damage";
    // and the next run is an ordinary update
    EXPECT_SYNC_STATUS(f->service->fetch_latest_code(), GitSyncStatus::UP_TO_DATE);
}

INSTANTIATE_TEST_SUITE_P(Cases, GitUnreadableMetadataTest,
                         ::testing::Values(DamageCase{"head_garbage", "HEAD", "garbage, no reference\n"},
                                           DamageCase{"head_empty", "HEAD", ""},
                                           DamageCase{"config_unparsable", "config", "[core\nbare = = false\n"},
                                           DamageCase{"index_corrupt", "index", "DIRC\x01\x02 not an index"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// objects missing during the import

// While it lives, the objects of the first temporary repository whose import begins are
// deleted (every pack and loose object), as a disk or a cleaner might lose them between the
// transfer and the import.
class FirstImportLosesItsObjects {
public:
    FirstImportLosesItsObjects()
        : logger_(korvane::log_utils::get_logger()),
          receiver_(korvane::log_utils::attach_receiver(logger_, [this](korvane::log_utils::LogLevel,
                                                                        const std::string& message) {
              static const std::string prefix = "开始导入临时 Git 仓库: ";
              if (message.rfind(prefix, 0) != 0 || imports_++ > 0) return;
              const fs::path objects = fs::path(message.substr(prefix.size())) / "objects";
              std::error_code ec;
              for (const auto& e : fs::directory_iterator(objects, ec)) {
                  const std::string name = e.path().filename().string();
                  if (name == "pack" || name.size() == 2) removed_ += fs::remove_all(e.path(), ec);
              }
          })) {}
    ~FirstImportLosesItsObjects() { korvane::log_utils::detach_receiver(logger_, receiver_); }
    int imports() const { return imports_; }
    std::uintmax_t removed() const { return removed_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    int imports_ = 0;
    std::uintmax_t removed_ = 0;
    korvane::log_utils::ReceiverHandle receiver_;
};

// Objects found missing while the import copies them are damage no other source can mend:
// the sync rebuilds the repository and ends at the tip, rather than trying the sources in
// turn and telling the user that the network is down.
TEST_F(GitRecoveryTest, ObjectsMissingDuringTheImportAreRebuiltNotBlamedOnTheSources) {
    ServedProject project("recovery_lost_objects");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const std::string new_tip = project.src->linear(2, "after-loss");
    project.publish();
    CapturedLog log;

    GitSyncResult result{GitSyncStatus::FAILED, ""};
    int imports = 0;
    {
        FirstImportLosesItsObjects loss;
        result = f->service->fetch_latest_code();
        imports = loss.imports();
        EXPECT_GT(loss.removed(), 0u) << "nothing was lost: the fixture did not act";
    }
    // the update goes on after the rebuild, whose clone is already at the tip
    EXPECT_TRUE(is_success(result.first)) << status_name(result.first) << ": " << result.second;
    EXPECT_TRUE(log.contains("导入远程对象时发现本地 Git 对象缺失")) << "the loss was not recognised as such";
    EXPECT_EQ(imports, 2) << "the rebuild fetches and imports once more";
    EXPECT_EQ(corrupted_backups(repo).size(), 1u);
    expect_at_tip(repo, new_tip);
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), project.url());
}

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
    const auto outside_before = files_below(parent.path());
    const std::string entry_before = c.symlink ? fs::read_symlink(repo / ".git").string() : read_text_file(repo / ".git");
    const std::string new_tip = project.src->linear(1, "after-damage");
    project.publish();

    const auto result = f->service->fetch_latest_code();
    EXPECT_TRUE(is_success(result.first)) << status_name(result.first) << " " << result.second;
    EXPECT_EQ(files_below(parent.path()), outside_before) << "something outside the work directory changed";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo / ".git"))) << "a fresh git directory of its own";
    const auto backups = corrupted_backups(repo);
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

// Two rebuilds within one second: the second must not meet the first one's backup. The
// backups of earlier rebuilds (here one for every second of the next two minutes, each
// holding a file) are in the way of whatever name the clock gives.
TEST_F(GitRecoveryTest, EveryRebuildGetsABackupOfItsOwn) {
    ServedProject project("recovery_backup_names");
    auto f = installed(project);
    const fs::path repo = f->repo_path();
    const korvane::test::OccupiedBackupNames occupied(
        [&](const std::string& stamp) { return repo / (".git.corrupted." + stamp); }, "shallow");

    for (const int round : {1, 2}) {
        write_text_file(repo / ".git" / "shallow", "broken " + std::to_string(round) + "\n");
        const auto result = f->service->fetch_latest_code();
        EXPECT_TRUE(is_success(result.first)) << "round " << round << ": " << status_name(result.first);
    }
    EXPECT_EQ(occupied.new_contents(corrupted_backups(repo)), (std::vector<std::string>{"broken 1\n", "broken 2\n"}));
    expect_at_tip(repo, project.tip());
}

// ---------------------------------------------------------------------------
// a refused first installation

class GitRefusedFirstInstallTest : public GitRecoveryTest {
protected:
    korvane::test::PackagedManifest manifest_{"libgit2 1.8\n"};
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
    EXPECT_SYNC_STATUS(result, GitSyncStatus::RUNTIME_INCOMPATIBLE);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / ".git"))) << "the refused installation left its .git";
    EXPECT_EQ(files_below(repo), (std::map<std::string, std::string>{{"notes.txt", "the user's\n"}}));
}

}  // namespace
