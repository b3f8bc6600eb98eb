// The whole first installation (fetch_latest_code on an empty directory, checkout included)
// against `git clone --depth 1` with checkout of the same repository, and the bare first fetch
// against `git clone --depth 1 --no-checkout`, all over the loopback HTTPS git server; runs
// interleave the two sides and alternate which goes first; wall and CPU time. Twice: on a
// generated project (3000+ files, tens of MB, 300 commits) and on a repository of 20,000
// small files. Then the time of an update with nothing new and of an update with 10 new
// commits (and the objects that one transfers).
// Driven by bench/compare_git_clone.sh; the last line is the first-installation ratio on the
// generated project.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "git_compare_support.h"
#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "korvane/envs/git_service.h"

namespace {

using namespace korvane::test;
using namespace korvane::bench;
using korvane::envs::GitSyncStatus;

// Thousands of files, tens of MB, a few hundred commits.
void build_project(GitRepoBuilder& b, int files, int commits) {
    std::mt19937_64 rng(42);
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "task", "config", "screen", "battle",
                                  "route", "image", "module", "return", "self", "import", "class", "value"};
    auto text_file = [&](std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) {
            out += words[rng() % 16];
            out += (rng() % 9 == 0) ? "\n" : " ";
            if (rng() % 50 == 0) out += std::to_string(rng());
        }
        return out;
    };
    std::map<std::string, std::string> initial;
    for (int i = 0; i < files; ++i) {
        initial["src/pkg" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".py"] = text_file(4000 + rng() % 8000);
    }
    for (int i = 0; i < 20; ++i) {  // binary assets
        std::string data(256 * 1024, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        initial["assets/blob" + std::to_string(i) + ".bin"] = data;
    }
    b.commit("initial import", initial);
    for (int c = 1; c < commits; ++c) {
        std::map<std::string, std::string> changed;
        for (int k = 0; k < 5; ++k) {
            const int i = static_cast<int>(rng() % files);
            changed["src/pkg" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".py"] = text_file(4000 + rng() % 8000);
        }
        b.commit("change " + std::to_string(c), changed);
    }
}

int objects_total(const std::vector<std::string>& messages) {
    static const std::regex re("拉取对象 \\d+/(\\d+)");
    int best = 0;
    for (const auto& m : messages) {
        std::smatch match;
        if (std::regex_search(m, match, re)) best = std::max(best, std::stoi(match[1]));
    }
    return best;
}


// The first installation against `git clone --depth 1` of the repository at `url`, and the
// bare first fetch against `git clone --depth 1 --no-checkout`, in interleaved runs that
// alternate which side goes first. Prints the figures under `label`; returns the ratio of the
// first installations' median wall times.
double compare_first_install(const std::string& label, const std::string& url, const fs::path& scratch, int runs) {
    GitHttpsServer& server = GitHttpsServer::shared();
    int clone_counter = 0;
    Timings ours_install, theirs_install, ours_fetch, theirs_fetch;
    // CPU time: git's processes (clone, remote helper, index-pack) are waited-for children;
    // ours runs in this process. The server's work counts for neither.
    const auto git_clone = [&](bool checkout) {
        const auto target = scratch / ("clone" + std::to_string(clone_counter++));
        std::vector<std::string> args{"clone", "-q", "--depth", "1"};
        if (!checkout) args.push_back("--no-checkout");
        args.insert(args.end(), {url, target.string()});
        const double elapsed =
            timed(checkout ? theirs_install : theirs_fetch, RUSAGE_CHILDREN, [&] { git_or_die(server, args); });
        std::error_code ec;
        fs::remove_all(target, ec);
        return elapsed;
    };
    // Where a first installation spends its time, between its labelled steps.
    StepClock steps;
    const auto our_install = [&] {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        GitSyncStatus status = GitSyncStatus::FAILED;
        const double elapsed = timed(ours_install, RUSAGE_SELF, [&] {
            status = f.service->fetch_latest_code(steps.callback()).first;
            steps.end();
        });
        if (status != GitSyncStatus::SUCCESS) {
            std::fprintf(stderr, "first installation failed\n");
            std::exit(1);
        }
        return elapsed;
    };
    const auto our_fetch = [&] {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        git_cli(f.work_dir(), {"init", "-q", "repo"});
        return timed(ours_fetch, RUSAGE_SELF, [&] { f.service->_fetch_remote_once(url, nullptr, 0, 1); });
    };

    std::printf("%s: load average at the start of the runs: %s\n", label.c_str(), load_average().c_str());
    for (int r = 0; r < runs; ++r) {
        // alternate which side goes first, so that a warm cache or a busy moment favours neither
        if (r % 2 == 0) {
            our_install();
            git_clone(true);
            our_fetch();
            git_clone(false);
        } else {
            git_clone(true);
            our_install();
            git_clone(false);
            our_fetch();
        }
        std::printf("%s run %d: first_install=%.3f s (cpu %.3f) git_clone=%.3f s (cpu %.3f) | first_fetch=%.3f s "
                    "git_clone_no_checkout=%.3f s\n",
                    label.c_str(), r + 1, ours_install.wall.back(), ours_install.cpu.back(),
                    theirs_install.wall.back(), theirs_install.cpu.back(), ours_fetch.wall.back(),
                    theirs_fetch.wall.back());
        std::fflush(stdout);
    }
    std::printf("%s: load average at the end of the runs: %s\n", label.c_str(), load_average().c_str());
    print_timings(label + " first_install", ours_install);
    print_timings(label + " git_clone_depth1_checkout", theirs_install);
    print_timings(label + " first_fetch", ours_fetch);
    print_timings(label + " git_clone_depth1_no_checkout", theirs_fetch);
    steps.print(label + " first_install");
    std::printf("%s first_fetch_vs_git_clone_no_checkout=%.3f\n", label.c_str(),
                median(ours_fetch.wall) / median(theirs_fetch.wall));
    std::printf("%s first_install_cpu_vs_git_clone_cpu=%.3f\n", label.c_str(),
                median(ours_install.cpu) / median(theirs_install.cpu));
    const double ratio = median(ours_install.wall) / median(theirs_install.wall);
    std::printf("%s first_install_vs_git_clone=%.3f\n", label.c_str(), ratio);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int small_files = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20000;
    TempDir scratch("kr_bench_git_");
    GitHttpsServer& server = GitHttpsServer::shared();
    GitRepoBuilder project(scratch.path() / "project");
    const auto build_start = Clock::now();
    build_project(project, 3000, 300);
    server.publish("project", project.dir());
    const auto size = run_process({"du", "-sh", server.bare_repo("project").string()}).output;
    std::printf("repository: 3000+20 files, 300 commits, served bare repository %s", size.c_str());
    std::printf("built in %.1f s\n", seconds_since(build_start));
    const std::string url = server.url("project");
    const double project_ratio = compare_first_install("project", url, scratch.path(), runs);

    double small_ratio = 0;
    if (small_files > 0) {
        GitRepoBuilder small(scratch.path() / "small");
        write_small_files(small.dir(), small_files, 0);
        commit_all(small, "small files");
        server.publish("small", small.dir());
        std::printf("repository: %d small files, 1 commit\n", small_files);
        small_ratio = compare_first_install("small_files", server.url("small"), scratch.path(), runs);
    }

    // Updates of an installed working copy: nothing new, then 10 new commits each time.
    std::vector<double> update_same, update_ten;
    int incremental_objects = 0;
    {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        if (f.service->fetch_latest_code().first != GitSyncStatus::SUCCESS) return 1;
        for (int r = 0; r < runs; ++r) {
            auto t = Clock::now();
            const auto same = f.service->fetch_latest_code();
            update_same.push_back(seconds_since(t));
            if (same.first != GitSyncStatus::UP_TO_DATE) {
                std::fprintf(stderr, "update with nothing new: %s\n", same.second.c_str());
                return 1;
            }
            project.linear(10, "increment" + std::to_string(r));
            server.publish("project", project.dir());
            std::vector<std::string> messages;
            t = Clock::now();
            const auto ten = f.service->fetch_latest_code([&](double, const std::string& m) { messages.push_back(m); });
            update_ten.push_back(seconds_since(t));
            if (ten.first != GitSyncStatus::SUCCESS) {
                std::fprintf(stderr, "update with 10 new commits: %s\n", ten.second.c_str());
                return 1;
            }
            incremental_objects = objects_total(messages);
        }
    }
    wait_for_fetch_workers(30);

    std::printf("update_nothing_new: %s\n", spread(update_same).c_str());
    std::printf("update_10_new_commits: %s\n", spread(update_ten).c_str());
    std::printf("incremental_fetch_10_commits_objects=%d\n", incremental_objects);
    if (small_files > 0) std::printf("small_files_first_install_vs_git_clone=%.3f\n", small_ratio);
    std::printf("first_install_vs_git_clone=%.3f\n", project_ratio);
    return 0;
}
