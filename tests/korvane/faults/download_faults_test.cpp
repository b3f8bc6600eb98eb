// Downloads against a loopback server that breaks in a randomly chosen way, through
// download_file and through the multi-source downloader. Whatever happens, the result
// is right, the destination is whole or absent (an earlier one untouched) and no
// temporary file is left behind.
//
// The runs are seeded: KR_FAULTS_SEED=<n> replays a failing seed.

#include "korvane/base/web/common_downloader.h"
#include "korvane/utils/http_utils.h"

#include "fixtures/faults_seed.h"
#include "fixtures/http_test_server.h"
#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
namespace web = korvane::web;
using korvane::test::HttpTestServer;
using namespace std::chrono_literals;

constexpr int RUNS = 100;
constexpr int WORKERS = 4;  // most runs wait on a stalled or crawling server, not on the CPU
constexpr double MIN_BYTES_PER_SECOND = web::AUTO_FALLBACK_MIN_BYTES_PER_SECOND;

enum class Fault { Drop, Short, Stall, Trickle, ServerError };
constexpr const char* fault_name(Fault f) {
    switch (f) {
        case Fault::Drop: return "connection dropped";
        case Fault::Short: return "body short of its length";
        case Fault::Stall: return "stall";
        case Fault::Trickle: return "trickle below the threshold";
        case Fault::ServerError: return "5xx";
    }
    return "?";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return "[" + out + "]";
}

hu::DownloadTimings short_timings() {
    hu::DownloadTimings t;
    t.connect_timeout = 2000ms;
    t.read_timeout = 300ms;
    // speed samples come with the reports, four a second: the window must hold a span
    t.min_speed_grace_s = 0.5;
    t.sample_window_s = 0.6;
    t.min_sample_span_s = 0.45;
    return t;
}

// One run: a fault, a body, and whether a destination from an earlier download exists.
struct FaultRun {
    int index = 0;
    Fault fault = Fault::Drop;
    bool multi_source = false;
    bool fallback_source = false;  // multi-source: a good second source after the faulty one
    bool earlier = false;
    std::string body;
    std::size_t cut = 0;    // Drop: bytes sent; Stall: bytes sent before the stall
    std::size_t extra = 0;  // Short: bytes announced beyond the body
    int status = 500;

    std::string describe() const {
        std::ostringstream s;
        s << "run " << index << ": " << fault_name(fault) << (multi_source ? " via the multi-source downloader" : " via download_file")
          << (fallback_source ? " with a good second source" : "") << (earlier ? ", earlier destination" : "")
          << ", body " << body.size() << " bytes, cut " << cut << ", extra " << extra << ", status " << status;
        return s.str();
    }
};

FaultRun plan(int index, std::uint64_t seed) {
    std::mt19937_64 rng(seed + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(index + 1));
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    FaultRun r;
    r.index = index;
    r.fault = static_cast<Fault>(pick(0, 4));
    r.multi_source = pick(0, 1) == 1;
    // A lone slow source is kept (only slow sources before the last are abandoned).
    r.fallback_source = r.multi_source && (r.fault == Fault::Trickle || pick(0, 1) == 1);
    r.earlier = pick(0, 1) == 1;
    r.body.resize(pick(1, 300000));
    for (char& c : r.body) c = static_cast<char>(rng());
    r.cut = pick(0, r.body.size() - 1);
    r.extra = pick(1, 100000);
    r.status = static_cast<int>(pick(500, 504));
    return r;
}

// Returns what went wrong (empty: the run behaved).
std::vector<std::string> execute(const FaultRun& run, const fs::path& root) {
    std::vector<std::string> problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    };

    HttpTestServer server;
    const std::string good_body = "good:" + run.body.substr(0, 1000);
    server.serve_bytes("/good.bin", good_body);
    switch (run.fault) {
        case Fault::Drop: server.serve_short("/f.bin", run.body.substr(0, run.cut), run.body.size()); break;
        case Fault::Short: server.serve_short("/f.bin", run.body, run.body.size() + run.extra); break;
        case Fault::Stall: server.serve_stall("/f.bin", run.cut, run.body.size()); break;
        // about 10 KiB/s for 20 s, a tenth of the threshold
        case Fault::Trickle: server.serve_trickle("/f.bin", 200 * 1024, 512, 50ms); break;
        case Fault::ServerError: server.serve_status("/f.bin", run.status); break;
    }
    server.start();

    const fs::path dir = root / ("run" + std::to_string(run.index));
    fs::create_directories(dir);
    const fs::path dest = dir / "file.bin";
    const std::string earlier_body = "earlier destination of run " + std::to_string(run.index);
    fs::file_time_type earlier_time{};
    if (run.earlier) {
        std::ofstream(dest, std::ios::binary) << earlier_body;
        earlier_time = fs::last_write_time(dest) - 1h;  // a change would show as a newer time
        fs::last_write_time(dest, earlier_time);
    }

    bool ok = false;
    std::vector<std::string> failures;
    std::vector<std::string> successes;
    if (run.multi_source) {
        web::CommonDownloaderParam p;
        p.save_file_path = dir.string();
        p.save_file_name = "file.bin";
        p.download_urls = {{"a", server.url("/f.bin")}};
        if (run.fallback_source) p.download_urls.emplace_back("b", server.url("/good.bin"));
        web::CommonDownloader d(p);
        d.timings = short_timings();
        ok = d.download(std::nullopt, std::nullopt, std::nullopt, false, nullptr, nullptr, nullptr,
                        [&](const std::string& id) { successes.push_back(id); },
                        [&](const std::string& id) { failures.push_back(id); }, true);
    } else {
        ok = hu::download_file(server.url("/f.bin"), dest.string(), std::nullopt, MIN_BYTES_PER_SECOND, nullptr,
                               nullptr, nullptr, short_timings());
    }
    server.stop();

    if (run.fallback_source) {
        expect(ok, "the good second source must give the file");
        expect(failures == std::vector<std::string>{"a"}, "failed sources: " + joined(failures));
        expect(successes == std::vector<std::string>{"b"}, "successful sources: " + joined(successes));
        expect(read_file(dest) == good_body, "the destination must hold the good source's body");
        expect(entries(dir) == std::vector<std::string>{"file.bin"}, "folder holds " + joined(entries(dir)));
        return problems;
    }
    expect(!ok, "a faulty transfer must fail");
    if (run.earlier) {
        expect(read_file(dest) == earlier_body, "the earlier destination's content changed");
        expect(fs::exists(dest) && fs::last_write_time(dest) == earlier_time, "the earlier destination was rewritten");
        expect(entries(dir) == std::vector<std::string>{"file.bin"}, "folder holds " + joined(entries(dir)));
    } else {
        expect(entries(dir).empty(), "folder holds " + joined(entries(dir)));
    }
    return problems;
}

TEST(DownloadFaults, RandomFaultsLeaveNoPartialFile) {
    const std::uint64_t seed = korvane::test::faults_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KR_FAULTS_SEED=" + std::to_string(seed) + ")");
    std::cout << "seed " << seed << "\n";
    korvane::test::TempWorkDir twd;
    const fs::path root = twd.path() / "downloads";

    std::vector<FaultRun> runs;
    for (int i = 0; i < RUNS; ++i) runs.push_back(plan(i, seed));

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> problems;  // (run, problem)
    std::vector<double> seconds(RUNS, 0.0);
    std::atomic<int> next{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < WORKERS; ++w) {
            workers.emplace_back([&] {
                for (int i = next++; i < RUNS; i = next++) {
                    std::vector<std::string> found;
                    const auto start = std::chrono::steady_clock::now();
                    try {
                        found = execute(runs[i], root);
                    } catch (const std::exception& e) {
                        found.push_back(std::string("exception: ") + e.what());
                    }
                    std::lock_guard lock(mutex);
                    seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    for (auto& f : found) problems.emplace_back(runs[i].describe(), std::move(f));
                }
            });
        }
    }
    for (const auto& [run, problem] : problems) ADD_FAILURE() << run << ": " << problem;

    // How long each kind of fault takes to be noticed (the time limits above bound it).
    for (int f = 0; f < 5; ++f) {
        int count = 0;
        double longest = 0;
        for (const auto& r : runs) {
            if (static_cast<int>(r.fault) != f) continue;
            ++count;
            longest = std::max(longest, seconds[r.index]);
        }
        std::cout << fault_name(static_cast<Fault>(f)) << ": " << count << " runs, longest " << longest << " s\n";
    }
    // Every kind of fault came up on both paths (a seed that misses one still checks the rest).
    int seen[5][2] = {};
    for (const auto& r : runs) ++seen[static_cast<int>(r.fault)][r.multi_source ? 1 : 0];
    for (int f = 0; f < 5; ++f) {
        if (seen[f][0] == 0 || seen[f][1] == 0) {
            std::cout << "note: seed " << seed << " has no run of '" << fault_name(static_cast<Fault>(f))
                      << "' on one of the paths\n";
        }
    }
}

}  // namespace
