// Import of a temporary repository with rollback, shallow synchronisation, history validation
// and the primary-branch repair, on real repositories built with the git CLI.

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/captured_log.h"
#include "fixtures/git_checks.h"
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

// The import moves references only after the shallow file is final, and a failure after
// either step puts both back. The failures are real ones of the repository on disk; the
// progress callback sees "更新引用" right after libgit2 moved a reference, which is where
// the cases observe the shallow file and arrange a later step to fail.
TEST_F(GitImportTest, FailureAfterShallowWriteOrReferenceMoveRollsBackBoth) {
    const fs::path real_shallow = real / ".git" / "shallow";
    const std::string prior = old_tip + "\n";
    // the temporary repository as a depth-1 fetch leaves it: the tips without their parents,
    // declared in its shallow file
    git_cli(scratch.path(), {"clone", "-q", "--bare", "--depth", "1", "--no-single-branch",
                             "file://" + source->dir().string(), "shallow_temp"});
    const fs::path shallow_temp = scratch.path() / "shallow_temp";
    const auto fetched_shallow = GitService::_read_shallow_snapshot(shallow_temp / "shallow");
    ASSERT_TRUE(fetched_shallow.has_value());
    const std::string blob = git_cli(source->dir(), {"rev-parse", "HEAD:file.txt"});
    git_cli(shallow_temp, {"tag", "blobtag", blob});

    enum class Failure { LocalFetch, TagPeel, RemoteDelete };
    struct Case {
        const char* name;
        Failure failure;
    };
    const std::vector<Case> cases = {
        // the temporary repository names a commit it does not hold: the copy fails after
        // the shallow file was written, before any reference moved
        {"local_fetch_fails", Failure::LocalFetch},
        // a tag naming a blob cannot be peeled: fails after the tag reference moved
        {"tag_peel_fails", Failure::TagPeel},
        // the configuration is locked when the import remote is removed: fails after both
        // tracking references moved
        {"remote_delete_fails", Failure::RemoteDelete},
    };
    for (const auto& c : cases) {
        for (const bool authoritative : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (authoritative ? " authoritative" : " merge"));
            fs::path import_from = shallow_temp;
            TempDir broken;
            std::optional<std::string> tag;
            bool primary = false;
            if (c.failure == Failure::LocalFetch) {
                fs::copy(shallow_temp, broken.path() / "t", fs::copy_options::recursive);
                import_from = broken.path() / "t";
                std::ofstream(import_from / "refs" / "heads" / "main", std::ios::binary) << std::string(40, 'd') << "\n";
                f->env_config->set_git_branch("main");
            } else if (c.failure == Failure::TagPeel) {
                f->env_config->set_git_branch("main");
                tag = "blobtag";
            } else {
                f->env_config->set_git_branch("dev");
                primary = true;
            }
            GitService::_write_shallow_snapshot(real_shallow, ShallowSnapshot(prior));
            const ShallowSnapshot expected_during = authoritative ? fetched_shallow : ShallowSnapshot(prior + *fetched_shallow);
            const std::string refs_before = refs_of(real);

            std::vector<ShallowSnapshot> seen_when_moved;
            auto progress = [&](double, const std::string& message) {
                if (message.rfind("更新引用", 0) != 0) return;
                seen_when_moved.push_back(GitService::_read_shallow_snapshot(real_shallow));
                if (c.failure == Failure::RemoteDelete) std::ofstream(real / ".git" / "config.lock") << "";
            };
            EXPECT_ANY_THROW(
                f->service->_import_fetch_result(import_from, progress, 0, 1, tag, primary, prior, authoritative));
            fs::remove(real / ".git" / "config.lock");

            if (c.failure == Failure::LocalFetch) {
                EXPECT_TRUE(seen_when_moved.empty());
            } else {
                ASSERT_FALSE(seen_when_moved.empty());
                for (const auto& seen : seen_when_moved) EXPECT_EQ(seen, expected_during);
            }
            EXPECT_EQ(refs_of(real), refs_before);
            EXPECT_EQ(GitService::_read_shallow_snapshot(real_shallow), ShallowSnapshot(prior));
            // a remote the rollback could not remove under the locked configuration is swept
            f->service->_remove_fetch_leftovers(f->service->_open_repo());
            EXPECT_EQ(git_cli(real, {"remote"}), "origin");
            // the reference logs no longer name the commits whose parents are missing
            korvane::test::expect_history_sound(real);
        }
    }
}

TEST_F(GitImportTest, SuccessfulImportAppliesTheShallowRule) {
    const fs::path real_shallow = real / ".git" / "shallow";
    for (const bool authoritative : {false, true}) {
        SCOPED_TRACE(authoritative ? "authoritative" : "merge");
        git_cli(real, {"update-ref", "refs/remotes/origin/main", old_tip});
        GitService::_write_shallow_snapshot(real_shallow, ShallowSnapshot(old_tip + "\n"));
        GitService::_write_shallow_snapshot(temp / "shallow", ShallowSnapshot(new_tip + "\n"));
        f->service->_import_fetch_result(temp, nullptr, 0, 1, std::nullopt, false, old_tip + "\n", authoritative);
        EXPECT_EQ(git_cli(real, {"rev-parse", "refs/remotes/origin/main"}), new_tip);
        EXPECT_EQ(GitService::_read_shallow_snapshot(real_shallow),
                  authoritative ? ShallowSnapshot(new_tip + "\n") : ShallowSnapshot(old_tip + "\n" + new_tip + "\n"));
        korvane::test::expect_history_sound(real);
    }
}

// A disk that fills during the import: the rollback cannot write the shallow file back,
// and still restores every reference.
TEST_F(GitImportTest, RollbackRestoresReferencesWhenTheShallowFileCannotBeWritten) {
    const fs::path real_shallow = real / ".git" / "shallow";
    const std::string prior = old_tip + "\n";
    GitService::_write_shallow_snapshot(real_shallow, ShallowSnapshot(prior));
    GitService::_write_shallow_snapshot(temp / "shallow", ShallowSnapshot(new_tip + "\n"));
    f->env_config->set_git_branch("dev");
    const std::string refs_before = refs_of(real);
    korvane::test::CapturedLog log;
    bool sabotaged = false;
    auto progress = [&](double, const std::string& message) {
        if (sabotaged || message.rfind("更新引用", 0) != 0) return;
        sabotaged = true;
        // nothing more can be written to the configuration or the shallow file: a
        // directory now stands where the shallow file is replaced
        std::ofstream(real / ".git" / "config.lock") << "";
        fs::remove(real_shallow);
        fs::create_directories(real_shallow / "occupied");
    };
    EXPECT_ANY_THROW(f->service->_import_fetch_result(temp, progress, 0, 1, std::nullopt, true, prior, false));
    ASSERT_TRUE(sabotaged);
    EXPECT_EQ(refs_of(real), refs_before);
    EXPECT_TRUE(log.contains("恢复 Git 导入前状态失败"));
    fs::remove(real / ".git" / "config.lock");
    fs::remove_all(real_shallow);
    GitService::_write_shallow_snapshot(real_shallow, ShallowSnapshot(prior));
    korvane::test::expect_history_sound(real);
}

// An unchanged shallow file is left alone (not replaced by an equal copy): on a full disk
// that write would fail a working import and its rollback.
TEST_F(GitImportTest, UnchangedShallowFileIsNotRewritten) {
    const fs::path real_shallow = real / ".git" / "shallow";
    const std::string prior = old_tip + "\n";
    GitService::_write_shallow_snapshot(real_shallow, ShallowSnapshot(prior));
    fs::create_hard_link(real_shallow, scratch.path() / "shallow.witness");
    // no boundary fetched, merged with the prior one: the same bytes
    f->service->_import_fetch_result(temp, nullptr, 0, 1, std::nullopt, false, prior, false);
    EXPECT_EQ(fs::hard_link_count(real_shallow), 2u) << "the shallow file was replaced";
    // the same through a rollback: a tag that does not exist in the temporary repository
    EXPECT_ANY_THROW(f->service->_import_fetch_result(temp, nullptr, 0, 1, std::string("absent"), false, prior, false));
    EXPECT_EQ(fs::hard_link_count(real_shallow), 2u) << "the shallow file was replaced";
    EXPECT_EQ(GitService::_read_shallow_snapshot(real_shallow), ShallowSnapshot(prior));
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
