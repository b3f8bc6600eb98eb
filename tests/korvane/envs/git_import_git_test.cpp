// Import of a temporary repository with rollback, shallow synchronisation, history validation
// and the primary-branch repair, on real repositories built with the git CLI.

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitService;
using korvane::envs::LocalGitMetadataError;
using korvane::envs::ShallowSnapshot;
using korvane::test::git_cli;
using korvane::test::git_cli_result;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::TempDir;

const std::vector<korvane::test::RepoSourceSpec> kSources = {
    {"primary", "Primary", "https://example.invalid/org/project.git", false}};

std::string refs_of(const fs::path& repo) {
    return git_cli(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
}

void expect_fsck_clean(const fs::path& repo) {
    const auto r = git_cli_result(repo, {"fsck", "--no-progress", "--no-dangling"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

git_oid oid(const std::string& hex) {
    git_oid id;
    git_oid_fromstr(&id, hex.c_str());
    return id;
}

// Removes a loose object from a repository's object store.
void remove_object(const fs::path& git_dir, const std::string& hex) {
    const fs::path p = git_dir / "objects" / hex.substr(0, 2) / hex.substr(2);
    ASSERT_TRUE(fs::remove(p)) << p;
}

// ---------------------------------------------------------------------------
// import

class GitImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_unique<GitRepoBuilder>(scratch.path() / "source");
        old_tip = source->linear(2);
        f = std::make_unique<GitServiceFixture>(kSources, "main", (scratch.path() / "real").string());
        git_cli(scratch.path(), {"clone", "-q", "--no-checkout", source->dir().string(), "real"});
        real = scratch.path() / "real";
        git_cli(real, {"update-ref", "refs/remotes/origin/main", old_tip});
        new_tip = source->linear(2);
        source->checkout("dev", true);
        dev_tip = source->linear(1, "dev");
        source->checkout("main");
        // the temporary repository as a fetch leaves it: a bare copy of the source
        git_cli(scratch.path(), {"clone", "-q", "--bare", source->dir().string(), "temp"});
        temp = scratch.path() / "temp";
    }

    TempDir scratch;
    std::unique_ptr<GitRepoBuilder> source;
    std::unique_ptr<GitServiceFixture> f;
    fs::path real, temp;
    std::string old_tip, new_tip, dev_tip;
};

TEST_F(GitImportTest, ImportsBranchAndPrimaryBranch) {
    f->env_config->set_git_branch("dev");
    std::vector<std::string> messages;
    f->service->_import_fetch_result(temp, [&](double, const std::string& m) { messages.push_back(m); }, 0, 1,
                                     std::nullopt, true);
    EXPECT_EQ(git_cli(real, {"rev-parse", "refs/remotes/origin/dev"}), dev_tip);
    EXPECT_EQ(git_cli(real, {"rev-parse", "refs/remotes/origin/main"}), new_tip);
    EXPECT_EQ(git_cli(real, {"remote"}), "origin");  // the import remote is gone
    EXPECT_FALSE(messages.empty());
    expect_fsck_clean(real);
}

TEST_F(GitImportTest, AnnotatedTagImport) {
    source->tag_annotated("v2.0", "release", new_tip);
    git_cli(temp, {"fetch", "-q", source->dir().string(), "+refs/tags/v2.0:refs/tags/v2.0"});
    f->service->_import_fetch_result(temp, nullptr, 0, 1, std::string("v2.0"));
    EXPECT_EQ(git_cli(real, {"rev-parse", "refs/tags/v2.0"}), source->rev_parse("v2.0"));
    EXPECT_EQ(git_cli(real, {"cat-file", "-t", "refs/tags/v2.0"}), "tag");
    EXPECT_EQ(git_cli(real, {"rev-parse", "refs/remotes/origin/main"}), new_tip);
    expect_fsck_clean(real);
}

TEST_F(GitImportTest, EveryFailingStepRollsBack) {
    const std::string prior_shallow = old_tip + "\n";
    std::ofstream(real / ".git" / "shallow", std::ios::binary) << prior_shallow;
    // a tag naming a blob cannot be peeled to a commit
    const std::string blob = git_cli(source->dir(), {"rev-parse", "HEAD:file.txt"});
    git_cli(temp, {"tag", "blobtag", blob});

    struct Case {
        const char* name;
        std::function<fs::path()> prepare;  // returns the temporary repository to import
        std::optional<std::string> tag;
        bool primary;
    };
    const std::vector<Case> cases = {
        {"fetch_fails_missing_branch",
         [&] {
             f->env_config->set_git_branch("gone");
             return temp;
         },
         std::nullopt, false},
        {"shallow_sync_fails_after_copy",
         [&] {
             f->env_config->set_git_branch("dev");
             std::ofstream(temp / "shallow", std::ios::binary) << new_tip << "\r\n";
             return temp;
         },
         std::nullopt, true},
        {"tag_cannot_be_peeled",
         [&] {
             f->env_config->set_git_branch("main");
             fs::remove(temp / "shallow");
             return temp;
         },
         std::string("blobtag"), false},
        {"temporary_repository_missing", [&] { return scratch.path() / "nowhere"; }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const fs::path import_from = c.prepare();
        const std::string refs_before = refs_of(real);
        EXPECT_ANY_THROW(f->service->_import_fetch_result(import_from, nullptr, 0, 1, c.tag, c.primary, prior_shallow,
                                                          false))
            << c.name;
        EXPECT_EQ(refs_of(real), refs_before) << c.name;
        EXPECT_EQ(GitService::_read_shallow_snapshot(real / ".git" / "shallow"), ShallowSnapshot(prior_shallow))
            << c.name;
        EXPECT_EQ(git_cli(real, {"remote"}), "origin") << c.name;
        expect_fsck_clean(real);
    }
}

TEST_F(GitImportTest, ShallowSynchronisationRules) {
    const std::string one = old_tip + "\n";
    const std::string two = new_tip + "\n";
    const std::string three = dev_tip + "\n";
    struct Case {
        const char* name;
        ShallowSnapshot prior;
        ShallowSnapshot fetched;  // the temporary repository's shallow file
        bool authoritative;
        ShallowSnapshot expected;
    };
    const std::vector<Case> cases = {
        {"merge_keeps_prior_order_then_new", one + two, two + three, false, one + two + three},
        {"authoritative_replaces", one, two, true, two},
        {"authoritative_without_file_deletes", one, std::nullopt, true, std::nullopt},
        {"authoritative_empty_file_deletes", one, std::string(), true, std::nullopt},
        {"no_prior_takes_fetched", std::nullopt, two, false, two},
    };
    git_repository* repo = f->service->_open_repo();
    for (const auto& c : cases) {
        GitService::_write_shallow_snapshot(real / ".git" / "shallow", c.prior);
        GitService::_write_shallow_snapshot(temp / "shallow", c.fetched);
        GitService::_sync_shallow_file(repo, temp, c.prior, c.authoritative);
        EXPECT_EQ(GitService::_read_shallow_snapshot(real / ".git" / "shallow"), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// history

class GitHistoryTest : public ::testing::Test {
protected:
    // The builder's own repository is the real repository.
    void open_service(const fs::path& dir) {
        f = std::make_unique<GitServiceFixture>(kSources, "main", dir.string());
    }
    TempDir scratch;
    std::unique_ptr<GitServiceFixture> f;
};

TEST_F(GitHistoryTest, LinearGapIsRepairedAtTheLastPresentCommit) {
    GitRepoBuilder b(scratch.path() / "linear");
    const std::string c1 = b.linear(1);
    const std::string c2 = b.linear(1);
    const std::string c3 = b.linear(1);
    const std::string c4 = b.linear(1);
    git_cli(b.dir(), {"update-ref", "refs/remotes/origin/main", c4});
    remove_object(b.dir() / ".git", c2);
    open_service(b.dir());
    git_repository* repo = f->service->_open_repo();

    try {
        GitService::_validate_history(repo, oid(c4));
        FAIL() << "expected a gap";
    } catch (const LocalGitMetadataError& ex) {
        EXPECT_STREQ(ex.what(), "commit history has undeclared gap");
        EXPECT_TRUE(GitService::_is_missing_object_error(ex.cause()));
    }
    EXPECT_EQ(korvane::envs::oid_to_hex(GitService::_derive_single_shallow_boundary(repo, oid(c4))), c3);

    const auto primary = f->service->_get_primary_branch_oid(repo, "main");
    ASSERT_TRUE(primary.has_value());
    auto [reopened, snapshot] = f->service->_repair_primary_branch_shallow(repo, *primary, std::nullopt, "main");
    EXPECT_EQ(snapshot, ShallowSnapshot(c3 + "\n"));
    EXPECT_EQ(GitService::_read_shallow_snapshot(b.dir() / ".git" / "shallow"), snapshot);
    EXPECT_NO_THROW(GitService::_validate_history(reopened, oid(c4)));
    EXPECT_EQ(git_cli(b.dir(), {"rev-list", "--count", "main"}), "2");  // git agrees: c4, c3
    (void)c1;
}

// main: c1 - c2 - M1(c2, s1) - c3 - M2(c3, s2) - c4, where s1 branches at c1 and s2 at c3.
struct MergeHistory {
    std::string c1, c2, s1, m1, c3, s2, m2, c4;
    explicit MergeHistory(GitRepoBuilder& b) {
        c1 = b.linear(1);
        b.checkout("side1", true);
        s1 = b.commit("s1", {{"side1.txt", "s1\n"}});
        b.checkout("main");
        c2 = b.linear(1);
        m1 = b.merge("side1", "M1");
        c3 = b.linear(1);
        b.checkout("side2", true);
        s2 = b.commit("s2", {{"side2.txt", "s2\n"}});
        b.checkout("main");
        m2 = b.merge("side2", "M2");
        c4 = b.linear(1);
    }
};

TEST_F(GitHistoryTest, BoundaryOnMergeHistories) {
    GitRepoBuilder b(scratch.path() / "merges");
    MergeHistory h(b);
    open_service(b.dir());
    git_repository* repo = f->service->_open_repo();
    auto boundary = [&](const std::string& start) {
        return korvane::envs::oid_to_hex(GitService::_derive_single_shallow_boundary(repo, oid(start)));
    };
    EXPECT_EQ(boundary(h.c4), h.c3);  // directly above the oldest merge M1
    EXPECT_EQ(boundary(h.m2), h.c3);
    EXPECT_EQ(boundary(h.m1), h.m1);  // the start itself is the deepest merge
    EXPECT_EQ(boundary(h.c2), h.c1);  // no merge: the root
}

TEST_F(GitHistoryTest, RepairOnMergeHistoryAndUnrepairableGapRestoresShallowFile) {
    for (const bool unrepairable : {false, true}) {
        SCOPED_TRACE(unrepairable ? "unrepairable" : "repairable");
        TempDir dir;
        GitRepoBuilder b(dir.path() / "r");
        MergeHistory h(b);
        // a gap below M1 is covered by the boundary c3; a missing s2 is not
        remove_object(b.dir() / ".git", unrepairable ? h.s2 : h.c1);
        const std::string other_boundary = std::string(40, 'e');  // an earlier, unrelated boundary
        const ShallowSnapshot before = unrepairable ? ShallowSnapshot(other_boundary + "\n") : std::nullopt;
        GitService::_write_shallow_snapshot(b.dir() / ".git" / "shallow", before);
        open_service(b.dir());
        git_repository* repo = f->service->_open_repo();
        if (!unrepairable) {
            auto [reopened, snapshot] = f->service->_repair_primary_branch_shallow(repo, oid(h.c4), before, "main");
            EXPECT_EQ(snapshot, ShallowSnapshot(h.c3 + "\n"));
            EXPECT_NO_THROW(GitService::_validate_history(reopened, oid(h.c4)));
            EXPECT_EQ(git_cli(b.dir(), {"rev-list", "--count", "main"}), "4");  // c4 M2 s2 c3
        } else {
            EXPECT_THROW(f->service->_repair_primary_branch_shallow(repo, oid(h.c4), before, "main"),
                         LocalGitMetadataError);
            EXPECT_EQ(GitService::_read_shallow_snapshot(b.dir() / ".git" / "shallow"), before);
        }
    }
}

}  // namespace
