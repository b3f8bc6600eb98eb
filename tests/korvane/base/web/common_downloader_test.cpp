/*
 * Checks the decisions taken around a download: which sources are tried and in what order, which
 * address a source gets, and whether the resource is already there. No network is used, so the
 * addresses need not exist. The first two tests compare returned values alone; the last one adds
 * and removes files in a scratch directory between checks.
 */
#include "korvane/base/web/common_downloader.h"
#include "korvane/base/web/zip_downloader.h"

#include "fixtures/temp_work_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::web;

CommonDownloaderParam param_with(DownloadUrls urls) {
    CommonDownloaderParam p;
    p.save_file_path = "/tmp";
    p.save_file_name = "x.zip";
    p.download_urls = std::move(urls);
    return p;
}

TEST(CommonDownloader, CandidateOrder) {
    const CommonDownloader d(param_with({{"a", "https://a/x"}, {"b", "https://b/x"}, {"github", "https://g/x"}}));
    using V = std::vector<std::string>;
    // Each case pairs the requested order with the sources expected. An order with at least one
    // known id also works as a filter, and a repeated id keeps its first place. One that names no
    // known id is ignored, so it cannot leave the download without a source.
    const std::vector<std::pair<std::optional<V>, V>> cases = {
        {V{"b", "x"}, V{"b"}},                          // x has no URL, a is not in the order
        {V{"github", "a", "b"}, V{"github", "a", "b"}},
        {V{"b", "b", "a"}, V{"b", "a"}},
        {V{"x", "y"}, V{"a", "b", "github"}},           // nothing known: every source in map order
        {V{}, V{"a", "b", "github"}},
        {std::nullopt, V{"a", "b", "github"}},
    };
    for (const auto& [order, expected] : cases) {
        EXPECT_EQ(d.candidate_sources(order), expected);
    }
}

TEST(CommonDownloader, GithubProxyPrefix) {
    const CommonDownloader d(param_with({{"github", "https://github.com/o/r/releases/download/v1/x.zip"},
                                         {"mirror", "https://mirror.example/x.zip"}}));
    const std::string gh = "https://github.com/o/r/releases/download/v1/x.zip";
    EXPECT_EQ(d.source_url("github", "https://proxy.example/"), "https://proxy.example/" + gh);
    // Trailing slashes are cut before one is added, so none, one or three give the same address. A
    // prefix of slashes alone ends up empty and counts as no proxy.
    EXPECT_EQ(d.source_url("github", "https://proxy.example///"), "https://proxy.example/" + gh);
    EXPECT_EQ(d.source_url("github", "https://proxy.example"), "https://proxy.example/" + gh);
    EXPECT_EQ(d.source_url("github", "///"), gh);
    EXPECT_EQ(d.source_url("github", ""), gh);
    EXPECT_EQ(d.source_url("github", std::nullopt), gh);
    EXPECT_EQ(d.source_url("mirror", "https://proxy.example"), "https://mirror.example/x.zip");
}

TEST(CommonDownloader, ExistenceChecks) {
    korvane::test::TempWorkDir work;
    const fs::path dir = work.path() / "res";
    fs::create_directories(dir);
    std::ofstream(dir / "a.txt") << "a";

    CommonDownloaderParam p = param_with({{"a", "https://a/x"}});
    p.save_file_path = dir.string();
    p.save_file_name = "pack.zip";
    EXPECT_FALSE(CommonDownloader(p).is_file_existed());  // empty list
    EXPECT_FALSE(ZipDownloader(p).is_file_existed());

    p.check_existed_list = {(dir / "a.txt").string(), (dir / "b.txt").string()};
    EXPECT_FALSE(CommonDownloader(p).is_file_existed());
    std::ofstream(dir / "pack.zip") << "zip";
    EXPECT_FALSE(CommonDownloader(p).is_file_existed());
    EXPECT_TRUE(ZipDownloader(p).is_file_existed());  // the archive counts for the archive variant

    std::ofstream(dir / "b.txt") << "b";
    // Without the archive, true can now come only from the listed files, for both variants.
    fs::remove(dir / "pack.zip");
    EXPECT_TRUE(CommonDownloader(p).is_file_existed());
    EXPECT_TRUE(ZipDownloader(p).is_file_existed());
}

}  // namespace
