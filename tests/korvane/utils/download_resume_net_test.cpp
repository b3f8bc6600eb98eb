// Downloads that resume, are capped, and are hashed while written, against a loopback
// server whose every response (cut, range ignored, file changed) the test scripts.

#include "korvane/utils/http_utils.h"

#include "fixtures/captured_log.h"
#include "fixtures/http_test_server.h"
#include "fixtures/release_signing.h"
#include "fixtures/temp_work_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
using korvane::test::HttpTestServer;
using korvane::test::RangeFileServer;
using Plan = RangeFileServer::Plan;
using korvane::test::sha256_hex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(std::size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + seed * 17) % 251);
    return s;
}

hu::DownloadTimings quick_timings() {
    hu::DownloadTimings t;
    t.connect_timeout = 2000ms;
    t.read_timeout = 2000ms;
    return t;
}

struct Result {
    bool ok = false;
    std::string sha256;
    std::string last_message;
};

Result fetch(const std::string& url, const fs::path& dest, hu::DownloadOptions options) {
    Result r;
    options.sha256_out = &r.sha256;
    r.ok = hu::download_file(url, dest.string(), std::nullopt, std::nullopt, nullptr,
                             [&](double, const std::string& m) { r.last_message = m; }, nullptr, quick_timings(),
                             options);
    return r;
}

hu::DownloadOptions resumable() {
    hu::DownloadOptions o;
    o.resume = true;
    return o;
}

class DownloadResumeTest : public ::testing::Test {
protected:
    korvane::test::TempWorkDir work;
    fs::path dl = [this] {
        fs::create_directories(work.path() / "dl");
        return work.path() / "dl";
    }();
    fs::path dest = dl / "archive.zip";
    const std::string content = pattern(300000);
};

// A connection cut anywhere (first byte, inside and at the edge of a 64 KiB chunk,
// half way, one byte short) is resumed on the same URL from where it stopped; the
// result is the source byte for byte and its hash covers every piece.
TEST_F(DownloadResumeTest, CutTransfersResumeWithRangeAndIfRange) {
    for (const std::uint64_t cut : {1ull, 65535ull, 65536ull, 150000ull, 299999ull}) {
        SCOPED_TRACE(cut);
        fs::remove(dest);
        RangeFileServer server(content);
        server.set_script({Plan::cut(cut), Plan{}});
        server.start();

        const Result r = fetch(server.url(), dest, resumable());
        ASSERT_TRUE(r.ok) << r.last_message;
        EXPECT_EQ(read_file(dest), content);
        EXPECT_EQ(r.sha256, sha256_hex(content));
        const auto ranges = server.range_requests();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0], (std::pair<std::string, std::string>{"", ""}));
        EXPECT_EQ(ranges[1].first, "bytes=" + std::to_string(cut) + "-");
        EXPECT_EQ(ranges[1].second, "\"v1\"");
        EXPECT_EQ(server.body_bytes_sent(), content.size());  // nothing fetched twice
        EXPECT_FALSE(fs::exists(dest.string() + hu::PARTIAL_SUFFIX));
        EXPECT_FALSE(fs::exists(dest.string() + hu::PARTIAL_META_SUFFIX));
    }
}

// Several cuts in one download, each resumed in turn.
TEST_F(DownloadResumeTest, SeveralCutsInOneDownload) {
    RangeFileServer server(content);
    server.set_script({Plan::cut(50000), Plan::cut(120000), Plan::cut(200000), Plan{}});
    server.start();
    const Result r = fetch(server.url(), dest, resumable());
    ASSERT_TRUE(r.ok) << r.last_message;
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(r.sha256, sha256_hex(content));
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(DownloadResumeTest, ServerThatIgnoresRangeSendsTheWholeFileAgain) {
    RangeFileServer server(content);
    Plan ignore;
    ignore.honour_range = false;
    server.set_script({Plan::cut(100000), ignore});
    server.start();
    const Result r = fetch(server.url(), dest, resumable());
    ASSERT_TRUE(r.ok) << r.last_message;
    EXPECT_EQ(read_file(dest), content);  // not the first piece twice
    EXPECT_EQ(r.sha256, sha256_hex(content));
    EXPECT_EQ(server.range_requests()[1].first, "bytes=100000-");
}

// The file changes between the pieces: If-Range no longer matches, the server sends the
// new file whole, and the result is the new file, not a splice of old and new.
TEST_F(DownloadResumeTest, ChangedValidatorStartsOver) {
    const std::string changed = pattern(280000, 5);
    RangeFileServer server(content);
    Plan change;
    change.new_content = changed;
    change.etag = "\"v2\"";
    server.set_script({Plan::cut(100000), change});
    server.start();
    const Result r = fetch(server.url(), dest, resumable());
    ASSERT_TRUE(r.ok) << r.last_message;
    EXPECT_EQ(read_file(dest), changed);
    EXPECT_EQ(r.sha256, sha256_hex(changed));
    EXPECT_EQ(server.range_requests()[1].second, "\"v1\"");
}

// A file of many hash blocks (more than the hasher keeps in flight), cut well inside it:
// whether the rest is resumed, the server starts over, or the file changed, the hash is
// the one of the file on disk, none of the bytes handed over before a restart included.
TEST_F(DownloadResumeTest, HashOfALargeFileCutAndRestarted) {
    const std::string big = pattern(5 * 1024 * 1024 + 77);
    const std::string changed = pattern(4 * 1024 * 1024 + 5, 3);
    Plan ignore;
    ignore.honour_range = false;
    Plan change;
    change.new_content = changed;
    change.etag = "\"v2\"";
    const struct {
        const char* name;
        Plan second;
        const std::string& result;
    } rows[] = {{"resumed", Plan{}, big}, {"started over", ignore, big}, {"changed", change, changed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(dest);
        RangeFileServer server(big);
        server.set_script({Plan::cut(3 * 1024 * 1024 + 1), row.second});
        server.start();
        const Result r = fetch(server.url(), dest, resumable());
        ASSERT_TRUE(r.ok) << r.last_message;
        EXPECT_TRUE(read_file(dest) == row.result);
        EXPECT_EQ(r.sha256, sha256_hex(row.result));
        EXPECT_EQ(server.request_count(), 2u);
    }
}

// Without a validator nothing can be resumed safely: the cut is a failure as before and
// no partial file stays behind.
TEST_F(DownloadResumeTest, NoValidatorNoResume) {
    RangeFileServer server(content);
    Plan cut = Plan::cut(100000);
    cut.send_etag = false;
    server.set_script({cut, Plan{}});
    server.start();
    const Result r = fetch(server.url(), dest, resumable());
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.last_message, HasSubstr("下载不完整：100000/300000 bytes"));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(fs::exists(dest.string() + hu::PARTIAL_SUFFIX));
}

// A run killed mid-download leaves its partial file; the next run asks only for the
// rest while the validator matches, and the whole is byte-identical and verified.
TEST_F(DownloadResumeTest, KilledRunResumesFromItsPartialFile) {
    const std::string big = pattern(2 * 1024 * 1024);
    RangeFileServer server(big);
    Plan hold = Plan::cut(700000);
    hold.hold_at_cut = true;
    server.set_script({hold, Plan{}});
    server.start();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        hu::DownloadOptions o = resumable();
        o.resume_attempts = 0;
        const bool ok = hu::download_file(server.url(), dest.string(), std::nullopt, std::nullopt, nullptr, nullptr,
                                          nullptr, {}, o);
        ::_exit(ok ? 0 : 1);
    }
    const fs::path part = dest.string() + hu::PARTIAL_SUFFIX;
    std::error_code ec;
    for (int i = 0; i < 3000 && !(fs::exists(part, ec) && fs::file_size(part, ec) >= 700000); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(fs::file_size(part), 700000u);

    hu::DownloadOptions o = resumable();
    o.expected_sha256 = sha256_hex(big);
    const Result r = fetch(server.url(), dest, o);
    ASSERT_TRUE(r.ok) << r.last_message;
    EXPECT_EQ(read_file(dest), big);
    EXPECT_EQ(r.sha256, sha256_hex(big));
    const auto ranges = server.range_requests();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1].first, "bytes=700000-");
    EXPECT_EQ(server.body_bytes_sent(), big.size());
}

// A failed call keeps its partial file for the next; a wrong hash keeps nothing.
TEST_F(DownloadResumeTest, PartialFileKeptForTheNextCallButNeverAWrongOne) {
    RangeFileServer server(content);
    server.set_script({Plan::cut(120000), Plan{}});
    server.start();
    hu::DownloadOptions once = resumable();
    once.resume_attempts = 0;
    EXPECT_FALSE(fetch(server.url(), dest, once).ok);
    EXPECT_EQ(fs::file_size(dest.string() + hu::PARTIAL_SUFFIX), 120000u);

    hu::DownloadOptions wrong = resumable();
    wrong.expected_sha256 = sha256_hex("something else");
    const Result r = fetch(server.url(), dest, wrong);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.last_message, HasSubstr("SHA-256 不匹配"));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest.string() + hu::PARTIAL_SUFFIX));
    EXPECT_FALSE(fs::exists(dest.string() + hu::PARTIAL_META_SUFFIX));
    EXPECT_EQ(server.range_requests()[1].first, "bytes=120000-");
}

TEST_F(DownloadResumeTest, ExpectedHashCheckedWhileWriting) {
    HttpTestServer server;
    server.serve_bytes("/a.bin", content);
    server.start();
    const fs::path out = dl / "a.bin";
    hu::DownloadOptions good;
    good.expected_sha256 = sha256_hex(content);
    for (auto& c : good.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(fetch(server.url("/a.bin"), out, good).ok);  // either case of hex digits
    EXPECT_EQ(read_file(out), content);

    std::ofstream(out, std::ios::binary) << "OLD";
    hu::DownloadOptions bad;
    bad.expected_sha256 = sha256_hex(content + "x");
    const Result r = fetch(server.url("/a.bin"), out, bad);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.last_message, HasSubstr("SHA-256 不匹配：应为 " + bad.expected_sha256));
    EXPECT_EQ(read_file(out), "OLD");  // the earlier file is untouched
    EXPECT_EQ(std::distance(fs::directory_iterator(dl), fs::directory_iterator()), 1);
}

// The cap: an announced length past it is refused before anything is written, and a
// body without length (or with a lying one) is stopped once it grows past it.
TEST_F(DownloadResumeTest, BodyPastTheCapIsStopped) {
    HttpTestServer server;
    server.serve_no_length("/nolength.bin", pattern(1024 * 1024));
    server.serve_bytes("/long.bin", pattern(1024 * 1024));
    server.serve_bytes("/fits.bin", pattern(1000));
    server.start();
    struct Case {
        std::string path;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"/nolength.bin", false}, {"/long.bin", false}, {"/fits.bin", true}}) {
        SCOPED_TRACE(c.path);
        const fs::path out = dl / "capped.bin";
        fs::remove(out);
        hu::DownloadOptions capped;
        capped.max_bytes = 64 * 1024;
        const Result r = fetch(server.url(c.path), out, capped);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(fs::exists(out), c.ok);
        if (!c.ok) {
            EXPECT_THAT(r.last_message, HasSubstr("下载内容超过上限：65536 bytes"));
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dl), fs::directory_iterator()), 1);
}

}  // namespace
