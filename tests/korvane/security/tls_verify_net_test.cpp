// libcurl verifies the server's certificate on every HTTPS transfer of ours: the file
// download, the small text GET of the proxy lookup and the multi-source downloader, each
// directly, through a personal proxy and through one that wants a password. A server
// whose certificate the trusted test CA issued for 127.0.0.1 is downloaded from; the same
// server with a self-signed certificate, one issued for another host name or an expired
// one is refused with an error naming the certificate, and no file is left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/http_test_server.h"
#include "fixtures/process_helpers.h"
#include "fixtures/temp_work_dir.h"
#include "fixtures/tinyproxy_fixture.h"
#include "fixtures/tls_certificates.h"
#include "korvane/base/web/common_downloader.h"
#include "korvane/utils/http_utils.h"

namespace {

namespace fs = std::filesystem;
namespace hu = korvane::http_utils;
using korvane::test::HttpTestServer;
using korvane::test::ScopedEnv;
using korvane::test::TestCertificate;
using korvane::test::TestCertificateAuthority;
using korvane::test::TinyproxyFixture;
using namespace std::chrono_literals;

// Both are pasted unescaped into the proxy URL by proxy_url(), so they must hold only characters
// that are legal in a URL's user part; an "@", ":" or "/" would split the address in the wrong
// place.
constexpr const char* kUser = "installer";
constexpr const char* kPassword = "tls-s3cret";
constexpr const char* kBody = "verified body";

enum class Route { Direct, Proxy, AuthenticatingProxy };

std::string lower(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can yield for non-ASCII bytes in an error text.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool names_certificate(const std::string& text) {
    return lower(text).find("certificate") != std::string::npos;
}

// A file that cannot be opened reads as an empty string instead of throwing, so a missing download
// shows up as a mismatch with kBody.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Case = korvane::test::CertificateCase;

// Each test on each route gets a fresh fixture, hence its own CA, proxy and work directory. SetUp
// prepares the route and the certificates; the tests themselves must put the CA's file in
// KR_EXTRA_CA_FILE, since the fixture does not.
class TlsVerifyNetTest : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        if (GetParam() != Route::Direct) {
            // GTEST_SKIP returns from SetUp and keeps the test body from running, so `cases` may
            // stay empty here. The Direct route never gets this far and runs without tinyproxy.
            if (!TinyproxyFixture::available()) GTEST_SKIP() << "tinyproxy is not installed";
            if (GetParam() == Route::AuthenticatingProxy) proxy.require_basic_auth(kUser, kPassword);
            proxy.start();
        }
        cases = korvane::test::certificate_cases(ca);
    }

    std::optional<std::string> proxy_url() const {
        switch (GetParam()) {
            case Route::Direct: return std::nullopt;
            case Route::Proxy: return proxy.url();
            case Route::AuthenticatingProxy:
                return std::string("http://") + kUser + ":" + kPassword + "@127.0.0.1:" + std::to_string(proxy.port());
        }
        // Reached only for a value outside the enumerators, as each of the three returns above.
        return std::nullopt;
    }

    // The proxy asked for a tunnel to this server: the transfer did take the proxy route.
    void expect_tunnel_through_proxy(const HttpTestServer& server) {
        if (GetParam() == Route::Direct) return;
        // One proxy serves all cases of a test and its log keeps growing, so the port in the
        // CONNECT line is what ties the entry to this particular server.
        EXPECT_NE(proxy.log_text().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
            << proxy.log_text();
    }

    // Generated while the fixture is constructed, so it is ready when SetUp issues the case
    // certificates from it.
    TestCertificateAuthority ca = TestCertificateAuthority::generate();
    std::vector<Case> cases;
    TinyproxyFixture proxy;
    korvane::test::TempWorkDir work;
};

TEST_P(TlsVerifyNetTest, DownloadFileAcceptsOnlyATrustedCertificateForThisHost) {
    // The CA is created for this run and is in no system store; without this variable the trusted
    // case would be refused like the others. It has to stay in scope for the whole loop.
    ScopedEnv trust("KR_EXTRA_CA_FILE", ca.ca_file().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(c.certificate);
        server.serve_bytes("/file.bin", kBody);
        server.start();
        // The index comes from pointer arithmetic, which works only because c is a reference into
        // the vector; a copied loop variable would break it. The third case, for example, writes
        // file-2.bin.
        const fs::path dest = work.path() / ("file-" + std::to_string(&c - cases.data()) + ".bin");
        std::vector<hu::HttpDownloadProgress> status;
        const bool ok = hu::download_file(server.url("/file.bin"), dest.string(), proxy_url(), std::nullopt, nullptr,
                                          nullptr, [&](const hu::HttpDownloadProgress& p) { status.push_back(p); });
        // Has to be an ASSERT: status.back() below is undefined on an empty vector.
        ASSERT_FALSE(status.empty());
        if (c.trusted) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(read_file(dest), kBody);
            EXPECT_EQ(server.request_count("/file.bin"), 1u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(status.back().phase, "failed");
            EXPECT_TRUE(names_certificate(status.back().message)) << status.back().message;
            EXPECT_FALSE(fs::exists(dest));
            // refused in the handshake: the request itself was never sent
            EXPECT_EQ(server.request_count("/file.bin"), 0u);
        }
        expect_tunnel_through_proxy(server);
    }
    // and no temporary file anywhere
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path())) left.push_back(e.path().filename().string());
    // Only index 0 may leave a file, so this also fixes that the trusted case comes first in
    // `cases` and is the only trusted one.
    std::vector<std::string> expected{"file-0.bin"};
    // rfind with position 0 is a prefix test. Everything starting with "file-" is kept, so a
    // leftover such as file-1.bin.tmp would make the comparison fail. With a single expected name,
    // the unspecified directory order does not matter.
    left.erase(std::remove_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind("file-", 0) != 0; }),
               left.end());
    EXPECT_EQ(left, expected);
}

TEST_P(TlsVerifyNetTest, TextRequestAcceptsOnlyATrustedCertificateForThisHost) {
    ScopedEnv trust("KR_EXTRA_CA_FILE", ca.ca_file().string());
    // the text request takes its proxy from the environment, as the proxy lookup does
    const auto p = proxy_url();
    ScopedEnv https_lower("https_proxy", p), https_upper("HTTPS_PROXY", p), all_lower("all_proxy", std::nullopt),
        all_upper("ALL_PROXY", std::nullopt), no_lower("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(c.certificate);
        server.serve_bytes("/listing.js", kBody, "text/javascript");
        server.start();
        std::string error;
        std::string text;
        // http_get_text reports a refusal by throwing, so the message is kept for the checks
        // below; an empty error means that the call returned normally.
        try {
            text = hu::http_get_text(server.url("/listing.js"), {}, 5000ms);
        } catch (const std::exception& ex) {
            error = ex.what();
        }
        if (c.trusted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(text, kBody);
        } else {
            EXPECT_TRUE(names_certificate(error)) << error;
            EXPECT_EQ(server.request_count("/listing.js"), 0u);
        }
        expect_tunnel_through_proxy(server);
    }
}

TEST_P(TlsVerifyNetTest, MultiSourceDownloaderFallsBackOnlyToTheTrustedSource) {
    ScopedEnv trust("KR_EXTRA_CA_FILE", ca.ca_file().string());
    std::vector<std::unique_ptr<HttpTestServer>> servers;
    korvane::web::CommonDownloaderParam param;
    param.save_file_path = (work.path() / "res").string();
    param.save_file_name = "r.bin";
    // the untrusted sources first, the trusted one last
    for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
        auto server = std::make_unique<HttpTestServer>(it->certificate);
        // The bodies differ so that content accepted from an untrusted source would show in the
        // saved file, not just in the callbacks.
        server->serve_bytes("/r.bin", it->trusted ? kBody : "forged body");
        server->start();
        param.download_urls.emplace_back(it->trusted ? "trusted" : it->name, server->url("/r.bin"));
        // The servers must outlive this loop, because the download starts only after all of them
        // are listed.
        servers.push_back(std::move(server));
    }
    // Guards the order the test rests on: with the trusted source elsewhere, fewer fallbacks would
    // happen and the pop_back() further down would drop the wrong entry.
    ASSERT_EQ(param.download_urls.back().first, "trusted");

    std::vector<std::string> failed;
    std::vector<std::string> failure_messages;
    korvane::web::CommonDownloader downloader(param);
    EXPECT_TRUE(downloader.download(
        std::nullopt, proxy_url(), std::nullopt, false, nullptr, nullptr,
        [&](const korvane::web::ResourceDownloadProgress& p) {
            if (p.phase == "failed") failure_messages.push_back(p.message);
        },
        nullptr, [&](const std::string& id) { failed.push_back(id); }));
    EXPECT_EQ(read_file(work.path() / "res" / "r.bin"), kBody);
    // The ids arrive in the order of download_urls, one per refused source, and the trusted source
    // is absent. This is `cases` reversed, so a change of order or name there must be repeated
    // here.
    EXPECT_EQ(failed, (std::vector<std::string>{"expired", "issued for another host name", "self-signed"}));
    ASSERT_EQ(failure_messages.size(), 3u);
    for (const auto& m : failure_messages) EXPECT_TRUE(names_certificate(m)) << m;
    // Refused sources are included: their tunnels were opened too, so the refusal came from the
    // certificate inside the tunnel and not from the proxy.
    for (const auto& server : servers) expect_tunnel_through_proxy(*server);

    // with only untrusted sources nothing is written
    param.download_urls.pop_back();
    // A new name is needed because r.bin already exists from the successful download above and
    // would hide whether this run wrote anything.
    param.save_file_name = "none.bin";
    korvane::web::CommonDownloader untrusted_only(param);
    EXPECT_FALSE(untrusted_only.download(std::nullopt, proxy_url(), std::nullopt, false));
    EXPECT_FALSE(fs::exists(work.path() / "res" / "none.bin"));
}

// The generator gives the routes readable names in place of indices; GoogleTest accepts only
// letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Routes, TlsVerifyNetTest,
                         ::testing::Values(Route::Direct, Route::Proxy, Route::AuthenticatingProxy),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             switch (info.param) {
                                 case Route::Direct: return std::string("Direct");
                                 case Route::Proxy: return std::string("Proxy");
                                 case Route::AuthenticatingProxy: return std::string("AuthenticatingProxy");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
