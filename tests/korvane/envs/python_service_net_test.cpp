// The install sequence uv -> Python -> venv -> sync against the stand-ins, with the
// archives served over loopback so that the real download-and-extract path runs.

#include "korvane/envs/python_service.h"

#include "fixtures/http_test_server.h"
#include "fixtures/process_helpers.h"
#include "fixtures/python_env_fixture.h"
#include "korvane/base/operation/korvane_env_context.h"
#include "korvane/envs/update_service.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/i18_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::test::FakeUvState;
using korvane::test::HttpTestServer;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;
using korvane::test::ScopedEnv;
using ::testing::Contains;
using ::testing::Pair;

class PythonInstallNetTest : public ::testing::Test {
protected:
    PythonInstallNetTest()
        : server_started((server.start(), true)), settings([this] {
              PythonEnvSettingsOptions o;
              o.env_source_url = server.url("/env");
              return o;
          }()),
          no_venv("VIRTUAL_ENV", std::nullopt), state(settings.work_dir() / ".fake_uv") {}

    PythonService service() { return PythonService(settings.project(), settings.env(), settings.downloads()); }
    fs::path work(const std::string& rel) const { return settings.work_dir() / rel; }

    // Served from a mirror written on disk, as an offline demo mirror would hold them.
    void serve_archives() {
        const fs::path mirror = settings.work_dir() / "mirror";
        korvane::test::write_env_mirror(mirror, "KrDemo", "3.11.9");
        for (const std::string& name :
             {korvane::platform::uv_archive_name(), korvane::platform::python_archive_name("3.11.9")}) {
            server.serve_bytes("/env/KrDemo/" + name, *korvane::test::read_file(mirror / "KrDemo" / name));
        }
    }

    HttpTestServer server;
    bool server_started;
    PythonEnvSettings settings;
    ScopedEnv no_venv;
    FakeUvState state;
};

TEST_F(PythonInstallNetTest, WholeSequenceThroughTheDownloadPath) {
    serve_archives();
    auto s = service();

    std::vector<std::pair<double, std::string>> progress;
    const auto cb = [&](double f, const std::string& m) { progress.emplace_back(f, m); };

    EXPECT_EQ(s.install_default_uv(cb), std::make_pair(true, korvane::gt("安装 UV 成功")));
    EXPECT_EQ(progress.front(), std::make_pair(-1.0, korvane::gt("正在安装 UV...")));
    const fs::path uv = work(".install/uv") / korvane::platform::uv_exe_name();
    ASSERT_TRUE(fs::is_regular_file(uv));
    EXPECT_FALSE(fs::exists(work(".install") / korvane::platform::uv_archive_name()));  // archive removed
    EXPECT_EQ(settings.env().uv_path(), uv.string());  // the uv this step put there
    EXPECT_EQ(s.get_uv_version(), "0.5.4");

    progress.clear();
    EXPECT_EQ(s.uv_install_python_venv(cb), std::make_pair(true, std::string()));
    EXPECT_EQ(progress.front(), std::make_pair(-1.0, korvane::gt("正在清理旧文件")));
    EXPECT_THAT(progress, Contains(Pair(1.0, korvane::gt("Python 安装成功"))));
    EXPECT_EQ(progress.back(), std::make_pair(1.0, korvane::gt("创建虚拟环境成功")));
    const fs::path python = work(korvane::platform::venv_python_rel_path().string());
    EXPECT_EQ(settings.env().python_path(), python.string());
    EXPECT_TRUE(fs::exists(python));
    EXPECT_TRUE(fs::exists(work(korvane::platform::env_script_name())));
    const auto version = s.get_python_version();
    ASSERT_TRUE(version.has_value());
    EXPECT_FALSE(version->empty());

    EXPECT_FALSE(s.uv_check_sync_status());
    EXPECT_TRUE(s.uv_sync(nullptr, std::vector<std::string>{"gamepad"}).first);
    EXPECT_TRUE(s.uv_check_sync_status(nullptr, std::vector<std::string>{"gamepad"}));

    // a second run starts from an empty .venv
    std::ofstream(work(".venv/stale.txt")) << "old";
    EXPECT_TRUE(s.uv_install_python_venv(nullptr).first);
    EXPECT_FALSE(fs::exists(work(".venv/stale.txt")));
    EXPECT_EQ(server.request_count("/env/KrDemo/" + korvane::platform::python_archive_name("3.11.9")), 2u);
}

TEST_F(PythonInstallNetTest, MissingArchivesGiveTheStepMessages) {
    server.serve_status("/env/KrDemo/" + korvane::platform::uv_archive_name(), 404);
    server.serve_status("/env/KrDemo/" + korvane::platform::python_archive_name("3.11.9"), 404);
    auto s = service();
    EXPECT_EQ(s.install_default_uv(), std::make_pair(false, korvane::gt("安装 UV 失败")));

    settings.env().set_python_path("/somewhere/python");
    std::vector<std::pair<double, std::string>> progress;
    EXPECT_EQ(s.uv_install_python_venv([&](double f, const std::string& m) { progress.emplace_back(f, m); }),
              std::make_pair(false, korvane::gt("安装 Python 失败 请尝试到「设置」更改 Python 下载源")));
    EXPECT_EQ(progress.back(), std::make_pair(0.0, korvane::gt("Python 安装失败")));
    EXPECT_EQ(settings.env().python_path(), "");
}

TEST_F(PythonInstallNetTest, VersionOfAnotherPythonIsNotAccepted) {
    server.serve_bytes("/env/KrDemo/" + korvane::platform::python_archive_name("3.11.9"),
                       korvane::test::make_python_archive_bytes("3.12.1"));
    const fs::path uv = korvane::test::copy_fake_uv(work(".install/uv") / korvane::platform::uv_exe_name());
    settings.env().set_uv_path(uv.string());
    settings.env().set_python_path("/somewhere/python");
    EXPECT_EQ(service().uv_install_python_venv(nullptr), std::make_pair(false, korvane::gt("创建环境失败")));
    // the interpreter was installed, the environment was not: no interpreter path is recorded
    EXPECT_EQ(settings.env().python_path(), "");
    EXPECT_FALSE(fs::exists(work(korvane::platform::venv_python_rel_path().string())));
}

TEST_F(PythonInstallNetTest, ContextOwnsOneOfEachService) {
    korvane::operation::KorvaneEnvContext context;
    EXPECT_EQ(&context.python_service(), &context.python_service());
    EXPECT_EQ(&context.update_service(), &context.update_service());
    // the launcher card's download parameters come through the context
    const auto param = context.update_service().get_launcher_download_param("launcher");
    EXPECT_EQ(param.save_file_name, "KrDemo-Launcher.zip");
}

}  // namespace
