// Shallow snapshot rules, metadata locations, error tests and the stale-directory cleanup.

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixtures/git_repo_builder.h"
#include "korvane/envs/git_service.h"
#include "korvane/platform/platform.h"

namespace {

using korvane::envs::GitError;
using korvane::envs::GitService;
using korvane::envs::ShallowSnapshot;
using korvane::envs::ShallowSnapshotError;
namespace fs = std::filesystem;

const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C = "0123456789abcdef0123456789abcdef01234567";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ParseCase {
    const char* name;
    ShallowSnapshot bytes;
    std::vector<std::string> expected;
    const char* error;  // nullptr: valid
};

class ShallowParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShallowParse, FollowsTheFileRules) {
    const auto& c = GetParam();
    if (c.error) {
        try {
            GitService::_parse_shallow_snapshot(c.bytes);
            FAIL() << "expected an invalid snapshot";
        } catch (const ShallowSnapshotError& ex) {
            EXPECT_STREQ(ex.what(), c.error);
        }
    } else {
        EXPECT_EQ(GitService::_parse_shallow_snapshot(c.bytes), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShallowParse,
    ::testing::Values(
        ParseCase{"missing", std::nullopt, {}, nullptr},
        ParseCase{"empty", std::string(), {}, nullptr},
        ParseCase{"two_ids_in_order_with_duplicates_kept", A + "\n" + B + "\n" + A + "\n", {A, B, A}, nullptr},
        ParseCase{"upper_case_made_canonical", std::string(40, 'F') + "\n", {std::string(40, 'f')}, nullptr},
        ParseCase{"crlf", A + "\r\n", {}, "shallow 文件必须使用 LF 行尾"},
        ParseCase{"no_final_lf", A + "\n" + B, {}, "shallow 文件必须使用 LF 行尾"},
        ParseCase{"short_id", std::string(39, 'a') + "\n", {}, "shallow 文件包含无效 OID"},
        ParseCase{"empty_line", A + "\n\n", {}, "shallow 文件包含无效 OID"},
        ParseCase{"not_hex", std::string(40, 'g') + "\n", {}, "shallow 文件包含无效 OID"},
        ParseCase{"non_ascii", std::string(38, 'a') + "\xc3\xa9\n", {}, "shallow 文件包含无效 OID"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ShallowSnapshot, SerialiseAndMerge) {
    EXPECT_EQ(GitService::_serialize_shallow_snapshot({A, B}), A + "\n" + B + "\n");
    EXPECT_EQ(GitService::_serialize_shallow_snapshot({}), "");
    // prior one, two + fetched two, three -> one, two, three
    EXPECT_EQ(GitService::_merge_shallow_snapshots(A + "\n" + B + "\n", B + "\n" + C + "\n"),
              A + "\n" + B + "\n" + C + "\n");
    EXPECT_EQ(GitService::_merge_shallow_snapshots(A + "\n", std::nullopt), A + "\n");
    EXPECT_THROW(GitService::_merge_shallow_snapshots(A + "\n", std::string("x\n")), ShallowSnapshotError);
}

TEST(ShallowSnapshot, WriteReplacesAtomicallyAndNullDeletes) {
    korvane::test::TempDir dir;
    const fs::path target = dir.path() / "shallow";
    GitService::_write_shallow_snapshot(target, A + "\n");
    EXPECT_EQ(read_all(target), A + "\n");
    GitService::_write_shallow_snapshot(target, B + "\n");
    EXPECT_EQ(GitService::_read_shallow_snapshot(target), ShallowSnapshot(B + "\n"));
    // only the target is left: the ".korvane-<uuid>.tmp" file is gone
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"shallow"});

    GitService::_write_shallow_snapshot(target, std::nullopt);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_NO_THROW(GitService::_write_shallow_snapshot(target, std::nullopt));
    EXPECT_EQ(GitService::_read_shallow_snapshot(target), std::nullopt);
    fs::create_directory(target);
    EXPECT_EQ(GitService::_read_shallow_snapshot(target), std::nullopt);  // not a regular file
}

// A write the file system refuses reports the system's own reason (a full disk says "No
// space left on device", not a stream's "Input/output error"). A file size limit is a
// refusal any user can arrange; it runs in a child so that the limit stays there.
TEST(ShallowSnapshot, FailedWriteReportsTheSystemsReason) {
    korvane::test::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text = "no failure";
        try {
            GitService::_write_shallow_snapshot(dir.path() / "shallow", A + "\n");
        } catch (const std::exception& ex) {
            text = ex.what();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << message;
    EXPECT_EQ(message.find(std::strerror(EIO)), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir.path() / "shallow"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);  // no temporary file
}

TEST(GitMetadataLocations, LinkedWorktreeSharesTheCommonShallowFile) {
    korvane::test::TempDir dir;
    const fs::path common = dir.path() / "main" / ".git";
    const fs::path worktree_git = common / "worktrees" / "wt";
    fs::create_directories(common / "objects");
    fs::create_directories(worktree_git);
    std::ofstream(worktree_git / "commondir") << "../..\n";

    EXPECT_EQ(GitService::_get_object_dir(worktree_git), fs::canonical(common) / "objects");
    EXPECT_EQ(GitService::_get_shallow_file(worktree_git), fs::canonical(common) / "shallow");
    EXPECT_EQ(GitService::_get_object_dir(common), common / "objects");
    EXPECT_EQ(GitService::_get_shallow_file(common), common / "shallow");
}

struct MissingCase {
    const char* name;
    int code;
    const char* message;
    bool object_lookup;
    bool expected;
};

class MissingObject : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingObject, TellsMissingObjectsFromOtherFailures) {
    const auto& c = GetParam();
    EXPECT_EQ(GitService::_is_missing_object_error(GitError(c.code, GIT_ERROR_ODB, c.message, c.object_lookup)),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingObject,
    ::testing::Values(
        MissingCase{"object_not_found_text", GIT_ENOTFOUND, "object not found - no match for id (abc)", false, true},
        MissingCase{"bare_id_of_lookup", GIT_ENOTFOUND, "0123456789abcdef0123456789abcdef01234567", true, true},
        MissingCase{"quoted_id_of_lookup", GIT_ENOTFOUND, "'0123456789abcdef0123456789abcdef01234567'", true, true},
        MissingCase{"bare_id_not_a_lookup", GIT_ENOTFOUND, "0123456789abcdef0123456789abcdef01234567", false, false},
        MissingCase{"half_quoted_id", GIT_ENOTFOUND, "'0123456789abcdef0123456789abcdef01234567", true, false},
        MissingCase{"upper_case_id", GIT_ENOTFOUND, "0123456789ABCDEF0123456789ABCDEF01234567", true, false},
        MissingCase{"reference_not_found", GIT_ENOTFOUND, "reference 'refs/heads/x' not found", false, false},
        MissingCase{"other_code", GIT_ERROR, "object not found - no match", false, false}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

TEST(MissingObject, OtherExceptionKindsAreNotMissingObjects) {
    EXPECT_FALSE(GitService::_is_missing_object_error(std::runtime_error("object not found")));
    EXPECT_FALSE(GitService::_is_missing_object_error(std::exception_ptr()));
}

TEST(StaleFetchCleanup, RemovesDirectoriesOfEndedOwnersOnly) {
    korvane::test::TempDir root;
    const auto me = korvane::platform::current_pid();
    // Above Linux's largest process id: no such process can run.
    const std::string dead_pid = "4194305";
    const std::vector<std::pair<std::string, bool>> entries = {
        {"fetch_" + std::to_string(me) + "_abc", true},  // live owner stays
        {"fetch_" + dead_pid + "_abc", false},           // dead owner removed
        {"fetch_nopid", false},                          // no process id removed
        {"fetch_x1_abc", false},                         // not a number removed
        {"fetch_0_abc", true},                           // id 0 counts as running
        {"other_" + dead_pid + "_abc", true},            // not ours
    };
    for (const auto& [name, stays] : entries) {
        fs::create_directories(root.path() / name / "objects");
        std::ofstream(root.path() / name / "objects" / "file") << "x";
    }
    fs::permissions(root.path() / ("fetch_" + dead_pid + "_abc") / "objects" / "file", fs::perms::owner_read);
    std::ofstream(root.path() / ("fetch_" + dead_pid + "_file")) << "a plain file is not a fetch directory";

    GitService::_cleanup_stale_fetch_repositories_once(root.path());
    for (const auto& [name, stays] : entries) EXPECT_EQ(fs::exists(root.path() / name), stays) << name;
    EXPECT_TRUE(fs::exists(root.path() / ("fetch_" + dead_pid + "_file")));

    // once per process: a new stale directory survives a second call for the same root
    fs::create_directories(root.path() / "fetch_nopid2");
    GitService::_cleanup_stale_fetch_repositories_once(root.path() / "." );
    EXPECT_TRUE(fs::exists(root.path() / "fetch_nopid2"));
    // the unconditional cleaning still removes it
    GitService::_cleanup_stale_fetch_repositories(root.path());
    EXPECT_FALSE(fs::exists(root.path() / "fetch_nopid2"));
}

TEST(StaleFetchCleanup, ProcessRunningRules) {
    EXPECT_TRUE(GitService::_is_process_running(0));
    EXPECT_TRUE(GitService::_is_process_running(-5));
    EXPECT_TRUE(GitService::_is_process_running(korvane::platform::current_pid()));
    EXPECT_FALSE(GitService::_is_process_running(4194305));
}

TEST(StaleFetchCleanup, RemoveTempRepoNeverFails) {
    korvane::test::TempDir root;
    EXPECT_NO_THROW(GitService::_remove_temp_repo(root.path() / "gone"));
    fs::create_directories(root.path() / "d" / "sub");
    std::ofstream(root.path() / "d" / "sub" / "f") << "x";
    fs::permissions(root.path() / "d" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    GitService::_remove_temp_repo(root.path() / "d");
    EXPECT_FALSE(fs::exists(root.path() / "d"));

    // a repository's layout: several folders and files at the top, removed side by side
    const fs::path repo = root.path() / "fetch_1_x";
    for (const char* dir : {"objects/pack", "objects/info", "refs/heads", "refs/tags", "hooks", "info"}) {
        fs::create_directories(repo / dir);
    }
    for (const char* file : {"HEAD", "config", "shallow", "objects/pack/p.pack", "refs/heads/main"}) {
        std::ofstream(repo / file) << "x";
    }
    fs::permissions(repo / "refs" / "heads", fs::perms::owner_read | fs::perms::owner_exec);
    GitService::_remove_temp_repo(repo);
    EXPECT_FALSE(fs::exists(repo));
}

}  // namespace
