// The working copy stays sound across fetches against the loopback HTTPS git server:
// shallow boundaries are never lost, crashes and concurrent installers leave nothing
// broken, stale leftovers are cleaned up, and awkward paths work.

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitService;
using korvane::envs::ShallowSnapshot;
using korvane::test::expect_history_sound;
using korvane::test::git_cli;
using korvane::test::GitHttpsServer;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::ref_of;
using korvane::test::TempDir;

std::vector<std::string> shallow_ids(const fs::path& repo) {
    return GitService::_parse_shallow_snapshot(GitService::_read_shallow_snapshot(repo / ".git" / "shallow"));
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A served project whose source repository the test keeps changing.
struct Served {
    TempDir dir;
    std::string name;
    GitRepoBuilder src;
    explicit Served(std::string project_name) : name(std::move(project_name)), src(dir.path() / "src") {}
    void publish() { GitHttpsServer::shared().publish(name, src.dir()); }
    std::string url() const { return GitHttpsServer::shared().url(name); }
};

class GitWorkingCopyTest : public ::testing::Test {
protected:
    void SetUp() override { GitHttpsServer::shared(); }
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }

    std::unique_ptr<GitServiceFixture> make_service(const std::string& url,
                                                    const std::string& repo_dir = "repo") {
        auto f = std::make_unique<GitServiceFixture>(
            std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", url, false}}, "main", repo_dir);
        git_cli(f->work_dir(), {"init", "-q", repo_dir});
        return f;
    }
    // One fetch, then the git command line checks the working copy.
    static void fetch(GitServiceFixture& f, const std::string& url,
                      const std::optional<std::string>& tag = std::nullopt) {
        f.service->_fetch_remote_once(url, nullptr, 0, 1, tag);
        expect_history_sound(f.repo_path());
    }
};

// ---------------------------------------------------------------------------
// shallow boundaries

TEST_F(GitWorkingCopyTest, TagOnAnOlderCommitKeepsTheBranchBoundary) {
    Served p("tag_after_branch");
    p.src.linear(1);
    const std::string old = p.src.linear(1);
    p.src.tag_annotated("v0.1", "old release");
    const std::string tip = p.src.linear(3);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    git_cli(repo, {"update-ref", "refs/heads/main", tip});

    fetch(*f, p.url(), std::string("v0.1"));
    const auto ids = shallow_ids(repo);
    EXPECT_TRUE(contains(ids, tip)) << "the branch boundary was lost";
    EXPECT_TRUE(contains(ids, old));
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), old);

    // the next incremental fetch of the branch finds no gap
    const std::string newer = p.src.linear(2);
    p.publish();
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), newer);
}

TEST_F(GitWorkingCopyTest, RepeatedFirstFetchKeepsEveryBoundary) {
    Served p("fetch_twice");
    const std::string first_tip = p.src.linear(3);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    // the tracking reference's log still names the first tip
    const std::string second_tip = p.src.linear(3);
    p.publish();
    fetch(*f, p.url());  // no local branch yet: depth 1 again
    const auto ids = shallow_ids(repo);
    EXPECT_TRUE(contains(ids, first_tip));
    EXPECT_TRUE(contains(ids, second_tip));

    git_cli(repo, {"update-ref", "refs/heads/main", second_tip});
    const std::string third_tip = p.src.linear(1);
    p.publish();
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), third_tip);
}

TEST_F(GitWorkingCopyTest, DepthOneFallbackKeepsInheritedBoundaries) {
    Served p("fallback");
    const std::string main_tip = p.src.linear(3);
    p.src.checkout("dev", true);
    const std::string dev_tip = p.src.linear(3, "dev");
    p.src.checkout("main");
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    ASSERT_EQ(shallow_ids(repo), std::vector<std::string>{main_tip});

    // the server loses its primary branch: the increment against it fails and the worker
    // falls back to a depth-1 fetch of dev alone
    p.src.checkout("dev");
    p.src.git({"branch", "-D", "main"});
    git_cli(GitHttpsServer::shared().bare_repo(p.name), {"symbolic-ref", "HEAD", "refs/heads/dev"});
    p.publish();
    f->env_config->set_git_branch("dev");
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/dev"), dev_tip);
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), main_tip);
    const auto ids = shallow_ids(repo);
    EXPECT_TRUE(contains(ids, main_tip)) << "the primary branch's boundary was lost";
    EXPECT_TRUE(contains(ids, dev_tip));
}

}  // namespace
