// History and version queries: branch, head id, freshness, pages of commits, the newest
// release tags over the candidate sources, rollback; and the neutral answers on bad input.

#include <gtest/gtest.h>

#include "fixtures/captured_log.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "korvane/envs/env_config.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitLog;
using korvane::envs::GitSyncStatus;
using korvane::test::CapturedLog;
using korvane::test::dead_source_url;
using korvane::test::read_text_file;
using korvane::test::fsck_clean;
using korvane::test::git_cli;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::porcelain;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::sync_fixture;
using korvane::test::write_text_file;

// Checks the service's read-only queries and its rollback by comparing their answers with what the
// git CLI reports on the same working copy, or with fixed expected values. A test gets its working
// copy either from FullHistory, which clones with the CLI, or by letting the service sync from a
// served project through fetch_latest_code. Several tests list a dead source ahead of a live one,
// so an answer proves the fallback, and the origin URL is checked afterwards. Where the CLI or a
// direct write changes HEAD after a sync, the repository is reopened before the next query.
class GitQueryTest : public ::testing::Test {
protected:
    // Runs after the test body, when the body's local fixtures and served projects are already
    // destroyed. A false result from the wait fails the test that left the workers behind.
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }
};

// A working copy with full history: 25 commits on main, cloned with the git CLI.
struct FullHistory {
    // Declared first, so it is built before the service fixture that takes its URL and destroyed
    // after it.
    ServedProject project{"query_history"};
    std::unique_ptr<GitServiceFixture> f;
    fs::path repo;

    // The extra commits must exist before the clone, which copies the source directory directly
    // and needs no sync by the service. The fixture comes before the clone because it supplies the
    // target path.
    FullHistory() {
        project.src->linear(22, "history");  // 3 + 22 = 25 commits
        f = sync_fixture(project.url());
        repo = f->repo_path();
        git_cli(f->work_dir(), {"clone", "-q", project.src->dir().string(), repo.string()});
    }
};

TEST_F(GitQueryTest, PagesOfTwentyFiveCommits) {
    FullHistory h;
    auto& service = *h.f->service;
    const std::string ids = git_cli(h.repo, {"rev-list", "--topo-order", "HEAD"});
    std::vector<std::string> expected;
    // Cuts each full id to its first seven characters. The last line has no newline after it, so
    // the loop ends at the break once that id is stored.
    for (std::size_t start = 0; start < ids.size();) {
        const auto end = ids.find('\n', start);
        expected.push_back(ids.substr(start, 7));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(expected.size(), 25u);
    EXPECT_EQ(service.fetch_total_commit(), 25);

    const auto ids_of = [](const std::vector<GitLog>& page) {
        std::vector<std::string> out;
        for (const auto& log : page) out.push_back(log.commit_id);
        return out;
    };
    // Page numbers start at zero. With 25 commits in pages of ten, page 2 skips 20 and holds the
    // last five, while page 3 would start at 30 and is empty. A page size of zero also gives an
    // empty page.
    EXPECT_EQ(ids_of(service.fetch_page_commit(0, 10)),
              std::vector<std::string>(expected.begin(), expected.begin() + 10));
    EXPECT_EQ(ids_of(service.fetch_page_commit(2, 10)),
              std::vector<std::string>(expected.begin() + 20, expected.end()));
    EXPECT_TRUE(service.fetch_page_commit(3, 10).empty());
    EXPECT_TRUE(service.fetch_page_commit(0, 0).empty());

    const GitLog head = service.fetch_page_commit(0, 1).at(0);
    EXPECT_EQ(head.author, git_cli(h.repo, {"log", "-1", "--format=%an"}));
    EXPECT_EQ(head.commit_message, git_cli(h.repo, {"log", "-1", "--format=%s"}));
    // %cd is the committer date, not the author date, and format-local converts it to the local
    // time zone, so commit_time has to follow both choices.
    EXPECT_EQ(head.commit_time,
              git_cli(h.repo, {"log", "-1", "--date=format-local:%Y-%m-%d %H:%M:%S", "--format=%cd"}));
    // The version is the seven-character id used in the log pages, whereas the short head id below
    // has eight characters.
    EXPECT_EQ(service.get_current_version(), expected.front());
    EXPECT_EQ(service.get_head_commit_id(), rev_of(h.repo, "HEAD"));
    EXPECT_EQ(service.get_head_commit_id(true), rev_of(h.repo, "HEAD").substr(0, 8));
    EXPECT_EQ(service.get_current_branch(), std::optional<std::string>("main"));
}

// Git joins the two -m values as paragraphs with a blank line between them. The expected author is
// read back from git because GIT_AUTHOR_NAME, when set, takes precedence over user.name.
TEST_F(GitQueryTest, MultiLineMessageGivesItsFirstLine) {
    FullHistory h;
    git_cli(h.repo, {"-c", "user.name=Multi", "-c", "user.email=m@example.invalid", "commit", "-q", "--allow-empty",
                     "-m", "first line", "-m", "second paragraph"});
    const auto page = h.f->service->fetch_page_commit(0, 1);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].commit_message, "first line");
    EXPECT_EQ(page[0].author, git_cli(h.repo, {"log", "-1", "--format=%an"}));
}

TEST_F(GitQueryTest, RollbackToACommitAndRefusalOfABadRevision) {
    FullHistory h;
    auto& service = *h.f->service;
    const std::string head = rev_of(h.repo, "HEAD");

    CapturedLog log;
    // Among these, HEAD~999 is well formed but reaches past the 25 commits. Each refusal carries
    // the same parse message, and HEAD must not have moved after the whole loop.
    for (const std::string bad : {"no-such-revision", "HEAD~999", "::", ""}) {
        const auto [ok, message] = service.reset_to_commit(bad);
        EXPECT_FALSE(ok) << bad;
        EXPECT_EQ(message, "解析提交ID失败") << bad;
    }
    EXPECT_TRUE(log.level_containing("解析提交ID失败: no-such-revision").has_value());
    EXPECT_EQ(rev_of(h.repo, "HEAD"), head);

    // Resolved before the reset, because HEAD~3 names a different commit once HEAD has moved.
    const std::string target = rev_of(h.repo, "HEAD~3");
    const auto [ok, message] = service.reset_to_commit("HEAD~3");
    EXPECT_TRUE(ok) << message;
    EXPECT_EQ(rev_of(h.repo, "HEAD"), target);
    // The branch itself must move, not just a detached HEAD; the empty status then shows that
    // index and files followed.
    EXPECT_EQ(rev_of(h.repo, "refs/heads/main"), target);
    EXPECT_EQ(porcelain(h.repo), "");

    // a revision that names a tree is parsed but cannot be reset to
    const auto tree = service.reset_to_commit("HEAD^{tree}");
    // The message differs from the parse failure above, which tells a revision that resolves but
    // is no commit from one that does not resolve.
    EXPECT_EQ(tree, (std::pair<bool, std::string>{false, "回滚失败"}));
    EXPECT_EQ(rev_of(h.repo, "HEAD"), target);
    EXPECT_TRUE(fsck_clean(h.repo));
}

TEST_F(GitQueryTest, FreshnessFetchesAndRestoresTheRemote) {
    ServedProject project("query_fresh");
    const std::string dead = dead_source_url("query_fresh");
    auto f = sync_fixture({{"dead", "Dead", dead, false}, {"live", "Live", project.url(), false}});
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
    const fs::path repo = f->repo_path();

    EXPECT_EQ(f->service->is_current_branch_latest(), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), dead);

    // An empty commit leaves the files identical, so only the commit id differs from the remote.
    // Being ahead therefore counts as not latest, and the query must leave that local commit in
    // place.
    git_cli(repo, {"-c", "user.name=L", "-c", "user.email=l@example.invalid", "commit", "-q", "--allow-empty", "-m",
                   "local"});
    const std::string local = rev_of(repo, "HEAD");
    EXPECT_EQ(f->service->is_current_branch_latest(), (std::pair<bool, std::string>{false, "与远程分支不一致"}));
    EXPECT_EQ(rev_of(repo, "HEAD"), local);
    EXPECT_EQ(porcelain(repo), "");
    EXPECT_EQ(git_cli(repo, {"remote", "get-url", "origin"}), dead);
}

// The name becomes part of the project name and the suffix of the generated test name, so it must
// be unique and use only letters, digits and underscores.
struct TagCase {
    const char* name;
    std::vector<std::string> tags;  // created in this order on successive commits
    // This and beta hold the tag exactly as created, including a leading v, or stay blank when no
    // such tag should be reported.
    std::string stable;
    std::string beta;
};

class GitTagQueryTest : public GitQueryTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(GitTagQueryTest, NewestStableAndBetaTags) {
    const TagCase& c = GetParam();
    ServedProject project(std::string("query_tags_") + c.name);
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
        project.src->linear(1, "tagged");
        // Alternates the tag kinds so that both are listed: even positions are lightweight, odd
        // ones annotated. In beta_above_stable, v2.0.0 is lightweight and 2.1.0-beta.1 is
        // annotated.
        if (i % 2) {
            project.src->tag_annotated(c.tags[i], "release " + c.tags[i]);
        } else {
            project.src->tag_lightweight(c.tags[i]);
        }
    }
    project.publish();
    // the first source is dead; the listing comes from the second
    const std::string dead = dead_source_url("tags");
    auto f = sync_fixture({{"dead", "Dead", dead, false}, {"live", "Live", project.url(), false}});
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
    f->env_config->set_repository_url("dead");  // an explicit choice of the dead source

    // Starts after the first sync, so the messages checked below come from the tag query alone.
    CapturedLog log;
    EXPECT_EQ(f->service->get_latest_tag(), (std::pair<std::string, std::string>{c.stable, c.beta}));
    EXPECT_TRUE(log.level_containing("代码源 Dead 获取标签失败，尝试下一个代码源").has_value());
    EXPECT_TRUE(log.level_containing("标签查询使用代码源: Live").has_value());
    EXPECT_EQ(git_cli(f->repo_path(), {"remote", "get-url", "origin"}), dead);
}

// Ranking goes by version, not creation order: 2.0.0-beta.2 is tagged last but ranks below 2.0.0,
// so no beta is reported. 2.1.0-beta.1 ranks above v2.0.1, so both appear. Names that are not
// versions, such as nightly, are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, GitTagQueryTest,
    ::testing::Values(TagCase{"beta_above_stable", {"v2.0.0", "2.1.0-beta.1", "v2.0.1", "nightly"}, "v2.0.1",
                              "2.1.0-beta.1"},
                      TagCase{"newest_is_final", {"2.0.0-beta.1", "2.0.0", "2.0.0-beta.2"}, "2.0.0", ""},
                      TagCase{"no_version_tags", {"nightly", "release-candidate"}, "", ""},
                      TagCase{"dev_release_is_beta", {"v1.0.0", "v1.1.0.dev2"}, "v1.0.0", "v1.1.0.dev2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GitQueryTest, TagListingWithEverySourceDeadIsEmpty) {
    auto f = sync_fixture({{"one", "One", dead_source_url("x"), false}});
    // Gives the service an empty repository, unlike the later test that expects the same blank
    // pair with no repository at all.
    git_cli(f->work_dir(), {"init", "-q", "repo"});
    CapturedLog log;
    EXPECT_EQ(f->service->get_latest_tag(), (std::pair<std::string, std::string>{}));
    EXPECT_TRUE(log.level_containing("获取最新标签失败").has_value());
}

// ---------------------------------------------------------------------------
// bad input: neutral answers, no exception

TEST_F(GitQueryTest, NoRepositoryGivesNeutralAnswers) {
    auto f = sync_fixture(dead_source_url("none"));
    auto& s = *f->service;
    EXPECT_EQ(s.get_current_branch(), std::nullopt);
    EXPECT_EQ(s.get_head_commit_id(), std::nullopt);
    EXPECT_EQ(s.get_current_version(), std::nullopt);
    EXPECT_EQ(s.fetch_total_commit(), 0);
    EXPECT_TRUE(s.fetch_page_commit(0, 10).empty());
    EXPECT_EQ(s.get_latest_tag(), (std::pair<std::string, std::string>{}));
    EXPECT_FALSE(s.reset_to_commit("HEAD").first);
    EXPECT_FALSE(s.is_current_branch_latest().first);
    // A missing repository counts as a pending first checkout, and so does one without commits in
    // the next test.
    EXPECT_TRUE(s.is_initial_checkout_pending());
}

TEST_F(GitQueryTest, EmptyDetachedAndUnreadableHead) {
    ServedProject project("query_heads");
    auto f = sync_fixture(project.url());
    const fs::path repo = f->repo_path();
    git_cli(f->work_dir(), {"init", "-q", "repo"});
    auto& s = *f->service;

    // no commits yet
    EXPECT_EQ(s.get_current_branch(), std::nullopt);
    EXPECT_EQ(s.get_head_commit_id(), std::nullopt);
    EXPECT_EQ(s.fetch_total_commit(), 0);
    EXPECT_TRUE(s.is_initial_checkout_pending());

    ASSERT_EQ(s.fetch_latest_code().first, GitSyncStatus::SUCCESS);
    git_cli(repo, {"checkout", "-q", "--detach", "HEAD"});
    s._open_repo(true);
    // A detached head answers with the literal HEAD, while a branch without commits gives no
    // value.
    EXPECT_EQ(s.get_current_branch(), std::optional<std::string>("HEAD"));
    EXPECT_EQ(s.get_head_commit_id(), rev_of(repo, "HEAD"));
    // a detached working copy is put back on the configured branch by the next update
    EXPECT_EQ(s.fetch_latest_code().first, GitSyncStatus::SUCCESS);
    EXPECT_EQ(korvane::test::head_ref(repo), "refs/heads/main");

    // HEAD that libgit2 cannot read
    write_text_file(repo / ".git" / "HEAD", "garbage\n");
    s._open_repo(true);
    EXPECT_EQ(s.get_current_branch(), std::nullopt);
    EXPECT_EQ(s.get_head_commit_id(), std::nullopt);
    EXPECT_EQ(s.get_current_version(), std::nullopt);
    EXPECT_EQ(s.fetch_total_commit(), 0);
    EXPECT_EQ(s.reset_to_commit("HEAD").first, false);
    // and the sync takes it for damage: the git directory is set aside as found, then rebuilt
    const auto result = s.fetch_latest_code();
    // Either status is accepted; what counts is the state left behind, checked next.
    EXPECT_TRUE(result.first == GitSyncStatus::SUCCESS || result.first == GitSyncStatus::UP_TO_DATE);
    EXPECT_EQ(korvane::test::head_ref(repo), "refs/heads/main");
    std::vector<std::string> kept_heads;
    for (const auto& e : fs::directory_iterator(repo)) {
        if (e.path().filename().string().rfind(".git.corrupted.", 0) == 0) {
            kept_heads.push_back(read_text_file(e.path() / "HEAD"));
        }
    }
    // Comparing the whole list proves that exactly one directory was set aside and that its HEAD
    // still holds the damaged bytes.
    EXPECT_EQ(kept_heads, std::vector<std::string>{"garbage\n"});
}

}  // namespace
