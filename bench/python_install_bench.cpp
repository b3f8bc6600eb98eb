// The Python install sequence uv -> Python -> venv -> sync -> sync check against the
// stand-ins, with the archives served over loopback through the real download path.
// For each step: its whole time, the time of what it waits for (the transfer of its
// archive, or its child program run bare), and the difference, which is the installer's
// own overhead (extraction, settings, logging, output readers, process start-up).
//
//   python_install_bench [rounds=15] [padding_mb=0]
// padding_mb adds an incompressible file of that size to both archives, to see the
// extraction's share with archives of a real uv (~15 MB) and CPython (~30 MB).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/http_test_server.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/zip_builder.h"
#include "korvane/envs/python_service.h"
#include "korvane/platform/platform.h"
#include "korvane/platform/uv_commands.h"
#include "korvane/utils/http_utils.h"
#include "korvane/utils/log_utils.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a run cannot distort a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count gives the upper of the two middle values: with 4 samples index 2, the third
    // smallest, is returned. An empty vector gives 0 instead of reading past its end.
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_all(const fs::path& p) {
    std::FILE* f = std::fopen(p.string().c_str(), "rb");
    std::string out;
    char buf[65536];
    std::size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) std::fclose(f);
    return out;
}

int run_bare(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
             const fs::path& cwd) {
    auto env = platform::environment_copy();
    // The extra variables are laid over a copy of this process's environment, so they win where a
    // name occurs in both.
    for (const auto& [k, v] : extra) env[k] = v;
    platform::ChildOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.env = env;
    // Output is discarded, so the bare time contains no work for reading or logging what the child
    // prints.
    options.output = platform::ChildOptions::Output::Null;
    auto child = platform::ChildProcess::start(options);
    // A wait that yields no exit code becomes -1, which the callers' comparison with 0 counts as a
    // failed step.
    return child.wait().value_or(-1);
}

struct Row {
    std::string step;
    // Both vectors get one value per round, so the same index in each belongs to the same round;
    // the overhead is worked out from these pairs.
    std::vector<double> total, reference;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    // Given in MiB: an argument of 15 becomes 15728640 bytes.
    const std::size_t padding = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0) * 1024 * 1024;

    test::HttpTestServer server;
    server.start();
    test::PythonEnvSettingsOptions o;
    o.env_source_url = server.url("/env");
    test::PythonEnvSettings settings(o);
    log_utils::set_log_level(log_utils::LogLevel::Info, log_utils::get_logger());
    const fs::path work = settings.work_dir();

    std::string filler;
    if (padding > 0) {
        // The fixed seed gives the same filler in every run, so results of separate runs stay
        // comparable.
        std::mt19937_64 rng(7);
        filler.resize(padding);
        for (auto& c : filler) c = static_cast<char>(rng());
    }
    // Lies beside the work folder, not in it, so the benchmark's own archives stay out of the tree
    // the service installs into.
    const fs::path scratch = work.parent_path() / (work.filename().string() + "_bench");
    fs::create_directories(scratch);
    // Takes the entries by value so that the padding can be appended. Each call reuses a.zip,
    // which is fine because the finished archive is returned as bytes in memory.
    const auto build = [&](std::vector<test::ZipEntry> entries) {
        if (!filler.empty()) entries.push_back({"padding.bin", filler, {}});
        test::write_zip(scratch / "a.zip", entries);
        return read_all(scratch / "a.zip");
    };
    const std::string uv_zip = build({{platform::uv_exe_name(), read_all(test::fake_uv_path()), 0755}});
    const std::string py_zip =
        build({{"cpython-3.11.9-linux-x86_64-gnu/bin/python3", "#!/bin/sh\nexec python3 \"$@\"\n", 0755}});
    // The path starts with /env because the settings above name that address as their environment
    // source; the service and the bare transfers are meant to fetch the same bytes.
    const std::string uv_url = "/env/KrDemo/" + platform::uv_archive_name();
    const std::string py_url = "/env/KrDemo/" + platform::python_archive_name("3.11.9");
    server.serve_bytes(uv_url, uv_zip);
    server.serve_bytes(py_url, py_zip);

    envs::PythonService service(settings.project(), settings.env(), settings.downloads());
    const fs::path uv = work / ".install" / "uv" / platform::uv_exe_name();
    // Both environments are built once, before the rounds, so preparing them is in no child's bare
    // time. The venv child gets the second, the sync and check children the first.
    const auto env_full = service._configure_uv_environment(true);
    const auto env_venv = service._configure_uv_environment(false);

    Row uv_row{"install_default_uv", {}, {}}, py_row{"install_standalone_python", {}, {}},
        venv_row{"uv_create_venv", {}, {}}, sync_row{"uv_sync", {}, {}}, check_row{"uv_check_sync_status", {}, {}};
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        // Each round starts with nothing installed. Within a round the order is fixed, since every
        // later step uses what the earlier ones put in place.
        settings.env().set_uv_path("");
        fs::remove_all(work / ".install" / "uv");
        fs::remove_all(work / ".install" / "python");
        fs::remove_all(work / ".venv");
        fs::remove_all(work / ".fake_uv");

        // transfers alone
        auto t = Clock::now();
        // The &= does not short-circuit: after a failure the remaining steps still run, and ok
        // stays false to the end.
        ok &= http_utils::download_file(server.url(uv_url), (scratch / "t.zip").string(), std::nullopt, std::nullopt,
                                        nullptr, nullptr, nullptr);
        uv_row.reference.push_back(ms_since(t));
        t = Clock::now();
        ok &= http_utils::download_file(server.url(py_url), (scratch / "t.zip").string(), std::nullopt, std::nullopt,
                                        nullptr, nullptr, nullptr);
        py_row.reference.push_back(ms_since(t));

        t = Clock::now();
        ok &= service.install_default_uv().first;
        uv_row.total.push_back(ms_since(t));
        // Set outside the timed spans, so the settings name the same executable that the bare
        // commands below start.
        settings.env().set_uv_path(uv.string());

        t = Clock::now();
        ok &= service.install_standalone_python();
        py_row.total.push_back(ms_since(t));

        // the children alone, then the steps
        const auto venv_cmd = platform::uv_venv_command(uv.string(), work / ".venv", "3.11.9");
        t = Clock::now();
        ok &= run_bare(venv_cmd, env_venv, work) == 0;
        venv_row.reference.push_back(ms_since(t));
        // The bare run has just created the folder. It is removed between the two timings, so the
        // service also starts without one and the removal is not counted.
        fs::remove_all(work / ".venv");
        t = Clock::now();
        ok &= service.uv_create_venv();
        venv_row.total.push_back(ms_since(t));

        const auto sync_cmd = platform::uv_sync_command(uv.string(), work / ".install" / "wheels",
                                                        settings.env().pip_source(), {});
        // Made before the clock starts, so neither sync timing includes creating the folder.
        fs::create_directories(work / ".install" / "wheels");
        t = Clock::now();
        ok &= run_bare(sync_cmd, env_full, work) == 0;
        sync_row.reference.push_back(ms_since(t));
        t = Clock::now();
        ok &= service.uv_sync().first;
        sync_row.total.push_back(ms_since(t));

        const auto check_cmd = platform::uv_sync_check_command(uv.string(), {});
        t = Clock::now();
        ok &= run_bare(check_cmd, env_full, work) == 0;
        check_row.reference.push_back(ms_since(t));
        t = Clock::now();
        ok &= service.uv_check_sync_status();
        check_row.total.push_back(ms_since(t));
    }
    fs::remove_all(scratch);

    std::printf("\nrounds=%d archive sizes: uv %.1f MB, python %.1f MB%s\n", rounds, uv_zip.size() / 1048576.0,
                py_zip.size() / 1048576.0, ok ? "" : "  (SOME STEP FAILED)");
    std::printf("%-28s %12s %16s %14s\n", "step (medians, ms)", "step", "child/transfer", "overhead");
    for (const Row* row : {&uv_row, &py_row, &venv_row, &sync_row, &check_row}) {
        std::vector<double> diff;
        // Overhead is the median of the per-round differences, not the difference of the two
        // medians. Totals 10, 20, 30 with references 9, 12, 29 give differences 1, 8, 1 and print
        // 1, while the medians 20 and 12 are 8 apart.
        for (std::size_t i = 0; i < row->total.size(); ++i) diff.push_back(row->total[i] - row->reference[i]);
        std::printf("%-28s %12.1f %16.1f %14.1f\n", row->step.c_str(), median(row->total), median(row->reference),
                    median(diff));
    }
    // The table is printed even after a failure; the exit code then tells a calling script not to
    // rely on it.
    return ok ? 0 : 1;
}
