// Code synchronisation under faults, against the loopback HTTPS git server:
//  - the transfer cut at each phase (the network down at connect, mid-handshake, after the
//    advertised references, after the first messages of the pack, mid-pack, short of the
//    last byte), and the fetched objects gone after the result: the real repository's
//    references and shallow file stay byte-identical, `git fsck` stays clean, the temporary
//    directory is removed; a server hanging up never ends the program (SIGPIPE);
//  - the process killed with SIGKILL at named points of a fetch and of an import (first
//    installation, update, switch to a new branch): the next run sweeps the dead run's
//    temporary directory and brings the working copy to the tip with a sound history;
//  - a corrupt shallow file and a missing commit object: the fetch stops before touching
//    anything, and the next sync rebuilds the repository.
//
// A killed run is a child process: this test binary itself, running the disabled test
// GitFaultsChild.DISABLED_Run with its instructions in the environment.
// The cut points and corruptions are seeded: KR_FAULTS_SEED=<n> replays a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "fixtures/faults_seed.h"
#include "fixtures/git_checks.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "fixtures/git_sync_support.h"
#include "fixtures/silent_tcp_server.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/git_service.h"
#include "korvane/envs/repo_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"

namespace {

namespace fs = std::filesystem;
namespace lu = korvane::log_utils;
using korvane::envs::GitService;
using korvane::envs::GitSyncStatus;
using korvane::test::faults_seed_once;
using korvane::test::git_cli;
using korvane::test::git_cli_result;
using korvane::test::GitHttpsServer;
using korvane::test::GitServiceFixture;
using korvane::test::read_text_file;
using korvane::test::repo_state;
using korvane::test::RepoState;
using korvane::test::rev_of;
using korvane::test::ServedProject;
using korvane::test::write_text_file;

constexpr const char* ENV_WORK_DIR = "KR_GIT_FAULTS_WORK_DIR";
constexpr const char* ENV_KILL_AT = "KR_GIT_FAULTS_KILL_AT";  // a kill point below, or empty
constexpr const char* ENV_RESULT = "KR_GIT_FAULTS_RESULT";    // file that receives the status name

// ------------------------------------------------------------------ child side ---

// Where a child run dies. Log lines and progress messages of the sync mark the points.
enum class KillPoint {
    WorkerStart,    // the worker is about to connect
    FirstMessage,   // the caller has handled the worker's first message
    MidPack,        // objects are arriving, not all of them yet
    FetchReturned,  // libgit2 returned in the worker, the result not sent yet
    AfterResult,    // the caller holds the result and starts the import
    ImportRefs,     // the import has moved its first reference
    ImportDone,     // the import has ended, the remote and checkout not restored yet
};

struct KillPointInfo {
    KillPoint point;
    const char* name;
    bool import_started;  // the real repository may have been written
};

constexpr KillPointInfo KILL_POINTS[] = {
    {KillPoint::WorkerStart, "worker_start", false},   {KillPoint::FirstMessage, "first_message", false},
    {KillPoint::MidPack, "mid_pack", false},           {KillPoint::FetchReturned, "fetch_returned", false},
    {KillPoint::AfterResult, "after_result", false},   {KillPoint::ImportRefs, "import_refs", true},
    {KillPoint::ImportDone, "import_done", true},
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

[[noreturn]] void die() {
    std::raise(SIGKILL);
    std::abort();
}

TEST(GitFaultsChild, DISABLED_Run) {
    const auto work_dir = korvane::platform::get_env_var(ENV_WORK_DIR);
    ASSERT_TRUE(work_dir.has_value());
    const std::string kill_at = korvane::platform::get_env_var(ENV_KILL_AT).value_or("");
    const std::string result_file = korvane::platform::get_env_var(ENV_RESULT).value_or("");
    korvane::os_utils::set_work_dir(fs::path(*work_dir));

    std::atomic<bool> worker_started{false};
    std::atomic<bool> importing{false};
    const auto logger = lu::get_logger();
    const auto receiver = lu::attach_receiver(logger, [&](lu::LogLevel, const std::string& message) {
        if (starts_with(message, "启动 Git fetch worker")) worker_started = true;
        if (starts_with(message, "开始导入临时 Git 仓库")) {
            importing = true;
            if (kill_at == "after_result") die();
        }
        if (kill_at == "worker_start" && starts_with(message, "worker 开始 Git fetch")) die();
        if (kill_at == "fetch_returned" && starts_with(message, "worker Git fetch 已返回")) die();
        if (kill_at == "import_done" && starts_with(message, "临时 Git 仓库导入完成")) die();
    });

    korvane::envs::RepoConfig repo_config;
    korvane::envs::EnvConfig env_config(repo_config);
    GitService service(env_config, repo_config, std::string("repo"));
    const auto result = service.fetch_latest_code([&](double, const std::string& message) {
        if (!worker_started) return;
        if (!importing) {
            if (kill_at == "first_message") die();
            // "拉取对象 3/40 (8%)": received below the total
            static const std::string objects = "拉取对象 ";
            if (kill_at == "mid_pack" && starts_with(message, objects)) {
                std::istringstream in(message.substr(objects.size()));
                long long received = 0, total = 0;
                char slash = 0;
                if (in >> received >> slash >> total && slash == '/' && received < total) die();
            }
        } else if (kill_at == "import_refs" && starts_with(message, "更新引用: ")) {
            die();
        }
    });
    lu::detach_receiver(logger, receiver);
    if (!result_file.empty()) write_text_file(fs::path(result_file), korvane::envs::git_sync_status_name(result.first));
}

// ------------------------------------------------------------------ parent side ---

struct ChildOutcome {
    int exit_code = -1;
    std::string status;  // the status name the child wrote, "" when it wrote none
};

ChildOutcome run_child(const fs::path& work_dir, const std::string& kill_at) {
    const fs::path result = work_dir / "child-result";
    std::error_code ignored;
    fs::remove(result, ignored);
    auto env = korvane::platform::environment_copy();
    env[ENV_WORK_DIR] = work_dir.string();
    env[ENV_KILL_AT] = kill_at;
    env[ENV_RESULT] = result.string();
    korvane::platform::ChildOptions options;
    options.argv = {korvane::platform::current_executable_path().string(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=GitFaultsChild.DISABLED_Run"};
    options.env = env;
    options.output = korvane::platform::ChildOptions::Output::Null;
    auto child = korvane::platform::ChildProcess::start(options);
    const auto code = child.wait(std::chrono::seconds(120));
    ChildOutcome out;
    out.exit_code = code.value_or(-1);
    out.status = read_text_file(result);
    return out;
}

std::vector<std::string> temp_fetch_dirs(const fs::path& work_dir) {
    std::vector<std::string> out;
    const fs::path root = work_dir / ".install" / "git_fetch_tmp";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return "[" + out + "]";
}

// Leftovers of an interrupted import or write in the git directory.
std::vector<std::string> git_dir_leftovers(const fs::path& repo) {
    std::vector<std::string> out;
    const fs::path git_dir = repo / ".git";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(git_dir, ec)) {
        const std::string name = e.path().filename().string();
        // the working-copy lock is a lasting file, held through the operating system
        if (name == korvane::envs::WORKING_COPY_LOCK_NAME) continue;
        if (name.find(".korvane-") != std::string::npos || (name.size() > 5 && name.ends_with(".lock")) ||
            name == korvane::envs::OPERATION_MARK_FILE_NAME) {
            out.push_back(name);
        }
    }
    for (const auto& e : fs::directory_iterator(git_dir / "objects" / "pack", ec)) {
        const std::string name = e.path().filename().string();
        if (starts_with(name, "tmp_")) out.push_back("objects/pack/" + name);
    }
    const auto remotes = git_cli_result(repo, {"remote"});
    std::istringstream lines(remotes.output);
    for (std::string line; std::getline(lines, line);) {
        if (starts_with(line, "korvane-fetch-")) out.push_back("remote " + line);
    }
    return out;
}

// Many files per commit, so that a pack arrives in several pieces.
void commit_bulk(korvane::test::GitRepoBuilder& src, const std::string& label, std::mt19937_64& rng) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 300; ++i) {
        std::string body(1500, ' ');
        for (char& c : body) c = static_cast<char>('a' + rng() % 26);
        files["bulk/" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"] = label + "\n" + body;
    }
    src.commit("bulk " + label, files);
}

class GitFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GitHttpsServer::shared();
        faults_seed_once();
    }
    void TearDown() override { EXPECT_TRUE(korvane::test::wait_for_fetch_workers(60)); }
};

// ------------------------------------------------------ cut transfers ---

// Copies of one working copy, each with its own service, so that every cut starts from the
// same references and shallow file.
struct WorkingCopies {
    GitServiceFixture& fixture;
    int count = 0;
    std::unique_ptr<GitService> fresh(const fs::path& pristine) {
        const std::string name = "repo_" + std::to_string(++count);
        fs::copy(pristine, fixture.work_dir() / name, fs::copy_options::recursive);
        return std::make_unique<GitService>(*fixture.env_config, *fixture.repo_config, name);
    }
};

struct CutCase {
    std::string name;
    korvane::test::StallingRelay::Options relay;
    bool must_fail = true;  // false: the cut may come after the transfer needed its last byte
};

// The transfer of an update cut at each phase by a relay in front of the server: the network
// down at connect, the TLS handshake cut, the connections cut after the advertised
// references, after the first messages of the pack, mid-pack, one byte short of the end, and
// at seeded random points. Byte counts come from an undisturbed transfer of the same update.
TEST_F(GitFaultsTest, TransferCutAtEachPhaseLeavesTheRepositoryAsItWas) {
    std::mt19937_64 rng(faults_seed_once() ^ 0xC075ULL);
    ServedProject project("cut_phases");
    commit_bulk(*project.src, "one", rng);
    project.publish();
    auto f = korvane::test::sync_fixture(project.url());
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
    const fs::path pristine = f->work_dir() / "pristine";
    fs::copy(f->repo_path(), pristine, fs::copy_options::recursive);
    commit_bulk(*project.src, "two", rng);
    project.publish();
    const std::string tip = project.tip();
    const int server_port = GitHttpsServer::shared().port();
    WorkingCopies copies{*f};

    // The byte counts of a whole transfer, and of one that only reads the advertised
    // references (everything is there already): the TLS handshake and the first exchange.
    std::size_t total_bytes = 0;
    std::size_t first_exchange_bytes = 0;
    {
        auto service = copies.fresh(pristine);
        for (std::size_t* measured : {&total_bytes, &first_exchange_bytes}) {
            korvane::test::StallingRelay relay({server_port, 0, 0, 0});
            service->_fetch_remote_once(GitHttpsServer::shared().url_on_port(project.name, relay.port()), nullptr, 0,
                                        1);
            relay.stop();
            *measured = relay.forwarded_to_client();
        }
        ASSERT_EQ(rev_of(fs::path(service->repo_dir), "refs/remotes/origin/main"), tip);
    }
    ASSERT_GT(first_exchange_bytes, 0u);
    ASSERT_GT(total_bytes, 2 * first_exchange_bytes);
    std::cout << "transfer: " << total_bytes << " bytes, the first exchange " << first_exchange_bytes << std::endl;
    const std::size_t pack_bytes = total_bytes - first_exchange_bytes;

    std::vector<CutCase> cases = {
        {"network down at connect", {server_port, 0, 0, 0, true}},
        {"cut in the TLS handshake", {server_port, 0, 0, 1}},
        {"cut after the advertised references", {server_port, 0, 0, first_exchange_bytes}},
        {"cut after the first messages of the pack", {server_port, 0, 0, first_exchange_bytes + pack_bytes / 50}},
        {"cut mid-pack", {server_port, 0, 0, first_exchange_bytes + pack_bytes / 2}},
        {"cut one byte short of the end", {server_port, 0, 0, total_bytes - 1}, false},
    };
    for (int i = 0; i < 6; ++i) {
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, total_bytes - 1)(rng);
        cases.push_back({"cut at random byte " + std::to_string(cut), {server_port, 0, 0, cut}, false});
    }

    const RepoState before = repo_state(pristine);
    for (const auto& c : cases) {
        korvane::test::StallingRelay relay(c.relay);
        auto service = copies.fresh(pristine);
        const fs::path repo(service->repo_dir);
        bool failed = false;
        try {
            service->_fetch_remote_once(GitHttpsServer::shared().url_on_port(project.name, relay.port()), nullptr, 0, 1);
        } catch (const std::exception& ex) {
            failed = true;
            std::cout << c.name << ": " << ex.what() << std::endl;
        }
        relay.stop();
        if (c.must_fail) {
            EXPECT_TRUE(failed) << c.name;
        }
        if (failed) {
            EXPECT_EQ(repo_state(repo), before) << c.name;
        } else {
            EXPECT_EQ(rev_of(repo, "refs/remotes/origin/main"), tip) << c.name;
        }
        EXPECT_TRUE(korvane::test::fsck_clean(repo)) << c.name;
        korvane::test::expect_history_sound(repo);
        EXPECT_TRUE(korvane::test::wait_for_fetch_workers(30)) << c.name;
        EXPECT_EQ(joined(temp_fetch_dirs(f->work_dir())), "[]") << c.name;
        EXPECT_EQ(joined(git_dir_leftovers(repo)), "[]") << c.name;
        service.reset();
        fs::remove_all(repo);
    }
}

// The result is in, and the fetched objects are gone before the import reads them (a disk
// that lost them, a cleaner that swept them): the import fails and rolls back.
TEST_F(GitFaultsTest, FetchedObjectsLostBeforeTheImportAreRolledBack) {
    std::mt19937_64 rng(faults_seed_once() ^ 0x1057ULL);
    ServedProject project("lost_objects");
    auto f = korvane::test::sync_fixture(project.url());
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);
    const fs::path repo = f->repo_path();
    commit_bulk(*project.src, "two", rng);
    project.publish();
    f->env_config->set_git_branch("dev");  // two references imported, the primary one first
    project.src->checkout("dev");
    commit_bulk(*project.src, "dev two", rng);
    project.src->checkout("main");
    project.publish();
    const RepoState before = repo_state(repo);

    for (const bool keep_loose : {false, true}) {
        const std::string what = keep_loose ? "packs lost" : "every object lost";
        const auto logger = lu::get_logger();
        const auto receiver = lu::attach_receiver(logger, [&](lu::LogLevel, const std::string& message) {
            static const std::string prefix = "开始导入临时 Git 仓库: ";
            if (!starts_with(message, prefix)) return;
            const fs::path objects = fs::path(message.substr(prefix.size())) / "objects";
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(objects, ec)) {
                const std::string name = e.path().filename().string();
                if (name == "pack" || (!keep_loose && name.size() == 2)) fs::remove_all(e.path(), ec);
            }
        });
        bool failed = false;
        try {
            f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
        } catch (const std::exception& ex) {
            failed = true;
            std::cout << what << ": " << ex.what() << std::endl;
        }
        lu::detach_receiver(logger, receiver);
        EXPECT_TRUE(failed) << what;
        EXPECT_EQ(repo_state(repo), before) << what;
        EXPECT_TRUE(korvane::test::fsck_clean(repo)) << what;
        korvane::test::expect_history_sound(repo);
        EXPECT_TRUE(korvane::test::wait_for_fetch_workers(30)) << what;
        EXPECT_EQ(joined(temp_fetch_dirs(f->work_dir())), "[]") << what;
        EXPECT_EQ(joined(git_dir_leftovers(repo)), "[]") << what;
    }
    // and the next attempt goes through
    f->service->_fetch_remote_once(project.url(), nullptr, 0, 1);
    EXPECT_EQ(rev_of(repo, "refs/remotes/origin/dev"), project.tip("dev"));
    EXPECT_EQ(rev_of(repo, "refs/remotes/origin/main"), project.tip("main"));
    korvane::test::expect_history_sound(repo);
}

// The release-tag query reads the advertised references on the calling thread: a server
// that hangs up at any point of that exchange fails the query and nothing else.
TEST_F(GitFaultsTest, TagQueryOverADroppedConnectionFailsQuietly) {
    std::mt19937_64 rng(faults_seed_once() ^ 0x7A9ULL);
    ServedProject project("tag_query");
    project.src->tag_lightweight("v1.0.0");
    project.publish();
    const int server_port = GitHttpsServer::shared().port();
    std::vector<std::size_t> cuts = {0, 1};
    for (int i = 0; i < 8; ++i) cuts.push_back(std::uniform_int_distribution<std::size_t>(2, 3000)(rng));
    for (const std::size_t cut : cuts) {
        korvane::test::StallingRelay relay({server_port, 0, 0, cut, cut == 0});
        auto f = korvane::test::sync_fixture(GitHttpsServer::shared().url_on_port(project.name, relay.port()));
        git_cli(f->work_dir(), {"init", "-q", "repo"});
        const auto tags = f->service->get_latest_tag();
        // a cut after the listing has arrived whole changes nothing
        if (cut <= 1) {
            EXPECT_EQ(tags.first, "") << "cut after " << cut << " bytes";
        } else {
            EXPECT_TRUE(tags.first == "" || tags.first == "v1.0.0") << "cut after " << cut << " bytes: " << tags.first;
        }
        relay.stop();
    }
}

// ------------------------------------------------------ damaged metadata ---

// Moves every pack of the repository out and writes its objects loose, so that one object
// can be taken away.
void unpack_all_objects(const fs::path& repo) {
    const fs::path pack_dir = repo / ".git" / "objects" / "pack";
    std::vector<fs::path> packs;
    for (const auto& e : fs::directory_iterator(pack_dir)) {
        if (e.path().extension() == ".pack") packs.push_back(e.path());
    }
    const fs::path aside = repo / "packs_aside";
    fs::create_directories(aside);
    for (const auto& pack : packs) {
        fs::rename(pack, aside / pack.filename());
        for (const char* ext : {".idx", ".rev", ".keep"}) {
            std::error_code ec;
            fs::remove(fs::path(pack).replace_extension(ext), ec);
        }
    }
    for (const auto& pack : packs) {
        const auto r = korvane::test::run_process(
            {"sh", "-c", "git unpack-objects -q < \"$0\"", (aside / pack.filename()).string()}, repo);
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    fs::remove_all(aside);
}

fs::path loose_object(const fs::path& repo, const std::string& oid) {
    return repo / ".git" / "objects" / oid.substr(0, 2) / oid.substr(2);
}

std::vector<fs::path> corrupted_backups(const fs::path& repo) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(repo)) {
        if (starts_with(e.path().filename().string(), ".git.corrupted.")) out.push_back(e.path());
    }
    return out;
}

// A shallow file that does not parse, or a commit object missing behind the tip: the fetch
// stops before it changes anything, and the next sync moves the git directory aside as found
// and clones afresh.
TEST_F(GitFaultsTest, DamagedMetadataStopsTheFetchAndTheNextSyncRebuilds) {
    std::mt19937_64 rng(faults_seed_once() ^ 0xDA3AULL);
    ServedProject project("damaged");
    auto f = korvane::test::sync_fixture(project.url());
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);  // depth 1: a shallow file
    const std::string middle = project.src->linear(1, "middle");
    project.publish();
    ASSERT_EQ(f->service->fetch_latest_code().first, GitSyncStatus::SUCCESS);  // incremental: below the tip
    ASSERT_EQ(rev_of(f->repo_path(), "HEAD"), middle);
    const fs::path pristine = f->work_dir() / "pristine";
    fs::copy(f->repo_path(), pristine, fs::copy_options::recursive);
    project.src->linear(1, "newest");
    project.publish();
    const std::string boundary = read_text_file(pristine / ".git" / "shallow");
    ASSERT_EQ(boundary.size(), 41u);
    const std::string boundary_id = boundary.substr(0, 40);

    const auto random_index = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
    };
    std::string garbage(std::uniform_int_distribution<int>(1, 200)(rng), '\0');
    for (char& ch : garbage) ch = static_cast<char>(rng());
    std::string bad_hex = boundary;
    bad_hex[random_index(40)] = "gxz-G !"[random_index(7)];
    struct Damage {
        std::string name;
        std::function<void(const fs::path& repo)> apply;
        std::string cause;
    };
    const auto shallow_bytes = [](std::string bytes) {
        return [bytes](const fs::path& repo) { write_text_file(repo / ".git" / "shallow", bytes); };
    };
    const std::vector<Damage> damages = {
        {"shallow with CR LF", shallow_bytes(boundary_id + "\r\n"), "shallow 文件必须使用 LF 行尾"},
        {"shallow without its last LF", shallow_bytes(boundary_id), "shallow 文件必须使用 LF 行尾"},
        {"shallow with a cut id", shallow_bytes(boundary_id.substr(0, 1 + random_index(39)) + "\n"),
         "shallow 文件包含无效 OID"},
        {"shallow with a bad digit", shallow_bytes(bad_hex), "shallow 文件包含无效 OID"},
        {"shallow with an empty line", shallow_bytes(boundary + "\n"), "shallow 文件包含无效 OID"},
        {"shallow of random bytes", shallow_bytes(garbage), ""},
        {"commit missing behind the tip",
         [&](const fs::path& repo) {
             unpack_all_objects(repo);
             // the tip's parent is the declared boundary: the commit itself goes missing
             ASSERT_EQ(rev_of(repo, "HEAD~1"), boundary_id);
             ASSERT_TRUE(fs::remove(loose_object(repo, boundary_id)));
         },
         ""},
    };

    WorkingCopies copies{*f};
    for (const auto& d : damages) {
        auto service = copies.fresh(pristine);
        const fs::path repo(service->repo_dir);
        d.apply(repo);
        if (::testing::Test::HasFatalFailure()) return;
        const RepoState before = repo_state(repo);
        const std::string git_config = read_text_file(repo / ".git" / "config");
        try {
            service->_fetch_remote_once(project.url(), nullptr, 0, 1);
            ADD_FAILURE() << d.name << ": the fetch went through";
        } catch (const korvane::envs::LocalGitMetadataError& ex) {
            if (!d.cause.empty()) {
                EXPECT_EQ(ex.cause_message(), d.cause) << d.name;
            }
        } catch (const std::exception& ex) {
            // random bytes may happen to parse; the gap behind them is found instead
            EXPECT_TRUE(GitService::_is_missing_object_error(ex)) << d.name << ": " << ex.what();
        }
        EXPECT_EQ(repo_state(repo), before) << d.name;
        EXPECT_EQ(read_text_file(repo / ".git" / "config"), git_config) << d.name;
        EXPECT_TRUE(korvane::test::wait_for_fetch_workers(30)) << d.name;
        EXPECT_EQ(joined(temp_fetch_dirs(f->work_dir())), "[]") << d.name;

        const auto result = service->fetch_latest_code();
        EXPECT_TRUE(result.first == GitSyncStatus::SUCCESS || result.first == GitSyncStatus::UP_TO_DATE)
            << d.name << ": " << korvane::envs::git_sync_status_name(result.first);
        EXPECT_EQ(rev_of(repo, "HEAD"), project.tip()) << d.name;
        EXPECT_EQ(korvane::test::porcelain(repo), "") << d.name;
        korvane::test::expect_history_sound(repo);
        const auto backups = corrupted_backups(repo);
        ASSERT_EQ(backups.size(), 1u) << d.name;
        // kept as found
        EXPECT_EQ(GitService::_read_shallow_snapshot(backups[0] / "shallow"), before.shallow) << d.name;
        EXPECT_EQ(joined(temp_fetch_dirs(f->work_dir())), "[]") << d.name;
        service.reset();
    }
}

// ------------------------------------------------------ killed runs ---

enum class Scenario { FirstInstall, Update, NewBranch };

const char* scenario_name(Scenario s) {
    switch (s) {
        case Scenario::FirstInstall: return "first_install";
        case Scenario::Update: return "update";
        case Scenario::NewBranch: return "new_branch";
    }
    return "?";
}

void PrintTo(Scenario s, std::ostream* os) { *os << scenario_name(s); }

class GitKillTest : public GitFaultsTest, public ::testing::WithParamInterface<Scenario> {};

// For every kill point: a copy of the same starting work directory, a run killed there, and
// the next run, which must finish the sync.
TEST_P(GitKillTest, NextRunRepairsWhatAKilledRunLeft) {
    const Scenario scenario = GetParam();
    std::mt19937_64 rng(faults_seed_once() ^ static_cast<std::uint64_t>(scenario));
    ServedProject project(std::string("kill_") + scenario_name(scenario));
    commit_bulk(*project.src, "one", rng);
    project.publish();
    auto f = korvane::test::sync_fixture(project.url());
    std::string branch = "main";
    if (scenario != Scenario::FirstInstall) {
        const auto first = run_child(f->work_dir(), "");
        ASSERT_EQ(first.status, "SUCCESS") << "exit " << first.exit_code;
        // the new commits come as a pack of many pieces (MidPack)
        if (scenario == Scenario::Update) {
            commit_bulk(*project.src, "two", rng);
        } else {
            branch = "dev";
            project.src->checkout("dev");
            commit_bulk(*project.src, "dev two", rng);
            project.src->checkout("main");
            f->env_config->set_git_branch("dev");
        }
        project.publish();
        ASSERT_TRUE(temp_fetch_dirs(f->work_dir()).empty());
    }

    for (const auto& point : KILL_POINTS) {
        const std::string what = std::string(scenario_name(scenario)) + " killed at " + point.name;
        korvane::test::TempDir copy("kr_git_kill_");
        const fs::path work_dir = copy.path() / "work";
        fs::copy(f->work_dir(), work_dir, fs::copy_options::recursive);
        const fs::path repo = work_dir / "repo";
        const RepoState before = repo_state(repo);

        const auto killed = run_child(work_dir, point.name);
        ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << what << ": the point was not reached (status "
                                                   << killed.status << ")";
        if (!point.import_started) {
            EXPECT_EQ(repo_state(repo), before) << what;
        }
        // the dead run's directory stays until a later run sweeps it
        EXPECT_FALSE(temp_fetch_dirs(work_dir).empty()) << what;

        const auto next = run_child(work_dir, "");
        EXPECT_TRUE(next.status == "SUCCESS" || next.status == "UP_TO_DATE")
            << what << ": next run " << next.status << ", exit " << next.exit_code;
        EXPECT_EQ(rev_of(repo, "HEAD"), project.tip(branch)) << what;
        EXPECT_EQ(rev_of(repo, "refs/remotes/origin/" + branch), project.tip(branch)) << what;
        EXPECT_EQ(korvane::test::head_ref(repo), "refs/heads/" + branch) << what;
        EXPECT_EQ(korvane::test::porcelain(repo), "") << what;
        EXPECT_TRUE(korvane::test::fsck_clean(repo)) << what;
        korvane::test::expect_history_sound(repo);
        EXPECT_EQ(joined(temp_fetch_dirs(work_dir)), "[]") << what;
        EXPECT_EQ(joined(git_dir_leftovers(repo)), "[]") << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, GitKillTest,
                         ::testing::Values(Scenario::FirstInstall, Scenario::Update, Scenario::NewBranch),
                         [](const auto& info) { return std::string(scenario_name(info.param)); });

}  // namespace
