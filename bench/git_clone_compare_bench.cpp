// The whole first installation (fetch_latest_code on an empty directory, checkout included)
// against `git clone --depth 1` with checkout of the same repository, and the bare first fetch
// against `git clone --depth 1 --no-checkout`, all over the loopback HTTPS git server; runs
// interleave the two sides and alternate which goes first. Then the time of an update with
// nothing new and of an update with 10 new commits (and the objects that one transfers).
// Driven by bench/compare_git_clone.sh; the last line is the first-installation ratio.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/git_service_fixture.h"
#include "korvane/envs/git_service.h"

namespace {

using namespace korvane::test;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// User plus system CPU seconds of this process (all threads), or of its waited-for children.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The 1-minute load average, to judge how busy the machine was.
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

// "median (min..max)" of a series, to show how noisy the runs were.
std::string spread(const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.3f s (min %.3f, max %.3f, n=%zu)", median(v), *lo, *hi, v.size());
    return buf;
}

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

}  // namespace

int main(int argc, char** argv) {
    using korvane::envs::GitSyncStatus;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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

    int clone_counter = 0;
    // CPU time of each run: git's processes (clone, remote helper, index-pack) are waited-for
    // children; ours runs in this process. The server's work counts for neither.
    std::vector<double> ours_install_cpu, theirs_install_cpu, ours_fetch_cpu, theirs_fetch_cpu;
    const auto git_clone = [&](bool checkout) {
        const auto target = scratch.path() / ("clone" + std::to_string(clone_counter++));
        std::vector<std::string> argv{"git"};
        if (const char* protocol = std::getenv("KR_BENCH_GIT_PROTOCOL")) {
            argv.insert(argv.end(), {"-c", std::string("protocol.version=") + protocol});
        }
        argv.insert(argv.end(), {"clone", "-q", "--depth", "1"});
        if (!checkout) argv.push_back("--no-checkout");
        argv.insert(argv.end(), {url, target.string()});
        const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        const auto t = Clock::now();
        const auto res = run_process(argv, std::nullopt,
                                     {{"GIT_SSL_CAINFO", server.ca_file().string()},
                                      {"GIT_CONFIG_NOSYSTEM", "1"},
                                      {"GIT_CONFIG_GLOBAL", "/dev/null"}});
        const double elapsed = seconds_since(t);
        (checkout ? theirs_install_cpu : theirs_fetch_cpu).push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
        if (res.exit_code != 0) {
            std::fprintf(stderr, "git clone failed: %s\n", res.output.c_str());
            std::exit(1);
        }
        std::error_code ec;
        fs::remove_all(target, ec);
        return elapsed;
    };
    // Where a first installation spends its time, between its labelled steps.
    std::map<std::string, std::vector<double>> phases;
    const auto our_install = [&] {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        std::vector<std::pair<std::string, Clock::time_point>> marks;
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const auto t = Clock::now();
        const auto result = f.service->fetch_latest_code([&](double, const std::string& m) {
            if (m == "初始化本地 Git 仓库" || m == "拉取远程代码" || m == "检查运行环境兼容性" || m == "切换到目标分支" ||
                m == "同步本地代码" || m == "克隆仓库成功") {
                marks.emplace_back(m, Clock::now());
            }
        });
        const double elapsed = seconds_since(t);
        ours_install_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
        for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
            phases[marks[i].first].push_back(
                std::chrono::duration<double>(marks[i + 1].second - marks[i].second).count());
        }
        if (result.first != GitSyncStatus::SUCCESS) {
            std::fprintf(stderr, "first installation failed: %s\n", result.second.c_str());
            std::exit(1);
        }
        return elapsed;
    };
    const auto our_fetch = [&] {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        git_cli(f.work_dir(), {"init", "-q", "repo"});
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const auto t = Clock::now();
        f.service->_fetch_remote_once(url, nullptr, 0, 1);
        const double elapsed = seconds_since(t);
        ours_fetch_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
        return elapsed;
    };

    std::vector<double> ours_install, theirs_install, ours_fetch, theirs_fetch;
    std::printf("load average at the start of the runs: %s\n", load_average().c_str());
    for (int r = 0; r < runs; ++r) {
        // alternate which side goes first, so that a warm cache or a busy moment favours neither
        if (r % 2 == 0) {
            ours_install.push_back(our_install());
            theirs_install.push_back(git_clone(true));
            ours_fetch.push_back(our_fetch());
            theirs_fetch.push_back(git_clone(false));
        } else {
            theirs_install.push_back(git_clone(true));
            ours_install.push_back(our_install());
            theirs_fetch.push_back(git_clone(false));
            ours_fetch.push_back(our_fetch());
        }
        std::printf("run %d: first_install=%.3f s git_clone=%.3f s | first_fetch=%.3f s git_clone_no_checkout=%.3f s\n",
                    r + 1, ours_install.back(), theirs_install.back(), ours_fetch.back(), theirs_fetch.back());
        std::fflush(stdout);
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

    std::printf("load average at the end of the runs: %s\n", load_average().c_str());
    std::printf("first_install: %s\n", spread(ours_install).c_str());
    std::printf("git_clone_depth1_checkout: %s\n", spread(theirs_install).c_str());
    std::printf("first_fetch: %s\n", spread(ours_fetch).c_str());
    std::printf("git_clone_depth1_no_checkout: %s\n", spread(theirs_fetch).c_str());
    std::printf("first_install_cpu (user+sys): %s\n", spread(ours_install_cpu).c_str());
    std::printf("git_clone_depth1_checkout_cpu (user+sys): %s\n", spread(theirs_install_cpu).c_str());
    std::printf("first_fetch_cpu (user+sys): %s\n", spread(ours_fetch_cpu).c_str());
    std::printf("git_clone_depth1_no_checkout_cpu (user+sys): %s\n", spread(theirs_fetch_cpu).c_str());
    for (const auto& [label, times] : phases) std::printf("  first_install step %s: %s\n", label.c_str(), spread(times).c_str());
    std::printf("update_nothing_new: %s\n", spread(update_same).c_str());
    std::printf("update_10_new_commits: %s\n", spread(update_ten).c_str());
    std::printf("incremental_fetch_10_commits_objects=%d\n", incremental_objects);
    std::printf("first_fetch_vs_git_clone_no_checkout=%.3f\n", median(ours_fetch) / median(theirs_fetch));
    std::printf("first_install_vs_git_clone=%.3f\n", median(ours_install) / median(theirs_install));
    return 0;
}
