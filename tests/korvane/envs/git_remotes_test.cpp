// Candidate order, proxy prefix and proxy address of the code sources.

#include <gtest/gtest.h>

#include "fixtures/git_service_fixture.h"
#include "korvane/envs/git_internal.h"

namespace {

using korvane::test::GitServiceFixture;
using korvane::test::RepoSourceSpec;

const std::vector<RepoSourceSpec> kSources = {
    {"first", "First", "https://github.com/org/first.git", true},
    {"second", "Second", "https://mirror.example/org/second.git", false},
    {"third", "Third", "https://github.com/org/third.git", true},
};

std::vector<std::string> candidate_ids(korvane::envs::GitService& service) {
    std::vector<std::string> ids;
    for (const auto& [item, url] : service._get_repository_candidates()) ids.push_back(item->repository_id);
    return ids;
}

TEST(GitRepositoryCandidates, OrderFollowsChoiceThenLastSuccess) {
    GitServiceFixture f(kSources);
    auto& env = *f.env_config;
    EXPECT_EQ(candidate_ids(*f.service), (std::vector<std::string>{"first", "second", "third"}));

    env.set_last_repository_url("https://github.com/org/third.git");
    EXPECT_EQ(candidate_ids(*f.service), (std::vector<std::string>{"third", "first", "second"}));

    env.set_repository_url("second");  // explicit choice leads; last success is not moved forward
    EXPECT_EQ(candidate_ids(*f.service), (std::vector<std::string>{"second", "first", "third"}));

    env.set_repository_url("removed-source");
    EXPECT_EQ(candidate_ids(*f.service), (std::vector<std::string>{"third", "first", "second"}));
    EXPECT_EQ(env.repository_url(), "auto");
}

TEST(GitRepositoryCandidates, GitHubProxyPrefix) {
    GitServiceFixture f(kSources);
    auto& env = *f.env_config;
    const auto& first = f.repo_config->repositories().at(0);
    const auto& second = f.repo_config->repositories().at(1);
    env.set_proxy_type("ghproxy");
    for (const std::string base : {"https://proxy.example", "https://proxy.example/", "https://proxy.example//"}) {
        env.set_gh_proxy_url(base);
        EXPECT_EQ(f.service->_get_repository_url(first), "https://proxy.example/https://github.com/org/first.git");
    }
    EXPECT_EQ(f.service->_get_repository_url(second), second.url);            // use_proxy false
    EXPECT_EQ(f.service->_get_repository_url(first, false), first.url);        // plain URL asked for
    EXPECT_EQ(f.service->_get_git_repository(), "https://proxy.example/https://github.com/org/first.git");
    env.set_gh_proxy_url("///");
    EXPECT_EQ(f.service->_get_repository_url(first), first.url);  // nothing left to prefix with
    env.set_proxy_type("personal");
    env.set_gh_proxy_url("https://proxy.example");
    EXPECT_EQ(f.service->_get_repository_url(first), first.url);
}

struct ProxyCase {
    const char* type;
    const char* personal;
    std::optional<std::string> expected;
};

TEST(GitProxyAddress, PersonalProxyRules) {
    const std::vector<ProxyCase> cases = {
        {"personal", "127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"personal", "  http://127.0.0.1:7890  ", "http://127.0.0.1:7890"},
        {"personal", "https://proxy.example:8443", "https://proxy.example:8443"},
        {"personal", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
        {"personal", "   ", std::nullopt},
        {"ghproxy", "127.0.0.1:7890", std::nullopt},
        {"None", "127.0.0.1:7890", std::nullopt},
    };
    GitServiceFixture f(kSources);
    for (const auto& c : cases) {
        f.env_config->set_proxy_type(c.type);
        f.env_config->set_personal_proxy(c.personal);
        EXPECT_EQ(f.service->_get_proxy_address(), c.expected) << c.type << " / '" << c.personal << "'";
    }
}

TEST(GitServiceSetup, RepoDirAndMissingRepository) {
    GitServiceFixture f(kSources);
    EXPECT_EQ(f.repo_path(), f.work_dir() / "repo");
    EXPECT_FALSE(f.service->check_repo_exists());
    try {
        f.service->_open_repo();
        FAIL() << "no repository expected";
    } catch (const korvane::envs::GitError& ex) {
        EXPECT_EQ(std::string(ex.what()), "目录 " + f.service->repo_dir + " 不是有效的 Git 仓库");
    }
    GitServiceFixture in_work_dir(kSources, "main", std::nullopt);
    EXPECT_EQ(in_work_dir.repo_path(), in_work_dir.work_dir());
}

}  // namespace


namespace {

TEST(GitProxyAddress, CredentialsAreSplitFromTheUrl) {
    using korvane::envs::detail::split_proxy_credentials;
    struct Case {
        std::string proxy;
        std::string url;
        std::optional<std::string> user;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:7890", "http://127.0.0.1:7890", std::nullopt, ""},
        {"http://bob:s3cret@proxy:8080", "http://proxy:8080", "bob", "s3cret"},
        {"http://bob:p%40ss%3Aw@proxy:8080/", "http://proxy:8080/", "bob", "p@ss:w"},
        {"http://bob:p@ss@proxy:8080", "http://proxy:8080", "bob", "p@ss"},  // the last '@' ends them
        {"socks5://token@proxy:1080", "socks5://proxy:1080", "token", ""},
        {"http://proxy:8080/a@b", "http://proxy:8080/a@b", std::nullopt, ""},  // '@' after the host
    };
    for (const auto& c : cases) {
        const auto address = split_proxy_credentials(c.proxy);
        EXPECT_EQ(address.url, c.url) << c.proxy;
        EXPECT_EQ(address.user, c.user) << c.proxy;
        EXPECT_EQ(address.password, c.password) << c.proxy;
    }
}

}  // namespace
