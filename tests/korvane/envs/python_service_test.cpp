#include "korvane/envs/python_service.h"

#include "fixtures/captured_log.h"
#include "fixtures/process_helpers.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/text_file.h"
#include "fixtures/zip_builder.h"
#include "korvane/platform/platform.h"
#include "korvane/platform/uv_commands.h"
#include "korvane/utils/i18_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::platform::OsKind;
using korvane::test::FakeUvState;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;
using korvane::test::read_text_file;
using korvane::test::ScopedEnv;
using korvane::test::write_text_file;
using ::testing::ElementsAre;
using ::testing::Pair;
using StringList = std::vector<std::string>;

struct Progress {
    std::vector<std::pair<double, std::string>> calls;
    ProgressCallback cb() {
        return [this](double f, const std::string& m) { calls.emplace_back(f, m); };
    }
};

// ------------------------------------------------------------ command lines ---

TEST(UvCommandLines, AreTheWordsUvIsGivenOnBothSides) {
    const fs::path venv = fs::path("/w") / ".venv";
    const fs::path wheels = fs::path("/w") / ".install" / "wheels";
    using namespace korvane::platform;
    EXPECT_EQ(uv_venv_command("uv", venv, "3.11.9"),
              (StringList{"uv", "venv", venv.string(), "--python=3.11.9", "--no-python-downloads"}));
    EXPECT_EQ(uv_sync_command("uv", wheels, "https://idx/simple", {}),
              (StringList{"uv", "sync", "--find-links", wheels.string(), "--default-index", "https://idx/simple"}));
    EXPECT_EQ(uv_sync_command("uv", wheels, "i", {"gamepad", "extra"}),
              (StringList{"uv", "sync", "--find-links", wheels.string(), "--default-index", "i", "--group", "gamepad",
                          "--group", "extra"}));
    EXPECT_EQ(uv_sync_check_command("uv", {"gamepad"}), (StringList{"uv", "sync", "--check", "--group", "gamepad"}));
    EXPECT_EQ(uv_lock_check_command("uv"), (StringList{"uv", "sync", "--frozen", "--inexact", "--check"}));
    EXPECT_EQ(uv_sync_runtime_command("uv", "i"), (StringList{"uv", "sync", "--inexact", "--default-index", "i"}));
    EXPECT_EQ(find_on_path_command("uv", OsKind::Windows), (StringList{"where", "uv"}));
    EXPECT_EQ(find_on_path_command("uv", OsKind::Posix), (StringList{"which", "-a", "uv"}));
    EXPECT_EQ(ping_command("h.example", OsKind::Windows), (StringList{"ping", "-n", "1", "-w", "1000", "h.example"}));
    EXPECT_EQ(ping_command("h.example", OsKind::Posix), (StringList{"ping", "-c", "1", "-W", "1", "h.example"}));

    EXPECT_TRUE(find_on_path_output_matches("C:\\a\\uv.exe\nD:\\b\\uv.exe", "uv", OsKind::Windows));
    EXPECT_FALSE(find_on_path_output_matches("INFO: Could not find files", "uv", OsKind::Windows));
    EXPECT_TRUE(find_on_path_output_matches("/usr/bin/uv\n/opt/uv/bin/uv", "uv", OsKind::Posix));
    EXPECT_FALSE(find_on_path_output_matches("/usr/bin/uvx", "uv", OsKind::Posix));
}

// ---------------------------------------------------------------- latency ---

TEST(PingLatency, ReadsBothPlatformsReplies) {
    struct Case {
        const char* output;
        std::optional<int> ms;
    };
    const Case cases[] = {
        {"Reply from 1.2.3.4: bytes=32 time=12ms TTL=55", 12},
        {"Reply from 127.0.0.1: bytes=32 time<1ms TTL=128", 1},
        {"Antwort von 1.2.3.4: Bytes=32 Zeit=34ms TTL=55", 34},
        {"来自 1.2.3.4 的回复: 字节=32 时间=27ms TTL=55", 27},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n1 packets transmitted, time 0ms", 1},
        {"64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=23.7 ms", 23},
        {"PING h (1.2.3.4) 56(84) bytes of data.\n64 bytes from h: icmp_seq=1 ttl=57 time=151 ms", 151},
        {"Request timed out.", std::nullopt},
        {"1 packets transmitted, 0 received, 100% packet loss", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ping_latency_ms(c.output), c.ms) << c.output;
}

TEST(PingLatency, FallsBackToTheElapsedTime) {
    using std::chrono::milliseconds;
    EXPECT_EQ(probe_latency_ms(std::string("time<1ms"), milliseconds(40)), 1);
    EXPECT_EQ(probe_latency_ms(std::nullopt, milliseconds(1200)), 1200);
    EXPECT_EQ(probe_latency_ms(std::string("no time here"), milliseconds(80)), 80);
    EXPECT_EQ(probe_latency_ms(std::nullopt, milliseconds(2999)), 2999);
    EXPECT_EQ(probe_latency_ms(std::nullopt, milliseconds(3000)), 9999);
    EXPECT_EQ(probe_latency_ms(std::nullopt, milliseconds(4500)), 9999);
}

// ---------------------------------------------------------------- service ---

class PythonServiceTest : public ::testing::Test {
protected:
    explicit PythonServiceTest(PythonEnvSettingsOptions options = {})
        : settings(options), no_venv("VIRTUAL_ENV", std::nullopt), no_install_dir("UV_PYTHON_INSTALL_DIR", std::nullopt),
          state(settings.work_dir() / ".fake_uv") {}

    PythonService service() { return PythonService(settings.project(), settings.env(), settings.downloads()); }
    fs::path work(const std::string& rel) const { return settings.work_dir() / rel; }

    fs::path install_uv() {
        const fs::path uv = korvane::test::copy_fake_uv(work(".install/uv") / korvane::platform::uv_exe_name());
        settings.env().set_uv_path(uv.string());
        return uv;
    }

    void install_interpreter(const std::string& version) {
        write_text_file(work(".install/python/cpython-" + version + "-linux-x86_64-gnu/bin/python3"), "#!/bin/sh\n");
    }

    PythonEnvSettings settings;
    ScopedEnv no_venv;
    ScopedEnv no_install_dir;
    FakeUvState state;
};

TEST_F(PythonServiceTest, VersionQueriesRunNothingWithoutAnExecutable) {
    auto s = service();
    for (const std::string& path : {std::string(), work("missing/uv").string(), work("").string()}) {
        settings.env().set_uv_path(path);
        settings.env().set_python_path(path);
        EXPECT_EQ(s.get_uv_version(), std::nullopt) << path;
        EXPECT_EQ(s.get_python_version(), std::nullopt) << path;
    }
    install_uv();
    ScopedEnv version("FAKE_UV_VERSION", "0.6.1");
    EXPECT_EQ(s.get_uv_version(), "0.6.1");
    settings.env().set_python_path("/usr/bin/python3");
    const auto py = s.get_python_version();
    ASSERT_TRUE(py.has_value());
    EXPECT_THAT(*py, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST_F(PythonServiceTest, InstallDefaultUvLeavesAWorkingUvAlone) {
    // the user's own uv, chosen outside the default place, stays the configured one
    const fs::path mine = korvane::test::copy_fake_uv(work("tools") / korvane::platform::uv_exe_name());
    settings.env().set_uv_path(mine.string());
    Progress progress;
    korvane::test::CapturedLog log;
    // the environment source is a closed port: any download attempt would fail
    EXPECT_EQ(service().install_default_uv(progress.cb()), std::make_pair(true, korvane::gt("已经安装了 UV")));
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_TRUE(log.contains("已经安装了 UV"));
    EXPECT_FALSE(log.contains("下载"));
    EXPECT_EQ(settings.env().uv_path(), mine.string());
}

// The archives below lie in .install already, so the steps unpack them without a download
// (the environment source is a closed port).
TEST_F(PythonServiceTest, UvStepSucceedsOnlyWithAUvThatRuns) {
    using korvane::platform::uv_exe_name;
    const fs::path archive = work(".install") / korvane::platform::uv_archive_name();
    fs::create_directories(archive.parent_path());
    struct Case {
        const char* what;
        std::vector<korvane::test::ZipEntry> entries;
    };
    const Case cases[] = {
        {"no uv in the archive", {{"README.md", "nothing to run here\n", {}}}},
        {"uv only as a link", {{uv_exe_name(), "/bin/true", 0120777}}},
        {"uv that does not run", {{uv_exe_name(), "not a program\n", 0755}}},
        {"uv a folder", {{uv_exe_name() + "/", "", {}}, {uv_exe_name() + "/uv", "x", 0755}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        korvane::test::write_zip(archive, c.entries);
        EXPECT_EQ(service().install_default_uv(),
                  std::make_pair(false, korvane::gt("安装 UV 失败") + ": " + korvane::gt("压缩包中没有可运行的 uv")));
        EXPECT_EQ(settings.env().uv_path(), "");
    }
    // the stand-in uv: installed, and now the configured uv
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << korvane::test::make_uv_archive_bytes();
    EXPECT_EQ(service().install_default_uv(), std::make_pair(true, korvane::gt("安装 UV 成功")));
    EXPECT_EQ(settings.env().uv_path(), (work(".install/uv") / uv_exe_name()).string());
}

TEST_F(PythonServiceTest, PythonStepSucceedsOnlyWithAnInterpreterThatRuns) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in interpreter is a POSIX script";
#endif
    const fs::path archive = work(".install") / korvane::platform::python_archive_name("3.11.9");
    fs::create_directories(archive.parent_path());
    const std::string interpreter = "cpython-3.11.9-linux-x86_64-gnu/bin/python3";
    struct Case {
        const char* what;
        std::vector<korvane::test::ZipEntry> entries;
    };
    const Case cases[] = {
        {"no interpreter", {{"cpython-3.11.9-linux-x86_64-gnu/README", "x", {}}}},
        {"interpreter only as a link", {{interpreter, "/usr/bin/python3", 0120777}}},
        {"interpreter that does not run", {{interpreter, "not a program\n", 0755}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        korvane::test::write_zip(archive, c.entries);
        Progress progress;
        EXPECT_FALSE(service().install_standalone_python(progress.cb()));
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back(), std::make_pair(0.0, korvane::gt("Python 安装失败")));
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << korvane::test::make_python_archive_bytes("3.11.9");
    EXPECT_TRUE(service().install_standalone_python());
}

// `.install` a link to a folder of the user's: no step removes anything there, and nothing
// is downloaded or unpacked into it.
TEST_F(PythonServiceTest, AnInstallFolderLinkedOutOfTheWorkDirectoryIsRefused) {
    const fs::path outside = settings.work_dir().parent_path() / (settings.work_dir().filename().string() + "_outside");
    for (const char* folder : {"uv", "python", "wheels"}) write_text_file(outside / folder / "precious.txt", "mine");
    // what the steps would otherwise unpack
    std::ofstream(outside / korvane::platform::uv_archive_name(), std::ios::binary) << korvane::test::make_uv_archive_bytes();
    std::ofstream(outside / korvane::platform::python_archive_name("3.11.9"), std::ios::binary)
        << korvane::test::make_python_archive_bytes("3.11.9");
    korvane::test::write_zip(outside / settings.project().env_archive_name(), {{"pkg-1.0-py3-none-any.whl", "wheel", {}}});
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) names.insert(entry.path().string());
        return names;
    };
    const auto before = listing();
    fs::remove_all(work(".install"));
    fs::create_directory_symlink(outside, work(".install"));
    const fs::path uv = korvane::test::copy_fake_uv(work("tools") / korvane::platform::uv_exe_name());

    const std::string refused = korvane::gt("路径经链接指向工作目录之外，已拒绝写入") + ": " + work(".install").string();
    auto s = service();
    EXPECT_EQ(s.install_default_uv(), std::make_pair(false, refused));
    EXPECT_EQ(settings.env().uv_path(), "");
    settings.env().set_uv_path(uv.string());
    EXPECT_FALSE(s.install_standalone_python());
    settings.env().set_python_path("/somewhere/python");
    EXPECT_EQ(s.uv_install_python_venv(), std::make_pair(false, refused));
    EXPECT_EQ(s.uv_sync(), std::make_pair(false, refused));

    EXPECT_EQ(listing(), before);
    for (const char* folder : {"uv", "python", "wheels"}) EXPECT_EQ(read_text_file(outside / folder / "precious.txt"), "mine");
    EXPECT_TRUE(state.calls().empty());  // no uv command ran
    fs::remove(work(".install"));
    fs::remove_all(outside);
}

// `.venv` a link leading out (to a folder of the user's, or to nothing): the link goes, the
// folder stays as it was, and the environment is made in a folder of its own.
TEST_F(PythonServiceTest, AVenvLinkLeadingOutIsReplacedNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in interpreter is a POSIX script";
#endif
    install_uv();
    const fs::path outside = settings.work_dir().parent_path() / (settings.work_dir().filename().string() + "_venv");
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a folder");
        fs::remove_all(outside);
        if (!dangling) write_text_file(outside / "precious.txt", "mine");
        fs::remove_all(work(".venv"));
        fs::create_directory_symlink(outside, work(".venv"));
        std::ofstream(work(".install") / korvane::platform::python_archive_name("3.11.9"), std::ios::binary)
            << korvane::test::make_python_archive_bytes("3.11.9");
        EXPECT_EQ(service().uv_install_python_venv(), std::make_pair(true, std::string()));
        EXPECT_FALSE(fs::is_symlink(work(".venv")));
        EXPECT_TRUE(fs::is_regular_file(work(korvane::platform::venv_python_rel_path().string())));
        if (dangling) {
            EXPECT_FALSE(fs::exists(outside));
        } else {
            EXPECT_EQ(read_text_file(outside / "precious.txt"), "mine");
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        }
    }
    fs::remove_all(outside);
}

TEST_F(PythonServiceTest, CreateVenvFromTheInstalledInterpreterOnly) {
    install_uv();
    auto s = service();
    Progress failed;
    EXPECT_FALSE(s.uv_create_venv(failed.cb()));  // no interpreter installed
    EXPECT_THAT(failed.calls, ElementsAre(Pair(-1, korvane::gt("正在使用 UV 创建虚拟环境...")),
                                          Pair(0, korvane::gt("创建虚拟环境失败"))));

    install_interpreter("3.11.9");
    Progress ok;
    EXPECT_TRUE(s.uv_create_venv(ok.cb()));
    EXPECT_THAT(ok.calls, ElementsAre(Pair(-1, korvane::gt("正在使用 UV 创建虚拟环境...")),
                                      Pair(1, korvane::gt("创建虚拟环境成功"))));
    EXPECT_TRUE(fs::exists(work(".venv") / korvane::platform::venv_python_rel_path().lexically_relative(".venv")));

    const auto calls = state.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].args, (StringList{"venv", work(".venv").string(), "--python=3.11.9", "--no-python-downloads"}));
    EXPECT_EQ(calls[1].env.at("UV_PYTHON_INSTALL_DIR"), work(".install/python").string());
    EXPECT_EQ(calls[1].env.at("VIRTUAL_ENV"), "<unset>");
    // the installer's own environment is left as it was
    EXPECT_EQ(korvane::platform::get_env_var("UV_PYTHON_INSTALL_DIR"), std::nullopt);
}

TEST_F(PythonServiceTest, SyncPassesWheelsIndexGroupsAndBothVariables) {
    install_uv();
    settings.env().set_pip_source("https://pypi.example/simple");
    auto s = service();
    Progress progress;
    EXPECT_EQ(s.uv_sync(progress.cb(), StringList{"gamepad"}), std::make_pair(true, korvane::gt("运行依赖安装成功")));
    EXPECT_TRUE(fs::is_directory(work(".install/wheels")));  // created although no archive was there
    EXPECT_THAT(progress.calls, ElementsAre(Pair(-1, korvane::gt("正在使用 UV 安装依赖...")),
                                            Pair(1, korvane::gt("运行依赖安装成功"))));
    auto calls = state.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (StringList{"sync", "--find-links", work(".install/wheels").string(), "--default-index",
                                         "https://pypi.example/simple", "--group", "gamepad"}));
    EXPECT_EQ(calls[0].env.at("UV_PYTHON_INSTALL_DIR"), work(".install/python").string());
    EXPECT_EQ(calls[0].env.at("VIRTUAL_ENV"), work(".venv").string());

    EXPECT_TRUE(s.uv_check_sync_status(nullptr, StringList{"gamepad"}));
    EXPECT_TRUE(s.uv_check_sync_status());
    EXPECT_FALSE(s.uv_check_sync_status(nullptr, StringList{"other"}));
    calls = state.calls();
    EXPECT_EQ(calls.back().args, (StringList{"sync", "--check", "--group", "other"}));
    EXPECT_EQ(calls.back().env.at("VIRTUAL_ENV"), work(".venv").string());

    state.set_sync_exit(1);
    Progress failed;
    EXPECT_EQ(s.uv_sync(failed.cb()), std::make_pair(false, korvane::gt("运行依赖安装失败")));
    EXPECT_EQ(failed.calls.back(), std::make_pair(1.0, korvane::gt("运行依赖安装失败")));
}

TEST_F(PythonServiceTest, SyncUnpacksAnEnvironmentArchiveIntoTheWheelsDirectory) {
    install_uv();
    korvane::test::write_zip(work(".install") / settings.project().env_archive_name(),
                             {{"pkg-1.0-py3-none-any.whl", "wheel", {}}});
    korvane::test::CapturedLog log;
    EXPECT_TRUE(service().uv_sync().first);
    EXPECT_EQ(read_text_file(work(".install/wheels/pkg-1.0-py3-none-any.whl")), "wheel");
    EXPECT_TRUE(log.contains("解压环境包成功，正在安装运行依赖..."));
    EXPECT_TRUE(fs::exists(work(".install") / settings.project().env_archive_name()));  // kept

    // a damaged archive is passed over
    korvane::test::write_damaged_zip(work(".install") / settings.project().env_archive_name(),
                                     {{"x.whl", std::string(4096, 'x'), {}}});
    EXPECT_TRUE(service().uv_sync().first);
}

TEST_F(PythonServiceTest, UvThatDoesNotStartFailsEveryStep) {
    settings.env().set_uv_path(work("nowhere/uv").string());
    auto s = service();
    EXPECT_FALSE(s.uv_create_venv());
    EXPECT_EQ(s.uv_sync(), std::make_pair(false, korvane::gt("运行依赖安装失败")));
    EXPECT_FALSE(s.uv_check_sync_status());
    EXPECT_FALSE(s._uv_runtime_environment_synced());
}

TEST_F(PythonServiceTest, SyncCheckWithoutUvRunsNothing) {
    for (const std::string& uv : {std::string(), work("nowhere/uv").string()}) {
        SCOPED_TRACE(uv);
        settings.env().set_uv_path(uv);
        korvane::test::CapturedLog log;
        EXPECT_FALSE(service().uv_check_sync_status(nullptr, StringList{"gamepad"}));
        EXPECT_FALSE(log.contains("执行命令失败")) << "a display check must not log a failed command";
    }
}

TEST_F(PythonServiceTest, RuntimeSyncKeepsTheLockFileByteForByte) {
    install_uv();
    auto s = service();
    const std::string lock = "version = 1\r\n[[package]]\nname = \"x\"\n\xEF\xBB\xBF tail without newline";

    // no lock file (a directory of that name counts as none)
    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(false, korvane::gt("找不到 uv.lock，无法同步运行环境")));
    fs::create_directories(work("uv.lock"));
    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(false, korvane::gt("找不到 uv.lock，无法同步运行环境")));
    fs::remove(work("uv.lock"));

    write_text_file(work("uv.lock"), lock);
    state.set_rewrite_lock("relocked by uv\n");
    state.set_sync_exit(1);
    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(false, korvane::gt("运行环境同步失败")));
    EXPECT_EQ(read_text_file(work("uv.lock")), lock);

    // A sync that relocked: the environment follows the new lock, which does not stay; the
    // verdict is taken against the project's own lock file, once it is back.
    fs::remove(state.dir() / "sync_exit");
    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(false, korvane::gt("运行环境同步失败")));
    EXPECT_EQ(read_text_file(work("uv.lock")), lock);

    fs::remove(state.dir() / "sync_rewrite_lock");
    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(true, korvane::gt("运行环境同步完成")));
    EXPECT_EQ(read_text_file(work("uv.lock")), lock);

    EXPECT_EQ(s.uv_sync_runtime_dependencies(), std::make_pair(true, korvane::gt("运行环境已同步")));

    const auto calls = state.calls();
    StringList shapes;
    for (const auto& c : calls) {
        std::string line;
        for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
        shapes.push_back(line);
        EXPECT_EQ(c.env.at("VIRTUAL_ENV"), work(".venv").string());
    }
    const std::string index = settings.env().pip_source();
    const std::string check = "sync --frozen --inexact --check";
    const std::string sync = "sync --inexact --default-index " + index;
    EXPECT_THAT(shapes, ElementsAre(check, check, check, sync, check, check, sync, check, check, sync, check, check));
}

TEST_F(PythonServiceTest, FindsEveryUvOnThePath) {
#ifdef _WIN32
    GTEST_SKIP() << "the POSIX side's search";
#endif
    const fs::path a = work("path_a");
    const fs::path b = work("path_b");
    fs::create_directories(a);
    fs::create_directories(b);
    const std::string base = "/usr/bin:/bin";
    {
        ScopedEnv path("PATH", a.string() + ":" + b.string() + ":" + base);
        EXPECT_EQ(service().get_os_uv_path(), std::nullopt);
        korvane::test::copy_fake_uv(a / "uv");
        korvane::test::copy_fake_uv(b / "uv");
        EXPECT_EQ(service().get_os_uv_path(), (a / "uv").string() + "\n" + (b / "uv").string());
    }
}

// --------------------------------------------------------- package index ---

class PipSourceTest : public PythonServiceTest {
protected:
    PipSourceTest()
        : PythonServiceTest([] {
              PythonEnvSettingsOptions o;
              o.pip_sources = {{"a", "源A", "https://user:secret@a.example:8443/simple"},
                               {"b", "源B", "https://b.example/simple"},
                               {"c", "源C", "http://[::1]:3141/root/pypi"},
                               {"d", "源D", "https://d.example/simple"},
                               {"e", "源E", "https://-oProxyCommand=x/simple"}};
              return o;
          }()) {}
};

TEST_F(PipSourceTest, PicksTheFastestAndKeepsListOrderOnTies) {
    std::vector<StringList> commands;
    auto s = service();
    s.set_ping_runner([&](const StringList& command) -> std::optional<std::string> {
        commands.push_back(command);
        const std::string& host = command.back();
        if (host == "a.example") return "Reply from 1.1.1.1: time=30ms";
        if (host == "b.example") return "64 bytes: time=12.4 ms";
        if (host == "::1") return std::nullopt;  // quick failure: its elapsed time, a few ms
        return "Reply: time=12ms";
    });
    Progress progress;
    const auto best = s.choose_best_pip_source(progress.cb());
    // c failed at once and counts its elapsed time (about 0 ms): the fastest
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->first, "源C");
    EXPECT_EQ(settings.env().pip_source(), "http://[::1]:3141/root/pypi");
    ASSERT_EQ(commands.size(), 4u);  // no ping for a host that would read as an option
    EXPECT_EQ(commands[0], korvane::platform::ping_command("a.example"));  // no credentials, no port
    EXPECT_EQ(commands[2].back(), "::1");
    for (const auto& [fraction, message] : progress.calls) EXPECT_EQ(fraction, -1) << message;
    EXPECT_EQ(progress.calls.front().second, korvane::gt("正在进行pip源测速..."));
    EXPECT_EQ(progress.calls[1].second, "源A 耗时 30ms");
    EXPECT_EQ(progress.calls[2].second, "源B 耗时 12ms");
    EXPECT_EQ(progress.calls[5].second, "源E 耗时 9999ms");
    EXPECT_EQ(progress.calls.back().second, "选择最优pip源 源C");

    // equal latencies: the first in the list wins
    s.set_ping_runner([](const StringList&) -> std::optional<std::string> { return "time=7ms"; });
    EXPECT_EQ(s.choose_best_pip_source(), std::make_pair(std::string("源A"), 7));
    EXPECT_EQ(settings.env().pip_source(), "https://user:secret@a.example:8443/simple");
}

TEST_F(PipSourceTest, SlowSilentHostsCountTheirElapsedTime) {
    auto s = service();
    s.set_ping_runner([](const StringList& command) -> std::optional<std::string> {
        if (command.back() == "a.example") {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return std::nullopt;
        }
        return "Request timed out.";  // an answer without a time: elapsed, about 0 ms
    });
    const auto best = s.choose_best_pip_source();
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->first, "源B");
    EXPECT_LT(best->second, 250);
}

TEST_F(PythonServiceTest, RealPingOfLoopback) {
    // the default fixture's single pip source is http://127.0.0.1/simple
    Progress progress;
    const auto best = service().choose_best_pip_source(progress.cb());
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->first, "本机");
    EXPECT_GE(best->second, 1);
    EXPECT_LT(best->second, 1000);
}

class NoPipSourceTest : public PythonServiceTest {
protected:
    NoPipSourceTest() : PythonServiceTest([] {
        PythonEnvSettingsOptions o;
        o.pip_sources.clear();
        return o;
    }()) {}
};

TEST_F(NoPipSourceTest, NothingToMeasure) {
    Progress progress;
    korvane::test::CapturedLog log;
    EXPECT_EQ(service().choose_best_pip_source(progress.cb()), std::nullopt);
    const std::string message = korvane::gt("找不到") + korvane::gt("pip源") + korvane::gt("进行测速");
    EXPECT_EQ(progress.calls.back(), std::make_pair(-1.0, message));
    EXPECT_EQ(log.level_of(message), korvane::log_utils::LogLevel::Warning);
}

}  // namespace
