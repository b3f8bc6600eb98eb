// Proxy passwords and URL credentials never reach the log file, a progress text or
// an error message whole: every failure path is run and the user's log file is
// searched for the secret afterwards.

#include "fixtures/captured_log.h"
#include "fixtures/env_settings_fixture.h"
#include "fixtures/http_test_server.h"
#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"
#include "korvane/base/web/common_downloader.h"
#include "korvane/envs/download_service.h"
#include "korvane/envs/env_config.h"
#include "korvane/envs/ghproxy_service.h"
#include "korvane/utils/cmd_utils.h"
#include "korvane/utils/http_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
using korvane::test::HttpTestServer;
using korvane::test::ScopedEnv;
using namespace std::chrono_literals;

// Every text a user can see: the log file, progress texts and status messages.
struct Seen {
    std::vector<std::string> texts;
    hu::ProgressCallback progress() {
        return [this](double, const std::string& m) { texts.push_back(m); };
    }
    hu::StatusCallback status() {
        return [this](const hu::HttpDownloadProgress& p) { texts.push_back(p.message); };
    }
};

// The parts of each secret that must never show: the password whole, also when it
// holds a blank (a malformed address the client cannot parse).
const std::vector<std::string> kSecrets = {"s3cret", "s3 cret", "t0kenvalue"};

void expect_no_secret(const std::string& what, const std::string& log_text, const std::vector<std::string>& shown) {
    for (const auto& secret : kSecrets) {
        EXPECT_EQ(log_text.find(secret), std::string::npos) << what << ": the log file holds " << secret << "\n"
                                                            << log_text;
        for (const auto& text : shown) {
            EXPECT_EQ(text.find(secret), std::string::npos) << what << ": shown " << text;
        }
    }
}

class LogSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.serve_bytes("/file.bin", "payload");
        server.serve_status("/missing.bin", 404);
        server.start();
        closed_port = std::to_string(korvane::test::free_loopback_port());
    }

    std::string log_path() const { return (work.path() / "secrets-log.txt").string(); }

    korvane::test::TempWorkDir work;
    HttpTestServer server;
    std::string closed_port;
};

TEST_F(LogSecretsTest, DownloadFailurePathsMaskProxyAndUrlCredentials) {
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> proxy;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"proxy with a blank in its password", server.url("/file.bin"), "http://bob:s3 cret@127.0.0.1:" + closed_port,
         false},
        {"proxy with a bad port", server.url("/file.bin"), "http://bob:s3cret@127.0.0.1:notaport", false},
        {"proxy without a scheme, unreachable", server.url("/file.bin"), "bob:s3cret@127.0.0.1:" + closed_port, false},
        {"proxy with an unknown scheme", server.url("/file.bin"), "htp://bob:s3cret@127.0.0.1:" + closed_port, false},
        {"unreachable proxy", server.url("/file.bin"), "http://bob:s3cret@127.0.0.1:" + closed_port, false},
        {"URL with credentials, 404", "http://bob:s3cret@" + host + "/missing.bin", std::nullopt, false},
        {"URL with a token, 404", "http://t0kenvalue@" + host + "/missing.bin", std::nullopt, false},
        {"URL with credentials and a blank", "http://bob:s3cret@" + host + "/a b", std::nullopt, false},
        {"URL with credentials, success", "http://bob:s3cret@" + host + "/file.bin", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvane::test::LogFileCapture log(log_path() + "." + std::to_string(&c - cases.data()));
        Seen seen;
        hu::DownloadTimings t;
        t.connect_timeout = 2000ms;
        t.read_timeout = 2000ms;
        EXPECT_EQ(hu::download_file(c.url, (work.path() / "out.bin").string(), c.proxy, std::nullopt, nullptr,
                                    seen.progress(), seen.status(), t),
                  c.ok);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.ok ? "下载完成" : "下载失败"), std::string::npos) << text;  // the path did log
        expect_no_secret(c.name, text, seen.texts);
    }
}

TEST_F(LogSecretsTest, ServicesMaskCredentialsOnEveryFailurePath) {
    korvane::test::EnvSettingsFixture settings("http://bob:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/env");
    auto& env = settings.env();

    // the multi-source downloader: a source URL with credentials and a proxy with a password
    {
        korvane::test::LogFileCapture log(log_path() + ".common");
        korvane::web::CommonDownloaderParam param;
        param.save_file_path = (work.path() / "res").string();
        param.save_file_name = "r.bin";
        param.download_urls = {{"mirror", "http://bob:s3cret@127.0.0.1:" + closed_port + "/r.bin"},
                               {"other", server.url("/missing.bin")}};
        korvane::web::CommonDownloader downloader(param);
        Seen seen;
        std::vector<std::string> statuses;
        EXPECT_FALSE(downloader.download(std::nullopt, "http://bob:s3 cret@127.0.0.1:" + closed_port, std::nullopt,
                                         false, nullptr, seen.progress(),
                                         [&](const korvane::web::ResourceDownloadProgress& p) {
                                             seen.texts.push_back(p.message);
                                         }));
        expect_no_secret("multi-source", log.text(), seen.texts);
    }

    // the environment file download: an env source with credentials; a GitHub URL
    // through a malformed personal proxy with a password
    {
        korvane::test::LogFileCapture log(log_path() + ".env");
        korvane::envs::DownloadService service(settings.project(), env);
        Seen seen;
        EXPECT_FALSE(service.download_and_extract_env_file("missing.zip", (work.path() / "tmp").string(),
                                                           (work.path() / "x").string(), seen.progress()));
        env.set_proxy_type(korvane::envs::ProxyTypeEnum::PERSONAL.value().as_string());
        env.set_personal_proxy("http://bob:s3 cret@127.0.0.1:" + closed_port);
        EXPECT_FALSE(service.download_file_from_url("https://github.com/o/r/releases/download/v1/a.zip",
                                                    (work.path() / "a.zip").string(), seen.progress()));
        env.set_personal_proxy("http://bob:s3cret@127.0.0.1:" + closed_port);
        EXPECT_FALSE(service.download_file_from_url("https://github.com/o/r/releases/download/v1/a.zip",
                                                    (work.path() / "a.zip").string(), seen.progress()));
        expect_no_secret("environment files", log.text(), seen.texts);
    }

    // the proxy lookup: a listing URL with credentials, and the process proxy
    // variables set to a malformed personal proxy with a password
    {
        korvane::test::LogFileCapture log(log_path() + ".ghproxy");
        ScopedEnv no_http("HTTP_PROXY", std::nullopt), no_http_lower("http_proxy", std::nullopt),
            no_all("ALL_PROXY", std::nullopt), no_all_lower("all_proxy", std::nullopt),
            no_no("NO_PROXY", std::nullopt), no_no_lower("no_proxy", std::nullopt);
        korvane::envs::GhProxyService listing(env, "http://bob:s3cret@127.0.0.1:" + std::to_string(server.port()));
        EXPECT_FALSE(listing.update_proxy_url());
        ScopedEnv proxy("http_proxy", "http://bob:s3 cret@127.0.0.1:" + closed_port);
        korvane::envs::GhProxyService through_proxy(env, server.url(""));
        EXPECT_FALSE(through_proxy.update_proxy_url());
        const std::string text = log.text();
        EXPECT_NE(text.find("自动获取免费代理地址失败"), std::string::npos) << text;
        expect_no_secret("proxy lookup", text, {});
    }

    // commands: an index URL with a token among the arguments, echoed by the child
    {
        korvane::test::LogFileCapture log(log_path() + ".cmd");
        std::vector<std::string> messages;
        const auto out = korvane::cmd_utils::run_command(
            {korvane::test::kr_child_path().string(), "out:index https://bob:s3cret@127.0.0.1/simple",
             "err:https://t0kenvalue@127.0.0.1/simple refused"}, std::nullopt,
            [&](const std::string& m) { messages.push_back(m); });
        korvane::cmd_utils::run_command({"kr-no-such-program", "--index-url", "https://t0kenvalue@127.0.0.1/simple"});
        korvane::cmd_utils::run_command_with_code({"kr-no-such-program", "https://bob:s3cret@127.0.0.1/simple"},
                                                  std::nullopt, true);
        ASSERT_FALSE(messages.empty());
        expect_no_secret("commands", log.text(), messages);
    }
}

}  // namespace
