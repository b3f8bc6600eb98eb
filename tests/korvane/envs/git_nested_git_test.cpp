// An install directory that lies inside another git working copy (a checkout, a folder of
// documents kept in git) gets a working copy of its own; the enclosing repository is never
// opened, fetched into, checked out or rebuilt.

#include <gtest/gtest.h>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitSyncStatus;
using korvane::test::git_cli;
using korvane::test::GitRepoBuilder;
using korvane::test::ServedProject;

TEST(GitNestedWorkingCopy, AnEnclosingRepositoryIsLeftAlone) {
    ServedProject project("nested_install");
    auto f = korvane::test::sync_fixture(project.url());
    // The folder around the install directory is someone else's working copy.
    GitRepoBuilder outer(f->work_dir());
    const std::string outer_head = outer.commit("outer work", {{"notes.txt", "mine\n"}});
    const fs::path repo = f->repo_path();
    fs::create_directories(repo);
    korvane::test::write_text_file(repo / "install_manifest.json", "{}\n");

    EXPECT_FALSE(f->service->check_repo_exists());
    EXPECT_TRUE(f->service->is_initial_checkout_pending());
    const auto result = f->service->fetch_latest_code();
    EXPECT_EQ(result.first, GitSyncStatus::SUCCESS) << result.second;

    // The install directory got its own working copy at the project's tip ...
    EXPECT_TRUE(fs::is_directory(repo / ".git"));
    EXPECT_EQ(korvane::test::rev_of(repo, "HEAD"), project.tip());
    // ... and the enclosing one is as it was: same HEAD, no remote, its file untouched.
    EXPECT_EQ(outer.rev_parse("HEAD"), outer_head);
    EXPECT_EQ(git_cli(f->work_dir(), {"remote"}), "");
    EXPECT_EQ(git_cli(f->work_dir(), {"status", "--porcelain", "--", "notes.txt"}), "");
    EXPECT_EQ(korvane::test::read_text_file(f->work_dir() / "notes.txt"), "mine\n");
    EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60));
}

}  // namespace
