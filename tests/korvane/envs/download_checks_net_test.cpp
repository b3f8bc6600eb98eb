// What the installer downloads and then runs is verified: pinned environment archives,
// signed launcher releases over several mirrors (some of them lying), and the failures
// that are not damage (no room on the disk, a body past its cap).

#include "korvane/base/operation/install_steps.h"
#include "korvane/base/web/zip_downloader.h"
#include "korvane/envs/download_service.h"
#include "korvane/envs/python_service.h"
#include "korvane/envs/release_verifier.h"
#include "korvane/envs/update_service.h"

#include "fixtures/captured_log.h"
#include "fixtures/http_test_server.h"
#include "fixtures/python_env_fixture.h"
#include "fixtures/release_signing.h"
#include "fixtures/zip_builder.h"
#include "korvane/platform/platform.h"
#include "korvane/utils/app_utils.h"
#include "korvane/utils/i18_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::gt;
using korvane::test::CapturedLog;
using korvane::test::HttpTestServer;
using korvane::test::PythonEnvSettings;
using korvane::test::PythonEnvSettingsOptions;
using korvane::test::ReleaseKey;
using korvane::test::release_sums;
using korvane::test::sha256_hex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// write_zip produces a file, so the archive takes a detour over scratch, which is removed once its
// bytes are read. Callers must pass a path nobody else uses.
std::string zip_of(const std::vector<korvane::test::ZipEntry>& entries, const fs::path& scratch) {
    korvane::test::write_zip(scratch, entries);
    std::string bytes = read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

// A small zip whose entries declare 2000 x 3.75 GiB: more than any disk here.
std::string zip_too_large_for_any_disk() {
    korvane::test::ZipOptions huge;
    std::vector<korvane::test::ZipEntry> entries;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "part" + std::to_string(i);
        entries.push_back({name, "x", {}});
        // 0xF0000000 is 4026531840 bytes, or 3.75 GiB, and still fits the 32-bit size field of a
        // plain zip entry. The content is a single byte, so the archive stays small while 2000
        // such entries declare about 7.3 TiB.
        huge.declared_sizes[name] = 0xF0000000u;
    }
    // The process id keeps test processes that run side by side from sharing the scratch file.
    const fs::path scratch = fs::temp_directory_path() / ("kr_huge_" + std::to_string(::getpid()) + ".zip");
    korvane::test::write_zip(scratch, entries, huge);
    const std::string bytes = read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

// ------------------------------------------------------------ signed releases ---

const std::string kArchive = "KrDemo-Launcher.zip";

// Five release mirrors on one HTTPS server; four lie, each in its own way, and every
// liar serves a launcher other than the released one.
class SignedReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The mirrors use a certificate made for this test, which no system store knows, so it is
        // announced through the environment before any download. The member keeps the setting in
        // place for the whole test.
        ca_env = std::make_unique<korvane::test::ScopedEnv>("KR_EXTRA_CA_FILE", cert.cert_file.string());
        server.start();
        const std::string good = korvane::test::make_launcher_archive_bytes("launcher", "v2.0.0");
        const std::string evil = korvane::test::make_launcher_archive_bytes("launcher", "v6.6.6");
        const std::string sums = release_sums("v2.0.0", {{kArchive, good}});
        // The sums for the other launcher also claim v2.0.0, so the version in them does not give
        // it away and the signature has to.
        const std::string evil_sums = release_sums("v2.0.0", {{kArchive, evil}});
        const ReleaseKey other = ReleaseKey::generate();
        // Real sums with a real signature, but the archive does not have the hash they list.
        serve("tampered_archive", evil, sums, key.sign(sums));
        // The sums fit the archive; the signature is genuine but was made over the real sums.
        serve("tampered_sums", evil, evil_sums, key.sign(sums));
        // 64 filler bytes stand where the signature belongs.
        serve("wrong_signature", evil, evil_sums, std::string(64, '\x5a'));
        // Everything fits together except the key, which is not the one in the settings.
        serve("other_key", evil, evil_sums, other.sign(evil_sums));
        serve("good", good, sums, key.sign(sums));
    }

    // Puts the archive, its sums and the signature next to each other in one release directory of
    // a mirror. An id is listed once even when served under several directories, since settings()
    // turns each entry of ids into a release source.
    void serve(const std::string& id, const std::string& archive, const std::string& sums, const std::string& sig,
               const std::string& dir = "/latest/download") {
        server.serve_bytes("/" + id + dir + "/" + kArchive, archive);
        server.serve_bytes("/" + id + dir + "/" + RELEASE_SUMS_FILE, sums);
        server.serve_bytes("/" + id + dir + "/" + RELEASE_SIGNATURE_FILE, sig);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }

    // Reads ids at the time of the call, so a test that changes the list has to do so first.
    // Without the key the verification section is left out altogether.
    std::unique_ptr<PythonEnvSettings> settings(bool with_key = true) {
        PythonEnvSettingsOptions o;
        for (const auto& id : ids) o.release_sources.emplace_back(id, server.url("/" + id));
        if (with_key) o.extra_repository_yaml = "verification:\n  release_public_key: " + key.public_base64() + "\n";
        return std::make_unique<PythonEnvSettings>(o);
    }

    static UpdateService service_of(PythonEnvSettings& s) {
        return UpdateService(s.project(), s.env(), [] { return std::pair<std::string, std::string>{"v2.0.0", ""}; });
    }

    const ReleaseKey key = ReleaseKey::generate();
    // Must stay above server: members are initialised in the order of declaration, and server
    // takes cert in its initialiser.
    const korvane::test::TestCertificate cert = korvane::test::TestCertificate::generate();
    std::unique_ptr<korvane::test::ScopedEnv> ca_env;
    HttpTestServer server{cert};
    std::vector<std::string> ids;
};

TEST_F(SignedReleaseTest, RightFilesFromTheRightMirrorInEveryOrder) {
    auto s = settings();
    UpdateService service = service_of(*s);
    const fs::path exe = s->work_dir() / LAUNCHER_EXE();
    std::vector<std::string> order = ids;
    // next_permutation stops once it wraps round to sorted order, so only a sorted start passes
    // through all 5! = 120 orders that are counted below.
    std::sort(order.begin(), order.end());
    int orders = 0;
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::error_code ec;
        // Takes away the launcher from the previous round, so the version check below speaks for
        // this order alone. The error code keeps a failed removal from throwing.
        fs::remove(exe, ec);
        korvane::web::ZipDownloader card(service.get_launcher_download_param("launcher"));
        std::vector<std::string> succeeded;
        std::vector<std::string> failed;
        ASSERT_TRUE(card.download(order, std::nullopt, std::nullopt, true, nullptr, nullptr, nullptr,
                                  [&](const std::string& id) { succeeded.push_back(id); },
                                  [&](const std::string& id) { failed.push_back(id); }));
        EXPECT_EQ(succeeded, std::vector<std::string>{"good"});
        const auto good_at = std::find(order.begin(), order.end(), "good");
        // Exactly the mirrors ahead of good must have failed, in that order, and those after it
        // are not asked. With good in third place that is two failures; with good first, none.
        EXPECT_EQ(failed, std::vector<std::string>(order.begin(), good_at));
        EXPECT_EQ(korvane::app_utils::get_exe_version(exe), "v2.0.0");
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

TEST_F(SignedReleaseTest, NoMirrorRightMeansNotVerifiedAndTheOldLauncherStays) {
    // Has to come before settings(), which writes the ids into the configuration.
    ids.erase(std::remove(ids.begin(), ids.end(), "good"), ids.end());
    auto s = settings();
    UpdateService service = service_of(*s);
    const fs::path exe = s->work_dir() / LAUNCHER_EXE();

    // first install: nothing is installed
    {
        CapturedLog log;
        korvane::web::ZipDownloader card(service.get_launcher_download_param("launcher"));
        std::string last;
        EXPECT_FALSE(card.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr,
                                   [&](double, const std::string& m) { last = m; }));
        EXPECT_EQ(last, gt(korvane::web::NOT_VERIFIED_MESSAGE));
        EXPECT_FALSE(fs::exists(exe));
        // the install step's own result names the cause
        const auto result = korvane::operation::install_launcher(card, s->env(), nullptr);
        EXPECT_FALSE(result.first);
        EXPECT_EQ(result.second, gt(korvane::web::NOT_VERIFIED_MESSAGE));
        // An archive that failed the check must not stay in the work area, where a later run could
        // take it for a finished download.
        EXPECT_FALSE(fs::exists(s->work_dir() / ".install" / kArchive));
        for (const auto& id : ids) EXPECT_TRUE(log.contains("从 " + id + " 下载的 " + kArchive + " 未通过校验"));
    }
    // self-update: the installed launcher is untouched and nothing is staged
    korvane::test::make_fake_launcher(exe, "v1.0.0");
    const fs::path staging = UpdateService::get_launcher_staging_dir("launcher", "latest");
    korvane::web::ZipDownloader update(service.get_launcher_download_param("launcher", "latest", true));
    EXPECT_FALSE(update.download());
    EXPECT_FALSE(fs::exists(staging / LAUNCHER_EXE()));
    EXPECT_EQ(korvane::app_utils::get_exe_version(exe), "v1.0.0");
}

// A correctly signed but older release must not pass for an update, nor a signed
// release of another version for the tag asked for.
TEST_F(SignedReleaseTest, SignedVersionMustFitTheUpdate) {
    ids.clear();
    const std::string old = korvane::test::make_launcher_archive_bytes("launcher", "v1.5.0");
    const std::string old_sums = release_sums("v1.5.0", {{kArchive, old}});
    // The same v1.5.0 files, properly signed, are offered both as the latest release and under the
    // v3.0.0 tag. Hash and signature are right in both places, leaving the signed version as the
    // only reason to refuse.
    serve("rollback", old, old_sums, key.sign(old_sums));
    serve("rollback", old, old_sums, key.sign(old_sums), "/download/v3.0.0");
    auto s = settings();
    UpdateService service = service_of(*s);
    const fs::path exe = s->work_dir() / LAUNCHER_EXE();
    korvane::test::make_fake_launcher(exe, "v2.0.0");

    CapturedLog log;
    korvane::web::ZipDownloader latest(service.get_launcher_download_param("launcher", "latest", true));
    EXPECT_FALSE(latest.download());
    EXPECT_TRUE(log.contains("签名的版本 v1.5.0 比已安装的版本 v2.0.0 旧"));
    // For a tag the signed version must be the one asked for. v3.0.0 is newer than the installed
    // v2.0.0, but the sums say v1.5.0.
    korvane::web::ZipDownloader tagged(service.get_launcher_download_param("launcher", "v3.0.0", true));
    EXPECT_FALSE(tagged.download());
    EXPECT_TRUE(log.contains("签名的版本 v1.5.0 不是要下载的版本 v3.0.0"));
    EXPECT_EQ(korvane::app_utils::get_exe_version(exe), "v2.0.0");
}

// Without a key the download behaves as it always has, with one warning line.
TEST_F(SignedReleaseTest, WithoutKeyDownloadsAsBeforeAndWarnsOnce) {
    // This mirror's archive does not match its sums, so getting v6.6.6 installed shows that
    // nothing is compared when no key is set.
    ids = {"tampered_archive"};
    auto s = settings(/*with_key=*/false);
    UpdateService service = service_of(*s);
    CapturedLog log;
    korvane::web::ZipDownloader card(service.get_launcher_download_param("launcher"));
    ASSERT_TRUE(card.download());
    EXPECT_EQ(korvane::app_utils::get_exe_version(s->work_dir() / LAUNCHER_EXE()), "v6.6.6");
    int warnings = 0;
    // Each matching record adds one. The exact count matters, as contains() would also accept a
    // repeated warning.
    for (const auto& r : log.records()) warnings += r.message.find("下载未经校验") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// ---------------------------------------------------------- pinned archives ---

class PinnedArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        uv_name = korvane::platform::uv_archive_name();
        good = korvane::test::make_uv_archive_bytes();
        // Carries the same program name as the real archive, so the content, and with it the hash,
        // is what tells them apart.
        evil = zip_of({{korvane::platform::uv_exe_name(), "#!/bin/sh\necho evil\n", 0755}},
                      fs::temp_directory_path() / ("kr_evil_" + std::to_string(::getpid()) + ".zip"));
    }

    // The first mirror becomes the main source and the rest follow as extra sources in the given
    // order, so mirrors must not be empty. The pin is the hash of good, whatever the mirrors
    // really serve.
    std::unique_ptr<PythonEnvSettings> settings(const std::vector<std::string>& mirrors, bool pinned = true) {
        PythonEnvSettingsOptions o;
        o.env_source_url = server.url("/" + mirrors.front());
        for (std::size_t i = 1; i < mirrors.size(); ++i) o.extra_env_sources.emplace_back(mirrors[i], server.url("/" + mirrors[i]));
        if (pinned) {
            o.extra_repository_yaml = "verification:\n  env_archives:\n    " + uv_name + ": " + sha256_hex(good) + "\n";
        }
        return std::make_unique<PythonEnvSettings>(o);
    }

    // The settings hold only the mirror's base address; the downloader appends /KrDemo/ and the
    // file name. For the mirror evil this gives /evil/KrDemo/ plus uv_name.
    std::string path_of(const std::string& mirror) const { return "/" + mirror + "/KrDemo/" + uv_name; }

    HttpTestServer server;
    std::string uv_name;
    std::string good;
    std::string evil;
};

TEST_F(PinnedArchiveTest, TamperedMirrorIsSkippedForTheNextOne) {
    server.serve_bytes(path_of("evil"), evil);
    server.serve_bytes(path_of("good"), good);
    auto s = settings({"evil", "good"});
    CapturedLog log;
    const fs::path extract = s->work_dir() / ".install" / "uv";
    ASSERT_TRUE(s->downloads().download_and_extract_env_file(uv_name, (s->work_dir() / ".install").string(),
                                                             extract.string()));
    EXPECT_EQ(read_file(extract / korvane::platform::uv_exe_name()),
              read_file(korvane::test::fake_uv_path()));
    EXPECT_TRUE(log.contains(server.url(path_of("evil")) + " 提供的 " + uv_name + " 与固定的 SHA-256 不符"));
    // One request each: a mirror whose file misses the pin is not asked a second time.
    EXPECT_EQ(server.request_count(path_of("evil")), 1u);
    EXPECT_EQ(server.request_count(path_of("good")), 1u);
}

TEST_F(PinnedArchiveTest, LeftoverArchiveThatDoesNotMatchIsDownloadedAgain) {
    server.serve_bytes(path_of("good"), good);
    auto s = settings({"good"});
    const fs::path temp = s->work_dir() / ".install";
    fs::create_directories(temp);
    // Planted under the name the download would use. The file is a readable zip, so only the pin
    // keeps it from being extracted, and the single request below shows it was replaced.
    std::ofstream(temp / uv_name, std::ios::binary) << evil;
    ASSERT_TRUE(s->downloads().download_and_extract_env_file(uv_name, temp.string(), (temp / "uv").string()));
    EXPECT_EQ(read_file(temp / "uv" / korvane::platform::uv_exe_name()), read_file(korvane::test::fake_uv_path()));
    EXPECT_EQ(server.request_count(path_of("good")), 1u);
}

TEST_F(PinnedArchiveTest, NoMatchingMirrorFailsAsNotVerified) {
    server.serve_bytes(path_of("a"), evil);
    server.serve_bytes(path_of("b"), evil + "x");
    auto s = settings({"a", "b"});
    std::string last;
    const fs::path temp = s->work_dir() / ".install";
    EXPECT_FALSE(s->downloads().download_and_extract_env_file(
        uv_name, temp.string(), (temp / "uv").string(), [&](double, const std::string& m) { last = m; }));
    EXPECT_EQ(last, gt(korvane::web::NOT_VERIFIED_MESSAGE));
    // The check comes before extraction, so not even the target directory may appear.
    EXPECT_FALSE(fs::exists(temp / "uv"));
    EXPECT_FALSE(fs::exists(temp / uv_name));
}

TEST_F(PinnedArchiveTest, WithoutPinDownloadsAsBeforeAndWarnsOnce) {
    // The other archive on purpose: without a pin there is no hash to compare it with, and it is
    // accepted.
    server.serve_bytes(path_of("a"), evil);
    auto s = settings({"a"}, /*pinned=*/false);
    CapturedLog log;
    const fs::path temp = s->work_dir() / ".install";
    ASSERT_TRUE(s->downloads().download_and_extract_env_file(uv_name, temp.string(), (temp / "uv").string()));
    int warnings = 0;
    for (const auto& r : log.records()) warnings += r.message.find("下载未经校验") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

// A cut transfer of a pinned archive resumes on the same mirror, and the pin judges
// the whole file.
TEST_F(PinnedArchiveTest, CutArchiveResumesAndIsVerifiedWhole) {
    korvane::test::RangeFileServer mirror(good);
    // The first answer breaks off after half of the body; the second has no cut.
    mirror.set_script({korvane::test::RangeFileServer::Plan::cut(good.size() / 2), {}});
    mirror.start();
    PythonEnvSettingsOptions o;
    // Set by hand because settings() points at the fixture's server, not at this mirror.
    o.env_source_url = mirror.url("/env");
    o.extra_repository_yaml = "verification:\n  env_archives:\n    " + uv_name + ": " + sha256_hex(good) + "\n";
    PythonEnvSettings s(o);
    const fs::path temp = s.work_dir() / ".install";
    ASSERT_TRUE(s.downloads().download_and_extract_env_file(uv_name, temp.string(), (temp / "uv").string()));
    EXPECT_EQ(read_file(temp / "uv" / korvane::platform::uv_exe_name()), read_file(korvane::test::fake_uv_path()));
    EXPECT_EQ(mirror.request_count(), 2u);
    // Both halves together make one full body. A restart from zero would have sent one and a half
    // times the size: for 1000 bytes, 500 + 1000 instead of 500 + 500.
    EXPECT_EQ(mirror.body_bytes_sent(), good.size());
}

// ------------------------------------------------ disk space and size caps ---

// An archive that declares more than the disk holds is refused for want of space:
// said so, with the figures, and not downloaded again as if it were damaged.
TEST_F(PinnedArchiveTest, ArchiveTooLargeForTheDiskIsNotDownloadedAgain) {
    const std::string bytes = zip_too_large_for_any_disk();
    server.serve_bytes(path_of("a"), bytes);
    server.serve_bytes("/rel/latest/download/" + kArchive, bytes);

    // the environment archive
    {
        // Unpinned, because these bytes do not have the pinned hash and would be refused for that
        // before the disk space is looked at.
        auto s = settings({"a"}, /*pinned=*/false);
        CapturedLog log;
        std::string last;
        const fs::path temp = s->work_dir() / ".install";
        EXPECT_FALSE(s->downloads().download_and_extract_env_file(
            uv_name, temp.string(), (temp / "uv").string(), [&](double, const std::string& m) { last = m; }));
        EXPECT_THAT(last, HasSubstr("磁盘空间不足：需要 "));
        EXPECT_THAT(last, HasSubstr("位置 "));
        EXPECT_EQ(server.request_count(path_of("a")), 1u);
        EXPECT_FALSE(log.contains(gt("解压失败 准备重试")));
        EXPECT_TRUE(fs::exists(temp / uv_name));  // kept for a retry once there is room
    }
    // an archive resource of the multi-source downloader
    {
        korvane::test::TempWorkDir work;
        CapturedLog log;
        korvane::web::CommonDownloaderParam param;
        param.save_file_path = (work.path() / "dl").string();
        param.save_file_name = kArchive;
        param.download_urls = {{"a", server.url("/rel/latest/download/" + kArchive)}};
        param.check_existed_list = {(work.path() / "out" / "part0").string()};
        param.unzip_dir_path = (work.path() / "out").string();
        korvane::web::ZipDownloader downloader(param);
        std::string last;
        EXPECT_FALSE(downloader.download(std::nullopt, std::nullopt, std::nullopt, true, nullptr,
                                         [&](double, const std::string& m) { last = m; }));
        EXPECT_THAT(last, HasSubstr("磁盘空间不足：需要 "));
        // A damaged archive gets a second download from this class; a full disk must not cause
        // one, since the same bytes would fail again.
        EXPECT_EQ(server.request_count("/rel/latest/download/" + kArchive), 1u);
        EXPECT_FALSE(log.contains("疑似压缩包损毁 重新下载"));
        EXPECT_FALSE(log.contains("解压完成"));
    }
}

// The uv and Python steps end with a message that names why the archive was refused (no
// copy matched the pin, no room on the disk), not only with a progress line gone by.
TEST_F(PinnedArchiveTest, StepMessagesNameWhyTheArchiveWasRefused) {
    const std::string python_name = korvane::platform::python_archive_name("3.11.9");
    // mirror is both the address folder and the trace label. cause is matched as a part of the
    // message: for no_room only the fixed beginning, as the figures after it depend on the
    // machine.
    const struct {
        const char* mirror;
        std::string served;
        bool pinned;
        std::string cause;
    } rows[] = {
        {"not_verified", evil, true, gt(korvane::web::NOT_VERIFIED_MESSAGE)},
        {"no_room", zip_too_large_for_any_disk(), false, "磁盘空间不足：需要 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mirror);
        server.serve_bytes(path_of(row.mirror), row.served);
        // The Python archive gets the same bytes, so both steps run into the same refusal.
        server.serve_bytes("/" + std::string(row.mirror) + "/KrDemo/" + python_name, row.served);
        PythonEnvSettingsOptions o;
        o.env_source_url = server.url("/" + std::string(row.mirror));
        if (row.pinned) {
            o.extra_repository_yaml = "verification:\n  env_archives:\n    " + uv_name + ": " + sha256_hex(good) +
                                      "\n    " + python_name + ": " + sha256_hex(good) + "\n";
        }
        PythonEnvSettings s(o);
        PythonService service(s.project(), s.env(), s.downloads());

        const auto uv = service.install_default_uv();
        EXPECT_FALSE(uv.first);
        EXPECT_THAT(uv.second, StartsWith(gt("安装 UV 失败") + ": "));
        EXPECT_THAT(uv.second, HasSubstr(row.cause));

        std::vector<std::string> progress;
        // The step must fail in its result and also send that same text as its last progress
        // message, so the two agree.
        const auto python = service.uv_install_python_venv([&](double, const std::string& m) { progress.push_back(m); });
        EXPECT_FALSE(python.first);
        EXPECT_THAT(python.second, StartsWith(gt("Python 安装失败") + ": "));
        EXPECT_THAT(python.second, HasSubstr(row.cause));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), python.second);
    }
}

// A body without length that grows past the cap is stopped, for an environment archive
// and for a multi-source resource.
TEST_F(PinnedArchiveTest, BodyGrowingPastTheCapIsStopped) {
    // 1 MiB against a cap of 128 KiB, with no length announced, so the excess can only be noticed
    // while the body is being read.
    server.serve_no_length(path_of("a"), std::string(1024 * 1024, 'z'));
    auto s = settings({"a"}, /*pinned=*/false);
    // 128 * 1024 is the 131072 that the message below quotes.
    s->downloads().archive_max_bytes = 128 * 1024;
    std::string last;
    const fs::path temp = s->work_dir() / ".install";
    EXPECT_FALSE(s->downloads().download_and_extract_env_file(
        uv_name, temp.string(), (temp / "uv").string(), [&](double, const std::string& m) { last = m; }));
    EXPECT_THAT(last, HasSubstr("下载内容超过上限：131072 bytes"));
    // The part already received must not stay under the archive's name, where it could be taken
    // for a leftover download.
    EXPECT_FALSE(fs::exists(temp / uv_name));

    korvane::web::CommonDownloaderParam param;
    param.save_file_path = temp.string();
    param.save_file_name = "list.json";
    param.download_urls = {{"a", server.url(path_of("a"))}};
    param.max_bytes = 128 * 1024;
    korvane::web::CommonDownloader downloader(param);
    EXPECT_FALSE(downloader.download());
    EXPECT_FALSE(fs::exists(temp / "list.json"));
}

}  // namespace
