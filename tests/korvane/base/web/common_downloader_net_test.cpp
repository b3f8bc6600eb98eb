/*
 * Runs the multi-source and archive downloaders against a local HTTP server and checks what they
 * leave on disk, report and request. The base fixture provides a scratch directory and routes, and
 * the archive fixture adds zip files to them. A test builds parameters, runs a download with a
 * Recorder's callbacks attached, then compares the recorded sources and phases with the files on
 * disk. The server's request count tells a skipped download from a repeated one.
 */
#include "korvane/base/web/common_downloader.h"
#include "korvane/base/web/zip_downloader.h"

#include "fixtures/http_test_server.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/zip_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::web;
using namespace std::chrono_literals;
using korvane::test::HttpTestServer;
using ::testing::ElementsAre;

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_bytes(const fs::path& p) { return read_file(p); }

// Collects what the callbacks of one download deliver, in order of arrival. The callbacks capture
// this, so a Recorder must not be moved and must outlive its download.
struct Recorder {
    std::vector<ResourceDownloadProgress> status;
    std::vector<std::string> successes;
    std::vector<std::string> failures;

    ResourceStatusCallback status_cb() {
        return [this](const ResourceDownloadProgress& p) { status.push_back(p); };
    }
    SourceCallback success_cb() {
        return [this](const std::string& id) { successes.push_back(id); };
    }
    SourceCallback failure_cb() {
        return [this](const std::string& id) { failures.push_back(id); };
    }
    std::vector<std::string> trail() const {  // "source:phase" of every report
        std::vector<std::string> out;
        for (const auto& s : status) {
            // Reports of the downloading phase are left out, so an expected trail does not depend
            // on how many a transfer produces.
            if (s.phase != "downloading") out.push_back(s.source_id + ":" + s.phase);
        }
        return out;
    }
};

class MultiSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set; the directory is not created. Tests that need it beforehand make
        // it themselves, and otherwise the download has to.
        dir = work.path() / "res";
        server.serve_bytes("/good.bin", "good body");
        server.serve_status("/missing.bin", 404);
        server.start();
    }

    // check_existed_list stays empty, and an empty list does not count as present, so these
    // downloads are not skipped.
    CommonDownloaderParam param(DownloadUrls urls, const std::string& name = "file.bin") const {
        CommonDownloaderParam p;
        p.save_file_path = dir.string();
        p.save_file_name = name;
        p.download_urls = std::move(urls);
        return p;
    }

    korvane::test::TempWorkDir work;
    fs::path dir;
    HttpTestServer server;
};

TEST_F(MultiSourceTest, FallsBackToTheNextSourceAndReportsEach) {
    CommonDownloader d(param({{"a", server.url("/missing.bin")}, {"b", server.url("/good.bin")}}));
    Recorder r;
    ASSERT_TRUE(d.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, r.status_cb(),
                           r.success_cb(), r.failure_cb()));
    EXPECT_EQ(read_file(dir / "file.bin"), "good body");
    EXPECT_THAT(r.failures, ElementsAre("a"));
    EXPECT_THAT(r.successes, ElementsAre("b"));
    EXPECT_THAT(r.trail(), ElementsAre("a:connecting", "a:connecting", "a:failed", "b:connecting", "b:connecting",
                                       "b:downloaded"));
    EXPECT_EQ(r.status.front().message, "正在连接");
}

TEST_F(MultiSourceTest, NoUsableSource) {
    // The only case is an empty source map. Asking for a does not help, since the order can only
    // pick ids that have a URL.
    for (const auto& urls : {DownloadUrls{}}) {
        CommonDownloader d(param(urls));
        Recorder r;
        EXPECT_FALSE(d.download(std::vector<std::string>{"a"}, std::nullopt, std::nullopt, true, nullptr, nullptr,
                                r.status_cb()));
        ASSERT_EQ(r.status.size(), 1u);
        EXPECT_EQ(r.status[0].phase, "failed");
        EXPECT_EQ(r.status[0].message, "没有可用的下载源");
        EXPECT_EQ(r.status[0].source_id, "");
    }
    // every source failing: the last report is the HTTP layer's failure
    CommonDownloader d(param({{"a", server.url("/missing.bin")}, {"b", server.url("/missing.bin")}}));
    Recorder r;
    EXPECT_FALSE(d.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, r.status_cb(),
                            r.success_cb(), r.failure_cb()));
    EXPECT_THAT(r.failures, ElementsAre("a", "b"));
    EXPECT_EQ(r.status.back().source_id, "b");
    EXPECT_EQ(r.status.back().phase, "failed");
    EXPECT_FALSE(fs::exists(dir / "file.bin"));
}

TEST_F(MultiSourceTest, SkipsWhenPresentAndStopsOnCancel) {
    fs::create_directories(dir);
    std::ofstream(dir / "proof.txt") << "x";
    auto p = param({{"a", server.url("/good.bin")}});
    p.check_existed_list = {(dir / "proof.txt").string()};
    Recorder skipped;
    EXPECT_TRUE(CommonDownloader(p).download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr,
                                             skipped.status_cb()));
    EXPECT_TRUE(skipped.status.empty());
    EXPECT_EQ(server.requests().size(), 0u);

    korvane::http_utils::ProgressSignal signal;
    // Cancelled before the call, so the outcome does not depend on timing. Source a still reports
    // connecting first.
    signal.cancel();
    CommonDownloader d(param({{"a", server.url("/good.bin")}, {"b", server.url("/good.bin")}}));
    Recorder r;
    EXPECT_FALSE(d.download(std::nullopt, std::nullopt, std::nullopt, true, &signal, nullptr, r.status_cb(),
                            r.success_cb(), r.failure_cb()));
    // A cancel is neither a success nor a failure, and it must not move on to b, which could serve
    // the file.
    EXPECT_TRUE(r.failures.empty());
    EXPECT_TRUE(r.successes.empty());
    EXPECT_THAT(r.trail(), ElementsAre("a:connecting", "a:connecting", "a:cancelled"));
    EXPECT_FALSE(fs::exists(dir / "file.bin"));
}

TEST_F(MultiSourceTest, GithubSourceGoesThroughTheProxyPrefix) {
    server.serve_bytes(R"(/ghproxy/(.*))", "via proxy");
    // The expected body is served only under the proxy prefix, so a direct request to this address
    // cannot produce it.
    const std::string github_url = "http://127.0.0.1:1/o/r/releases/download/v1/file.bin";
    CommonDownloader d(param({{"github", github_url}}));
    ASSERT_TRUE(d.download(std::nullopt, std::nullopt, server.url("/ghproxy/")));
    EXPECT_EQ(read_file(dir / "file.bin"), "via proxy");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/ghproxy/" + github_url);
}

TEST_F(MultiSourceTest, SlowSourcesAreAbandonedExceptTheLast) {
    server.serve_trickle("/crawl.bin", 400 * 1024, 1024, 50ms);  // ~20 KiB/s for 20 s
    server.serve_trickle("/last.bin", 40 * 1024, 1024, 50ms);    // ~20 KiB/s for 2 s
    korvane::http_utils::DownloadTimings quick;
    // The three values all lie well below the 2 s that last.bin takes, so s3 is slow for long
    // enough to be dropped as well, and only its place at the end saves it.
    quick.min_speed_grace_s = 0.5;
    quick.sample_window_s = 0.6;
    quick.min_sample_span_s = 0.45;

    CommonDownloader d(param({{"s1", server.url("/crawl.bin")}, {"s2", server.url("/crawl.bin")},
                              {"s3", server.url("/last.bin")}}));
    d.timings = quick;
    Recorder r;
    ASSERT_TRUE(d.download(std::nullopt, std::nullopt, std::nullopt, false, nullptr, nullptr, r.status_cb(),
                           r.success_cb(), r.failure_cb(), true));
    EXPECT_THAT(r.failures, ElementsAre("s1", "s2"));
    EXPECT_THAT(r.successes, ElementsAre("s3"));
    // All 40 KiB (40960 bytes) come from s3. A larger size would mean that bytes already received
    // from s1 or s2 were still in the file.
    EXPECT_EQ(fs::file_size(dir / "file.bin"), 40u * 1024);

    // without fallback on slow sources, the first slow source is kept
    CommonDownloader keep(param({{"s1", server.url("/last.bin")}, {"s2", server.url("/good.bin")}}));
    keep.timings = quick;
    Recorder k;
    ASSERT_TRUE(keep.download(std::nullopt, std::nullopt, std::nullopt, false, nullptr, nullptr, k.status_cb(),
                              k.success_cb(), k.failure_cb(), false));
    EXPECT_THAT(k.successes, ElementsAre("s1"));
    EXPECT_TRUE(k.failures.empty());
}

class ZipDownloadTest : public MultiSourceTest {
protected:
    void SetUp() override {
        MultiSourceTest::SetUp();
        const fs::path build = work.path() / "build";
        fs::create_directories(build);
        korvane::test::write_zip(build / "good.zip", {{"pkg/a.txt", "A", {}}, {"pkg/b.txt", "B", {}}});
        korvane::test::write_damaged_zip(build / "bad.zip", {{"pkg/a.txt", std::string(2048, 'a'), {}}});
        good_zip = file_bytes(build / "good.zip");
        bad_zip = file_bytes(build / "bad.zip");
        server.serve_bytes("/good.zip", good_zip);
        server.serve_bytes("/bad.zip", bad_zip);
    }

    // The archive is saved as dir/pack.zip and unpacked into dir/out. The damaged archive has no
    // b.txt, so it cannot satisfy this check list.
    CommonDownloaderParam zip_param(const std::string& route) const {
        auto p = param({{"a", server.url(route)}}, "pack.zip");
        p.unzip_dir_path = (dir / "out").string();
        p.check_existed_list = {(dir / "out" / "pkg" / "a.txt").string(), (dir / "out" / "pkg" / "b.txt").string()};
        return p;
    }

    std::string good_zip;
    std::string bad_zip;
};

TEST_F(ZipDownloadTest, DownloadsAndExtracts) {
    ZipDownloader d(zip_param("/good.zip"));
    Recorder r;
    ASSERT_TRUE(d.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, r.status_cb()));
    EXPECT_EQ(read_file(dir / "out" / "pkg" / "a.txt"), "A");
    EXPECT_TRUE(fs::exists(dir / "pack.zip"));  // the archive stays after a success
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status.back().phase, "extracting");
    // Extraction belongs to no source, so its reports carry an empty id; that is why the trail
    // below reads :extracting with nothing before the colon.
    EXPECT_EQ(r.status.back().source_id, "");
    EXPECT_EQ(r.status.back().progress, 1.0);
    EXPECT_EQ(r.status.back().message, "正在解压");

    // all listed files present: no request, only the extraction step reports (and finds nothing to do)
    Recorder again;
    ASSERT_TRUE(d.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, again.status_cb()));
    EXPECT_THAT(again.trail(), ElementsAre(":extracting"));
    EXPECT_EQ(server.request_count("/good.zip"), 1u);
}

TEST_F(ZipDownloadTest, DamagedArchiveOnDiskIsFetchedAgain) {
    fs::create_directories(dir);
    // The leftover archive counts as present, so the first attempt extracts it without a request.
    // That fails, and the second attempt downloads the good one.
    std::ofstream(dir / "pack.zip", std::ios::binary) << bad_zip;
    ZipDownloader d(zip_param("/good.zip"));
    ASSERT_TRUE(d.download());
    EXPECT_EQ(server.request_count("/good.zip"), 1u);  // attempt 1 used the archive on disk
    EXPECT_EQ(read_file(dir / "out" / "pkg" / "b.txt"), "B");
}

TEST_F(ZipDownloadTest, ArchiveThatNeverExtractsIsDeleted) {
    ZipDownloader d(zip_param("/bad.zip"));
    EXPECT_FALSE(d.download());
    // Two attempts, each with its own download: the archive that failed is not used again.
    EXPECT_EQ(server.request_count("/bad.zip"), 2u);
    EXPECT_FALSE(fs::exists(dir / "pack.zip"));

    // an empty check list can never be satisfied: extracted, yet false and the archive removed
    auto p = zip_param("/good.zip");
    p.check_existed_list.clear();
    ZipDownloader unchecked(p);
    EXPECT_FALSE(unchecked.download());
    EXPECT_TRUE(fs::exists(dir / "out" / "pkg" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "pack.zip"));
}

// The listed files prove the resource is there, so an archive whose later entry fails
// must not leave them behind (they come first in this archive).
TEST_F(ZipDownloadTest, ExtractionThatFailsPartWayLeavesNoProofBehind) {
    const fs::path cut = work.path() / "build" / "cut.zip";
    // c.txt holds 4096 bytes but is given as 16, so extraction breaks at the last entry, after
    // a.txt and b.txt. Those two are the whole check list: left on disk, they would make the next
    // run take the resource as complete.
    korvane::test::write_zip(cut, {{"pkg/a.txt", "A", {}}, {"pkg/b.txt", "B", {}}, {"pkg/c.txt", std::string(4096, 'c'), {}}},
                             {true, {{"pkg/c.txt", 16}}});
    server.serve_bytes("/cut.zip", file_bytes(cut));
    ZipDownloader d(zip_param("/cut.zip"));
    EXPECT_FALSE(d.download());
    EXPECT_FALSE(fs::exists(dir / "out" / "pkg" / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "out" / "pkg" / "b.txt"));
    // For the archive variant a leftover pack.zip would count as present too, so false also means
    // that the archive is gone.
    EXPECT_FALSE(d.is_file_existed());
}

TEST_F(ZipDownloadTest, FailedDownloadLeavesNothing) {
    auto p = zip_param("/missing.bin");
    p.unzip_dir_path.reset();  // extraction would go to save_file_path
    ZipDownloader d(p);
    Recorder r;
    EXPECT_FALSE(d.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr, nullptr, r.status_cb()));
    EXPECT_EQ(r.status.back().phase, "failed");
    EXPECT_FALSE(fs::exists(dir / "pack.zip"));

    // with no unzip_dir_path the archive is extracted beside itself
    auto beside = zip_param("/good.zip");
    beside.unzip_dir_path.reset();
    // The list has to follow the new target, dir/pkg instead of dir/out/pkg. With the old paths
    // the extraction would work and download would still return false.
    beside.check_existed_list = {(dir / "pkg" / "a.txt").string()};
    EXPECT_TRUE(ZipDownloader(beside).download());
    EXPECT_EQ(read_file(dir / "pkg" / "a.txt"), "A");
}

}  // namespace
