// Updates of an installed working copy over the loopback HTTPS git server.
//
// 1. An update that rewrites 20,000 files (fetch_latest_code) against `git fetch` followed by
//    `git reset --hard` on a `git clone --depth 1` of the same repository: each run the server
//    gets one new commit that changes every file, and both sides move from the same old tip to
//    it; the runs interleave the two sides and alternate which goes first.
// 2. An update with nothing new in a working copy that is the work directory itself (as in the
//    product), with 30,000 files of a virtual environment in .venv/ against the same working
//    copy without them, interleaved.
// Driven by bench/compare_git_update.sh; the last line is the ratio of the first comparison.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "korvane/envs/git_service.h"
#include "korvane/utils/os_utils.h"

namespace {

using namespace korvane::test;
using Clock = std::chrono::steady_clock;
using korvane::envs::GitSyncStatus;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string load_average() {
    double load[1] = {-1};
    if (getloadavg(load, 1) < 1) return "unknown";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", load[0]);
    return buf;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.3f s (min %.3f, max %.3f, n=%zu)", median(v), *lo, *hi, v.size());
    return buf;
}

// Writes `count` files of a few hundred bytes in 100 folders, each naming the round.
void write_files(const fs::path& dir, int count, int round) {
    for (int i = 0; i < count; ++i) {
        const fs::path path = dir / "src" / ("pkg" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".py");
        if (round == 0) fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "# round " << round << " file " << i << "\n";
        for (int line = 0; line < 6; ++line) out << "value_" << line << " = " << (i * 31 + line + round * 7) << "\n";
    }
}

void commit_all(const GitRepoBuilder& b, const std::string& message) {
    b.git({"add", "-A"});
    b.git({"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", message});
}

const std::map<std::string, std::string>& git_env(GitHttpsServer& server) {
    static const std::map<std::string, std::string> env{{"GIT_SSL_CAINFO", server.ca_file().string()},
                                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                                        {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    return env;
}

void git_or_die(GitHttpsServer& server, const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto res = run_process(argv, cwd, git_env(server));
    if (res.exit_code != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), res.output.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int files = argc > 2 ? std::max(100, std::atoi(argv[2])) : 20000;
    const int venv_files = argc > 3 ? std::max(100, std::atoi(argv[3])) : 30000;
    TempDir scratch("kr_bench_update_");
    GitHttpsServer& server = GitHttpsServer::shared();

    // ---- 1. an update that rewrites every file ---------------------------------------
    GitRepoBuilder project(scratch.path() / "project");
    write_files(project.dir(), files, 0);
    commit_all(project, "round 0");
    server.publish("rewrite", project.dir());
    const std::string url = server.url("rewrite");
    std::printf("repository: %d files, each rewritten by every new commit\n", files);

    GitServiceFixture ours({{"primary", "Primary", url, false}});
    if (ours.service->fetch_latest_code().first != GitSyncStatus::SUCCESS) {
        std::fprintf(stderr, "first installation failed\n");
        return 1;
    }
    const fs::path theirs = scratch.path() / "theirs";
    git_or_die(server, {"clone", "-q", "--depth", "1", url, theirs.string()}, scratch.path());

    std::vector<double> ours_update, theirs_update;
    std::printf("load average at the start of the runs: %s\n", load_average().c_str());
    for (int r = 1; r <= runs; ++r) {
        write_files(project.dir(), files, r);
        commit_all(project, "round " + std::to_string(r));
        server.publish("rewrite", project.dir());
        const auto our_update = [&] {
            const auto t = Clock::now();
            const auto result = ours.service->fetch_latest_code();
            const double elapsed = seconds_since(t);
            if (result.first != GitSyncStatus::SUCCESS) {
                std::fprintf(stderr, "update failed: %s\n", result.second.c_str());
                std::exit(1);
            }
            return elapsed;
        };
        const auto git_update = [&] {
            const auto t = Clock::now();
            git_or_die(server, {"fetch", "-q", "origin"}, theirs);
            git_or_die(server, {"reset", "-q", "--hard", "origin/main"}, theirs);
            return seconds_since(t);
        };
        if (r % 2) {
            ours_update.push_back(our_update());
            theirs_update.push_back(git_update());
        } else {
            theirs_update.push_back(git_update());
            ours_update.push_back(our_update());
        }
        std::printf("run %d: update=%.3f s git_fetch_reset=%.3f s\n", r, ours_update.back(), theirs_update.back());
        std::fflush(stdout);
    }

    // ---- 2. nothing new, beside a full virtual environment ------------------------------
    GitRepoBuilder small(scratch.path() / "small");
    write_files(small.dir(), 1000, 0);
    commit_all(small, "small");
    server.publish("small", small.dir());
    const std::string small_url = server.url("small");
    // each working copy is its work directory, as in the product
    GitServiceFixture bare({{"primary", "Primary", small_url, false}}, "main", std::nullopt);
    const fs::path bare_dir = bare.work_dir();
    GitServiceFixture full({{"primary", "Primary", small_url, false}}, "main", std::nullopt);
    const fs::path full_dir = full.work_dir();
    const auto sync_in = [&](GitServiceFixture& f, const fs::path& dir, GitSyncStatus expected) {
        korvane::os_utils::set_work_dir(dir);
        const auto t = Clock::now();
        const auto result = f.service->fetch_latest_code();
        const double elapsed = seconds_since(t);
        if (result.first != expected) {
            std::fprintf(stderr, "update in %s: %s\n", dir.c_str(), result.second.c_str());
            std::exit(1);
        }
        return elapsed;
    };
    sync_in(bare, bare_dir, GitSyncStatus::SUCCESS);
    sync_in(full, full_dir, GitSyncStatus::SUCCESS);
    for (int i = 0; i < venv_files; ++i) {
        const fs::path path = full_dir / ".venv" / "lib" / "site-packages" / ("pkg" + std::to_string(i % 300)) /
                              ("module" + std::to_string(i) + ".py");
        if (i < 300) fs::create_directories(path.parent_path());
        std::ofstream(path) << "x = " << i << "\n";
    }
    std::vector<double> with_venv, without_venv;
    for (int r = 0; r < runs; ++r) {
        if (r % 2) {
            with_venv.push_back(sync_in(full, full_dir, GitSyncStatus::UP_TO_DATE));
            without_venv.push_back(sync_in(bare, bare_dir, GitSyncStatus::UP_TO_DATE));
        } else {
            without_venv.push_back(sync_in(bare, bare_dir, GitSyncStatus::UP_TO_DATE));
            with_venv.push_back(sync_in(full, full_dir, GitSyncStatus::UP_TO_DATE));
        }
        std::printf("run %d: nothing_new_with_venv=%.3f s nothing_new_without=%.3f s\n", r + 1, with_venv.back(),
                    without_venv.back());
        std::fflush(stdout);
    }
    wait_for_fetch_workers(30);

    std::printf("load average at the end of the runs: %s\n", load_average().c_str());
    std::printf("update_rewriting_%d_files: %s\n", files, spread(ours_update).c_str());
    std::printf("git_fetch_and_reset_hard: %s\n", spread(theirs_update).c_str());
    std::printf("update_nothing_new_with_%d_venv_files: %s\n", venv_files, spread(with_venv).c_str());
    std::printf("update_nothing_new_without_venv: %s\n", spread(without_venv).c_str());
    std::printf("nothing_new_with_venv_vs_without=%.3f\n", median(with_venv) / median(without_venv));
    std::printf("update_vs_git_fetch_reset=%.3f\n", median(ours_update) / median(theirs_update));
    return 0;
}
