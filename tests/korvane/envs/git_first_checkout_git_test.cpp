// The first checkout of a working copy and the update that rewrites it, against the loopback HTTPS git server with the git
// command line as judge: the files, their executable bits and links come out as `git clone`
// writes them, the index knows every file as written (git sees nothing to refresh), and
// whatever already lies in the work directory where the tree puts something is kept in the
// backup before it is replaced, never written through.

#include <gtest/gtest.h>

#include <map>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/envs/git_service.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncStatus;
using korvane::test::files_below;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::porcelain;
using korvane::test::read_text_file;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::TempDir;
using korvane::test::write_text_file;

class GitFirstCheckoutTest : public korvane::test::GitSyncTestBase {};

// Every file, link and folder below `dir` (".git" and the backup folder left out), as
// relative path -> a description of what lies there: the bytes and whether the owner may
// run it, the target of a link, or "folder".
std::map<std::string, std::string> tree_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name == ".git" || name == korvane::envs::LOCAL_BACKUP_DIR_NAME) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[rel] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[rel] = "folder";
        } else {
            const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            out[rel] = (exec ? "exec " : "file ") + read_text_file(it->path());
        }
    }
    return out;
}

// A project of several hundred files in nested folders (enough for the checkout to share
// the writes), with an executable script, an empty file, a file with CR LF and one with
// NUL bytes, and a link when asked.
void add_varied_tree(ServedProject& project, bool with_link) {
    const fs::path src = project.src->dir();
    for (int i = 0; i < 700; ++i) {
        write_text_file(src / "pkg" / ("m" + std::to_string(i % 7)) / ("d" + std::to_string(i % 3)) /
                            ("f" + std::to_string(i) + ".py"),
                        "value = " + std::to_string(i) + "\n");
    }
    write_text_file(src / "run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(src / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    write_text_file(src / "empty.txt", "");
    write_text_file(src / "crlf.txt", "one\r\ntwo\r\n");
    write_text_file(src / "bin" / "data.bin", std::string("a\0b\0c", 5));
    if (with_link) fs::create_symlink("pkg/m1", src / "link_to_m1");
    project.src->git({"add", "-A"});
    project.src->git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "varied"});
    project.publish();
}

// `git diff-files` without a refresh: the paths whose index entry does not match the file's
// status (size, times, inode, mode) as git reads it.
std::string stat_dirty(const fs::path& repo) { return git_cli(repo, {"diff-files", "--name-only"}); }

TEST_F(GitFirstCheckoutTest, FirstInstallationWritesWhatGitCloneWritesAndIndexesIt) {
    ServedProject project("first_checkout_tree");
    add_varied_tree(project, false);
    TempDir judge("kr_git_judge_");
    git_cli(judge.path(), {"-c", "http.sslVerify=false", "clone", "-q", project.url(), "clone"});

    auto f = korvane::test::sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());

    const auto ours = tree_below(repo);
    EXPECT_EQ(ours, tree_below(judge.path() / "clone"));
    EXPECT_EQ(ours.at("run.sh"), "exec #!/bin/sh\necho run\n");
    EXPECT_EQ(stat_dirty(repo), "") << "the index records every file as it was written";
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_EQ(git_cli(repo, {"ls-files", "-s", "run.sh"}).substr(0, 6), "100755");
    EXPECT_TRUE(fsck_clean(repo));
}

// The work directory of a first installation is not empty: whatever lies where the tree
// puts something is the user's, kept in the backup and then replaced by the published
// state; a link where the tree has a folder is replaced, never written through; what lies
// elsewhere stays.
TEST_F(GitFirstCheckoutTest, FirstInstallationOverFilesInTheWayKeepsThemAndNeverWritesThroughALink) {
    ServedProject project("first_checkout_in_the_way");
    add_varied_tree(project, true);
    TempDir judge("kr_git_judge_");
    git_cli(judge.path(), {"-c", "http.sslVerify=false", "clone", "-q", project.url(), "clone"});
    TempDir outside("kr_git_outside_");
    write_text_file(outside.path() / "keep.txt", "outside\n");

    auto f = korvane::test::sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    const std::map<std::string, std::string> users = {
        {"pkg/m0/d0/f0.py", "my own f0\n"},         // a file of the tree with other bytes
        {"pkg/m2/d1", "a file where a folder goes\n"},  // a file where the tree has a folder
        {"run.sh/inside.txt", "a folder where a file goes\n"},
    };
    for (const auto& [path, content] : users) write_text_file(repo / path, content);
    write_text_file(repo / "pkg/m0/d0/f21.py", "value = 21\n");  // the published bytes: nothing to keep
    write_text_file(repo / "notes/mine.txt", "not in the way\n");
    fs::create_directories(repo / "pkg");
    fs::create_directory_symlink(outside.path(), repo / "pkg" / "m3");  // a link where a folder goes

    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());

    auto expected = tree_below(judge.path() / "clone");
    expected["notes"] = "folder";
    expected["notes/mine.txt"] = "file not in the way\n";
    EXPECT_EQ(tree_below(repo), expected);
    EXPECT_EQ(expected.at("link_to_m1"), "link -> pkg/m1");
    EXPECT_EQ(git_cli(repo, {"ls-files", "-s", "link_to_m1"}).substr(0, 6), "120000");
    EXPECT_EQ(files_below(outside.path()), (std::map<std::string, std::string>{{"keep.txt", "outside\n"}}))
        << "nothing is written through the link";
    EXPECT_EQ(stat_dirty(repo), "");
    EXPECT_EQ(porcelain(repo), "?? notes/mine.txt");
    EXPECT_TRUE(fsck_clean(repo));

    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(repo / korvane::envs::LOCAL_BACKUP_DIR_NAME)) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(files_below(backups[0]), users) << "every byte the user wrote is in the backup, nothing else";
    EXPECT_EQ(fs::read_symlink(backups[0] / "pkg" / "m3"), outside.path()) << "the link is kept as it was";
}

// An update that rewrites hundreds of files, changes an executable bit, removes a file and a
// folder, turns a file into a folder and adds new folders leaves the tree of the new tip,
// indexed as written, with the user's edit kept in the backup first.
TEST_F(GitFirstCheckoutTest, UpdateThatRewritesTheTreeLeavesWhatGitCloneWrites) {
    ServedProject project("rewrite_update");
    add_varied_tree(project, false);
    auto f = installed(project);
    const fs::path repo = f->repo_path();

    const fs::path src = project.src->dir();
    for (int i = 0; i < 700; ++i) {
        write_text_file(src / "pkg" / ("m" + std::to_string(i % 7)) / ("d" + std::to_string(i % 3)) /
                            ("f" + std::to_string(i) + ".py"),
                        "value = " + std::to_string(i * 2) + "\n");
    }
    fs::permissions(src / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    fs::remove(src / "empty.txt");
    fs::remove_all(src / "pkg" / "m6");
    fs::remove(src / "crlf.txt");
    write_text_file(src / "crlf.txt" / "now_a_folder.txt", "inside\n");
    write_text_file(src / "fresh" / "deep" / "new.txt", "new\n");
    project.src->git({"add", "-A"});
    project.src->git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "rewrite"});
    project.publish();
    TempDir judge("kr_git_judge_");
    git_cli(judge.path(), {"-c", "http.sslVerify=false", "clone", "-q", project.url(), "clone"});

    write_text_file(repo / "pkg/m1/d1/f1.py", "my edit\n");
    const auto result = f->service->fetch_latest_code();
    EXPECT_SYNC_STATUS(result, GitSyncStatus::SUCCESS);
    EXPECT_EQ(rev_of(repo, "HEAD"), project.tip());
    const auto ours = tree_below(repo);
    EXPECT_EQ(ours, tree_below(judge.path() / "clone"));
    EXPECT_EQ(ours.at("run.sh"), "file #!/bin/sh\necho run\n");
    EXPECT_EQ(ours.at("pkg/m1/d1/f1.py"), "file value = 2\n");
    EXPECT_EQ(stat_dirty(repo), "") << "the index records every file as it was written";
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_TRUE(fsck_clean(repo));
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(repo / korvane::envs::LOCAL_BACKUP_DIR_NAME)) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(files_below(backups[0]), (std::map<std::string, std::string>{{"pkg/m1/d1/f1.py", "my edit\n"}}));
}

}  // namespace
