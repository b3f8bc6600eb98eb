// Moves a payload with the installer's routine:
//   payload_move_tool <installer_dir> <work_dir> [--copy]
// --copy forces the copying path (as across file systems) on one volume.
// Prints the elapsed seconds and the peak resident memory; exit code 0 on success.

#include "korvane/utils/payload_mover.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    // The argc test comes first, so argv[3] is read only when it exists. A fourth argument other
    // than --copy leaves this false and ends in the usage message with exit code 2.
    const bool force_copy = argc == 4 && std::strcmp(argv[3], "--copy") == 0;
    if (argc != 3 && !force_copy) {
        std::fprintf(stderr, "usage: %s <installer_dir> <work_dir> [--copy]\n", argv[0]);
        return 2;
    }
    namespace pm = korvane::payload_mover;
    int files = 0;
    int cleanup_steps = 0;
    std::string last_message;
    pm::UnpackCallbacks callbacks;
    // Each message overwrites the one before, so a failed run prints just the final one, on
    // stderr, apart from the figures on stdout.
    callbacks.log_message = [&](const std::string& m) { last_message = m; };
    std::chrono::steady_clock::time_point copied;
    callbacks.progress_changed = [&](int position, int) {
        // Counts reports with a positive position, not the position itself: 0, 1, 2, -1 gives 2.
        files += position > 0 ? 1 : 0;
        if (position == -1) copied = std::chrono::steady_clock::now();  // moving done, cleanup begins
    };
    callbacks.cleanup_progress = [&](int, int count) { cleanup_steps = count; };
    int byte_reports = 0;
    callbacks.bytes_progress = [&](std::uint64_t, std::uint64_t) { ++byte_reports; };
    pm::UnpackOptions options;
    options.running_executable = std::string(argv[1]) + "/payload_move_tool";  // nothing to protect here
    // Answering false for every pair of paths makes one volume look like two. Without --copy the
    // option keeps its default.
    if (force_copy) options.same_volume = [](const auto&, const auto&) { return false; };

    const auto start = std::chrono::steady_clock::now();
    const bool ok = pm::unpack_resources(argv[1], argv[2], callbacks, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Splits the total at the -1 report: with 5.0 s overall and -1 seen at 4.2 s, cleanup prints
    // as 0.800.
    const double move_seconds = std::chrono::duration<double>(copied - start).count();
    // Whole seconds and microseconds are summed apart: 1.3 s user plus 2.4 s system gives 3 +
    // 700000 / 1e6 = 3.7.
    const double cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("moved_files=%d seconds=%.3f cpu_seconds=%.3f move_and_verify=%.3f cleanup=%.3f cleanup_steps=%d "
                "byte_reports=%d peak_rss_kib=%ld ok=%d\n",
                files, seconds, cpu_seconds, move_seconds, seconds - move_seconds, cleanup_steps, byte_reports,
                usage.ru_maxrss, ok ? 1 : 0);
    if (!ok) std::fprintf(stderr, "%s\n", last_message.c_str());
    return ok ? 0 : 1;
}
