// Updates of an installed working copy over the loopback HTTPS git server.
//
// 1. An update that rewrites 20,000 files (fetch_latest_code) against `git fetch` followed by
//    `git reset --hard` on a `git clone --depth 1` of the same repository: each run the server
//    gets one new commit that changes every file, and both sides move from the same old tip to
//    it; the runs interleave the two sides and alternate which goes first.
// 2. An update with nothing new in a working copy that is the work directory itself (as in the
//    product), with 30,000 files of a virtual environment in .venv/ against the same working
//    copy without them, interleaved.
// Wall and CPU time of each side. Driven by bench/compare_git_update.sh; the last line is the
// ratio of the first comparison.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "git_compare_support.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "korvane/envs/git_service.h"
#include "korvane/utils/os_utils.h"

using namespace korvane::test;
using namespace korvane::bench;
using korvane::envs::GitSyncStatus;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int files = argc > 2 ? std::max(100, std::atoi(argv[2])) : 20000;
    const int venv_files = argc > 3 ? std::max(100, std::atoi(argv[3])) : 30000;
    TempDir scratch("kr_bench_update_");
    GitHttpsServer& server = GitHttpsServer::shared();

    // ---- 1. an update that rewrites every file ---------------------------------------
    GitRepoBuilder project(scratch.path() / "project");
    write_small_files(project.dir(), files, 0);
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

    // CPU time: ours runs in this process (the fetch worker included); git's fetch, its
    // remote helper, index-pack and the reset are waited-for children.
    Timings ours_update, theirs_update;
    StepClock steps;
    std::printf("load average at the start of the runs: %s\n", load_average().c_str());
    for (int r = 1; r <= runs; ++r) {
        write_small_files(project.dir(), files, r);
        commit_all(project, "round " + std::to_string(r));
        server.publish("rewrite", project.dir());
        const auto our_update = [&] {
            timed(ours_update, RUSAGE_SELF, [&] {
                const auto result = ours.service->fetch_latest_code(steps.callback());
                steps.end();
                if (result.first != GitSyncStatus::SUCCESS) {
                    std::fprintf(stderr, "update failed: %s\n", result.second.c_str());
                    std::exit(1);
                }
            });
        };
        const auto git_update = [&] {
            timed(theirs_update, RUSAGE_CHILDREN, [&] {
                git_or_die(server, {"fetch", "-q", "origin"}, theirs);
                git_or_die(server, {"reset", "-q", "--hard", "origin/main"}, theirs);
            });
        };
        if (r % 2) {
            our_update();
            git_update();
        } else {
            git_update();
            our_update();
        }
        std::printf("run %d: update=%.3f s (cpu %.3f) git_fetch_reset=%.3f s (cpu %.3f)\n", r,
                    ours_update.wall.back(), ours_update.cpu.back(), theirs_update.wall.back(),
                    theirs_update.cpu.back());
        std::fflush(stdout);
    }

    // ---- 2. nothing new, beside a full virtual environment ------------------------------
    GitRepoBuilder small(scratch.path() / "small");
    write_small_files(small.dir(), 1000, 0);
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
    print_timings("update_rewriting_" + std::to_string(files) + "_files", ours_update);
    steps.print("update");
    print_timings("git_fetch_and_reset_hard", theirs_update);
    std::printf("update_nothing_new_with_%d_venv_files: %s\n", venv_files, spread(with_venv).c_str());
    std::printf("update_nothing_new_without_venv: %s\n", spread(without_venv).c_str());
    std::printf("nothing_new_with_venv_vs_without=%.3f\n", median(with_venv) / median(without_venv));
    std::printf("update_cpu_vs_git_fetch_reset_cpu=%.3f\n", median(ours_update.cpu) / median(theirs_update.cpu));
    std::printf("update_vs_git_fetch_reset=%.3f\n", median(ours_update.wall) / median(theirs_update.wall));
    return 0;
}
