// A personal proxy with a user name and password in the environment settings: every
// operation that uses it, through a proxy that really checks the password, works, and
// neither the user's log file nor a progress text ever holds the password. (Failure
// paths: log_secrets_net_test; git fetch through such a proxy: git_proxy_relay_git_test.)

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/process_helpers.h"
#include "fixtures/tinyproxy_fixture.h"
#include "korvane/base/web/common_downloader.h"
#include "korvane/envs/download_service.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/ghproxy_service.h"
#include "korvane/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using korvane::test::HttpTestServer;
using korvane::test::ScopedEnv;
using korvane::test::TinyproxyFixture;

constexpr const char* kUser = "installer";
constexpr const char* kPassword = "Pr0xyPassw0rd";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProxySecrets, OperationsThroughAnAuthenticatingPersonalProxyNeverLogThePassword) {
    if (!TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
    TinyproxyFixture proxy;
    proxy.require_basic_auth(kUser, kPassword);
    proxy.start();

    const auto cert = korvane::test::TestCertificate::generate();
    ScopedEnv trust("KR_EXTRA_CA_FILE", cert.cert_file.string());
    HttpTestServer https(cert);
    https.serve_bytes("/github.com/o/r/releases/download/v1/a.zip", "from github");
    https.serve_bytes("/r.bin", "resource");
    https.start();
    HttpTestServer listing;
    listing.serve_bytes("/js/src_views_home_HomeView_vue.js",
                        R"(var t="<a href=\\\"https://gh.mirror.example\\\" target=\\\"_blank\\\">mirror</a>";)",
                        "text/javascript");
    listing.start();

    korvane::test::EnvSettingsFixture settings;
    auto& env = settings.env();
    const std::string personal = std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:" +
                                 std::to_string(proxy.port());
    env.set_proxy_type(korvane::envs::ProxyTypeEnum::PERSONAL.value().as_string());
    env.set_personal_proxy(personal);

    korvane::test::LogFileCapture log((settings.work_dir() / "proxy-secrets.log").string());
    korvane::test::CapturedLog records;
    std::vector<std::string> shown;
    const auto progress = [&](double, const std::string& m) { shown.push_back(m); };

    // the environment file download takes the personal proxy for GitHub addresses
    korvane::envs::DownloadService downloads(settings.project(), env);
    EXPECT_TRUE(downloads.download_file_from_url(https.url("/github.com/o/r/releases/download/v1/a.zip"),
                                                 (settings.work_dir() / "a.zip").string(), progress));
    EXPECT_EQ(read_file(settings.work_dir() / "a.zip"), "from github");

    // the multi-source downloader, with the proxy as the install steps pass it
    korvane::web::CommonDownloaderParam param;
    param.save_file_path = (settings.work_dir() / "res").string();
    param.save_file_name = "r.bin";
    param.download_urls = {{"mirror", https.url("/r.bin")}};
    korvane::web::CommonDownloader resource(param);
    EXPECT_TRUE(resource.download(std::nullopt, env.personal_proxy(), std::nullopt, false, nullptr, progress,
                                  [&](const korvane::web::ResourceDownloadProgress& p) { shown.push_back(p.message); }));
    EXPECT_EQ(read_file(settings.work_dir() / "res" / "r.bin"), "resource");

    // the process's proxy variables, then the proxy lookup that follows them
    ScopedEnv keep_http("HTTP_PROXY", std::nullopt), keep_https("HTTPS_PROXY", std::nullopt),
        no_http_lower("http_proxy", std::nullopt), no_all("ALL_PROXY", std::nullopt),
        no_all_lower("all_proxy", std::nullopt), no_no("NO_PROXY", std::nullopt),
        no_no_lower("no_proxy", std::nullopt);
    env.init_system_proxy();
    EXPECT_EQ(korvane::platform::get_env_var("HTTP_PROXY"), personal);
    korvane::envs::GhProxyService lookup(env, listing.url(""));
    EXPECT_TRUE(lookup.update_proxy_url());
    EXPECT_EQ(env.gh_proxy_url(), "https://gh.mirror.example");

    // the interpreter script
    env.set_python_path((settings.work_dir() / korvane::platform::venv_python_rel_path()).string());

    // every request really went through the proxy, which checked the password
    const std::string proxy_log = proxy.log_text();
    EXPECT_NE(proxy_log.find("CONNECT 127.0.0.1:" + std::to_string(https.port())), std::string::npos) << proxy_log;
    EXPECT_NE(proxy_log.find("GET " + listing.url("/js/")), std::string::npos) << proxy_log;
    ASSERT_EQ(listing.requests().size(), 1u);

    const std::string text = log.text();
    EXPECT_NE(text.find("下载完成"), std::string::npos) << text;           // the operations did log
    EXPECT_NE(text.find("自动获取免费代理地址成功"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    for (const auto& r : records.records()) EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
    for (const auto& m : shown) EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
    const std::string script = read_file(settings.work_dir() / korvane::platform::env_script_name());
    EXPECT_FALSE(script.empty());
    EXPECT_EQ(script.find(kPassword), std::string::npos);
}

}  // namespace
