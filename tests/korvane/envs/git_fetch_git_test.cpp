// Isolated fetches against the loopback HTTPS git server: depth 1, incremental, tag,
// primary-branch base, failures and the three time limits.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fixtures/captured_log.h"
#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/silent_tcp_server.h"
#include "fixtures/tinyproxy_fixture.h"

namespace {

namespace fs = std::filesystem;
using korvane::envs::GitFetchLimits;
using korvane::envs::GitFetchTimeoutError;
using korvane::envs::GitService;
using korvane::test::git_cli;
using korvane::test::git_cli_result;
using korvane::test::GitHttpsServer;
using korvane::test::GitRepoBuilder;
using korvane::test::GitServiceFixture;
using korvane::test::repo_state;
using korvane::test::RepoState;
using korvane::test::TempDir;

void expect_fsck_clean(const fs::path& repo) { korvane::test::expect_history_sound(repo); }
using korvane::test::ref_of;

std::vector<fs::path> temp_fetch_dirs(const fs::path& work_dir) {
    std::vector<fs::path> out;
    const fs::path root = work_dir / ".install" / "git_fetch_tmp";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    return out;
}

// A served project: main with 3 commits, annotated tag v1.0 at the second, lightweight
// tag v1.1 at the tip, branch dev with two more commits; tag "blobtag" names a blob.
struct ServedProject {
    TempDir src_dir;
    std::unique_ptr<GitRepoBuilder> src;
    std::string name;
    std::string v1_commit;
    std::string dev_tip;

    explicit ServedProject(const std::string& project_name) : name(project_name) {
        src = std::make_unique<GitRepoBuilder>(src_dir.path() / "src");
        src->linear(1);
        v1_commit = src->linear(1);
        src->tag_annotated("v1.0", "release 1.0");
        src->linear(1);
        src->tag_lightweight("v1.1");
        src->checkout("dev", true);
        dev_tip = src->linear(2, "dev");
        src->checkout("main");
        publish();
    }
    void publish() { GitHttpsServer::shared().publish(name, src->dir()); }
    std::string url() const { return GitHttpsServer::shared().url(name); }
};

struct Recorded {
    std::vector<std::pair<double, std::string>> items;
    korvane::envs::GitProgressCallback cb() {
        return [this](double f, const std::string& m) { items.emplace_back(f, m); };
    }
    // Largest object total of "拉取对象 a/b" messages.
    int objects_total() const {
        static const std::regex re("拉取对象 \\d+/(\\d+)");
        int best = 0;
        for (const auto& [f, m] : items) {
            std::smatch match;
            if (std::regex_search(m, match, re)) best = std::max(best, std::stoi(match[1]));
        }
        return best;
    }
};

class GitFetchTest : public ::testing::Test {
protected:
    void SetUp() override { GitHttpsServer::shared(); }
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }

    std::unique_ptr<GitServiceFixture> make_service(const std::string& url) {
        auto f = std::make_unique<GitServiceFixture>(
            std::vector<korvane::test::RepoSourceSpec>{{"primary", "Primary", url, false}});
        git_cli(f->work_dir(), {"init", "-q", "repo"});
        return f;
    }
};

TEST_F(GitFetchTest, FirstFetchIsShallowAndLeavesNoTemporaryDirectory) {
    ServedProject project("first");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    Recorded progress;
    f->service->_fetch_remote_once(project.url(), progress.cb(), 0.25, 0.5);
    expect_fsck_clean(f->repo_path());

    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), project.src->rev_parse("main"));
    EXPECT_EQ(GitService::_read_shallow_snapshot(repo / ".git" / "shallow"),
              std::optional<std::string>(project.src->rev_parse("main") + "\n"));
    EXPECT_EQ(ref_of(repo, "refs/tags/v1.1"), "");  // --no-tags
    EXPECT_EQ(git_cli(repo, {"remote"}), "");       // import remote removed
    expect_fsck_clean(repo);
    EXPECT_TRUE(temp_fetch_dirs(f->work_dir()).empty());
    ASSERT_FALSE(progress.items.empty());
    for (const auto& [fraction, message] : progress.items) {
        EXPECT_GE(fraction, 0.25) << message;
        EXPECT_LE(fraction, 0.5) << message;
    }
}

TEST_F(GitFetchTest, IncrementalFetchTransfersOnlyTheNewObjects) {
    ServedProject project("incremental");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    const std::string old_tip = project.src->rev_parse("main");
    git_cli(repo, {"update-ref", "refs/heads/main", old_tip});
    const auto shallow_before = GitService::_read_shallow_snapshot(repo / ".git" / "shallow");

    const std::string new_tip = project.src->linear(10, "increment");
    project.publish();
    Recorded progress;
    f->service->_fetch_remote_once(project.url(), progress.cb(), 0, 1);
    expect_fsck_clean(f->repo_path());

    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), new_tip);
    // 10 commits changing one file: 10 commits, 10 trees, 10 blobs
    EXPECT_EQ(progress.objects_total(), 30);
    // the boundary of the first fetch stays, nothing new was declared
    EXPECT_EQ(GitService::_read_shallow_snapshot(repo / ".git" / "shallow"), shallow_before);
    EXPECT_EQ(git_cli(repo, {"rev-list", "--count", "refs/remotes/origin/main"}), "11");
    expect_fsck_clean(repo);
}

TEST_F(GitFetchTest, TagFetchMovesTrackingBranchToThePeeledCommit) {
    ServedProject project("tagged");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    git_cli(repo, {"update-ref", "refs/heads/main", project.src->rev_parse("main")});

    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1, std::string("v1.0"));
    expect_fsck_clean(f->repo_path());
    EXPECT_EQ(ref_of(repo, "refs/tags/v1.0"), project.src->rev_parse("v1.0"));  // the tag object
    EXPECT_NE(project.src->rev_parse("v1.0"), project.v1_commit);
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), project.v1_commit);
    expect_fsck_clean(repo);
}

TEST_F(GitFetchTest, NewBranchIsFetchedAgainstThePrimaryTip) {
    ServedProject project("branchbase");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    const std::string new_main = project.src->linear(2, "main-more");
    project.publish();

    f->env_config->set_git_branch("dev");
    Recorded progress;
    f->service->_fetch_remote_once(project.url(), progress.cb(), 0, 1);
    expect_fsck_clean(f->repo_path());
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/dev"), project.dev_tip);
    EXPECT_EQ(ref_of(repo, "refs/remotes/origin/main"), new_main);  // fetched in the same transfer
    // dev's two commits and main's two, with their trees and blobs
    EXPECT_EQ(progress.objects_total(), 12);
    expect_fsck_clean(repo);
}

TEST_F(GitFetchTest, SourceFailuresLeaveTheRepositoryUntouched) {
    ServedProject project("failures");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    git_cli(repo, {"update-ref", "refs/heads/main", project.src->rev_parse("main")});
    // a local branch the source does not have: its base reference must not pass for the fetched one
    git_cli(repo, {"update-ref", "refs/heads/local-only", project.src->rev_parse("main")});
    const RepoState before = repo_state(repo);
    const int closed_port = korvane::test::pick_loopback_port();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string url;
        std::optional<std::string> tag;
    };
    const std::vector<Case> cases = {
        {"missing_branch", [&] { f->env_config->set_git_branch("nope"); }, project.url(), std::nullopt},
        {"missing_tag", [&] { f->env_config->set_git_branch("main"); }, project.url(), std::string("v9.9")},
        {"branch_only_known_locally", [&] { f->env_config->set_git_branch("local-only"); }, project.url(),
         std::nullopt},
        {"unknown_repository", [&] { f->env_config->set_git_branch("main"); }, GitHttpsServer::shared().url("absent"),
         std::nullopt},
        {"unreachable_host", [] {}, GitHttpsServer::shared().url_on_port("failures", closed_port), std::nullopt},
        {"refused_proxy",
         [&] {
             f->env_config->set_proxy_type("personal");
             f->env_config->set_personal_proxy("127.0.0.1:" + std::to_string(closed_port));
         },
         project.url(), std::nullopt},
    };
    for (const auto& c : cases) {
        c.arrange();
        try {
            f->service->_fetch_remote_once(c.url, nullptr, 0, 1, c.tag);
            ADD_FAILURE() << c.name << ": expected a failure";
        } catch (const std::exception& ex) {
            // the description names the failure's kind, then its message
            EXPECT_TRUE(std::regex_search(std::string(ex.what()), std::regex("^GitError\\[-?\\d+/[A-Z]+\\]: .+")))
                << c.name << ": " << ex.what();
        }
        EXPECT_EQ(repo_state(repo), before) << c.name;
        EXPECT_TRUE(temp_fetch_dirs(f->work_dir()).empty()) << c.name;
        expect_fsck_clean(repo);
    }
    expect_fsck_clean(repo);
}

TEST_F(GitFetchTest, CorruptedShallowFileStopsBeforeFetching) {
    ServedProject project("corrupted");
    auto f = make_service(project.url());
    const fs::path repo = f->repo_path();
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    const std::string crlf = project.src->rev_parse("main") + "\r\n";
    std::ofstream(repo / ".git" / "shallow", std::ios::binary) << crlf;
    try {
        f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
        FAIL() << "expected damaged metadata";
    } catch (const korvane::envs::LocalGitMetadataError& ex) {
        EXPECT_STREQ(ex.what(), "shallow metadata corrupted");
        EXPECT_EQ(ex.cause_message(), "shallow 文件必须使用 LF 行尾");
    }
    EXPECT_EQ(GitService::_read_shallow_snapshot(repo / ".git" / "shallow"), std::optional<std::string>(crlf));
    EXPECT_TRUE(temp_fetch_dirs(f->work_dir()).empty());
}

TEST(GitFetchLimitsDefaults, AreTheProductConstants) {
    const GitFetchLimits limits;
    EXPECT_EQ(limits.initial_timeout, 10.0);
    EXPECT_EQ(limits.idle_timeout, 30.0);
    EXPECT_EQ(limits.total_timeout, 120.0);
    EXPECT_EQ(limits.join_timeout, 2.0);
    EXPECT_EQ(korvane::envs::REMOTE_FETCH_INITIAL_TIMEOUT, 10.0);
    EXPECT_EQ(korvane::envs::REMOTE_FETCH_IDLE_TIMEOUT, 30.0);
    EXPECT_EQ(korvane::envs::REMOTE_FETCH_TIMEOUT, 120.0);
}

// A project whose pack is a few MB of incompressible data, so a transfer can be cut mid-pack.
struct BigProject {
    TempDir dir;
    std::string name = "big";
    BigProject() {
        GitRepoBuilder src(dir.path() / "src");
        std::string data;
        std::uint64_t x = 88172645463325252ULL;
        for (int i = 0; i < 3 * 1024 * 1024; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data.push_back(static_cast<char>(x & 0xff));
        }
        src.commit("big data", {{"data.bin", data}});
        GitHttpsServer::shared().publish(name, src.dir());
    }
};

class GitFetchTimeoutTest : public GitFetchTest {
protected:
    // Runs one fetch expected to time out; checks the message, the untouched repository and
    // that the abandoned worker removes its own directory once its connection is closed.
    void expect_timeout(const std::string& url, const GitFetchLimits& limits, const std::string& message,
                        const std::function<void()>& close_connections, Recorded* progress = nullptr) {
        auto f = make_service(url);
        const fs::path repo = f->repo_path();
        const RepoState before = repo_state(repo);
        f->service->fetch_limits = limits;
        try {
            f->service->_fetch_remote_once(url, progress ? progress->cb() : nullptr, 0, 1);
            FAIL() << "expected a time-out";
        } catch (const GitFetchTimeoutError& ex) {
            EXPECT_EQ(std::string(ex.what()), message);
        }
        EXPECT_EQ(repo_state(repo), before);
        close_connections();
        EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60));
        EXPECT_TRUE(temp_fetch_dirs(f->work_dir()).empty());
    }
};

TEST_F(GitFetchTimeoutTest, SilentServerHitsTheFirstMessageLimit) {
    korvane::test::SilentTcpServer silent;
    expect_timeout(GitHttpsServer::shared().url_on_port("absent", silent.port()), {3.0, 30.0, 60.0, 2.0},
                   "Git 远程拉取首条消息超过 3 秒", [&] { silent.stop(); });
    EXPECT_GE(silent.accepted(), 1);
}

TEST_F(GitFetchTimeoutTest, StallAfterFirstMessagesHitsTheIdleLimit) {
    BigProject big;
    korvane::test::StallingRelay relay({GitHttpsServer::shared().port(), 256 * 1024, 0});
    Recorded progress;
    expect_timeout(GitHttpsServer::shared().url_on_port(big.name, relay.port()), {20.0, 3.0, 60.0, 2.0},
                   "Git 远程拉取消息空闲超过 3 秒", [&] { relay.stop(); }, &progress);
    EXPECT_FALSE(progress.items.empty());
}

TEST_F(GitFetchTimeoutTest, SteadyTrickleHitsTheTotalLimit) {
    BigProject big;
    korvane::test::StallingRelay relay({GitHttpsServer::shared().port(), 0, 64 * 1024});
    Recorded progress;
    expect_timeout(GitHttpsServer::shared().url_on_port(big.name, relay.port()), {20.0, 20.0, 6.0, 2.0},
                   "Git 远程拉取超过 6 秒", [&] { relay.stop(); }, &progress);
    EXPECT_FALSE(progress.items.empty());
}

}  // namespace

namespace {

// The worker on its own: its inputs decide depth and shallow inheritance.
TEST_F(GitFetchTest, WorkerDegradesToDepthOneWithoutTheObjectDirectory) {
    ServedProject project("worker");
    auto f = make_service(project.url());
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    const fs::path repo = f->repo_path();
    const auto snapshot = GitService::_read_shallow_snapshot(repo / ".git" / "shallow");
    ASSERT_TRUE(snapshot.has_value());

    struct Case {
        const char* name;
        std::optional<std::string> objects_dir;
        int depth_in;
        std::optional<std::string> base_ref;
        int depth_out;
        bool authoritative;
    };
    const std::vector<Case> cases = {
        {"objects_dir_missing", (f->work_dir() / "nowhere").string(), 0, std::nullopt, 1, false},
        {"base_commit_unknown", (repo / ".git" / "objects").string(), 0, std::string("refs/heads/main"), 1, true},
        {"incremental_with_base", (repo / ".git" / "objects").string(), 0, std::string("refs/heads/main"), 0, true},
    };
    for (const auto& c : cases) {
        TempDir temp;
        std::vector<nlohmann::json> messages;
        korvane::envs::FetchWorkerInputs in;
        in.temp_repo_dir = (temp.path() / "t").string();
        in.source_objects_dir = c.objects_dir;
        in.remote_url = project.url();
        in.branch_name = "main";
        in.depth = c.depth_in;
        in.message_sink = [&](const nlohmann::json& m) { messages.push_back(m); };
        in.abandoned = std::make_shared<korvane::envs::FetchAbandonFlag>();
        in.base_ref = c.base_ref;
        in.base_oid = std::string(c.name) == "base_commit_unknown" ? std::string(40, 'd')
                                                                     : project.src->rev_parse("main");
        in.shallow_snapshot = snapshot;
        GitService::_fetch_remote_worker(in);
        ASSERT_FALSE(messages.empty()) << c.name;
        const auto& result = messages.back();
        EXPECT_EQ(result.value("type", ""), "result") << c.name;
        EXPECT_TRUE(result.value("success", false)) << c.name << ": " << result.dump();
        EXPECT_EQ(result.value("depth", -1), c.depth_out) << c.name;
        EXPECT_EQ(result.value("shallow_authoritative", !c.authoritative), c.authoritative) << c.name;
        EXPECT_FALSE(result.contains("primary_branch_incremental")) << c.name;
        EXPECT_TRUE(in.abandoned->worker_ended()) << c.name;
        EXPECT_TRUE(fs::exists(temp.path() / "t")) << c.name;  // not abandoned: the caller removes it
    }
}

}  // namespace

namespace {

TEST_F(GitFetchTest, PersonalProxyCarriesTheTransfer) {
    korvane::test::TinyproxyFixture proxy;
    proxy.start();
    ServedProject project("proxied");
    auto f = make_service(project.url());
    f->env_config->set_proxy_type("personal");
    f->env_config->set_personal_proxy("127.0.0.1:" + std::to_string(proxy.port()));  // no scheme given
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    expect_fsck_clean(f->repo_path());
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), project.src->rev_parse("main"));
    EXPECT_NE(proxy.log_text().find("127.0.0.1:" + std::to_string(GitHttpsServer::shared().port())),
              std::string::npos)
        << proxy.log_text();
    expect_fsck_clean(f->repo_path());
}

}  // namespace

namespace {

// No text a fetch through a proxy that wants credentials logs or reports shows the
// password, whichever way it fails.
TEST_F(GitFetchTest, ProxyCredentialsNeverShownWhenTheProxyRefuses) {
    korvane::test::TinyproxyFixture proxy;
    proxy.require_basic_auth("installer", "pr0xy-s3cret");
    proxy.start();
    ServedProject project("proxy_auth");
    auto f = make_service(project.url());
    f->env_config->set_proxy_type("personal");
    f->service->fetch_limits = {2.0, 30.0, 60.0, 2.0};  // a TLS handshake with the plain proxy never answers
    const std::string port = std::to_string(proxy.port());

    struct Case {
        const char* name;
        std::string proxy;
        std::string secret;  // must appear nowhere
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"wrong_password", "http://installer:wr0ng-s3cret@127.0.0.1:" + port, "wr0ng-s3cret", false},
        {"invalid_port", "http://installer:inval1d-s3cret@127.0.0.1:99999", "inval1d-s3cret", false},
        {"invalid_address", "http://installer:br0ken-s3cret@[::1:" + port, "br0ken-s3cret", false},
        {"empty_host", "http://installer:empty-s3cret@:" + port, "empty-s3cret", false},
        {"socks_scheme", "socks5://installer:s0cks-s3cret@127.0.0.1:" + port, "s0cks-s3cret", false},
        {"https_scheme", "https://installer:tls-s3cret@127.0.0.1:" + port, "tls-s3cret", false},
        {"bad_percent", "http://installer:pct%zz-s3cret@127.0.0.1:" + port, "pct%zz-s3cret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f->env_config->set_personal_proxy(c.proxy);
        korvane::test::CapturedLog log;
        Recorded progress;
        std::string error;
        try {
            f->service->_fetch_remote_once(project.url(), progress.cb(), 0, 1);
        } catch (const std::exception& ex) {
            error = ex.what();
        }
        EXPECT_EQ(error.empty(), c.succeeds) << error;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find(c.secret), std::string::npos) << record.message;
        }
        for (const auto& [fraction, message] : progress.items) {
            EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
        }
        korvane::test::expect_history_sound(f->repo_path());
    }
    EXPECT_EQ(ref_of(f->repo_path(), "refs/remotes/origin/main"), "");
}

// Remote URLs with credentials reach the log masked, when the remote is set and when an
// attempt gives up.
TEST_F(GitFetchTest, RemoteUrlCredentialsAreMaskedInTheLog) {
    ServedProject project("url_secret");
    auto f = make_service(project.url());
    korvane::test::SilentTcpServer silent;
    const std::string secret = "t0ken-s3cret";
    const std::string silent_url =
        "https://reader:" + secret + "@127.0.0.1:" + std::to_string(silent.port()) + "/git/url_secret.git";
    korvane::test::CapturedLog log;
    f->service->_ensure_remote(silent_url);
    f->service->_ensure_remote(project.url());
    f->service->fetch_limits = {1.0, 30.0, 60.0, 2.0};
    std::string error;
    try {
        f->service->_fetch_remote_once(silent_url, nullptr, 0, 1);
    } catch (const std::exception& ex) {
        error = ex.what();
    }
    EXPECT_FALSE(error.empty());
    silent.stop();
    EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60));
    EXPECT_TRUE(log.contains("https://reader:***@127.0.0.1"));
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
}

}  // namespace
