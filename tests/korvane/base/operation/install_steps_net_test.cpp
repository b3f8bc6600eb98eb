// The launcher step against a loopback release server.

#include "korvane/base/operation/install_steps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/text_file.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/env_config.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/i18_utils.h"
#include "korvane/utils/log_utils.h"

namespace {

namespace fs = std::filesystem;
using korvane::operation::install_launcher;
using korvane::web::CommonDownloaderParam;
using korvane::web::ZipDownloader;

// Each test gets its own work directory and its own loopback server. Members are destroyed in
// reverse order, so the server goes before the settings fixture whose directory receives the
// downloads.
class InstallLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.serve_bytes("/Launcher.zip", korvane::test::make_launcher_archive_bytes("launcher", "v1.0.0"));
        // Same launcher archive built with the extra "silent" argument, for the case where
        // download and unpacking work but the unpacked program gives no version.
        server.serve_bytes("/Silent.zip", korvane::test::make_launcher_archive_bytes("launcher", "v1.0.0", "silent"));
        server.serve_status("/missing.zip", 404);
        server.start();
    }

    fs::path launcher() const { return fx.work_dir() / korvane::platform::launcher_exe_name(); }

    // Builds the download settings for one server path. The archive is saved under .install and
    // unpacked into the work directory itself, which puts the launcher exactly where
    // check_existed_list looks for it. The saved name stays the same whichever path is served.
    CommonDownloaderParam param(const std::string& path) const {
        CommonDownloaderParam p;
        p.save_file_path = (fx.work_dir() / ".install").string();
        p.save_file_name = "KrDemo-Launcher.zip";
        // The label "mirror", not the URL, is what last_resource_source holds after a successful
        // download.
        p.download_urls = {{"mirror", server.url(path)}};
        p.check_existed_list = {launcher().string()};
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
    EXPECT_EQ(korvane::app_utils::get_exe_version(launcher()), "v1.0.0");
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(fx.env().last_resource_source(), "mirror");

    // Installed already: the step succeeds without asking the server again.
    const auto requests = server.request_count("/Launcher.zip");
    // The count is compared with the one taken just before, so a repeat download would show as a
    // difference. This call also covers a null progress callback.
    EXPECT_TRUE(install_launcher(downloader, fx.env(), nullptr).first);
    EXPECT_EQ(server.request_count("/Launcher.zip"), requests);
}

TEST_F(InstallLauncherTest, AFailedDownloadIsReportedAsFailure) {
    // Seeds a remembered source, since otherwise the empty value expected at the end could simply
    // be the initial one.
    fx.env().set_last_resource_source("mirror");
    ZipDownloader downloader(param("/missing.zip"));
    auto [ok, message] = install_launcher(downloader, fx.env(), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "安装启动器失败");
    EXPECT_FALSE(fs::exists(launcher()));
    // With the resource source on automatic a failed last success is forgotten.
    EXPECT_EQ(fx.env().last_resource_source(), "");
}

// A file in the launcher's place that does not answer its version query (a leftover, a
// text file, a launcher cut short) is no launcher: it is replaced, not skipped.
TEST_F(InstallLauncherTest, AFileThatDoesNotAnswerIsReplaced) {
    // The file sits at the path in check_existed_list, so a check for mere existence would skip
    // the download and leave the text in place.
    korvane::test::write_text_file(launcher(), "not a launcher\n");
    ZipDownloader downloader(param("/Launcher.zip"));
    EXPECT_EQ(install_launcher(downloader, fx.env(), nullptr), std::make_pair(true, korvane::gt("安装启动器成功")));
    EXPECT_EQ(server.request_count("/Launcher.zip"), 1u);
    EXPECT_EQ(korvane::app_utils::get_exe_version(launcher()), "v1.0.0");
}

TEST_F(InstallLauncherTest, ADownloadedLauncherThatDoesNotAnswerIsNoSuccess) {
    // The server delivers this archive normally, so the failure has to come from the check made
    // after unpacking, not from the download.
    ZipDownloader downloader(param("/Silent.zip"));
    EXPECT_EQ(install_launcher(downloader, fx.env(), nullptr), std::make_pair(false, korvane::gt("安装启动器失败")));
}

// `.install`, where the archive is saved, a link to a folder of the user's: refused, and
// nothing is downloaded into that folder.
TEST_F(InstallLauncherTest, AnArchiveFolderLinkedOutOfTheWorkDirectoryIsRefused) {
    // A sibling of the work directory that borrows its name: for a work directory /tmp/x it is
    // /tmp/x_outside.
    const fs::path outside = fx.work_dir().parent_path() / (fx.work_dir().filename().string() + "_outside");
    korvane::test::write_text_file(outside / "precious.txt", "mine");
    // Creating the link throws if the name is already taken, while remove_all accepts a missing
    // path.
    fs::remove_all(fx.work_dir() / ".install");
    fs::create_directory_symlink(outside, fx.work_dir() / ".install");
    ZipDownloader downloader(param("/Launcher.zip"));
    const auto [ok, message] = install_launcher(downloader, fx.env(), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, korvane::gt("路径经链接指向工作目录之外，已拒绝写入") + ": " + (fx.work_dir() / ".install").string());
    // No request at all means the refusal comes before the network is used, not after a download
    // that could not be saved.
    EXPECT_EQ(server.request_count("/Launcher.zip"), 0u);
    // The single entry is precious.txt, so nothing was added beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // fs::remove deletes the link and not its target, so the outside folder needs its own removal.
    fs::remove(fx.work_dir() / ".install");
    fs::remove_all(outside);
}

}  // namespace
