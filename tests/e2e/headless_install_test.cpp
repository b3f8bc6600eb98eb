// The whole install, run as a user runs it: the built installer started from a demo payload
// folder in unattended mode against the offline demo mirrors, and the result checked from
// outside with the git command line, the installed interpreter, the launcher and the install's
// log (every archive it downloaded was verified: the launcher by the release signature, the
// environment archives by their pinned hashes).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/demo_mirrors.h"
#include "fixtures/git_repo_builder.h"
#include "fixtures/http_test_server.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/silent_tcp_server.h"
#include "fixtures/text_file.h"
#include "fixtures/zip_builder.h"
#include "korvane/platform/platform.h"

#include <nlohmann/json.hpp>

namespace korvane::test {
namespace {

struct InstallRun {
    int exit_code = -1;
    std::string output;  // standard output and error together
    double seconds = 0;
};

// The value of a top-level "key: value" line of a settings file.
std::string yaml_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class HeadlessInstall : public ::testing::Test {
protected:
    void SetUp() override {
        demo_ = std::make_unique<DemoMirrors>(state_.path() / "demo");
        demo_->start(DemoPrograms::from_build(KR_BIN_DIR));
        install_dir_ = state_.path() / "install";
    }

    // A payload folder whose settings name `sources` (the demo's own when not given).
    fs::path payload(const std::optional<DemoSources>& sources = std::nullopt, const std::string& name = "payload") {
        const fs::path dir = state_.path() / name;
        demo_->make_payload(dir, sources.value_or(demo_->default_sources()));
        return dir / "ossel_installer";
    }

    InstallRun run(const fs::path& installer, const std::vector<std::string>& extra = {}) {
        // Bounded: a hung install is ended by timeout and fails the test instead of the suite.
        std::vector<std::string> argv{"timeout", "-k", "5", "240", installer.string(),
                                      "--headless", "--dir", install_dir_.string(), "--lang", "zh"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto started = std::chrono::steady_clock::now();
        ProcessResult r = run_process(argv, state_.path(), {{"KR_EXTRA_CA_FILE", demo_->ca_file().string()}});
        InstallRun result{r.exit_code, r.output,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
        return result;
    }

    // What a successful install leaves, checked with outside tools.
    void expect_sound_install() {
        // A git working copy at the branch tip, nothing changed, nothing broken.
        EXPECT_EQ(git_cli(install_dir_, {"rev-parse", "HEAD"}), demo_->branch_tip("main"));
        EXPECT_EQ(git_cli(install_dir_, {"status", "--porcelain"}), "");
        const ProcessResult fsck = git_cli_result(install_dir_, {"fsck", "--no-progress"});
        EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
        EXPECT_TRUE(fs::is_regular_file(install_dir_ / "uv.lock"));

        // A working interpreter inside .venv.
        const fs::path python = install_dir_ / platform::venv_python_rel_path();
        const ProcessResult py = run_process({python.string(), "-c", "import sys; print(sys.prefix)"});
        EXPECT_EQ(py.exit_code, 0) << py.output;
        EXPECT_NE(py.output.find((install_dir_ / ".venv").string()), std::string::npos) << py.output;

        // The launcher answers for its version.
        const fs::path launcher = install_dir_ / platform::launcher_exe_name();
        const ProcessResult version = run_process({launcher.string(), "--version"});
        EXPECT_EQ(version.exit_code, 0) << version.output;
        EXPECT_FALSE(version.output.empty());
    }

    std::string install_log() const { return read_text_file(install_dir_ / ".log" / "log.txt"); }

    // The log of an install whose launcher archive verified against the demo's signed sums
    // from release source `release_source`, and whose environment archives matched their pins.
    void expect_verified(const std::string& log, const std::string& release_source) {
        EXPECT_NE(log.find(demo_->launcher_archive_name() + " 已通过签名校验（版本 " + LAUNCHER_VERSION + "，来源 " +
                           release_source + "）"),
                  std::string::npos)
            << log;
        for (const std::string& archive :
             {platform::uv_archive_name(), platform::python_archive_name(demo_->python_version())}) {
            EXPECT_NE(log.find(archive + " 已通过 SHA-256 校验"), std::string::npos) << archive << "\n" << log;
        }
        EXPECT_EQ(log.find("未经校验"), std::string::npos) << log;
        // and the launcher in place is the signed one
        const ProcessResult version =
            run_process({(install_dir_ / platform::launcher_exe_name()).string(), "--version"});
        EXPECT_NE(version.output.find(LAUNCHER_VERSION), std::string::npos) << version.output;
    }

    void expect_log_format() {
        const std::string log = install_log();
        ASSERT_FALSE(log.empty());
        const std::regex record(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[[^\] ]+ \d+\] \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\]: .*)");
        bool continuation_allowed = false;  // a failure's description follows its record
        int records = 0;
        for (const auto& line : lines_of(log)) {
            std::smatch m;
            if (std::regex_match(line, m, record)) {
                ++records;
                continuation_allowed = m[1] != "DEBUG" && m[1] != "INFO";
            } else {
                EXPECT_TRUE(continuation_allowed) << "not in the log line format: " << line;
            }
        }
        EXPECT_GT(records, 5);
        EXPECT_NE(log.find("无人值守安装 开始"), std::string::npos);
    }

    TempDir state_{"kr_e2e_"};
    std::unique_ptr<DemoMirrors> demo_;
    fs::path install_dir_;
};

TEST_F(HeadlessInstall, FullOfflineInstallThenASecondRunIsUpToDate) {
    const fs::path installer = payload();
    const InstallRun first = run(installer);
    std::cout << "full offline headless install: " << first.seconds << " s\n";
    ASSERT_EQ(first.exit_code, 0) << first.output;

    // The dead mirror comes first in the demo's settings: the fallback shows.
    EXPECT_NE(first.output.find("尝试代码源: 国内镜像（演示：不可达）"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("尝试代码源: 演示镜像"), std::string::npos);
    for (const char* step : {"[代码版本]", "[UV]", "[Python 虚拟环境]", "[运行环境]", "[启动器]", "[虚拟手柄]"}) {
        EXPECT_NE(first.output.find(step), std::string::npos) << step;
    }
    EXPECT_NE(first.output.find("[全部] 100%"), std::string::npos);
    EXPECT_NE(first.output.find("安装完成"), std::string::npos);

    expect_sound_install();
    expect_log_format();
    // The demo's settings pin the environment archives and carry the release key: all three
    // downloads were checked, none went unverified.
    expect_verified(install_log(), "mirror");

    // The payload moved (the executable and its resources stay), the manifest came last.
    EXPECT_FALSE(fs::exists(installer.parent_path() / "config" / "repository.yml"));
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_TRUE(fs::exists(install_dir_ / "install_manifest.json"));

    // Remembered state: the source that worked, the release source that worked, the tools.
    const std::string env = read_text_file(install_dir_ / "config" / "env.yml");
    EXPECT_EQ(yaml_value(env, "last_repository_url"), demo_->git_url());
    EXPECT_EQ(yaml_value(env, "last_resource_source"), "mirror");
    EXPECT_EQ(yaml_value(env, "uv_path"), (install_dir_ / ".install" / "uv" / platform::uv_exe_name()).string());
    EXPECT_EQ(yaml_value(env, "python_path"), (install_dir_ / platform::venv_python_rel_path()).string());

    // The installer once more, from the folder it was started from (its manifest is gone, so
    // nothing moves): the code is up to date and the tools are there.
    const InstallRun second = run(installer, {"--force"});
    std::cout << "second headless run: " << second.seconds << " s\n";
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("当前已是最新版本"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("已经安装了 UV"), std::string::npos);
    // The last successful source now leads: the dead mirror is not tried first any more.
    EXPECT_EQ(second.output.find("尝试代码源: 国内镜像（演示：不可达）"), std::string::npos);
    expect_sound_install();
}

TEST_F(HeadlessInstall, RegionPresetIsAppliedAsTheSourcePageAppliesIt) {
    const fs::path installer = payload();
    const InstallRun unknown = run(installer, {"--region", "nowhere"});
    EXPECT_EQ(unknown.exit_code, 2) << unknown.output;
    EXPECT_NE(unknown.output.find("nowhere"), std::string::npos) << unknown.output;
    EXPECT_NE(unknown.output.find("cn, global"), std::string::npos) << unknown.output;

    // "cn" names the dead mirror: the explicit choice is tried first, the live source follows.
    // Without the extensions this time: their step does not run.
    const InstallRun r = run(installer, {"--force", "--region", "cn", "--no-extras"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("[启动器]"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[虚拟手柄]"), std::string::npos) << r.output;
    const auto dead = r.output.find("尝试代码源: 国内镜像（演示：不可达）");
    const auto live = r.output.find("尝试代码源: 演示镜像");
    ASSERT_NE(dead, std::string::npos) << r.output;
    EXPECT_LT(dead, live);
    const std::string env = read_text_file(install_dir_ / "config" / "env.yml");
    EXPECT_EQ(yaml_value(env, "repository_url"), DemoMirrors::dead_git_url(demo_->project_name()));
    EXPECT_EQ(yaml_value(env, "env_source"), demo_->env_source_url());
    EXPECT_EQ(yaml_value(env, "proxy_type"), "None");
    expect_sound_install();
}

TEST_F(HeadlessInstall, EveryCodeSourceDeadStopsAtTheCodeStep) {
    DemoSources sources = demo_->default_sources();
    sources.code_sources = {{"mirror", "国内镜像（演示：不可达）", DemoMirrors::dead_git_url(demo_->project_name())}};
    sources.primary = "mirror";
    const InstallRun r = run(payload(sources));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const auto lines = lines_of(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("代码版本"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("暂时无法获取更新"), std::string::npos) << lines.back();
    // The chain stopped: no later step ran.
    EXPECT_FALSE(fs::exists(install_dir_ / ".install" / "uv"));
    EXPECT_EQ(r.output.find("[UV]"), std::string::npos);
}

// Payload files that fail their check stay behind without failing the move; the run names each
// and says why (the dead code source then ends the install at its first step: all it needs).
TEST_F(HeadlessInstall, PayloadFilesLeftBehindAreNamedWithTheirReason) {
    DemoSources sources = demo_->default_sources();
    sources.code_sources = {{"mirror", "国内镜像（演示：不可达）", DemoMirrors::dead_git_url(demo_->project_name())}};
    sources.primary = "mirror";
    const fs::path installer = payload(sources);
    const fs::path folder = installer.parent_path();
    const fs::path manifest_path = folder / "install_manifest.json";
    nlohmann::json manifest = nlohmann::json::parse(read_text_file(manifest_path));
    write_text_file(folder / "extra" / "altered.txt", "altered after packing");
    write_text_file(folder / "extra" / "cut.txt", "cut");
    manifest["files"].push_back({{"path", "extra\\altered.txt"}, {"sha256", std::string(64, '0')}});
    manifest["files"].push_back({{"path", "extra/cut.txt"}, {"size", 99}});
    write_text_file(manifest_path, manifest.dump(2));

    const InstallRun r = run(installer);
    EXPECT_EQ(r.exit_code, 1) << r.output;  // the code step failed, not the move
    EXPECT_NE(r.output.find("以下 2 个安装文件未通过校验或无法复制"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  extra\\altered.txt: 哈希校验失败\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  extra/cut.txt: 大小校验失败\n"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(folder / "extra" / "altered.txt"));
    EXPECT_FALSE(fs::exists(install_dir_ / "extra" / "altered.txt"));
    EXPECT_TRUE(fs::exists(install_dir_ / "config" / "repository.yml"));
}

TEST_F(HeadlessInstall, EnvironmentArchiveServedDamagedOnceIsFetchedAgain) {
    TestCertificate certificate;
    certificate.cert_file = demo_->ca_file();
    certificate.key_file = demo_->key_file();
    HttpTestServer env_mirror(certificate);
    const auto archives = demo_->env_archives();
    const std::string uv_path = "/env/" + demo_->project_name() + "/" + platform::uv_archive_name();
    std::string damaged = archives.at(platform::uv_archive_name());
    for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 32; ++i) damaged[i] = static_cast<char>(~damaged[i]);
    env_mirror.serve_sequence(uv_path, {damaged, archives.at(platform::uv_archive_name())});
    for (const auto& [name, bytes] : archives) {
        if (name != platform::uv_archive_name()) env_mirror.serve_bytes("/env/" + demo_->project_name() + "/" + name, bytes);
    }
    env_mirror.start();

    DemoSources sources = demo_->default_sources();
    sources.env_source = env_mirror.url("/env");
    const InstallRun r = run(payload(sources));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(env_mirror.request_count(uv_path), 2u);
    // the pinned hash refuses the damaged copy before it is unpacked
    EXPECT_NE(r.output.find("校验失败 准备重试"), std::string::npos) << r.output;
    expect_sound_install();
}

TEST_F(HeadlessInstall, SlowReleaseMirrorFallsBackToTheNextSource) {
    TestCertificate certificate;
    certificate.cert_file = demo_->ca_file();
    certificate.key_file = demo_->key_file();
    HttpTestServer slow(certificate);
    const std::string archive_path =
        "/release/" + demo_->project_name() + "/latest/download/" + demo_->launcher_archive_name();
    // About 10 KiB/s, far below the 100 KiB/s that a source must keep.
    slow.serve_trickle(archive_path, 8 * 1024 * 1024, 1024, std::chrono::milliseconds(100));
    slow.start();

    DemoSources sources = demo_->default_sources();
    sources.release_sources = {{"slow", "慢速镜像", slow.url("/release/" + demo_->project_name())},
                               {"mirror", "演示镜像", demo_->release_root()}};
    const InstallRun r = run(payload(sources));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(slow.request_count(archive_path), 1u);
    const std::string env = read_text_file(install_dir_ / "config" / "env.yml");
    EXPECT_EQ(yaml_value(env, "last_resource_source"), "mirror");
    expect_sound_install();
}

// The first release mirror and the first environment mirror serve tampered copies (a launcher
// of another version beside the genuine signed sums; a uv archive with other bytes): each
// copy is refused, the next mirror's is verified and installed, the user does nothing.
TEST_F(HeadlessInstall, TamperedCopiesOnTheFirstMirrorsAreSkippedForVerifiedOnes) {
    TestCertificate certificate;
    certificate.cert_file = demo_->ca_file();
    certificate.key_file = demo_->key_file();
    HttpTestServer tampering(certificate);
    const std::string project = demo_->project_name();
    const std::string release_dir = "/release/" + project + "/latest/download/";
    const fs::path genuine_release = demo_->mirror_root() / "release" / project / "latest" / "download";
    const std::string tampered_launcher = make_launcher_archive_bytes("launcher", "v9.9.9");
    ASSERT_NE(tampered_launcher, demo_->launcher_archive());
    tampering.serve_bytes(release_dir + demo_->launcher_archive_name(), tampered_launcher);
    for (const char* signed_file : {"SHA256SUMS", "SHA256SUMS.sig"}) {
        tampering.serve_bytes(release_dir + signed_file, read_text_file(genuine_release / signed_file));
    }
    const auto archives = demo_->env_archives();
    const std::string uv_path = "/env/" + project + "/" + platform::uv_archive_name();
    std::string tampered_uv = archives.at(platform::uv_archive_name());
    tampered_uv[tampered_uv.size() / 2] = static_cast<char>(~tampered_uv[tampered_uv.size() / 2]);
    tampering.serve_bytes(uv_path, tampered_uv);
    for (const auto& [name, bytes] : archives) {
        if (name != platform::uv_archive_name()) tampering.serve_bytes("/env/" + project + "/" + name, bytes);
    }
    tampering.start();

    DemoSources sources = demo_->default_sources();
    sources.env_source = tampering.url("/env");
    sources.env_fallbacks = {demo_->env_source_url()};
    sources.release_sources = {{"tampered", "篡改镜像", tampering.url("/release/" + project)},
                               {"mirror", "演示镜像", demo_->release_root()}};
    const InstallRun r = run(payload(sources));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(tampering.request_count(release_dir + demo_->launcher_archive_name()), 1u);
    EXPECT_EQ(tampering.request_count(uv_path), 1u);

    const std::string log = install_log();
    const auto refused_launcher =
        log.find("从 tampered 下载的 " + demo_->launcher_archive_name() + " 未通过校验：SHA-256 不匹配");
    const auto refused_uv = log.find(tampering.url(uv_path) + " 提供的 " + platform::uv_archive_name() +
                                     " 与固定的 SHA-256 不符");
    ASSERT_NE(refused_launcher, std::string::npos) << log;
    ASSERT_NE(refused_uv, std::string::npos) << log;
    EXPECT_LT(refused_uv, log.find(platform::uv_archive_name() + " 已通过 SHA-256 校验")) << log;
    expect_verified(log, "mirror");
    expect_sound_install();
    EXPECT_EQ(yaml_value(read_text_file(install_dir_ / "config" / "env.yml"), "last_resource_source"), "mirror");

    // The publisher's tool agrees with the installer about the demo's release.
    const ProcessResult check = run_process({std::string(KR_SOURCE_ROOT) + "/scripts/release-sign", "verify",
                                             demo_->release_key_dir().string(), genuine_release.string()});
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_NE(check.output.find(demo_->launcher_archive_name() + ": OK"), std::string::npos) << check.output;
}

TEST_F(HeadlessInstall, NetworkCutMidFetchFallsBackAndLeavesASoundWorkingCopy) {
    // The first source's connection goes down in the middle of the pack.
    StallingRelay relay({.target_port = demo_->port(), .cut_after_bytes = 96 * 1024});
    DemoSources sources = demo_->default_sources();
    sources.code_sources = {
        {"flaky", "断线镜像", "https://127.0.0.1:" + std::to_string(relay.port()) + "/git/" + demo_->project_name() + ".git"},
        {"demo", "演示镜像", demo_->git_url()}};
    const InstallRun r = run(payload(sources));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(relay.was_cut());
    EXPECT_NE(r.output.find("尝试代码源: 断线镜像"), std::string::npos) << r.output;
    expect_sound_install();
    const std::string env = read_text_file(install_dir_ / "config" / "env.yml");
    EXPECT_EQ(yaml_value(env, "last_repository_url"), demo_->git_url());
}

// What the command line refuses before anything is moved or written.
TEST(HeadlessArguments, RefusedCommandLinesAndDirectories) {
    TempDir scratch("kr_e2e_args_");
    const fs::path installer = fs::path(KR_BIN_DIR) / "ossel_installer";
    fs::create_directories(scratch.path() / "busy");
    std::ofstream(scratch.path() / "busy" / "keep.txt") << "x";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "--headless --dir DIR"},
        {{"--headless"}, 2, "--dir"},
        {{"--headless", "--dir"}, 2, "--dir"},
        {{"--headless", "--dir", (scratch.path() / "x").string(), "--lang", "fr"}, 2, "--lang"},
        {{"--headless", "--dir", (scratch.path() / "x").string(), "--bogus"}, 2, "--bogus"},
        {{"--headless", "--dir", "/"}, 3, "根目录"},
        {{"--headless", "--dir", (scratch.path() / "with space").string()}, 3, "非法字符"},
        {{"--headless", "--dir", (scratch.path() / "安装").string()}, 3, "非法字符"},
        // control characters would forge log lines: refused like spaces
        {{"--headless", "--dir", (scratch.path() / "x\n[00:00:00.000] [INFO]: forged").string()}, 3, "非法字符"},
        {{"--headless", "--dir", (scratch.path() / "tab\tdir").string()}, 3, "非法字符"},
        {{"--headless", "--dir", (scratch.path() / "esc\x1b[2J").string()}, 3, "非法字符"},
        {{"--headless", "--dir", (scratch.path() / "del\x7f").string()}, 3, "非法字符"},
        {{"--headless", "--dir", (scratch.path() / "busy").string()}, 3, "--force"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"timeout", "60", installer.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(argv, scratch.path(), {{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}});
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << joined << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << joined << "\n" << r.output;
    }
    // Nothing was created for the refused directories.
    EXPECT_FALSE(fs::exists(scratch.path() / "with space"));
    EXPECT_FALSE(fs::exists(scratch.path() / "tab\tdir"));
    EXPECT_FALSE(fs::exists(scratch.path() / "x"));
    EXPECT_FALSE(fs::exists(scratch.path() / "busy" / "config"));
}

}  // namespace
}  // namespace korvane::test
