// Settings-store costs: reading a key, setting an unchanged value, loading an
// unchanged file through the parse cache, and parse + emit of a 300-key file.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "korvane/base/config/yaml_config.h"
#include "korvane/base/config/yaml_operator.h"
#include "korvane/utils/log_utils.h"
#include "korvane/utils/os_utils.h"
#include "korvane/utils/yaml_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::config::YamlNode;

// A settings document of n keys with a mix of value kinds, as the dumper writes it.
std::string settings_text(int n) {
    korvane::yaml_utils::YamlMapping m;
    for (int i = 0; i < n; ++i) {
        const std::string key = "key_" + std::to_string(i);
        switch (i % 5) {
            case 0: m.set(key, "https://mirror" + std::to_string(i) + ".example.org/simple"); break;
            case 1: m.set(key, i); break;
            case 2: m.set(key, i % 2 == 0); break;
            case 3: m.set(key, "中文设置值 " + std::to_string(i)); break;
            default: m.set(key, korvane::yaml_utils::YamlSequence{"a", std::to_string(i), i}); break;
        }
    }
    return korvane::yaml_utils::dump(YamlNode(m), "\n");
}

struct BenchDir {
    BenchDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("kr-config-bench-" + std::to_string(rd()));
        fs::create_directories(path / "config");
        korvane::os_utils::set_work_dir(path);
        std::ofstream(path / "config" / "bench.yml", std::ios::binary) << settings_text(300);
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

BenchDir& bench_dir() {
    static BenchDir dir;
    return dir;
}

// Counts the logged parses ("加载yaml: …") while alive.
struct ParseCounter {
    ParseCounter() {
        logger = korvane::log_utils::get_logger();
        logger->set_level(spdlog::level::debug);
        handle = korvane::log_utils::attach_receiver(logger, [this](korvane::log_utils::LogLevel, const std::string& m) {
            if (m.rfind("加载yaml", 0) == 0) ++parses;
        });
    }
    ~ParseCounter() {
        korvane::log_utils::detach_receiver(logger, handle);
        logger->set_level(spdlog::level::info);
    }
    std::shared_ptr<spdlog::logger> logger;
    korvane::log_utils::ReceiverHandle handle;
    std::atomic<int> parses{0};
};

void BM_GetKey(benchmark::State& state) {
    bench_dir();
    korvane::config::YamlConfig cfg("bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(cfg.get("key_150"));
    }
}
BENCHMARK(BM_GetKey);

void BM_UpdateUnchangedValue(benchmark::State& state) {
    const fs::path file = bench_dir().path / "config" / "bench.yml";
    korvane::config::YamlConfig cfg("bench");
    const YamlNode value = cfg.get("key_151");  // an integer key: the equal value is detected before saving
    const auto before = fs::last_write_time(file);
    const auto size_before = fs::file_size(file);
    for (auto _ : state) {
        cfg.update("key_151", value);
    }
    const bool written = fs::last_write_time(file) != before || fs::file_size(file) != size_before;
    state.counters["writes"] = written ? 1 : 0;
}
BENCHMARK(BM_UpdateUnchangedValue);

// A sequence value always goes through save, which serialises and compares the text.
void BM_UpdateUnchangedSequence(benchmark::State& state) {
    const fs::path file = bench_dir().path / "config" / "bench.yml";
    korvane::config::YamlConfig cfg("bench");
    cfg.save();  // bring the file to the writer's own text first
    const YamlNode value = cfg.get("key_4");
    const auto before = fs::last_write_time(file);
    for (auto _ : state) {
        cfg.update("key_4", value);
    }
    state.counters["writes"] = fs::last_write_time(file) != before ? 1 : 0;
}
BENCHMARK(BM_UpdateUnchangedSequence);

void BM_ReadCacheOrLoadUnchanged(benchmark::State& state) {
    const std::string path = korvane::config::path_to_text(bench_dir().path / "config" / "bench.yml");
    korvane::config::read_cache_or_load(path);  // warm
    ParseCounter counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane::config::read_cache_or_load(path));
    }
    state.counters["parses"] = counter.parses.load();
}
BENCHMARK(BM_ReadCacheOrLoadUnchanged);

void BM_ParseAndEmit300Keys(benchmark::State& state) {
    const std::string text = settings_text(300);
    for (auto _ : state) {
        YamlNode doc = korvane::yaml_utils::safe_load(text);
        benchmark::DoNotOptimize(korvane::yaml_utils::dump(doc, "\n"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndEmit300Keys);

// A mapping of many keys: building it must stay linear in the number of keys.
void BM_LoadManyKeys(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvane::yaml_utils::safe_load(text));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadManyKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
