#include "korvane/utils/http_utils.h"

#include "fixtures/captured_log.h"
#include "fixtures/http_test_server.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/tinyproxy_fixture.h"
#include "korvane/utils/i18_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
using korvane::gt;
using korvane::test::HttpTestServer;
using korvane::test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Each test runs in its own work directory; downloads go to a folder inside it.
class ScratchDir {
public:
    ScratchDir() : path_(work_.path() / "downloads") { fs::create_directories(path_); }
    const fs::path& path() const { return path_; }

private:
    korvane::test::TempWorkDir work_;
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Everything one download reported.
struct Reports {
    std::vector<std::pair<double, std::string>> progress;
    std::vector<hu::HttpDownloadProgress> status;

    hu::ProgressCallback progress_cb() {
        return [this](double f, const std::string& m) { progress.emplace_back(f, m); };
    }
    hu::StatusCallback status_cb() {
        return [this](const hu::HttpDownloadProgress& p) { status.push_back(p); };
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& s : status) out.push_back(s.phase);
        return out;
    }
    std::vector<hu::HttpDownloadProgress> downloading() const {
        std::vector<hu::HttpDownloadProgress> out;
        for (const auto& s : status) {
            if (s.phase == "downloading") out.push_back(s);
        }
        return out;
    }
};

hu::DownloadTimings quick_timings() {
    hu::DownloadTimings t;
    t.connect_timeout = 2000ms;
    t.read_timeout = 2000ms;
    return t;
}

class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.serve_bytes("/file.bin", body);
        server.serve_no_length("/nolength.bin", pattern(300000));
        server.serve_short("/short.bin", pattern(600), 1000);
        server.serve_status("/missing.bin", 404);
        server.serve_status("/broken.bin", 500);
        server.serve_redirect("/r1", "/r2");
        server.serve_redirect("/r2", "/r3", 301);
        server.serve_redirect("/r3", "/file.bin", 307);
        server.serve_redirect("/loop", "/loop");
        server.serve_status("/300", 300);  // "multiple choices" with an HTML body, no Location
        server.serve_status("/303", 303);
        server.serve_status("/304", 304);  // "not modified": no body at all
        server.serve_stall("/stall.bin", 1000, 100000);
        server.serve_delayed_headers("/late.bin", 30s, "late");
        server.start();
    }

    const std::string body = pattern(200000);
    HttpTestServer server;
    ScratchDir dir;
};

TEST_F(DownloadFileTest, ServerBehaviours) {
    struct Case {
        std::string name;
        std::string url;
        bool ok;
        std::string final_phase;
        std::string message;  // expected substring of the final status message
        std::string content;  // destination content after the call
    };
    const int closed_port = korvane::test::free_loopback_port();
    const std::vector<Case> cases = {
        {"normal", server.url("/file.bin"), true, "downloaded", gt("下载完成"), body},
        {"no length", server.url("/nolength.bin"), true, "downloaded", gt("下载完成"), pattern(300000)},
        {"redirect chain", server.url("/r1"), true, "downloaded", gt("下载完成"), body},
        {"short body", server.url("/short.bin"), false, "failed", gt("下载失败") + " 下载不完整：600/1000 bytes", "OLD"},
        {"404", server.url("/missing.bin"), false, "failed", "404", "OLD"},
        {"500", server.url("/broken.bin"), false, "failed", "500", "OLD"},
        {"redirect loop", server.url("/loop"), false, "failed", gt("下载失败") + " ", "OLD"},
        {"300 without Location", server.url("/300"), false, "failed", "HTTP 300，但没有给出重定向地址", "OLD"},
        {"303 without Location", server.url("/303"), false, "failed", "HTTP 303，但没有给出重定向地址", "OLD"},
        {"304 without Location", server.url("/304"), false, "failed", "HTTP 304，但没有给出重定向地址", "OLD"},
        {"stall", server.url("/stall.bin"), false, "failed", gt("下载失败") + " 读取超时", "OLD"},
        {"headers never come", server.url("/late.bin"), false, "failed", gt("下载失败") + " 读取超时", "OLD"},
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/x", false, "failed", gt("下载失败") + " ", "OLD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sub = dir.path() / c.name;
        fs::create_directories(sub);
        const fs::path dest = sub / "out.bin";
        write_file(dest, "OLD");
        Reports r;
        const bool ok = hu::download_file(c.url, dest.string(), std::nullopt, std::nullopt, nullptr, r.progress_cb(),
                                          r.status_cb(), quick_timings());
        EXPECT_EQ(ok, c.ok);
        ASSERT_FALSE(r.status.empty());
        EXPECT_EQ(r.status.front().phase, "connecting");
        EXPECT_EQ(r.status.front().message, gt("正在连接"));
        EXPECT_EQ(r.status.back().phase, c.final_phase);
        EXPECT_THAT(r.status.back().message, HasSubstr(c.message));
        EXPECT_EQ(read_file(dest), c.content);
        EXPECT_EQ(entries(sub), std::vector<std::string>{"out.bin"});  // no temporary file left
        ASSERT_GE(r.progress.size(), 2u);
        EXPECT_EQ(r.progress.front(), std::make_pair(0.0, gt("开始下载") + " " + c.url));
        if (c.ok) {
            EXPECT_EQ(r.progress.back(), std::make_pair(1.0, gt("下载完成") + " " + dest.string()));
            EXPECT_EQ(r.status.back().downloaded_bytes, static_cast<std::int64_t>(c.content.size()));
            EXPECT_EQ(r.status.back().progress, 1.0);
        } else {
            EXPECT_EQ(r.progress.back().first, 0.0);
            EXPECT_EQ(r.progress.back().second, r.status.back().message);
        }
    }
}

TEST_F(DownloadFileTest, ReportsWithAndWithoutContentLength) {
    // A one-chunk download within the first quarter second is still reported, complete.
    Reports small;
    server.serve_bytes("/tiny.txt", "hello");
    ASSERT_TRUE(hu::download_file(server.url("/tiny.txt"), (dir.path() / "tiny.txt").string(), std::nullopt,
                                  std::nullopt, nullptr, small.progress_cb(), small.status_cb()));
    EXPECT_EQ(small.phases(), (std::vector<std::string>{"connecting", "downloading", "downloaded"}));
    const auto& d = small.status[1];
    EXPECT_EQ(d.downloaded_bytes, 5);
    EXPECT_EQ(d.total_bytes, 5);
    EXPECT_EQ(d.progress, 1.0);
    EXPECT_EQ(d.message, gt("正在下载") + " 0.00/0.00 MB (100.00%)");
    EXPECT_EQ(small.progress[1], std::make_pair(1.0, d.message));
    EXPECT_GT(small.status[2].bytes_per_second, 0);

    // Without a total: fraction stays 0 and messages show only the megabytes so far.
    server.serve_trickle("/slow-nolength.bin", 3 * 1048576, 262144, 150ms, false);
    Reports open;
    ASSERT_TRUE(hu::download_file(server.url("/slow-nolength.bin"), (dir.path() / "n.bin").string(), std::nullopt,
                                  std::nullopt, nullptr, open.progress_cb(), open.status_cb()));
    const auto reports = open.downloading();
    ASSERT_FALSE(reports.empty());
    for (const auto& p : reports) {
        EXPECT_EQ(p.total_bytes, 0);
        EXPECT_EQ(p.progress, 0.0);
        EXPECT_THAT(p.message, testing::MatchesRegex(".* [0-9]+\\.[0-9][0-9] MB"));
    }
    EXPECT_EQ(open.status.back().total_bytes, 0);
    EXPECT_EQ(fs::file_size(dir.path() / "n.bin"), 3u * 1048576);
}

TEST_F(DownloadFileTest, ReportsAreThrottledButTheCompletingChunkIsAlwaysSent) {
    server.serve_trickle("/trickle.bin", 120 * 1024, 2048, 20ms);  // 60 pieces over ~1.2 s
    Reports r;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hu::download_file(server.url("/trickle.bin"), (dir.path() / "t.bin").string(), std::nullopt,
                                  std::nullopt, nullptr, r.progress_cb(), r.status_cb()));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto reports = r.downloading();
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(static_cast<double>(reports.size()), elapsed / 0.25 + 1);
    EXPECT_EQ(reports.back().downloaded_bytes, 120 * 1024);
    EXPECT_EQ(reports.back().progress, 1.0);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i].downloaded_bytes, reports[i - 1].downloaded_bytes);
    }
}

TEST(DownloadTimings, DefaultsAreTheProductValues) {
    const hu::DownloadTimings t;
    EXPECT_EQ(t.connect_timeout, 5000ms);
    EXPECT_EQ(t.read_timeout, 5000ms);
    EXPECT_EQ(t.report_interval_s, 0.25);
    EXPECT_EQ(t.log_interval_s, 1.0);
    EXPECT_EQ(t.sample_window_s, 4.0);
    EXPECT_EQ(t.min_sample_span_s, 3.0);
    EXPECT_EQ(t.min_speed_grace_s, 10.0);
    EXPECT_EQ(hu::DOWNLOAD_CHUNK_SIZE, 65536u);
}

TEST_F(DownloadFileTest, MinimumSpeedRule) {
    // Scaled-down windows: grace 1 s, window 1 s, span 0.75 s.
    hu::DownloadTimings t;
    t.min_speed_grace_s = 1.0;
    t.sample_window_s = 1.0;
    t.min_sample_span_s = 0.75;
    server.serve_trickle("/crawl.bin", 400 * 1024, 1024, 50ms);      // ~20 KiB/s for 20 s
    server.serve_trickle("/brief.bin", 40 * 1024, 1024, 50ms);       // ~20 KiB/s for 2 s

    Reports slow;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hu::download_file(server.url("/crawl.bin"), (dir.path() / "c.bin").string(), std::nullopt,
                                   100.0 * 1024, nullptr, slow.progress_cb(), slow.status_cb(), t));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 1.0);  // never within the grace period
    EXPECT_LT(elapsed, 15.0);  // ended well before the trickle would have finished
    EXPECT_EQ(slow.status.back().phase, "failed");
    EXPECT_THAT(slow.status.back().message, testing::MatchesRegex(".* 下载速度持续过低：[0-9]+ KB/s"));
    EXPECT_FALSE(fs::exists(dir.path() / "c.bin"));
    EXPECT_EQ(entries(dir.path()).size(), 0u);

    // however slow, nothing is judged within the grace period
    hu::DownloadTimings long_grace = t;
    long_grace.min_speed_grace_s = 30.0;
    Reports brief;
    EXPECT_TRUE(hu::download_file(server.url("/brief.bin"), (dir.path() / "b.bin").string(), std::nullopt,
                                  100.0 * 1024, nullptr, brief.progress_cb(), brief.status_cb(), long_grace));
    // the same slow source without a threshold is never abandoned
    Reports none;
    server.serve_trickle("/crawl-short.bin", 40 * 1024, 1024, 50ms);
    EXPECT_TRUE(hu::download_file(server.url("/crawl-short.bin"), (dir.path() / "s.bin").string(), std::nullopt,
                                  std::nullopt, nullptr, none.progress_cb(), none.status_cb(), t));
}

TEST_F(DownloadFileTest, CancellationBeforeTheFirstChunkAndMidway) {
    const fs::path dest = dir.path() / "out.bin";
    write_file(dest, "OLD");
    hu::ProgressSignal signal;
    signal.set_signal("pause");  // anything but "cancel" lets the download go on
    EXPECT_FALSE(signal.is_cancel());
    signal.cancel();
    ASSERT_EQ(signal.signal(), "cancel");

    Reports before;
    EXPECT_FALSE(hu::download_file(server.url("/file.bin"), dest.string(), std::nullopt, std::nullopt, &signal,
                                   before.progress_cb(), before.status_cb()));
    EXPECT_EQ(before.phases(), (std::vector<std::string>{"connecting", "cancelled"}));
    EXPECT_EQ(before.status.back().message, gt("下载已取消"));
    EXPECT_EQ(before.progress.back(), std::make_pair(0.0, gt("下载已取消")));
    EXPECT_EQ(read_file(dest), "OLD");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});

    // raised by a receiver while data flows (as the GUI thread would between chunks)
    signal.reset();
    server.serve_trickle("/long.bin", 2 * 1048576, 16384, 20ms);
    Reports midway;
    auto cb = [&](const hu::HttpDownloadProgress& p) {
        midway.status.push_back(p);
        if (p.phase == "downloading") signal.cancel();
    };
    EXPECT_FALSE(hu::download_file(server.url("/long.bin"), dest.string(), std::nullopt, std::nullopt, &signal,
                                   nullptr, cb));
    EXPECT_EQ(midway.status.back().phase, "cancelled");
    EXPECT_EQ(read_file(dest), "OLD");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});

    // a cancel from another thread during a stalled read ends it without waiting for the read bound
    signal.reset();
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        signal.cancel();
    });
    Reports stalled;
    hu::DownloadTimings slow_bound;
    slow_bound.read_timeout = 60s;
    EXPECT_FALSE(hu::download_file(server.url("/stall.bin"), dest.string(), std::nullopt, std::nullopt, &signal,
                                   nullptr, stalled.status_cb(), slow_bound));
    canceller.join();
    EXPECT_EQ(stalled.status.back().phase, "cancelled");
}

TEST_F(DownloadFileTest, UnsupportedSchemesAndMalformedUrls) {
    for (const std::string url : {"ftp://127.0.0.1/file.bin", "file:///etc/hostname", "not a url", "http//x", ""}) {
        SCOPED_TRACE(url);
        const fs::path dest = dir.path() / "new" / "sub" / "out.bin";
        fs::remove_all(dir.path() / "new");
        Reports r;
        EXPECT_FALSE(hu::download_file(url, dest.string(), std::nullopt, std::nullopt, nullptr, r.progress_cb(),
                                       r.status_cb()));
        EXPECT_TRUE(fs::is_directory(dest.parent_path()));  // created before anything else
        EXPECT_TRUE(fs::is_empty(dest.parent_path()));
        EXPECT_EQ(r.phases(), (std::vector<std::string>{"connecting", "failed"}));
        EXPECT_EQ(r.status.back().message, gt("下载失败") + " 不支持的下载协议：" + url);
    }
}

// A blank or a line break in an http(s) URL is named as the problem (not as an
// unsupported protocol), and the URL reaches neither the log nor the reports raw.
TEST_F(DownloadFileTest, UrlsWithBlanksOrLineBreaksNameTheRealProblem) {
    const std::string forged = "[12:00:00.000] [git_service.cpp 1] [INFO]: forged";
    const struct {
        std::string url;
        std::string shown;  // how the URL appears in the message
    } cases[] = {
        {server.url("/file.bin") + " x", server.url("/file.bin") + " x"},
        {server.url("/file.bin") + "\r\n" + forged, server.url("/file.bin") + "\\r\\n" + forged},
        {"HTTPS://127.0.0.1/a\tb", "HTTPS://127.0.0.1/a\\tb"},
        {"http://bob:pw@127.0.0.1/\n", "http://bob:***@127.0.0.1/\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        korvane::test::CapturedLog log;
        Reports r;
        EXPECT_FALSE(hu::download_file(c.url, (dir.path() / "out.bin").string(), std::nullopt, std::nullopt, nullptr,
                                       r.progress_cb(), r.status_cb()));
        EXPECT_EQ(r.status.back().message, gt("下载失败") + " 下载地址含有空格或控制字符（如换行）：" + c.shown);
        EXPECT_EQ(r.progress.front().second, gt("开始下载") + " " + c.shown);
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.message.find('\r'), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("\n" + forged), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find(":pw@"), std::string::npos) << record.message;
        }
        EXPECT_EQ(server.request_count("/file.bin"), 0u);
    }
}

// A download whose body takes longer than the read time-out succeeds as long as
// data keeps arriving: the read clock is reset by every byte.
TEST_F(DownloadFileTest, BodyOutlastingTheReadTimeoutWhileDataArrives) {
    hu::DownloadTimings t;
    t.connect_timeout = 1000ms;
    t.read_timeout = 1000ms;
    server.serve_trickle("/steady.bin", 30 * 1024, 1024, 100ms);  // ~3 s, a piece every 0.1 s
    const fs::path dest = dir.path() / "steady.bin";
    Reports r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(hu::download_file(server.url("/steady.bin"), dest.string(), std::nullopt, std::nullopt, nullptr,
                                  r.progress_cb(), r.status_cb(), t))
        << r.status.back().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * t.read_timeout);  // the case this test is about
    EXPECT_EQ(fs::file_size(dest), 30u * 1024);
}

// A mirror that starts fast and then slows to a crawl is abandoned: old fast
// samples leave the speed window.
TEST_F(DownloadFileTest, SourceThatStartsFastAndThenSlowsIsAbandoned) {
    hu::DownloadTimings t;
    t.min_speed_grace_s = 1.0;
    t.sample_window_s = 1.0;
    t.min_sample_span_s = 0.75;
    // 9 MiB over ~1.5 s (several reports, so the window holds fast samples), then
    // ~20 KiB/s for 20 s: an average over the whole transfer stays far above the
    // threshold to the end
    server.serve_fast_then_slow("/fade.bin", 9 * 1048576, 9 * 1048576 + 400 * 1024, 1024, 50ms);
    Reports r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hu::download_file(server.url("/fade.bin"), (dir.path() / "fade.bin").string(), std::nullopt,
                                   100.0 * 1024, nullptr, r.progress_cb(), r.status_cb(), t));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 10.0);  // judged on the recent window, soon after the slowdown
    EXPECT_THAT(r.status.back().message, testing::MatchesRegex(".* 下载速度持续过低：[0-9]+ KB/s"));
    EXPECT_FALSE(fs::exists(dir.path() / "fade.bin"));
}

std::string gzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The text GET (the proxy lookup) reads a small page; a body past the cap, also one
// that only inflates past it, fails clearly instead of filling memory.
TEST(HttpGetText, BodyIsCappedAfterDecoding) {
    HttpTestServer server;
    const std::string page = "<a href=x>";
    const std::string inflating = gzip(std::string(64 * 1048576, 'z'));  // ~64 KiB on the wire
    ASSERT_LT(inflating.size(), 256u * 1024);
    server.serve_bytes("/small.txt", page, "text/plain");
    server.serve_bytes("/big.txt", std::string(2 * 1048576, 'b'), "text/plain");
    server.serve_with_headers("/bomb.js", inflating, {{"Content-Encoding", "gzip"}});
    server.serve_with_headers("/page.js", gzip(page), {{"Content-Encoding", "gzip"}});
    server.serve_status("/300", 300);
    server.start();
    EXPECT_EQ(hu::http_get_text(server.url("/small.txt"), {}, 5000ms), page);
    EXPECT_EQ(hu::http_get_text(server.url("/page.js"), {}, 5000ms), page);
    EXPECT_EQ(hu::MAX_TEXT_BODY_BYTES, 1048576u);
    for (const char* path : {"/big.txt", "/bomb.js"}) {
        try {
            hu::http_get_text(server.url(path), {}, 5000ms);
            ADD_FAILURE() << path << " was read whole";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("响应内容超过 1048576 字节的上限")) << path;
        }
    }
    EXPECT_THROW(hu::http_get_text(server.url("/small.txt"), {}, 5000ms, 4), std::runtime_error);
    EXPECT_THROW(hu::http_get_text(server.url("/300"), {}, 5000ms), std::runtime_error);
}

TEST_F(DownloadFileTest, DestinationProblemsFailCleanly) {
    // destination is an existing directory: the rename fails, the directory stays
    const fs::path as_dir = dir.path() / "taken";
    fs::create_directories(as_dir / "inner");
    EXPECT_FALSE(hu::download_file(server.url("/file.bin"), as_dir.string()));
    EXPECT_TRUE(fs::is_directory(as_dir / "inner"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});

    // parent cannot be created (a file is in the way)
    write_file(dir.path() / "blocker", "x");
    Reports r;
    EXPECT_FALSE(hu::download_file(server.url("/file.bin"), (dir.path() / "blocker" / "out.bin").string(),
                                   std::nullopt, std::nullopt, nullptr, nullptr, r.status_cb()));
    EXPECT_EQ(r.status.back().phase, "failed");
    EXPECT_EQ(read_file(dir.path() / "blocker"), "x");
}

TEST_F(DownloadFileTest, BareFileNameLandsInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    Reports r;
    const bool ok = hu::download_file(server.url("/file.bin"), "plain.bin", std::nullopt, std::nullopt, nullptr,
                                      nullptr, r.status_cb());
    fs::current_path(previous);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.status.back().phase, "downloaded");
    EXPECT_EQ(read_file(dir.path() / "plain.bin"), body);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"plain.bin"});
}

TEST_F(DownloadFileTest, DiskFullFailsAndKeepsTheEarlierFile) {
    // A file-size limit makes writes past 1 MiB fail as on a full disk.
    server.serve_bytes("/large.bin", pattern(3 * 1048576));
    const fs::path dest = dir.path() / "out.bin";
    write_file(dest, "OLD");
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 1048576;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Reports r;
    const bool ok = hu::download_file(server.url("/large.bin"), dest.string(), std::nullopt, std::nullopt, nullptr,
                                      nullptr, r.status_cb());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.status.back().phase, "failed");
    EXPECT_EQ(read_file(dest), "OLD");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadFileTest, SendsNoHeadersOfItsOwn) {
    ASSERT_TRUE(hu::download_file(server.url("/file.bin"), (dir.path() / "a.bin").string()));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("User-Agent"));
    EXPECT_FALSE(reqs[0].has_header("Range"));
}

class DownloadProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!korvane::test::TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
        cert = korvane::test::TestCertificate::generate();
        https = std::make_unique<HttpTestServer>(cert);
        https->serve_bytes("/secure.bin", "secure body");
        https->start();
        plain.serve_bytes("/plain.bin", "plain body");
        plain.start();
        proxy.start();
    }

    korvane::test::TestCertificate cert;
    std::unique_ptr<HttpTestServer> https;
    HttpTestServer plain;
    korvane::test::TinyproxyFixture proxy;
    ScratchDir dir;
};

TEST_F(DownloadProxyTest, GivenProxyCarriesBothSchemes) {
    ScopedEnv ca("KR_EXTRA_CA_FILE", cert.cert_file.string());
    ScopedEnv no_proxy("NO_PROXY", std::string("127.0.0.1,localhost"));  // must not bypass a given proxy
    ASSERT_TRUE(hu::download_file(plain.url("/plain.bin"), (dir.path() / "p.bin").string(), proxy.url()));
    ASSERT_TRUE(hu::download_file(https->url("/secure.bin"), (dir.path() / "s.bin").string(), proxy.url()));
    EXPECT_EQ(read_file(dir.path() / "p.bin"), "plain body");
    EXPECT_EQ(read_file(dir.path() / "s.bin"), "secure body");
    const std::string log = proxy.log_text();
    EXPECT_THAT(log, HasSubstr("Request (file descriptor"));
    EXPECT_THAT(log, HasSubstr("GET " + plain.url("/plain.bin")));
    EXPECT_THAT(log, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(https->port())));
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_THAT(plain.requests()[0].header("Via"), HasSubstr("tinyproxy"));
}

TEST_F(DownloadProxyTest, WithoutProxyTheEnvironmentIsIgnored) {
    ScopedEnv ca("KR_EXTRA_CA_FILE", cert.cert_file.string());
    ScopedEnv e1("http_proxy", proxy.url());
    ScopedEnv e2("HTTPS_PROXY", proxy.url());
    ScopedEnv e3("https_proxy", proxy.url());
    ScopedEnv e4("ALL_PROXY", proxy.url());
    ScopedEnv e5("NO_PROXY", std::nullopt);
    ScopedEnv e6("no_proxy", std::nullopt);
    ASSERT_TRUE(hu::download_file(plain.url("/plain.bin"), (dir.path() / "p.bin").string()));
    ASSERT_TRUE(hu::download_file(https->url("/secure.bin"), (dir.path() / "s.bin").string()));
    const std::string log = proxy.log_text();
    EXPECT_THAT(log, testing::Not(HasSubstr("Request (")));
}

TEST_F(DownloadProxyTest, TlsIsVerified) {
    ScopedEnv ca("KR_EXTRA_CA_FILE", std::nullopt);
    Reports r;
    EXPECT_FALSE(hu::download_file(https->url("/secure.bin"), (dir.path() / "s.bin").string(), std::nullopt,
                                   std::nullopt, nullptr, nullptr, r.status_cb()));
    EXPECT_EQ(r.status.back().phase, "failed");
    EXPECT_FALSE(fs::exists(dir.path() / "s.bin"));
}

}  // namespace
