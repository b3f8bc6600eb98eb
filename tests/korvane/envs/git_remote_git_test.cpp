// The working copy's named remote: creation, URL changes, restoring the primary URL.

#include <gtest/gtest.h>

#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"

namespace {

using korvane::test::git_cli;
using korvane::test::git_cli_result;
using korvane::test::GitServiceFixture;

const std::vector<korvane::test::RepoSourceSpec> kSources = {
    {"primary", "Primary", "https://github.com/org/project.git", true},
    {"mirror", "Mirror", "https://mirror.example/org/project.git", false},
};

std::string remote_url(const std::filesystem::path& repo, const std::string& name) {
    const auto r = git_cli_result(repo, {"remote", "get-url", name});
    std::string out = r.exit_code == 0 ? r.output : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(GitRemote, FollowsTheSourceChoiceAndIsRestoredToThePlainPrimaryUrl) {
    GitServiceFixture f(kSources);
    auto& env = *f.env_config;
    auto& service = *f.service;

    service.update_remote();  // no repository yet: nothing happens
    EXPECT_FALSE(service.check_repo_exists());

    git_cli(f.work_dir(), {"init", "-q", "repo"});
    env.set_proxy_type("ghproxy");
    env.set_gh_proxy_url("https://proxy.example/");
    service.update_remote();
    EXPECT_EQ(remote_url(f.repo_path(), "origin"), "https://proxy.example/https://github.com/org/project.git");

    env.set_repository_url("mirror");
    service.update_remote();
    EXPECT_EQ(remote_url(f.repo_path(), "origin"), "https://mirror.example/org/project.git");

    EXPECT_TRUE(service._restore_origin());
    EXPECT_EQ(remote_url(f.repo_path(), "origin"), "https://github.com/org/project.git");

    env.set_git_remote("upstream");
    auto remote = service._ensure_remote(std::string("https://mirror.example/org/project.git"));
    ASSERT_TRUE(remote);
    EXPECT_STREQ(git_remote_name(remote.get()), "upstream");
    EXPECT_EQ(remote_url(f.repo_path(), "upstream"), "https://mirror.example/org/project.git");
    EXPECT_EQ(remote_url(f.repo_path(), "origin"), "https://github.com/org/project.git");

    EXPECT_THROW(service._ensure_remote(std::string()), std::runtime_error);
}

TEST(GitRemote, DiscoveryOpensTheWorkingCopyAtItsOwnFolderOnly) {
    // A folder inside a repository is not that repository: an install directory inside
    // someone else's working copy must never act on it.
    {
        GitServiceFixture f(kSources, "main", std::string("repo/sub/dir"));
        git_cli(f.work_dir(), {"init", "-q", "repo"});
        std::filesystem::create_directories(f.work_dir() / "repo" / "sub" / "dir");
        EXPECT_FALSE(f.service->check_repo_exists());
        EXPECT_THROW(f.service->_open_repo(), korvane::envs::GitError);
    }
    GitServiceFixture f(kSources, "main", std::string("repo"));
    git_cli(f.work_dir(), {"init", "-q", "repo"});
    EXPECT_TRUE(f.service->check_repo_exists());
    git_repository* first = f.service->_open_repo();
    EXPECT_EQ(f.service->_open_repo(), first);  // cached
    EXPECT_NE(f.service->_open_repo(true), nullptr);
    EXPECT_EQ(korvane::envs::GitService::_get_git_dir(f.service->_open_repo()),
              std::filesystem::canonical(f.work_dir() / "repo" / ".git"));
}

}  // namespace
