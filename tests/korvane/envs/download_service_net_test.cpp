/*
 * Runs the download service and the GitHub proxy lookup against a local HTTP server and judges
 * them by files on disk, progress reports, request counts and log lines. The download tests share
 * a fixture whose settings point at the server's /env address, where a good archive, a damaged one
 * and a 404 path are waiting. The service uses an archive already in the temp directory or fetches
 * it, then unpacks it and reports through the callback. Tests that need to know which way a
 * request went read tinyproxy's log, and are skipped where tinyproxy is not installed.
 */
#include "korvane/envs/download_service.h"
#include "korvane/envs/ghproxy_service.h"

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/tinyproxy_fixture.h"
#include "fixtures/zip_builder.h"
#include "korvane/utils/i18_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace korvane::envs;
using korvane::gt;
using korvane::test::HttpTestServer;
using korvane::test::ScopedEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so request counts start at zero and files left by
// one test do not reach the next.
class DownloadServiceNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to be running before the settings are built, because they take its
        // address as the download source.
        server.start();
        settings = std::make_unique<korvane::test::EnvSettingsFixture>(server.url("/env"));
        const fs::path build = settings->work_dir() / "build";
        fs::create_directories(build);
        korvane::test::write_zip(build / "good.zip", {{"bin/uv", "uv binary", 0755}});
        korvane::test::write_damaged_zip(build / "bad.zip", {{"bin/uv", std::string(2048, 'u'), {}}});
        // Both archives are kept in memory as well, so that a test can serve them or plant them in
        // the temp directory as if left by an earlier run.
        good_zip = read_file(build / "good.zip");
        bad_zip = read_file(build / "bad.zip");
        server.serve_bytes("/env/KrDemo/uv.zip", good_zip);
        server.serve_bytes("/env/KrDemo/broken.zip", bad_zip);
        server.serve_status("/env/KrDemo/missing.zip", 404);
        temp_dir = settings->work_dir() / ".install" / "temp";
        extract_dir = settings->work_dir() / ".install" / "uv";
    }

    // Each call builds a new service, so what carries over between two calls in a test is the
    // settings and the files on disk, not the service object.
    DownloadService service() { return DownloadService(settings->project(), settings->env()); }

    struct Progress {
        std::vector<std::pair<double, std::string>> calls;
        // The callback holds a pointer to this Progress, so the object must stay where it is and
        // outlive the call it is passed to.
        korvane::http_utils::ProgressCallback cb() {
            return [this](double f, const std::string& m) { calls.emplace_back(f, m); };
        }
        // the service's own reports: busy (-1), success (1) and failure (0) lines
        std::vector<std::pair<double, std::string>> own() const {
            std::vector<std::pair<double, std::string>> out;
            for (const auto& c : calls) {
                // The fraction alone cannot pick out the service's lines: the "下载完成" report also
                // carries 1.0. Final reports are therefore matched by their translated text, and
                // other download progress is dropped.
                const bool verdict =
                    c.second == gt("解压成功") || c.second == gt("解压失败 准备重试") || c.second == gt("解压失败");
                if (c.first == -1 || verdict) out.push_back(c);
            }
            return out;
        }
    };

    HttpTestServer server;
    std::unique_ptr<korvane::test::EnvSettingsFixture> settings;
    std::string good_zip;
    std::string bad_zip;
    fs::path temp_dir;
    fs::path extract_dir;
};

TEST_F(DownloadServiceNetTest, DownloadsExtractsAndCleansUp) {
    fs::create_directories(extract_dir);
    // A file planted before the run shows whether the extract directory is replaced or merely
    // written over. It must be gone afterwards, while bin/uv from the archive is there.
    std::ofstream(extract_dir / "stale.txt") << "from an earlier run";
    Progress p;
    ASSERT_TRUE(service().download_and_extract_env_file("uv.zip", temp_dir.string(), extract_dir.string(), p.cb()));
    EXPECT_EQ(read_file(extract_dir / "bin" / "uv"), "uv binary");
    EXPECT_FALSE(fs::exists(extract_dir / "stale.txt"));
    EXPECT_FALSE(fs::exists(temp_dir / "uv.zip"));  // clean_temp
    EXPECT_TRUE(fs::is_directory(temp_dir));
    EXPECT_THAT(p.own(), ElementsAre(std::make_pair(-1.0, gt("正在下载") + " uv.zip..."),
                                     std::make_pair(-1.0, gt("正在解压") + " uv.zip..."),
                                     std::make_pair(1.0, gt("解压成功"))));
    // This report is checked in the raw calls because own() filters it out. It names the full
    // target path, not just the file name.
    EXPECT_THAT(p.calls, Contains(std::make_pair(1.0, gt("下载完成") + " " + (temp_dir / "uv.zip").string())));
    EXPECT_EQ(server.request_count("/env/KrDemo/uv.zip"), 1u);
}

TEST_F(DownloadServiceNetTest, ArchiveAlreadyPresent) {
    fs::create_directories(temp_dir);
    std::ofstream(temp_dir / "uv.zip", std::ios::binary) << good_zip;
    // A null callback is accepted, and the last argument turns clean_temp off. With the archive
    // already in place no request of any kind may reach the server.
    ASSERT_TRUE(service().download_and_extract_env_file("uv.zip", temp_dir.string(), extract_dir.string(), nullptr,
                                                        false));
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(fs::exists(temp_dir / "uv.zip"));  // kept without clean_temp

    // a damaged leftover is deleted and fetched once more
    std::ofstream(temp_dir / "uv.zip", std::ios::binary | std::ios::trunc) << bad_zip;
    Progress p;
    // The first attempt unpacks the local file without a download, fails and deletes it; the
    // second finds nothing there and fetches the good copy. That gives one request for two
    // attempts, and explains why the first report is about extracting, not downloading.
    ASSERT_TRUE(service().download_and_extract_env_file("uv.zip", temp_dir.string(), extract_dir.string(), p.cb()));
    EXPECT_EQ(server.request_count("/env/KrDemo/uv.zip"), 1u);
    EXPECT_THAT(p.own(), ElementsAre(std::make_pair(-1.0, gt("正在解压") + " uv.zip..."),
                                     std::make_pair(0.0, gt("解压失败 准备重试")),
                                     std::make_pair(-1.0, gt("正在下载") + " uv.zip..."),
                                     std::make_pair(-1.0, gt("正在解压") + " uv.zip..."),
                                     std::make_pair(1.0, gt("解压成功"))));
}

TEST_F(DownloadServiceNetTest, FailuresAndRetries) {
    // damaged on the server: downloaded twice, then false
    Progress twice;
    // With the default number of attempts the damaged archive is fetched, rejected, deleted and
    // fetched again, hence two requests. The closing report is the plain failure text, since no
    // retry follows it.
    EXPECT_FALSE(service().download_and_extract_env_file("broken.zip", temp_dir.string(), extract_dir.string(),
                                                         twice.cb()));
    EXPECT_EQ(server.request_count("/env/KrDemo/broken.zip"), 2u);
    EXPECT_FALSE(fs::exists(temp_dir / "broken.zip"));
    EXPECT_EQ(twice.own().back(), std::make_pair(0.0, gt("解压失败")));

    // one attempt only: the last message is the plain failure
    fs::create_directories(temp_dir);
    std::ofstream(temp_dir / "uv.zip", std::ios::binary) << bad_zip;
    Progress once;
    // The final argument limits the run to one attempt. The damaged local file uses it up, so the
    // good archive on the server is not requested and the "准备重试" text does not appear.
    EXPECT_FALSE(service().download_and_extract_env_file("uv.zip", temp_dir.string(), extract_dir.string(), once.cb(),
                                                         true, 1));
    EXPECT_THAT(once.own(), ElementsAre(std::make_pair(-1.0, gt("正在解压") + " uv.zip..."),
                                        std::make_pair(0.0, gt("解压失败"))));
    EXPECT_EQ(server.request_count("/env/KrDemo/uv.zip"), 0u);

    // a failed download is not retried
    korvane::test::CapturedLog log;
    // Only a failed extraction leads to another attempt. A 404 ends the call after one request,
    // with a log line suggesting a different proxy and no file left behind.
    EXPECT_FALSE(service().download_and_extract_env_file("missing.zip", temp_dir.string(), extract_dir.string()));
    EXPECT_EQ(server.request_count("/env/KrDemo/missing.zip"), 1u);
    bool logged = false;
    for (const auto& r : log.records()) logged |= r.message == gt("下载失败 请尝试更改网络代理");
    EXPECT_TRUE(logged);
    EXPECT_FALSE(fs::exists(temp_dir / "missing.zip"));
}

TEST_F(DownloadServiceNetTest, ProxyRulesOverTheWire) {
    if (!korvane::test::TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
    korvane::test::TinyproxyFixture proxy;
    proxy.start();
    // Cleared for this test, since an entry covering the local server could make requests bypass
    // tinyproxy.
    ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    auto& env = settings->env();
    env.set_proxy_type("personal");
    env.set_personal_proxy(proxy.url());
    server.serve_bytes("/github.com/o/r/uv.zip", "from github");
    // The route is a pattern, because the path requested behind the prefix contains the whole
    // original URL.
    server.serve_bytes(R"(/ghp/(.*))", "via gh proxy");

    // another host with the personal proxy selected: direct
    const fs::path out = settings->work_dir() / "dl";
    ASSERT_TRUE(service().download_env_file("uv.zip", (out / "a.zip").string()));
    // The proxy log keeps growing during the test, so the direct case has to come first, while the
    // log still holds no request.
    EXPECT_THAT(proxy.log_text(), testing::Not(HasSubstr("Request (")));
    // a URL on GitHub's host: through the personal proxy
    const std::string gh_url = server.url("/github.com/o/r/uv.zip");
    // The address is the local server's, with github.com as a path segment. That is enough for the
    // GitHub rule to apply, so the test needs no outside network.
    ASSERT_TRUE(service().download_file_from_url(gh_url, (out / "b.zip").string()));
    EXPECT_THAT(proxy.log_text(), HasSubstr("GET " + gh_url));
    // ... or behind the GitHub proxy prefix, which keeps its trailing slash
    env.set_proxy_type("ghproxy");
    env.set_gh_proxy_url(server.url("/ghp/"));
    ASSERT_TRUE(service().download_file_from_url(gh_url, (out / "c.zip").string()));
    EXPECT_EQ(read_file(out / "c.zip"), "via gh proxy");
    EXPECT_EQ(server.request_count("/ghp//" + gh_url), 1u);
}

// ---- GitHub proxy discovery -------------------------------------------------

constexpr const char* kScriptPath = "/js/src_views_home_HomeView_vue.js";

// Builds a script with one link. The raw strings keep the three backslashes before each quote,
// which belong to the markers around the address. Joining two results gives a script with two
// links.
std::string listing_script(const std::string& address) {
    return std::string(R"(render(){return "<p>current: <a href=\\\")") + address +
           R"(\\\" target=\\\"_blank\\\">open</a></p>"})";
}

TEST(GhProxyServiceNet, StoresTheAddressOnlyWhenTheScriptNamesExactlyOne) {
    korvane::test::EnvSettingsFixture settings;
    // With these variables cleared, a proxy configured on the developer's machine cannot take the
    // requests away from the local server.
    ScopedEnv e1("HTTP_PROXY", std::nullopt), e2("http_proxy", std::nullopt), e3("ALL_PROXY", std::nullopt),
        e4("all_proxy", std::nullopt);
    struct Case {
        std::string name;
        int status;
        std::string body;
        bool ok;
        std::string logged;  // the error line (or the success line)
    };
    const std::string two = listing_script("https://a.example.com") + listing_script("https://b.example.com");
    const std::vector<Case> cases = {
        {"valid", 200, listing_script("https://fast.mirror.example.com"), true,
         "自动获取免费代理地址成功 https://fast.mirror.example.com"},
        {"two links", 200, two, false, "自动获取免费代理地址失败 有多个 <a href> 标签"},
        {"with a port", 200, listing_script("https://a.example.com:444"), false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com:444"},
        {"no marker", 200, "console.log(1)", false, "自动获取免费代理地址失败"},
        {"error status", 500, "", false, "自动获取免费代理地址失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so that a failed lookup can be shown to leave the earlier address
        // untouched.
        settings.env().set_gh_proxy_url("https://before.example.com");
        // A server per case keeps the request list to that case alone, which the count of one
        // below depends on.
        HttpTestServer server;
        if (c.status == 200) {
            server.serve_bytes(kScriptPath, c.body, "application/javascript");
        } else {
            server.serve_status(kScriptPath, c.status);
        }
        server.start();
        korvane::test::CapturedLog log;
        GhProxyService service(settings.env(), server.url(""));
        EXPECT_EQ(service.update_proxy_url(), c.ok);
        EXPECT_EQ(settings.env().gh_proxy_url(), c.ok ? "https://fast.mirror.example.com" : "https://before.example.com");
        bool found = false;
        // Tests for a prefix: rfind with position 0 can only match at the start, so the logged
        // message may go on after the expected text.
        for (const auto& r : log.records()) found |= r.message.rfind(c.logged, 0) == 0;
        EXPECT_TRUE(found) << c.logged;

        const auto requests = server.requests();
        // One request is expected even for status 500, so a failed lookup is not repeated. The
        // assertion also guards the index that follows.
        ASSERT_EQ(requests.size(), 1u);
        const auto& req = requests[0];
        EXPECT_EQ(req.header("User-Agent"), GH_PROXY_LISTING_USER_AGENT);
        EXPECT_EQ(req.header("Referer"), server.url("/"));
    }
}

TEST(GhProxyServiceNet, HonoursTheProcessProxyVariables) {
    if (!korvane::test::TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
    korvane::test::EnvSettingsFixture settings;
    korvane::test::TinyproxyFixture proxy;
    proxy.start();
    HttpTestServer server;
    server.serve_bytes(kScriptPath, listing_script("https://p.example.com"));
    server.start();
    // The other proxy variables are cleared so that HTTP_PROXY alone decides the route in both
    // blocks.
    ScopedEnv lower("http_proxy", std::nullopt), all("ALL_PROXY", std::nullopt), no("NO_PROXY", std::nullopt);
    {
        ScopedEnv upper("HTTP_PROXY", proxy.url());  // as set for a personal proxy
        ASSERT_TRUE(GhProxyService(settings.env(), server.url("")).update_proxy_url());
        // A client talking to an HTTP proxy sends the absolute URL in its request line, so finding
        // it in the log shows the proxied route.
        EXPECT_THAT(proxy.log_text(), HasSubstr("GET " + server.url(kScriptPath)));
    }
    {
        ScopedEnv upper("HTTP_PROXY", std::string());  // empty: direct
        const auto before = proxy.log_text();
        ASSERT_TRUE(GhProxyService(settings.env(), server.url("")).update_proxy_url());
        // An unchanged log, together with the successful lookup, shows that the second request
        // went direct.
        EXPECT_EQ(proxy.log_text(), before);
    }
    // Both lookups reach the server, as tinyproxy forwards the first one.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
