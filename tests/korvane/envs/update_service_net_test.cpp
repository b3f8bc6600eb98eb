// A launcher self-update as a launcher program runs it: the download parameters, the
// archive downloader over loopback into the staging directory, then the swap.

#include "korvane/envs/update_service.h"

#include "fixtures/http_test_server.h"
#include "fixtures/python_env_fixture.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/utils/app_utils.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::test::HttpTestServer;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;

// Runs the steps in the order a program would: install the latest plain launcher, ask for the
// versions, download the target into staging, apply it, then run the recovery of the next start.
TEST(UpdateServiceNet, DownloadsIntoStagingAndSwapsBothTypes) {
    // release roots must be HTTPS: a loopback server with its own certificate, trusted
    // through the extra CA file
    const auto cert = korvane::test::TestCertificate::generate();
    korvane::test::ScopedEnv ca("KR_EXTRA_CA_FILE", cert.cert_file.string());
    HttpTestServer server(cert);
    server.start();
    PythonEnvSettingsOptions o;
    // The loopback server is the only release source, so the downloads have no public address to
    // fall back on.
    o.release_sources = {{"mirror", server.url("/rel")}};
    PythonEnvSettings settings(o);
    server.serve_bytes("/rel/download/v2.0.0/KrDemo-Launcher.zip",
                       korvane::test::make_launcher_archive_bytes("launcher", "v2.0.0"));
    server.serve_bytes("/rel/download/v2.0.0/KrDemo-RuntimeLauncher.zip",
                       korvane::test::make_launcher_archive_bytes("runtime", "v2.0.0"));
    // The latest path serves v1.0.0 on purpose, while the lookup below reports v2.0.0. The freshly
    // installed launcher is therefore outdated, and an update is on offer.
    server.serve_bytes("/rel/latest/download/KrDemo-Launcher.zip",
                       korvane::test::make_launcher_archive_bytes("launcher", "v1.0.0"));

    UpdateService service(settings.project(), settings.env(),
                          [] { return std::pair<std::string, std::string>{"v2.0.0", ""}; });

    // the installer's card: the latest plain launcher straight into the work directory
    korvane::web::ZipDownloader card(service.get_launcher_download_param("launcher"));
    ASSERT_TRUE(card.download());
    const fs::path exe = settings.work_dir() / LAUNCHER_EXE();
    EXPECT_EQ(korvane::app_utils::get_exe_version(exe), "v1.0.0");
    EXPECT_TRUE(UpdateService::is_launcher_installed("launcher"));
    EXPECT_TRUE(service.is_launcher_update_available());

    // The plain launcher is replaced from v1.0.0; the runtime launcher was not installed before,
    // so its round is a first install along the same path.
    for (const std::string type : {"launcher", "runtime"}) {
        SCOPED_TRACE(type);
        const auto [current, stable, beta] = service.get_launcher_version_info(type);
        const std::string target = UpdateService::get_launcher_target_version(current, stable, beta);
        // The target has to be known before going on, because it becomes part of both the download
        // URL and the staging directory.
        ASSERT_EQ(target, "v2.0.0");
        korvane::web::ZipDownloader downloader(service.get_launcher_download_param(type, target, true));
        ASSERT_TRUE(downloader.download());
        // The staging directory is worked out again from type and target, so both have to be the
        // same as in the download call above.
        service.apply_staged_launcher_update(type, UpdateService::get_launcher_staging_dir(type, target));
        EXPECT_EQ(korvane::app_utils::get_exe_version(settings.work_dir() / UpdateService::get_launcher_exe_name(type)),
                  "v2.0.0");
    }
    // The runtime directory has to arrive together with its executable, so its version file is
    // read separately.
    std::ifstream runtime(settings.work_dir() / ".runtime" / "version.txt");
    std::string text((std::istreambuf_iterator<char>(runtime)), {});
    EXPECT_EQ(text, "v2.0.0");
    // Plays the part of the next start, after which no runtime backup may be left.
    service.restore_interrupted_launcher_update();
    EXPECT_FALSE(fs::exists(settings.work_dir() / ".runtime.bak"));
    EXPECT_FALSE(fs::exists(settings.work_dir() / RUNTIME_LAUNCHER_BACKUP()));
}

}  // namespace
