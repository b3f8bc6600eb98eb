#pragma once
// What the comparisons of our git working copy with the git command line share: clocks (wall
// and CPU), the statistics of a series of runs, the git command line against the loopback
// HTTPS git server, and generated repositories of many small files.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/git_https_server.h"
#include "fixtures/git_repo_builder.h"

namespace korvane::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU seconds of this process (all threads: RUSAGE_SELF), or of its
// waited-for children (RUSAGE_CHILDREN: git and its helpers).
inline double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// The 1-minute load average, to judge how busy the machine was.
inline std::string load_average() {
    double load[1] = {-1};
    if (getloadavg(load, 1) < 1) return "unknown";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", load[0]);
    return buf;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min, max, n)" of a series, to show how noisy the runs were.
inline std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "no runs";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.3f s (min %.3f, max %.3f, n=%zu)", median(v), *lo, *hi, v.size());
    return buf;
}

// Wall and CPU seconds of every run of one side of a comparison.
struct Timings {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// Runs `work` and adds its wall time and the CPU time of `who` (RUSAGE_SELF for our code,
// RUSAGE_CHILDREN for git) to the timings; returns the wall time.
template <class F>
double timed(Timings& into, int who, F&& work) {
    const double cpu_before = cpu_seconds(who);
    const auto t = Clock::now();
    work();
    const double elapsed = seconds_since(t);
    into.wall.push_back(elapsed);
    into.cpu.push_back(cpu_seconds(who) - cpu_before);
    return elapsed;
}

inline void print_timings(const std::string& name, const Timings& t) {
    std::printf("%s: %s\n", name.c_str(), spread(t.wall).c_str());
    std::printf("%s_cpu (user+sys): %s\n", name.c_str(), spread(t.cpu).c_str());
}

// Where a sync spends its time: the time from each of its labelled steps (progress messages)
// to the next, and from the last to the end, summed per step over the runs.
class StepClock {
public:
    // A progress callback that marks the steps of one sync; `end()` closes it.
    std::function<void(double, const std::string&)> callback() {
        marks_.clear();
        return [this](double, const std::string& message) {
            static const char* steps[] = {"初始化本地 Git 仓库", "拉取远程代码",   "检查运行环境兼容性", "检查工作区状态",
                                          "切换到目标分支",     "同步本地代码"};
            for (const char* step : steps) {
                if (message == step) marks_.emplace_back(message, Clock::now());
            }
        };
    }
    void end() {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < marks_.size(); ++i) {
            const auto until = i + 1 < marks_.size() ? marks_[i + 1].second : now;
            steps_[marks_[i].first].push_back(std::chrono::duration<double>(until - marks_[i].second).count());
        }
        marks_.clear();
    }
    void print(const std::string& label) const {
        for (const auto& [step, times] : steps_) std::printf("  %s step %s: %s\n", label.c_str(), step.c_str(), spread(times).c_str());
    }

private:
    std::vector<std::pair<std::string, Clock::time_point>> marks_;
    std::map<std::string, std::vector<double>> steps_;
};

// The environment of the git command line: the server's certificate, no system or user
// configuration.
inline std::map<std::string, std::string> git_env(test::GitHttpsServer& server) {
    return {{"GIT_SSL_CAINFO", server.ca_file().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"}};
}

// Runs git with these arguments (KR_BENCH_GIT_PROTOCOL picks the protocol version); ends the
// program when git fails.
inline void git_or_die(test::GitHttpsServer& server, const std::vector<std::string>& args,
                       const std::optional<fs::path>& cwd = std::nullopt) {
    std::vector<std::string> argv{"git"};
    if (const char* protocol = std::getenv("KR_BENCH_GIT_PROTOCOL")) {
        argv.insert(argv.end(), {"-c", std::string("protocol.version=") + protocol});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const auto res = test::run_process(argv, cwd, git_env(server));
    if (res.exit_code != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), res.output.c_str());
        std::exit(1);
    }
}

// Writes `count` files of a few hundred bytes in 100 folders under src/, each naming the
// round, so that every round changes every file.
inline void write_small_files(const fs::path& dir, int count, int round) {
    for (int i = 0; i < count; ++i) {
        const fs::path path = dir / "src" / ("pkg" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".py");
        if (round == 0) fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "# round " << round << " file " << i << "\n";
        for (int line = 0; line < 6; ++line) out << "value_" << line << " = " << (i * 31 + line + round * 7) << "\n";
    }
}

inline void commit_all(const test::GitRepoBuilder& b, const std::string& message) {
    b.git({"add", "-A"});
    b.git({"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", message});
}

}  // namespace korvane::bench
