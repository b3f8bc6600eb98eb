// Costs of verified and resumed downloads, against a loopback server of our own
// (tests/fixtures RangeFileServer) serving a 1 GiB file made on the fly.
//
//   verify_resume_tool [runs=5] [dir=/tmp] [size_mib=1024] [paced_mib=256] [paced_mb_s=100]
//
// verify: the same download with and without the SHA-256 taken while writing
//   (DownloadOptions::expected_sha256), interleaved run by run; medians of the wall
//   times and their ratio (goal <= 1.02). The server sends as fast as loopback allows,
//   so server, receiver and hasher compete for the CPU.
// verify at a mirror's pace (a second figure beside the first, not instead of it): the
//   same comparison for paced_mib MiB from a server that sends paced_mb_s MB/s, as a
//   fast mirror does (0 MiB: skipped).
// resume: the download cut at 50 % and resumed (Range/If-Range); body bytes the server
//   sent over both pieces against the file size (goal <= 1.01), median over the runs.
// Last lines: paced_verify_ratio=<p>, verify_ratio=<x> and resume_bytes_ratio=<y>.

#include "fixtures/http_test_server.h"
#include "korvane/utils/http_utils.h"
#include "korvane/utils/os_utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
using korvane::test::RangeFileServer;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") / "kr_verify_resume_bench";
    const std::uint64_t size = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024ull) * 1024 * 1024;
    const std::uint64_t paced_size = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 256ull) * 1024 * 1024;
    const double paced_rate = (argc > 5 ? std::atof(argv[5]) : 100.0) * 1e6;  // bytes per second
    fs::remove_all(dir);
    fs::create_directories(dir);
    korvane::os_utils::set_work_dir(dir);  // the log goes there too, not into the checkout

    // Incompressible content, repeating a 1 MiB random block (shifted so no two MiB match).
    std::string block(1024 * 1024, '\0');
    std::mt19937_64 random(20261217);
    for (auto& c : block) c = static_cast<char>(random());
    const RangeFileServer::Fill fill = [&block](std::uint64_t offset, char* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const std::uint64_t at = offset + done;
            const std::size_t in_block = static_cast<std::size_t>((at + at / block.size()) % block.size());
            // stop at the end of the block and at the next MiB of the file (the shift changes there)
            const std::size_t take = std::min({n - done, block.size() - in_block,
                                               static_cast<std::size_t>(block.size() - at % block.size())});
            std::memcpy(out + done, block.data() + in_block, take);
            done += take;
        }
    };
    // The expected hash of the first `length` bytes, computed here independently of the
    // download code.
    const auto expected_of = [&fill](std::uint64_t length) {
        std::string expected;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::vector<char> buf(4 * 1024 * 1024);
        for (std::uint64_t at = 0; at < length; at += buf.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
            fill(at, buf.data(), n);
            EVP_DigestUpdate(ctx, buf.data(), n);
        }
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, d, &len);
        EVP_MD_CTX_free(ctx);
        char hex[3];
        for (unsigned int i = 0; i < len; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", d[i]);
            expected += hex;
        }
        return expected;
    };
    const std::string expected = expected_of(size);

    const fs::path dest = dir / "big.zip";
    auto timed = [&](RangeFileServer& server, const hu::DownloadOptions& options) {
        fs::remove(dest);
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = hu::download_file(server.url(), dest.string(), std::nullopt, std::nullopt, nullptr, nullptr,
                                          nullptr, {}, options);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            std::cerr << "download failed\n";
            std::exit(1);
        }
        return s;
    };

    std::vector<double> plain;
    std::vector<double> verified;
    {
        RangeFileServer server(size, fill);
        server.start();
        hu::DownloadOptions none;
        hu::DownloadOptions check;
        check.expected_sha256 = expected;
        timed(server, none);  // warm-up: page cache, connection set-up paths
        for (int r = 0; r < runs; ++r) {
            // alternate which goes first, so neither always follows the other
            if (r % 2 == 0) {
                plain.push_back(timed(server, none));
                verified.push_back(timed(server, check));
            } else {
                verified.push_back(timed(server, check));
                plain.push_back(timed(server, none));
            }
            std::cout << "run " << r + 1 << ": download " << plain.back() << " s, download+verify " << verified.back()
                      << " s" << std::endl;
        }
    }

    // The same at a mirror's pace: the server's fill waits until the bytes are due, counted
    // from the start of each response (every download here reads the file from offset 0).
    std::vector<double> paced_plain;
    std::vector<double> paced_verified;
    if (paced_size > 0 && paced_rate > 0) {
        using SteadyClock = std::chrono::steady_clock;
        SteadyClock::time_point response_start;
        const RangeFileServer::Fill paced_fill = [&](std::uint64_t offset, char* out, std::size_t n) {
            if (offset == 0) response_start = SteadyClock::now();
            std::this_thread::sleep_until(response_start + std::chrono::duration_cast<SteadyClock::duration>(
                                                               std::chrono::duration<double>(offset / paced_rate)));
            fill(offset, out, n);
        };
        RangeFileServer server(paced_size, paced_fill);
        server.start();
        hu::DownloadOptions none;
        hu::DownloadOptions check;
        check.expected_sha256 = expected_of(paced_size);
        for (int r = 0; r < runs; ++r) {
            if (r % 2 == 0) {
                paced_plain.push_back(timed(server, none));
                paced_verified.push_back(timed(server, check));
            } else {
                paced_verified.push_back(timed(server, check));
                paced_plain.push_back(timed(server, none));
            }
            std::cout << "paced run " << r + 1 << ": download " << paced_plain.back() << " s, download+verify "
                      << paced_verified.back() << " s" << std::endl;
        }
    }

    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) {
        RangeFileServer server(size, fill);
        server.set_script({RangeFileServer::Plan::cut(size / 2), RangeFileServer::Plan{}});
        server.start();
        hu::DownloadOptions resume;
        resume.resume = true;
        resume.expected_sha256 = expected;
        timed(server, resume);
        ratios.push_back(static_cast<double>(server.body_bytes_sent()) / static_cast<double>(size));
        std::cout << "resume run " << r + 1 << ": " << server.request_count() << " requests, "
                  << server.body_bytes_sent() << " body bytes for " << size << std::endl;
    }
    fs::remove_all(dir);

    if (!paced_plain.empty()) {
        std::cout << "at " << paced_rate / 1e6 << " MB/s, " << paced_size / 1048576 << " MiB: download median "
                  << median(paced_plain) << " s, download+verify median " << median(paced_verified) << " s\n"
                  << "paced_verify_ratio=" << median(paced_verified) / median(paced_plain) << "\n";
    }
    std::cout << "download median " << median(plain) << " s (" << size / 1048576.0 / median(plain) << " MiB/s)\n"
              << "download+verify median " << median(verified) << " s\n"
              << "verify_ratio=" << median(verified) / median(plain) << "\n"
              << "resume_bytes_ratio=" << median(ratios) << std::endl;
    return 0;
}
