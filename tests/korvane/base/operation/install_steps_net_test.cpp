// The launcher step against a loopback release server.

#include "korvane/base/operation/install_steps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/zip_builder.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/utils/log_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::operation::install_launcher;
using korvane::web::CommonDownloaderParam;
using korvane::web::ZipDownloader;

class InstallLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path zip = fx.work_dir() / "src.zip";
        korvane::test::write_zip(zip, {{"Korvane-Launcher", "launcher", 0755}});
        std::ifstream in(zip, std::ios::binary);
        server.serve_bytes("/Launcher.zip", std::string(std::istreambuf_iterator<char>(in), {}));
        server.serve_status("/missing.zip", 404);
        server.start();
    }

    CommonDownloaderParam param(const std::string& path) const {
        CommonDownloaderParam p;
        p.save_file_path = (fx.work_dir() / ".install").string();
        p.save_file_name = "KrDemo-Launcher.zip";
        p.download_urls = {{"mirror", server.url(path)}};
        p.check_existed_list = {(fx.work_dir() / "Korvane-Launcher").string()};
        p.unzip_dir_path = fx.work_dir().string();
        return p;
    }

    korvane::test::EnvSettingsFixture fx;
    korvane::test::HttpTestServer server;
};

TEST_F(InstallLauncherTest, DownloadsUnpacksAndRemembersTheSource) {
    ZipDownloader downloader(param("/Launcher.zip"));
    std::vector<double> fractions;
    auto [ok, message] = install_launcher(downloader, fx.env(), [&](double f, const std::string&) {
        fractions.push_back(f);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "安装启动器成功");
    EXPECT_TRUE(fs::exists(fx.work_dir() / "Korvane-Launcher"));
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(fx.env().last_resource_source(), "mirror");

    // Installed already: the step succeeds without asking the server again.
    const auto requests = server.request_count("/Launcher.zip");
    EXPECT_TRUE(install_launcher(downloader, fx.env(), nullptr).first);
    EXPECT_EQ(server.request_count("/Launcher.zip"), requests);
}

TEST_F(InstallLauncherTest, AFailedDownloadIsReportedAsFailure) {
    fx.env().set_last_resource_source("mirror");
    ZipDownloader downloader(param("/missing.zip"));
    auto [ok, message] = install_launcher(downloader, fx.env(), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "安装启动器失败");
    EXPECT_FALSE(fs::exists(fx.work_dir() / "Korvane-Launcher"));
    // With the resource source on automatic a failed last success is forgotten.
    EXPECT_EQ(fx.env().last_resource_source(), "");
}

}  // namespace
