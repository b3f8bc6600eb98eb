// First fetch of a branch tip through the isolated fetch, against `git clone --depth 1
// --no-checkout` of the same repository, both over the loopback HTTPS git server.
// Also counts the objects an incremental fetch of 10 new commits transfers.
// Driven by bench/compare_git_clone.sh; the last line is the ratio.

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

namespace {

using namespace korvane::test;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
        {
            GitServiceFixture f({{"primary", "Primary", url, false}});
            git_cli(f.work_dir(), {"init", "-q", "repo"});
            const auto t = Clock::now();
            f.service->_fetch_remote_once(url, nullptr, 0, 1);
            ours.push_back(seconds_since(t));
        }
        {
            const auto target = scratch.path() / ("clone" + std::to_string(r));
            const auto t = Clock::now();
            std::vector<std::string> argv{"git"};
            if (const char* protocol = std::getenv("KR_BENCH_GIT_PROTOCOL")) {
                argv.insert(argv.end(), {"-c", std::string("protocol.version=") + protocol});
            }
            argv.insert(argv.end(), {"clone", "-q", "--depth", "1", "--no-checkout", url, target.string()});
            const auto res = run_process(argv,
                                         std::nullopt,
                                         {{"GIT_SSL_CAINFO", server.ca_file().string()},
                                          {"GIT_CONFIG_NOSYSTEM", "1"},
                                          {"GIT_CONFIG_GLOBAL", "/dev/null"}});
            theirs.push_back(seconds_since(t));
            if (res.exit_code != 0) {
                std::fprintf(stderr, "git clone failed: %s\n", res.output.c_str());
                return 1;
            }
        }
        std::printf("run %d: first_fetch=%.3f s git_clone=%.3f s\n", r + 1, ours.back(), theirs.back());
        std::fflush(stdout);
    }

    // Incremental fetch of 10 new commits on top of an installed tip.
    int incremental_objects = 0;
    {
        GitServiceFixture f({{"primary", "Primary", url, false}});
        git_cli(f.work_dir(), {"init", "-q", "repo"});
        f.service->_fetch_remote_once(url, nullptr, 0, 1);
        git_cli(f.repo_path(), {"update-ref", "refs/heads/main", project.rev_parse("main")});
        project.linear(10, "increment");
        server.publish("project", project.dir());
        std::vector<std::string> messages;
        f.service->_fetch_remote_once(url, [&](double, const std::string& m) { messages.push_back(m); }, 0, 1);
        incremental_objects = objects_total(messages);
    }
    wait_for_fetch_workers(30);

    std::printf("first_fetch_median_s=%.3f\n", median(ours));
    std::printf("git_clone_depth1_median_s=%.3f\n", median(theirs));
    std::printf("incremental_fetch_10_commits_objects=%d\n", incremental_objects);
    std::printf("first_install_vs_git_clone=%.3f\n", median(ours) / median(theirs));
    return 0;
}
