// Downloads one URL with the installer's routine: download_tool <url> <destination>
// Prints the elapsed seconds, the throughput and the peak resident memory.

#include "korvane/utils/http_utils.h"
#include "korvane/utils/os_utils.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <url> <destination>\n", argv[0]);
        return 2;
    }
    // Logs go beside the destination, not into the build tree.
    korvane::os_utils::set_work_dir(std::filesystem::absolute(argv[2]).parent_path());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = korvane::http_utils::download_file(argv[1], argv[2]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    const auto size = ok ? std::filesystem::file_size(argv[2], ec) : 0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%ju seconds=%.3f mb_per_s=%.1f peak_rss_kib=%ld ok=%d\n", static_cast<uintmax_t>(size), seconds,
                static_cast<double>(size) / 1048576.0 / seconds, usage.ru_maxrss, ok ? 1 : 0);
    return ok ? 0 : 1;
}
