/*
 * Checks the decisions behind downloads without any network traffic. One table feeds URLs to the
 * request preparation under each proxy type, another feeds script text to the address extraction,
 * and both compare the returned values directly. The last test covers the context that owns the
 * two services: it hands out the same objects on repeated access, and they see later changes to
 * its settings.
 */
#include "korvane/envs/download_service.h"
#include "korvane/envs/ghproxy_service.h"

#include "fixtures/env_settings_fixture.h"
#include "korvane/base/operation/korvane_env_context.h"

#include <gtest/gtest.h>

namespace {

using namespace korvane::envs;

TEST(DownloadService, ProxyRuleAppliesOnlyToGithubUrls) {
    korvane::test::EnvSettingsFixture settings;
    auto& env = settings.env();
    env.set_personal_proxy("http://127.0.0.1:7890");
    env.set_gh_proxy_url("https://gh.proxy.example/");
    // The service is created once, before the loop sets a proxy type, so the cases also show that
    // the type is read at each call.
    DownloadService service(settings.project(), env);

    const std::string gh = "https://github.com/o/r/releases/download/v1/uv.zip";
    const std::string mirror = "https://mirror.example/KrDemo/uv.zip";
    // The two expected fields separate the modes: "personal" keeps the URL and sets a proxy,
    // "ghproxy" rewrites the URL and leaves the proxy unset. Both apply to the GitHub URL only;
    // the mirror URL passes through unchanged.
    struct Case {
        std::string proxy_type;
        std::string url;
        std::string expected_url;
        std::optional<std::string> expected_proxy;
    };
    const std::vector<Case> cases = {
        {"None", gh, gh, std::nullopt},
        {"personal", gh, gh, "http://127.0.0.1:7890"},
        {"ghproxy", gh, "https://gh.proxy.example//" + gh, std::nullopt},  // joined as they are
        {"None", mirror, mirror, std::nullopt},
        {"personal", mirror, mirror, std::nullopt},
        {"ghproxy", mirror, mirror, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy_type + " " + c.url);
        env.set_proxy_type(c.proxy_type);
        const auto request = service._prepare_request(c.url);
        EXPECT_EQ(request.url, c.expected_url);
        EXPECT_EQ(request.proxy, c.expected_proxy);
    }
}

TEST(GhProxyService, ExtractsExactlyOneHostAddress) {
    // head ends with the opening marker and tail begins with the closing one, so whatever is
    // placed between them is the candidate address.
    const std::string head = R"(var x = "<div><a href=\\\")";
    const std::string tail = R"(\\\" target=\\\"_blank\\\">link</a></div>";)";
    struct Case {
        std::string name;
        std::string text;
        bool ok;
        // Holds the address when ok is true and the complete error text otherwise.
        std::string value;
    };
    const std::vector<Case> cases = {
        {"valid", head + "https://fast.gh-mirror.example.com" + tail, true, "https://fast.gh-mirror.example.com"},
        {"no link", "nothing here", false, "自动获取免费代理地址失败"},
        {"no closing marker", head + "https://a.example.com\">", false, "自动获取免费代理地址失败"},
        {"second link after the closing marker", head + "https://a.example.com" + tail + head + "https://b.example.com" + tail,
         false, "自动获取免费代理地址失败 有多个 <a href> 标签"},
        {"path", head + "https://a.example.com/path" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com/path"},
        {"port", head + "https://a.example.com:8443" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com:8443"},
        {"plain http", head + "http://a.example.com" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 http://a.example.com"},
        {"trailing slash", head + "https://a.example.com/" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com/"},
        {"one-letter top level", head + "https://a.example.c" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.c"},
        // what goes into the log line is escaped and bounded
        {"trailing newline", head + "https://a.example.com\n" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com\\n"},
        {"forged log line", head + "https://a.example.com\r\n[12:00:00.000] [x 1] [INFO]: ok" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://a.example.com\\r\\n[12:00:00.000] [x 1] [INFO]: ok"},
        // a regular-expression engine recursing per character overflows the stack here
        {"million-character host", head + "https://" + std::string(1000000, 'a') + ".com" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://" + std::string(292, 'a') + "…(1000012 bytes)"},
        {"host of 253 characters", head + "https://" + std::string(249, 'a') + ".com" + tail, true,
         "https://" + std::string(249, 'a') + ".com"},
        {"host of 254 characters", head + "https://" + std::string(250, 'a') + ".com" + tail, false,
         "自动获取免费代理地址失败 提取域名不合法 https://" + std::string(250, 'a') + ".com"},
        {"closing marker first", std::string(R"(\\\" target=)") + head + "https://a.example.com", false,
         "自动获取免费代理地址失败 有多个 <a href> 标签"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = GhProxyService::_extract_proxy_url(c.text);
        EXPECT_EQ(got.ok, c.ok);
        EXPECT_EQ(got.value, c.value);
    }
}

TEST(KorvaneEnvContextServices, CreatedOnceOnFirstAccess) {
    korvane::test::EnvSettingsFixture settings;
    korvane::operation::KorvaneEnvContext context;
    DownloadService& download = context.download_service();
    GhProxyService& ghproxy = context.gh_proxy_service();
    // Comparing addresses proves that the second access returns the existing object and not an
    // equal copy.
    EXPECT_EQ(&download, &context.download_service());
    EXPECT_EQ(&ghproxy, &context.gh_proxy_service());
    // the service reads the context's settings
    context.env_config().set_proxy_type("personal");
    context.env_config().set_personal_proxy("http://127.0.0.1:9");
    // The proxy was set after the service had been created, so the service must be reading the
    // context's live settings, not a snapshot.
    EXPECT_EQ(download._prepare_request("https://github.com/x").proxy, "http://127.0.0.1:9");
}

}  // namespace
