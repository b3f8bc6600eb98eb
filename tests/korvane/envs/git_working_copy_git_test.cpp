// The working copy stays sound across fetches against the loopback HTTPS git server:
// shallow boundaries are never lost, crashes and concurrent installers leave nothing
// broken, stale leftovers are cleaned up, and awkward paths work.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures/captured_log.h"
#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/os_utils.h"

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

// The shallow file as it lies on disk: its bytes, and which file it is. A fetch that brings
// nothing new leaves it alone; rewriting it, even with the same content, opens a moment in
// which a killed process leaves the working copy without it.
struct ShallowFileState {
    std::string bytes;
    ino_t inode = 0;
    fs::file_time_type written{};
    bool operator==(const ShallowFileState&) const = default;
};

ShallowFileState shallow_file_state(const fs::path& repo) {
    const fs::path path = repo / ".git" / "shallow";
    std::ifstream in(path, std::ios::binary);
    ShallowFileState state;
    state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) state.inode = info.st_ino;
    std::error_code ec;
    state.written = fs::last_write_time(path, ec);
    return state;
}

// After a fetch without a local branch of the configured name: the shallow file is there
// and names the expected boundaries (the git command line judges that none is missing).
void expect_boundaries(const fs::path& repo, const std::vector<std::string>& boundaries) {
    ASSERT_TRUE(fs::exists(repo / ".git" / "shallow")) << "the shallow file was deleted";
    const auto ids = shallow_ids(repo);
    for (const auto& id : boundaries) EXPECT_TRUE(contains(ids, id)) << "boundary " << id << " was lost";
    expect_history_sound(repo);
}

TEST_F(GitWorkingCopyTest, RepeatedDepthOneFetchWithNothingNewLeavesTheShallowFileAlone) {
    Served p("nothing_new");
    const std::string tip = p.src.linear(3);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    expect_boundaries(repo, {tip});
    const ShallowFileState before = shallow_file_state(repo);

    for (int round = 0; round < 2; ++round) {  // the server has nothing new: no pack at all
        SCOPED_TRACE(round);
        fetch(*f, p.url());
        expect_boundaries(repo, {tip});
        EXPECT_TRUE(shallow_file_state(repo) == before) << "the shallow file was rewritten";
        EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), tip);
    }
}

TEST_F(GitWorkingCopyTest, DepthOneFetchOfOneNewCommitKeepsTheOldTipAsBoundary) {
    Served p("one_new");
    const std::string first_tip = p.src.linear(3);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    expect_boundaries(repo, {first_tip});

    // the new commit's parent is the old boundary itself, whose own parents are still missing
    const std::string second_tip = p.src.linear(1);
    p.publish();
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), second_tip);
    expect_boundaries(repo, {first_tip});

    const ShallowFileState before = shallow_file_state(repo);
    fetch(*f, p.url());
    expect_boundaries(repo, {first_tip});
    EXPECT_TRUE(shallow_file_state(repo) == before) << "the shallow file was rewritten";
}

// A working copy the user cloned shallow with git itself: a shallow file and remote-tracking
// references, but no local branch of the configured name. Its boundaries are the user's and
// must all survive, on the depth-1 path (the configured branch is the primary one) and on
// the increment against the primary branch (another configured branch).
TEST_F(GitWorkingCopyTest, ShallowUserCloneWithoutTheConfiguredLocalBranch) {
    struct Case {
        std::string name;
        std::vector<std::string> clone_args;  // after "clone -q --depth 1"
        std::string configured_branch;
        std::string tracking_ref;  // the configured branch's remote-tracking reference
    };
    const std::vector<Case> cases = {
        {"user_clone_all_main", {"--no-single-branch"}, "main", "refs/remotes/origin/main"},
        {"user_clone_all_dev", {"--no-single-branch"}, "dev", "refs/remotes/origin/dev"},
        {"user_clone_dev_only", {"--branch", "dev"}, "main", "refs/remotes/origin/main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served p(c.name);
        const std::string main_tip = p.src.linear(3);
        p.src.checkout("dev", true);
        const std::string dev_tip = p.src.linear(3, "dev");
        p.src.checkout("main");
        p.publish();

        auto f = std::make_unique<GitServiceFixture>(
            std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", p.url(), false}}, "main");
        f->env_config->set_git_branch(c.configured_branch);
        const fs::path repo = f->repo_path();
        std::vector<std::string> clone{"clone", "-q", "--depth", "1"};
        clone.insert(clone.end(), c.clone_args.begin(), c.clone_args.end());
        clone.push_back("file://" + GitHttpsServer::shared().bare_repo(p.name).string());
        clone.push_back(repo.string());
        git_cli(f->work_dir(), clone);
        git_cli(repo, {"checkout", "-q", "--detach"});
        if (ref_of(repo, "refs/heads/" + c.configured_branch) != "") {
            git_cli(repo, {"branch", "-q", "-D", c.configured_branch});
        }
        const std::vector<std::string> user_boundaries = shallow_ids(repo);
        ASSERT_FALSE(user_boundaries.empty());

        // the first fetch may bring the configured branch's tip; the user's boundaries stay
        const std::string configured_tip = c.configured_branch == "main" ? main_tip : dev_tip;
        fetch(*f, p.url());
        EXPECT_EQ(ref_of(repo, c.tracking_ref), configured_tip);
        std::vector<std::string> boundaries = user_boundaries;
        boundaries.push_back(configured_tip);
        expect_boundaries(repo, boundaries);

        // nothing new on the server: the shallow file stays as it is
        const ShallowFileState before = shallow_file_state(repo);
        fetch(*f, p.url());
        expect_boundaries(repo, boundaries);
        EXPECT_TRUE(shallow_file_state(repo) == before) << "the shallow file was rewritten";

        // one new commit on the configured branch
        p.src.checkout(c.configured_branch);
        const std::string newer = p.src.linear(1, "newer");
        p.src.checkout("main");
        p.publish();
        fetch(*f, p.url());
        EXPECT_EQ(ref_of(repo, c.tracking_ref), newer);
        expect_boundaries(repo, boundaries);
    }
}

// ---------------------------------------------------------------------------
// other processes: a killed run, a concurrent installer

// Runs `body` in a forked child. Fork from a process without other threads: the child
// starts a fetch worker, and a thread started after a fork from a threaded process is
// undefined under ThreadSanitizer (and unsafe in general).
pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    return pid;
}

// Waits (bounded) for a child's end; its exit status.
int wait_child(pid_t pid, double timeout_seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not end in time";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

// Runs `body` in a forked child and waits (bounded) for its end; the child's exit status.
int run_in_child(const std::function<int()>& body, double timeout_seconds = 60) {
    return wait_child(start_child(body), timeout_seconds);
}

// A process killed right after the import moved the first reference leaves a working copy
// that git accepts, and the next run mends what it left behind.
TEST_F(GitWorkingCopyTest, KillDuringTheImportLeavesASoundWorkingCopy) {
    Served p("killed_import");
    p.src.linear(2);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    fetch(*f, p.url());
    const std::string tip = p.src.linear(3);  // its parents will be missing: depth 1 again
    p.publish();

    const fs::path moved_ref = repo / ".git" / "refs" / "remotes" / "origin" / "main";
    const int status = run_in_child([&] {
        f->service->_fetch_remote_once(
            p.url(),
            [&](double, const std::string& message) {
                // the worker's own reference updates come through here too: only the real
                // repository's reference counts
                if (message.rfind("更新引用: refs/remotes/", 0) != 0) return;
                std::ifstream in(moved_ref);
                std::string target;
                in >> target;
                if (target == tip) ::kill(::getpid(), SIGKILL);
            },
            0, 1);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(ref_of(repo, "refs/remotes/origin/main"), tip);  // killed after the move
    expect_history_sound(repo);

    const std::string next = p.src.linear(1);
    p.publish();
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), next);
    EXPECT_EQ(git_cli(repo, {"remote"}), "");  // the killed import's remote is gone
}

// Two installers fetching into one working copy at once: each plans from the other's result
// instead of both from the same shallow file.
TEST_F(GitWorkingCopyTest, ConcurrentFetchesFromTwoProcessesKeepBothBoundaries) {
    Served p("two_processes");
    p.src.linear(1);
    const std::string old = p.src.linear(1);
    p.src.tag_annotated("v0.1", "old release");
    const std::string tip = p.src.linear(3);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    f->service->fetch_limits.lock_timeout = 60;
    const fs::path meeting = f->work_dir();

    // Each child waits (at most 3 s) at its first progress message for the other one to get
    // that far: without a lock both have planned by then.
    auto child = [&](const std::string& me, const std::string& other, std::optional<std::string> tag) {
        return [&, me, other, tag] {
            bool met = false;
            f->service->_fetch_remote_once(
                p.url(),
                [&](double, const std::string&) {
                    if (met) return;
                    met = true;
                    std::ofstream(meeting / me) << "";
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                    while (!fs::exists(meeting / other) && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                },
                0, 1, tag);
            return 0;
        };
    };
    // both forked from this one thread, then both waited for
    const pid_t pid_a = start_child(child("a", "b", std::nullopt));
    const pid_t pid_b = start_child(child("b", "a", std::string("v0.1")));
    const int status_a = wait_child(pid_a);
    const int status_b = wait_child(pid_b);
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a;
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b;
    const auto ids = shallow_ids(repo);
    EXPECT_TRUE(contains(ids, tip));
    EXPECT_TRUE(contains(ids, old));
    expect_history_sound(repo);
}

TEST_F(GitWorkingCopyTest, FetchWaitsForTheWorkingCopyLockAndNamesTheHolder) {
    Served p("busy");
    p.src.linear(1);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    const auto held = korvane::platform::FileLock::acquire(repo / ".git" / korvane::envs::WORKING_COPY_LOCK_NAME,
                                                           std::chrono::milliseconds(0));
    ASSERT_TRUE(held.held());
    f->service->fetch_limits.lock_timeout = 0.3;
    try {
        f->service->_fetch_remote_once(p.url(), nullptr, 0, 1);
        FAIL() << "expected the working copy to be busy";
    } catch (const korvane::envs::GitWorkingCopyBusyError& ex) {
        EXPECT_NE(std::string(ex.what()).find("另一个进程正在更新 Git 仓库，等待 0.3 秒后仍未结束"), std::string::npos)
            << ex.what();
    }
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), "");
}

// ---------------------------------------------------------------------------
// leftovers of killed runs

TEST_F(GitWorkingCopyTest, StaleLockFilesAndImportLeftoversAreRemovedBeforeTheFetch) {
    Served p("leftovers");
    p.src.linear(2);
    p.publish();
    auto f = make_service(p.url());
    const fs::path repo = f->repo_path();
    const fs::path git_dir = repo / ".git";
    fetch(*f, p.url());

    // what a process killed in the middle of an import leaves behind
    const std::string leftover_remote = "korvane-fetch-" + std::string(32, 'a');
    git_cli(repo, {"remote", "add", leftover_remote, "/nowhere"});
    const std::vector<fs::path> stale = {
        git_dir / "config.lock",
        git_dir / "refs" / "remotes" / "origin" / "main.lock",
        git_dir / ("shallow.korvane-" + std::string(32, 'b') + ".tmp"),
        git_dir / "objects" / "pack" / ("tmp_korvane_" + std::string(32, 'c')),
    };
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& path : stale) {
        std::ofstream(path) << "";
        fs::last_write_time(path, an_hour_ago);
    }

    korvane::test::CapturedLog log;
    const std::string tip = p.src.linear(1);
    p.publish();
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), tip);
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(git_cli(repo, {"remote"}), "");
    EXPECT_TRUE(log.contains("删除遗留的 Git 锁文件: " + (git_dir / "config.lock").string()));
    EXPECT_TRUE(log.contains("删除遗留的 Git 导入远程: " + leftover_remote));

    // a lock file written just now may belong to a git command of the user: it stays
    std::ofstream(git_dir / "packed-refs.lock") << "";
    f->service->_remove_fetch_leftovers(f->service->_open_repo());
    EXPECT_TRUE(fs::exists(git_dir / "packed-refs.lock"));
    fs::remove(git_dir / "packed-refs.lock");
}

// ---------------------------------------------------------------------------
// paths

TEST_F(GitWorkingCopyTest, WorkDirectoryWithColonInItsPath) {
    Served p("colon");
    p.src.linear(2);
    p.publish();
    auto f = std::make_unique<GitServiceFixture>(
        std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", p.url(), false}}, "main",
        std::string("host:dir/repo"));
    // the work directory itself, where the temporary fetch repositories live, holds the ':'
    const fs::path odd = f->work_dir() / "host:dir";
    fs::create_directories(odd);
    git_cli(odd, {"init", "-q", "repo"});
    korvane::os_utils::set_work_dir(odd);
    fetch(*f, p.url());
    EXPECT_EQ(ref_of(odd / "repo", "refs/remotes/origin/main"), p.src.rev_parse("main"));
}

}  // namespace
